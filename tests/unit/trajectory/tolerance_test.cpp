// Tolerance checks over a goal's life: nothing before its start, path tolerances
// while it runs, goal tolerances from its end, goal_time_tolerance as the grace
// period, and the error_string of a violation.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/trajectory/tolerance.hpp"

namespace trajectory {
namespace {

// The line() trajectory is built with both its start time and now at kT0, so no point has gone by.
constexpr double kT0 = 50.0;

// Two joints moving linearly from (0, 0) at kT0 to (1, -1) at kT0 + 1 s.
Trajectory line() {
  CheckedGoal g;
  // There is a single point 1 s after the start, with positions only, so the segment is linear. At
  // kT0 + x, for x from 0 to 1, the desired position is (x, -x) and the velocity is (1, -1).
  g.points = {{{1.0, -1.0}, {}, {}, 1.0}};
  return std::get<Trajectory>(Trajectory::build(g, StartState{{0.0, 0.0}, {}, {}}, kT0, kT0));
}

Tolerances tolerances() {
  Tolerances t;
  // Joint 0 checks position within 0.1 only. Joint 1 checks position within 0.2 and velocity
  // within 0.5. A zero entry is not checked.
  t.path = {{0.1, 0.0, 0.0}, {0.2, 0.5, 0.0}};
  // At the end, joint 0 must be within 0.01 in position and 0.05 in velocity, and joint 1 within
  // 0.02 in position only.
  t.goal = {{0.01, 0.05, 0.0}, {0.02, 0.0, 0.0}};
  // This is the grace period. From 1.0 s to 1.5 s after kT0 a state outside the goal tolerances
  // stays Running; from 1.5 s it is GoalToleranceViolated.
  t.goal_time_s = 0.5;
  return t;
}

struct JudgeCase {
  const char* name;
  double at;                     // seconds after kT0
  std::vector<double> position;  // measured
  std::vector<double> velocity;  // measured; empty: not measured
  Progress progress;
  // The expected violation, empty when the verdict should carry none.
  std::optional<Violation> violation;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, DecidesFromTimeDesiredAndMeasuredState) {
  const auto& c = GetParam();
  const Trajectory t = line();
  Sample desired(2);
  // The desired state is sampled from the same trajectory at the same time it is judged, as the
  // cycle does.
  t.sample(kT0 + c.at, desired);
  const Verdict v = judge(t, tolerances(), kT0 + c.at, desired.view(), StateView{c.position, c.velocity, {}});
  EXPECT_EQ(v.progress, c.progress);
  ASSERT_EQ(v.violation.has_value(), c.violation.has_value());
  if (c.violation) {
    EXPECT_EQ(v.violation->joint, c.violation->joint);
    EXPECT_EQ(v.violation->quantity, c.violation->quantity);
    // The error is desired minus measured, e.g. 0.5 - 0.65 = -0.15, so it is compared within
    // 1e-12. The tolerance is copied from tolerances() and compared exactly.
    EXPECT_NEAR(v.violation->error, c.violation->error, 1e-12);
    EXPECT_EQ(v.violation->tolerance, c.violation->tolerance);
  }
}

// Desired at 0.5 s: positions (0.5, -0.5), velocities (1, -1).
INSTANTIATE_TEST_SUITE_P(
    Times, Judge,
    ::testing::Values(
        JudgeCase{"before_the_start_nothing_is_checked", -0.5, {3.0, 3.0}, {3.0, 3.0}, Progress::Running, {}},
        JudgeCase{"on_the_path", 0.5, {0.45, -0.35}, {1.0, -1.4}, Progress::Running, {}},
        JudgeCase{"off_the_path_by_position",
                  0.5,
                  {0.65, -0.5},
                  {},
                  Progress::PathToleranceViolated,
                  Violation{0, Quantity::Position, -0.15, 0.1}},
        JudgeCase{"off_the_path_by_velocity",
                  0.5,
                  {0.5, -0.5},
                  {1.0, -0.4},
                  Progress::PathToleranceViolated,
                  Violation{1, Quantity::Velocity, -0.6, 0.5}},
        JudgeCase{"first_joint_first",
                  0.5,
                  {0.0, 0.0},
                  {},
                  Progress::PathToleranceViolated,
                  Violation{0, Quantity::Position, 0.5, 0.1}},
        JudgeCase{"unchecked_velocity_of_joint_1", 0.5, {0.5, -0.5}, {9.0, -1.0}, Progress::Running, {}},
        JudgeCase{"at_the_end_inside_the_goal", 1.0, {0.995, -1.01}, {0.04, 3.0}, Progress::Succeeded, {}},
        JudgeCase{"after_the_end_not_yet_there", 1.2, {0.9, -1.0}, {}, Progress::Running, {}},
        JudgeCase{"still_moving_at_the_end", 1.2, {1.0, -1.0}, {0.06, 0.0}, Progress::Running, {}},
        JudgeCase{"arrives_within_the_grace_period", 1.4, {1.0, -0.99}, {0.0, 0.0}, Progress::Succeeded, {}},
        JudgeCase{"grace_period_over",
                  1.5,
                  {0.9, -1.0},
                  {},
                  Progress::GoalToleranceViolated,
                  Violation{0, Quantity::Position, 0.1, 0.01}},
        JudgeCase{"grace_period_over_still_moving",
                  2.0,
                  {1.0, -1.0},
                  {0.06, 0.0},
                  Progress::GoalToleranceViolated,
                  Violation{0, Quantity::Velocity, -0.06, 0.05}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tolerance, ZeroToleranceAndUnmeasuredQuantitiesAreNotChecked) {
  const std::vector<StateTolerance> none(2);
  const std::vector<double> desired{0.0, 0.0}, far{5.0, -5.0};
  // far is 5 away in every quantity, yet an all-zero StateTolerance reports nothing.
  EXPECT_FALSE(check_state(none, StateView{desired, desired, desired}, StateView{far, far, far}));
  const std::vector<StateTolerance> accel{{0.0, 0.0, 0.1}, {0.0, 0.0, 0.1}};
  // An acceleration tolerance is set here, but the measured state gives no accelerations, so
  // nothing is checked. Given accelerations 5 away, the next line reports a violation.
  EXPECT_FALSE(check_state(accel, StateView{desired, desired, desired}, StateView{far, far, {}}));
  EXPECT_TRUE(check_state(accel, StateView{desired, desired, desired}, StateView{far, far, far}));
}

TEST(Tolerance, WithoutGoalTimeToleranceTheEndDecidesAtOnce) {
  const Trajectory t = line();
  Tolerances tol = tolerances();
  // With no grace period the verdict at the end is final. Joint 0 at 0.9 is 0.1 off, beyond its
  // goal tolerance of 0.01.
  tol.goal_time_s = 0.0;
  Sample desired(2);
  t.sample(kT0 + 1.0, desired);
  const std::vector<double> off{0.9, -1.0};
  EXPECT_EQ(judge(t, tol, kT0 + 1.0, desired.view(), StateView{off, {}, {}}).progress,
            Progress::GoalToleranceViolated);
  // All-zero goal tolerances check nothing, so the same state at the end is success.
  tol.goal.assign(2, StateTolerance{});  // no goal tolerance: the end is success
  EXPECT_EQ(judge(t, tol, kT0 + 1.0, desired.view(), StateView{off, {}, {}}).progress, Progress::Succeeded);
}

TEST(Tolerance, ErrorCodesAndErrorStrings) {
  EXPECT_EQ(error_code(Progress::PathToleranceViolated), ErrorCode::PathToleranceViolated);
  EXPECT_EQ(error_code(Progress::GoalToleranceViolated), ErrorCode::GoalToleranceViolated);
  EXPECT_EQ(error_code(Progress::Succeeded), ErrorCode::Successful);
  // The numeric values of the two tolerance error codes are pinned, not just their names.
  EXPECT_EQ(static_cast<int>(ErrorCode::PathToleranceViolated), -4);
  EXPECT_EQ(static_cast<int>(ErrorCode::GoalToleranceViolated), -5);

  const std::vector<std::string> names{"joint_1", "joint_2"};
  const Tolerances tol = tolerances();
  // The violation's joint index picks the name, so index 1 gives "joint_2". Error and tolerance
  // are printed as given.
  EXPECT_EQ(
      describe({Progress::PathToleranceViolated, Violation{1, Quantity::Velocity, -0.6, 0.5}}, names, tol),
      "joint_2: velocity error -0.6 exceeds the path tolerance 0.5");
  // A goal violation also states the grace period from tol.goal_time_s, here 0.5 s.
  EXPECT_EQ(
      describe({Progress::GoalToleranceViolated, Violation{0, Quantity::Position, 0.1, 0.01}}, names, tol),
      "joint_1: position error 0.1 exceeds the goal tolerance 0.01 0.5 s after the last point "
      "(goal_time_tolerance)");
  // A verdict with no violation gives an empty string.
  EXPECT_EQ(describe({Progress::Succeeded, std::nullopt}, names, tol), "");
}

}  // namespace
}  // namespace trajectory
