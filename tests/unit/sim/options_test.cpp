/*
 * Tests sim::parse_options, which returns either a SimOptions or a ParseExit carrying an exit
 * status and text. The parse_ok helper unwraps the success case so each test can check fields
 * directly. The tests cover the defaults, how the motor count follows the robot type, the
 * start+duration window syntax shared by fault and hold specs, the joint model settings, skipped
 * launcher arguments, and usage errors that exit with status 2 while --help exits with 0.
 */
#include <gtest/gtest.h>

#include "sim/options.hpp"

namespace {

sim::SimOptions parse_ok(std::vector<std::string> args) {
  // On a ParseExit the failure is recorded with its text, but the test goes on with default
  // SimOptions, so later checks compare against defaults instead of crashing on std::get.
  auto r = sim::parse_options(args);
  if (auto* e = std::get_if<sim::ParseExit>(&r)) {
    ADD_FAILURE() << e->text;
    return {};
  }
  return std::get<sim::SimOptions>(r);
}

TEST(SimOptions, MotorCountFollowsTheSeriesUnlessGiven) {
  EXPECT_EQ(parse_ok({}).motors, 6);
  EXPECT_EQ(parse_ok({}).robot_type, 9);
  EXPECT_EQ(parse_ok({"--robot-type", "12"}).motors, 7);
  EXPECT_EQ(parse_ok({"--robot-type=0"}).motors, 1);
  // A robot type of -1 still yields the default 6 motors, the same as giving no type.
  EXPECT_EQ(parse_ok({"--robot-type", "-1"}).motors, 6);
  // An explicit --motors wins over the count that the robot type would give, whatever order they
  // come in.
  EXPECT_EQ(parse_ok({"--motors", "3", "--robot-type", "10"}).motors, 3);
}

TEST(SimOptions, WindowsAndFaultSpecs) {
  auto o =
      parse_ok({"--estop", "1.5+2", "--silence", "3", "--motor-error", "2:6@0.5+1", "--motor-error", "1:0",
                "--motor-count", "5@2", "--oversized", "4096@1", "--garbage", "1", "--garbage", "2"});
  EXPECT_EQ(o.estop, (sim::Window{1.5, 2.0}));
  EXPECT_EQ(o.silence, (sim::Window{3.0, std::nullopt}));
  ASSERT_EQ(o.motor_errors.size(), 2u);
  EXPECT_EQ(o.motor_errors[0], (sim::MotorErrorFault{2, 6, {0.5, 1.0}}));
  // "1:0" has no @ part, so the window starts at 0 and has no end.
  EXPECT_EQ(o.motor_errors[1], (sim::MotorErrorFault{1, 0, {0.0, std::nullopt}}));
  EXPECT_EQ(o.motor_counts.at(0), (sim::MotorCountFault{5, {2.0, std::nullopt}}));
  EXPECT_EQ(o.oversized.at(0), (sim::OversizedFault{4096, 1.0}));
  EXPECT_EQ(o.garbage_at, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(o.estop->contains(1.5));
  // The window 1.5+2 ends at 3.5, and contains reports false there, so the end of a window is
  // excluded.
  EXPECT_FALSE(o.estop->contains(3.5));
}

TEST(SimOptions, JointModelAndHeldJoints) {
  auto d = parse_ok({});
  EXPECT_EQ(d.inertia, 0.02);
  EXPECT_EQ(d.friction, 1.0);
  EXPECT_EQ(d.joint_range, 3.141592653589793);
  EXPECT_TRUE(d.holds.empty());
  auto o = parse_ok({"--inertia", "0.5", "--friction=0", "--joint-range", "1.5", "--hold-joint", "3@2+0.5",
                     "--hold-joint", "1"});
  EXPECT_EQ(o.inertia, 0.5);
  EXPECT_EQ(o.friction, 0.0);
  EXPECT_EQ(o.joint_range, 1.5);
  // A bare joint number such as "1" is held from 0 with no end.
  EXPECT_EQ(o.holds, (std::vector<sim::HoldFault>{{3, {2.0, 0.5}}, {1, {0.0, std::nullopt}}}));
}

TEST(SimOptions, RoslaunchArgumentsAreIgnored) {
  // Arguments of the form __name:=value are skipped, so only --port takes effect.
  auto o = parse_ok({"__name:=qorsim_arm", "--port", "9090", "__log:=/tmp/x.log"});
  EXPECT_EQ(o.port, 9090);
}

TEST(SimOptions, BadUsageIsStatusTwoWithAReason) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--port", "65536"},
                                             {"--port"},
                                             {"--rate", "0"},
                                             {"--estop", "1+"},
                                             {"--estop", "x"},
                                             {"--motor-error", "2"},
                                             {"--motor-error", "0:1"},
                                             {"--estop-clearable", "maybe"},
                                             {"--quiet=1"},
                                             {"--time-base", "later"},
                                             {"--start-pose", "1,2", "--motors", "3"},
                                             {"extra"},
                                             {"--inertia", "0"},
                                             {"--inertia", "-1"},
                                             {"--friction", "-0.1"},
                                             {"--friction", "inf"},
                                             {"--joint-range", "0"},
                                             {"--hold-joint", "0"},
                                             {"--hold-joint", "2@x"},
                                             {"--hold-joint", "a"}}) {
    auto r = sim::parse_options(args);
    // args[0] is streamed so that a failure names the case that caused it.
    ASSERT_TRUE(std::holds_alternative<sim::ParseExit>(r)) << args[0];
    EXPECT_EQ(std::get<sim::ParseExit>(r).status, 2) << args[0];
  }
  auto help = sim::parse_options({"--help"});
  EXPECT_EQ(std::get<sim::ParseExit>(help).status, 0);
}

}  // namespace
