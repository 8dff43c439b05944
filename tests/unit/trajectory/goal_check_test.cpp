// Goal checks against the arm's configured joints: joint names in any order, the
// rules that refuse a goal, the error_string naming joint, point and rule, and the
// tolerances the goal settles.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/interface/arm_params/arm_params.hpp"
#include "src/trajectory/goal.hpp"

namespace trajectory {
namespace {

// Used to reach the "not a finite number" and "not a number" rules. The expected strings show
// these values printed as NaN, inf and -inf.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The config is returned by value, so tests can edit their copy (limits, motor_cnt) without
// touching the shared table. .at throws for an unknown code, so a mistyped series fails the test
// instead of yielding a default config.
arm_params::ArmConfig series(std::int64_t code) { return arm_params::arm_configs().at(code); }

// Series 9, joints given in the order 3, 1, 2, 6, 4, 5; three points well inside
// every limit (joint_3 of series 9 spans [-1.047, 3.14159265359]).
Goal shuffled_goal() {
  // Each point's column k belongs to joint_names[k], so column 0 is joint_3. The values follow the
  // pattern point.joint (1.3 is point 1, joint_3), which makes any rearrangement visible. In point
  // 2 the joint_2 column is 1.5 rather than 2.2, so it stays inside joint_2's limits [-1.57,
  // 1.57]. Point 0 has no velocities, point 1 has velocities but no accelerations, and point 2 has
  // both, so every allowed shape of a point is checked.
  Goal g;
  g.joint_names = {"joint_3", "joint_1", "joint_2", "joint_6", "joint_4", "joint_5"};
  g.points = {
      {{0.3, 0.1, 0.2, 0.6, 0.4, 0.5}, {}, {}, 0.0},
      {{1.3, 1.1, 1.2, 1.6, 1.4, 1.5}, {0.3, 0.1, 0.2, 0.6, 0.4, 0.5}, {}, 1.0},
      {{2.3, 2.1, 1.5, 2.6, 2.4, 1.5}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 2.5},
  };
  return g;
}

TEST(GoalCheck, AcceptsJointsInAnyOrderAndRearrangesThemIntoJointOrder) {
  const auto checked = check_goal(shuffled_goal(), series(9));
  // On an unexpected rejection, the streamed error_string shows which rule fired.
  ASSERT_TRUE(std::holds_alternative<CheckedGoal>(checked)) << std::get<Rejection>(checked).error_string;
  const auto& points = std::get<CheckedGoal>(checked).points;
  ASSERT_EQ(points.size(), 3u);
  // The goal's column order is 3, 1, 2, 6, 4, 5, so {0.3, 0.1, 0.2, 0.6, 0.4, 0.5} comes out in
  // joint order as 0.1 to 0.6.
  EXPECT_EQ(points[0].positions, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
  // A point given without velocities keeps an empty list; it is not filled with zeros.
  EXPECT_TRUE(points[0].velocities.empty());
  EXPECT_EQ(points[1].positions, (std::vector<double>{1.1, 1.2, 1.3, 1.4, 1.5, 1.6}));
  EXPECT_EQ(points[1].velocities, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
  EXPECT_TRUE(points[1].accelerations.empty());
  // {2.3, 2.1, 1.5, 2.6, 2.4, 1.5} maps to joint_1 = 2.1, joint_2 = 1.5, joint_3 = 2.3, joint_4 =
  // 2.4, joint_5 = 1.5 and joint_6 = 2.6.
  EXPECT_EQ(points[2].positions, (std::vector<double>{2.1, 1.5, 2.3, 2.4, 1.5, 2.6}));
  EXPECT_EQ(points[2].accelerations.size(), 6u);
  EXPECT_EQ(points[2].time_from_start_s, 2.5);
}

// change edits a fresh valid goal; code and error_string are the rejection that edit must produce,
// word for word.
struct RefusalCase {
  const char* name;
  std::function<void(Goal&)> change;
  ErrorCode code;
  std::string error_string;
};

// Without this, gtest would print the raw bytes of the struct, std::function included. With it, a
// failure names only the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class GoalRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GoalRefusal, NamesTheJointThePointAndTheRule) {
  // Starting each case from the valid shuffled goal means the single edit is the only fault the
  // rejection can be blamed on.
  Goal g = shuffled_goal();
  GetParam().change(g);
  const auto checked = check_goal(g, series(9));
  ASSERT_TRUE(std::holds_alternative<Rejection>(checked));
  const auto& r = std::get<Rejection>(checked);
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.error_string, GetParam().error_string);
}

// The suffix lists the arm's joints in configured order, not in the goal's order.
const std::string joints_9 = "(joint_1, joint_2, joint_3, joint_4, joint_5, joint_6)";

INSTANTIATE_TEST_SUITE_P(
    Rules, GoalRefusal,
    ::testing::Values(
        RefusalCase{"unknown joint", [](Goal& g) { g.joint_names[4] = "joint_7"; }, ErrorCode::InvalidJoints,
                    "joint_names has 'joint_7', which is not a joint of this arm " + joints_9},
        RefusalCase{"missing joint",
                    [](Goal& g) {
                      // Drops joint_5 (the last goal column) together with one position per point,
                      // so the counts still agree and only the missing-name rule can fire. The
                      // empty-list case names joint_1, the first configured joint that is absent.
                      g.joint_names.pop_back();
                      for (auto& p : g.points) p.positions.pop_back();
                    },
                    ErrorCode::InvalidJoints,
                    "joint_names lacks 'joint_5': the goal must name every joint of this arm " + joints_9},
        RefusalCase{"no joint names", [](Goal& g) { g.joint_names.clear(); }, ErrorCode::InvalidJoints,
                    "joint_names lacks 'joint_1': the goal must name every joint of this arm " + joints_9},
        RefusalCase{"joint twice", [](Goal& g) { g.joint_names[5] = "joint_3"; }, ErrorCode::InvalidJoints,
                    "joint_names has 'joint_3' more than once"},
        RefusalCase{"extra joint besides all six",
                    [](Goal& g) {
                      // Adds a position per point as well, so the unknown name is the only fault,
                      // even with all six joints present.
                      g.joint_names.push_back("gripper");
                      for (auto& p : g.points) p.positions.push_back(0.0);
                    },
                    ErrorCode::InvalidJoints,
                    "joint_names has 'gripper', which is not a joint of this arm " + joints_9},
        RefusalCase{"name differs in case", [](Goal& g) { g.joint_names[0] = "Joint_3"; },
                    ErrorCode::InvalidJoints,
                    "joint_names has 'Joint_3', which is not a joint of this arm " + joints_9},
        RefusalCase{"no points", [](Goal& g) { g.points.clear(); }, ErrorCode::InvalidGoal,
                    "the trajectory has no points"},
        RefusalCase{"too few positions", [](Goal& g) { g.points[1].positions.pop_back(); },
                    ErrorCode::InvalidGoal,
                    "points[1]: 5 positions for 6 joints (one per joint is required)"},
        RefusalCase{"no positions", [](Goal& g) { g.points[0].positions.clear(); }, ErrorCode::InvalidGoal,
                    "points[0]: 0 positions for 6 joints (one per joint is required)"},
        RefusalCase{"too many velocities", [](Goal& g) { g.points[1].velocities.push_back(0.0); },
                    ErrorCode::InvalidGoal,
                    "points[1]: 7 velocities for 6 joints (give none or one per joint)"},
        RefusalCase{"too few accelerations", [](Goal& g) { g.points[2].accelerations.resize(2); },
                    ErrorCode::InvalidGoal,
                    "points[2]: 2 accelerations for 6 joints (give none or one per joint)"},
        RefusalCase{
            "time going backwards", [](Goal& g) { g.points[2].time_from_start_s = 0.5; },
            ErrorCode::InvalidGoal,
            "points[2]: time_from_start 0.5 s is not after points[1] (1 s); times must strictly increase"},
        RefusalCase{
            "time standing still", [](Goal& g) { g.points[1].time_from_start_s = 0.0; },
            ErrorCode::InvalidGoal,
            "points[1]: time_from_start 0 s is not after points[0] (0 s); times must strictly increase"},
        RefusalCase{"negative time", [](Goal& g) { g.points[0].time_from_start_s = -0.25; },
                    ErrorCode::InvalidGoal, "points[0]: time_from_start -0.25 s is negative"},
        RefusalCase{"time not a number", [](Goal& g) { g.points[1].time_from_start_s = nan; },
                    ErrorCode::InvalidGoal, "points[1]: time_from_start is not a finite number"},
        // joint_3 is column 0 of the goal; series 9 bounds it to [-1.047, 3.14159265359].
        RefusalCase{
            "position above the limit", [](Goal& g) { g.points[2].positions[0] = 3.2; },
            ErrorCode::InvalidGoal,
            "points[2] joint_3: position 3.2 is outside the joint's position limits [-1.047, 3.14159265359]"},
        RefusalCase{"position below the limit", [](Goal& g) { g.points[0].positions[2] = -1.6; },
                    ErrorCode::InvalidGoal,
                    "points[0] joint_2: position -1.6 is outside the joint's position limits [-1.57, 1.57]"},
        RefusalCase{"position not finite", [](Goal& g) { g.points[1].positions[3] = inf; },
                    ErrorCode::InvalidGoal, "points[1] joint_6: position inf is not a finite number"},
        RefusalCase{"velocity above the limit", [](Goal& g) { g.points[1].velocities[1] = 4.6; },
                    ErrorCode::InvalidGoal,
                    "points[1] joint_1: velocity 4.6 is outside the joint's velocity limits [-4.5, 4.5]"},
        RefusalCase{"velocity below the limit", [](Goal& g) { g.points[2].velocities[5] = -5; },
                    ErrorCode::InvalidGoal,
                    "points[2] joint_5: velocity -5 is outside the joint's velocity limits [-4.5, 4.5]"},
        RefusalCase{"velocity not a number", [](Goal& g) { g.points[1].velocities[4] = nan; },
                    ErrorCode::InvalidGoal, "points[1] joint_4: velocity NaN is not a finite number"},
        RefusalCase{"acceleration not finite", [](Goal& g) { g.points[2].accelerations[2] = -inf; },
                    ErrorCode::InvalidGoal, "points[2] joint_2: acceleration -inf is not a finite number"},
        RefusalCase{"path tolerance not a number",
                    [](Goal& g) {
                      // Tolerance entries read {name, position, velocity, acceleration}, so the
                      // NaN is joint_2's velocity tolerance.
                      g.path_tolerance = {{"joint_2", 0.1, nan, 0}};
                    },
                    ErrorCode::InvalidGoal, "path_tolerance joint_2: velocity tolerance is not a number"},
        RefusalCase{"goal time tolerance not a number", [](Goal& g) { g.goal_time_tolerance_s = nan; },
                    ErrorCode::InvalidGoal, "goal_time_tolerance is not a number"},
        // The joint rules come first, then the points in order.
        RefusalCase{"bad joints and bad points",
                    [](Goal& g) {
                      // This edit breaks a joint rule and a point rule at once. Joint rules run
                      // first, so elbow is reported and the out-of-range position is not.
                      g.joint_names[1] = "elbow";
                      g.points[0].positions[0] = 99;
                    },
                    ErrorCode::InvalidJoints,
                    "joint_names has 'elbow', which is not a joint of this arm " + joints_9},
        RefusalCase{"first broken point decides",
                    [](Goal& g) {
                      // The position fault sits in point 2 and the velocity fault in point 1.
                      // Points are checked in order, so point 1 is reported.
                      g.points[2].positions[0] = 99;
                      g.points[1].velocities[0] = 99;
                    },
                    ErrorCode::InvalidGoal,
                    "points[1] joint_3: velocity 99 is outside the joint's velocity limits [-4.5, 4.5]"}),
    [](const auto& info) {
      // gtest parameter names allow only letters, digits and underscores, so spaces in the case
      // names become underscores.
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

TEST(GoalCheck, PositionsOnTheLimitsAndNegativeVelocitiesWithinBoundsPass) {
  Goal g = shuffled_goal();
  // The bounds are inclusive. In goal column order, joint_3 sits at its upper bound 3.14159265359
  // and joint_2 at 1.57.
  g.points[2].positions = {3.14159265359, -2.967, 1.57, 2.967, 2.792526, -1.57};
  // ±4.5 are exactly series 9's velocity bounds, and the negative values are accepted.
  g.points[2].velocities = {-4.5, 4.5, -4.5, 4.5, -1, 0};
  EXPECT_TRUE(std::holds_alternative<CheckedGoal>(check_goal(g, series(9))));
}

TEST(GoalCheck, VelocityBoundsComeFromTheConfigurationAsTheTopicIntakeReadsThem) {
  // A custom configuration with velocity bounds [0, 2]: a negative velocity is outside.
  auto config = series(9);
  // Per the expected message, these fields give joint_1 position limits [-1, 1] and velocity
  // limits [0, 2].
  config.joints[0].joint_limit = {-1.0, 1.0, 0.0, 2.0, 0.0, 0.0};
  Goal g = shuffled_goal();
  // joint_1 is goal column 1. Moving its points 1 and 2 (1.1 and 2.1) inside [-1, 1] leaves the
  // velocity as the only fault. Point 0's value 0.1 is already inside.
  g.points[1].positions[1] = 0.5;
  g.points[2].positions[1] = 0.9;
  // -0.1 is below the lower velocity bound 0 and is refused, even though its magnitude is small.
  g.points[1].velocities[1] = -0.1;
  const auto checked = check_goal(g, config);
  ASSERT_TRUE(std::holds_alternative<Rejection>(checked));
  EXPECT_EQ(std::get<Rejection>(checked).error_string,
            "points[1] joint_1: velocity -0.1 is outside the joint's velocity limits [0, 2]");
}

TEST(GoalCheck, OnlyTheFirstMotorCountJointsAreTheArmsJoints) {
  // Series 0 drives joint_1 alone.
  Goal g;
  g.joint_names = {"joint_1"};
  g.points = {{{3.0}, {}, {}, 1.0}};
  // A one-joint config accepts a goal naming only that joint.
  EXPECT_TRUE(std::holds_alternative<CheckedGoal>(check_goal(g, series(0))));
  auto seven = series(12);
  // With motor_cnt cut to 6, the six-joint goal passes. Naming joint_7 is refused as InvalidJoints
  // even though the config lists it.
  seven.motor_cnt = 6;  // a seventh joint in the list that the node does not drive
  Goal six;
  six.joint_names = {"joint_6", "joint_5", "joint_4", "joint_3", "joint_2", "joint_1"};
  six.points = {{std::vector<double>(6, 0.0), {}, {}, 1.0}};
  EXPECT_TRUE(std::holds_alternative<CheckedGoal>(check_goal(six, seven)));
  six.joint_names.push_back("joint_7");
  six.points[0].positions.push_back(0.0);
  const auto checked = check_goal(six, seven);
  ASSERT_TRUE(std::holds_alternative<Rejection>(checked));
  EXPECT_EQ(std::get<Rejection>(checked).code, ErrorCode::InvalidJoints);
}

struct ToleranceCase {
  const char* name;
  double requested;
  double default_value;
  double settled;
};

TEST(GoalCheck, SettlesTolerancesOnTopOfTheDefaults) {
  // control_msgs/JointTolerance: 0 keeps the default, -1 (any negative) lifts it.
  const ToleranceCase cases[] = {
      {"zero keeps the default", 0.0, 0.05, 0.05}, {"positive sets", 0.2, 0.05, 0.2},
      {"minus one lifts", -1.0, 0.05, 0.0},        {"any negative lifts", -0.3, 0.05, 0.0},
      {"zero without default", 0.0, 0.0, 0.0},
  };
  // settle_tolerance(requested, default): 0 gives the default, a positive value gives itself, and
  // any negative gives 0, which leaves the check off. For example, (-0.3, 0.05) settles to 0.
  for (const auto& c : cases) EXPECT_EQ(settle_tolerance(c.requested, c.default_value), c.settled) << c.name;

  Goal g = shuffled_goal();
  // An entry for an unknown name is skipped, not refused. The goal still passes, and no joint's
  // tolerance changes.
  g.path_tolerance = {
      {"joint_2", 0.1, 0.0, -1.0}, {"no_such_joint", 9.0, 9.0, 9.0}, {"joint_6", 0.0, 0.7, 0.0}};
  g.goal_tolerance = {{"joint_1", 0.01, 0.02, 0.0}};
  g.goal_time_tolerance_s = 0.5;
  Tolerances defaults;
  // StateTolerance is {position, velocity, acceleration}, one per joint in joint order. Path
  // defaults check only acceleration (3.0); goal defaults check only velocity (0.01).
  defaults.path.assign(6, StateTolerance{0.0, 0.0, 3.0});
  defaults.goal.assign(6, StateTolerance{0.0, 0.01, 0.0});
  defaults.goal_time_s = 0.2;
  const auto checked = check_goal(g, series(9), defaults);
  ASSERT_TRUE(std::holds_alternative<CheckedGoal>(checked));
  const auto& t = std::get<CheckedGoal>(checked).tolerances;
  ASSERT_EQ(t.path.size(), 6u);
  ASSERT_EQ(t.goal.size(), 6u);
  // The settled lists are indexed in joint order, so index 1 is joint_2 and index 5 is joint_6.
  EXPECT_EQ(t.path[1].position, 0.1);      // joint_2: set
  EXPECT_EQ(t.path[1].acceleration, 0.0);  // lifted
  EXPECT_EQ(t.path[5].velocity, 0.7);      // joint_6
  EXPECT_EQ(t.path[5].acceleration, 3.0);  // default kept
  // joint_1 had no valid entry, so it keeps the default position 0.
  EXPECT_EQ(t.path[0].position, 0.0);      // the unknown name changed nothing
  EXPECT_EQ(t.goal[0].position, 0.01);
  EXPECT_EQ(t.goal[0].velocity, 0.02);
  // joint_4 has no goal entry and keeps the default velocity 0.01.
  EXPECT_EQ(t.goal[3].velocity, 0.01);
  EXPECT_EQ(t.goal_time_s, 0.5);

  // The goal time follows the same rule: -1 lifts it to 0, and 0 keeps the default 0.2.
  g.goal_time_tolerance_s = -1.0;
  EXPECT_EQ(std::get<CheckedGoal>(check_goal(g, series(9), defaults)).tolerances.goal_time_s, 0.0);
  g.goal_time_tolerance_s = 0.0;
  EXPECT_EQ(std::get<CheckedGoal>(check_goal(g, series(9), defaults)).tolerances.goal_time_s, 0.2);
  // No defaults at all: everything unchecked.
  EXPECT_EQ(std::get<CheckedGoal>(check_goal(shuffled_goal(), series(9))).tolerances.goal[4].position, 0.0);
}

}  // namespace
}  // namespace trajectory
