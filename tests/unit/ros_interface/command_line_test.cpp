// The node's reading of the standard ROS arguments: which go to the ROS client, which are
// private parameters, which stay with the node-name rule, and how a parameter is typed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "ros_interface/ros1/command_line.hpp"

namespace {

using ros1::CommandLine;
using ros1::parse_command_line;
using ros1::private_param_value;
using ros1::PrivateParamValue;
using Map = std::map<std::string, std::string>;

CommandLine parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(CommandLine, SplitsRemappingsSettingsAndPrivateParameters) {
  const auto line =
      parse({"/opt/qornode_arm", "__name:=arm", "/qortopic_arm/joints_cmd:=/left/cmd", "_ws_url:=h:1",
             "__ns:=/left", "__master:=http://m:11311", "__ip:=10.0.0.2", "__hostname:=arm-pc",
             "__log:=/tmp/arm.log", "_arm_series:=9", "joint_states:=states", "plain", "__node:=x"});
  EXPECT_EQ(line.remappings, (Map{{"/qortopic_arm/joints_cmd", "/left/cmd"},
                                  {"__ns", "/left"},
                                  {"__master", "http://m:11311"},
                                  {"__ip", "10.0.0.2"},
                                  {"__hostname", "arm-pc"},
                                  {"__log", "/tmp/arm.log"},
                                  {"joint_states", "states"}}));
  EXPECT_EQ(line.private_params, (Map{{"ws_url", "h:1"}, {"arm_series", "9"}}));
}

TEST(CommandLine, NodeNameArgumentsNeverReachTheClient) {
  // The node's own rule takes the first of them; the client would take the last __name.
  const auto line = parse({"__name:=a", "__node:=b", "__name:=c"});
  EXPECT_TRUE(line.remappings.empty());
  EXPECT_TRUE(line.private_params.empty());
}

TEST(CommandLine, LaterPairsReplaceEarlierOnesAsInTheClient) {
  const auto line = parse({"a:=1", "_p:=1", "a:=2", "_p:=2", "x:=", "_empty:=", "y:=a:=b"});
  EXPECT_EQ(line.remappings, (Map{{"a", "2"}, {"x", ""}, {"y", "a:=b"}}));
  EXPECT_EQ(line.private_params, (Map{{"p", "2"}, {"empty", ""}}));
}

TEST(CommandLine, ShortLeftSidesAreRemappingsNotParameters) {
  // "_" alone is not a parameter name; ":=x" has an empty left side.
  const auto line = parse({"_:=x", ":=y"});
  EXPECT_EQ(line.remappings, (Map{{"_", "x"}, {"", "y"}}));
  EXPECT_TRUE(line.private_params.empty());
}

struct TypeCase {
  const char* text;
  PrivateParamValue value;
};

TEST(PrivateParamValue, TypedAsTheRosClientTypesThem) {
  const TypeCase cases[] = {
      {"9", std::int32_t{9}},
      {"-12", std::int32_t{-12}},
      {"+50", std::int32_t{50}},
      {"0050", std::int32_t{50}},
      {"2147483647", std::int32_t{2147483647}},
      {"2147483648", 2147483648.0},  // beyond 32 bits: a double
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"tRue", std::string("tRue")},
      {"yes", std::string("yes")},
      {"127.0.0.1:9090", std::string("127.0.0.1:9090")},
      {" 9", std::string(" 9")},
      {"", std::string("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_param_value(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(PrivateParamValue, NotANumberIsADouble) {
  const auto value = private_param_value("nan");
  ASSERT_TRUE(std::holds_alternative<double>(value));
  EXPECT_TRUE(std::isnan(std::get<double>(value)));
}

}  // namespace
