/*
 * Checks two helpers. `joint_state_period` turns a rate in Hz into whole milliseconds, truncated
 * (30 Hz gives 33, 3 Hz gives 333, 999 Hz gives 1), or gives an error text for rates outside
 * 1..1000. `make_joint_state` builds a joint state record from a state, names and a stamp.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "src/ros_handler/state_pub.hpp"

using std::chrono::milliseconds;

TEST(JointStatePeriod, WholeMillisecondsOfTheRate) {
  struct Case {
    std::int64_t rate;
    std::int64_t ms;
  };
  const Case cases[] = {{30, 33}, {100, 10}, {1000, 1}, {1, 1000}, {3, 333}, {999, 1}};
  for (const auto& c : cases) {
    const auto p = ros_handler::joint_state_period(c.rate);
    ASSERT_TRUE(std::holds_alternative<milliseconds>(p)) << c.rate;
    EXPECT_EQ(std::get<milliseconds>(p).count(), c.ms) << c.rate;
  }
}

TEST(JointStatePeriod, RatesWithoutAUsablePeriodAreRefused) {
  // The extremes, 1 << 62 and the int64 minimum, get the same message as 0 and 1001.
  for (std::int64_t rate : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1001}, std::int64_t{1} << 62,
                            std::numeric_limits<std::int64_t>::min()}) {
    const auto p = ros_handler::joint_state_period(rate);
    ASSERT_TRUE(std::holds_alternative<std::string>(p)) << rate;
    EXPECT_EQ(std::get<std::string>(p), "Invalid ros_rate " + std::to_string(rate) +
                                            ": the joint state rate must be within 1..1000 Hz");
  }
}

TEST(JointStateRecord, CopiesTheStateListsAsTheyStand) {
  arm::ArmState state;
  state.position = {0.1, 0.2, 0.3};
  state.velocity = {1.0};
  state.effort = {};
  const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Two names against three positions, one velocity and no efforts: the lists are copied as they
  // stand, neither padded nor trimmed; `seq` starts at 0 and the frame is "base_link".
  const auto r = ros_handler::make_joint_state(state, {"joint1", "joint2"}, stamp);
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(r.stamp, stamp);
  EXPECT_EQ(r.frame_id, "base_link");
  EXPECT_EQ(r.name, (std::vector<std::string>{"joint1", "joint2"}));
  EXPECT_EQ(r.position, state.position);
  EXPECT_EQ(r.velocity, state.velocity);
  EXPECT_TRUE(r.effort.empty());
}
