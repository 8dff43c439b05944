/*
 * Checks the parameter-name check: which composed names pass, and that get_param answers an
 * invalid name with an error before it contacts any master.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ros_interface/ros1/mod.hpp"

namespace ros1 {
namespace {

TEST(ParamName, ComposedNamesTheServerCanHold) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Every segment between slashes must be non-empty, and a space, '-' or '~' in a segment rejects
  // the name, while deeper namespaces pass.
  const Case cases[] = {
      {"/qornode_arm/ws_url", true},
      {"/arm1/arm_series", true},
      {"/a_b/c", true},
      {"//ws_url", false},  // empty node name
      {"/qornode arm/ws_url", false},
      {"/arm-1/ws_url", false},
      {"/a~b/ws_url", false},
      {"/ns/node/ws_url", true},
      {"/a//b", false},
      {"/a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_param_name(c.name), c.valid) << c.name;
}

TEST(GetParam, InvalidNameIsAnErrorWithoutAnyRequest) {
  // No ROS client is started and no master exists: only the name check can answer.
  for (const char* prefix : {"", "bad name", "a-b"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = get_param<std::int64_t>(prefix, "arm_series");
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << prefix;
    EXPECT_EQ(std::get<Error>(r).message, "Invalid parameter name format");
    // The one-second bound shows that the error came without waiting on a network.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace ros1
