// Spline segments and sampling: boundary conditions of each segment kind, the
// derivatives, the start state and the hold before the start and after the end,
// the lowest common kind between points of different content, points whose time
// has gone by.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/trajectory/spline.hpp"

namespace trajectory {
namespace {

constexpr double kT0 = 1000.0;  // start time of the trajectories, seconds on the test clock

enum class Content { Positions, Velocities, Accelerations };

// Two joints, three points at 0.5, 1.25 and 2 s, with the given content.
CheckedGoal goal(Content content) {
  CheckedGoal g;
  g.points = {
      {{0.4, -0.2}, {0.8, -0.1}, {1.5, 0.5}, 0.5},
      {{1.0, -0.6}, {0.3, -0.4}, {-2.0, 0.2}, 1.25},
      {{0.7, -1.0}, {0.0, 0.0}, {0.0, 0.0}, 2.0},
  };
  for (auto& p : g.points) {
    if (content == Content::Positions) p.velocities.clear();
    if (content != Content::Accelerations) p.accelerations.clear();
  }
  return g;
}

StartState start() { return {{0.1, 0.2}, {0.25, -0.5}, {0.5, 1.0}}; }

double value(const std::vector<double>& v, std::size_t j) { return j < v.size() ? v[j] : 0.0; }

Trajectory build(const CheckedGoal& g, const StartState& s, double start_time, double now) {
  auto built = Trajectory::build(g, s, start_time, now);
  if (auto* r = std::get_if<Rejection>(&built)) ADD_FAILURE() << r->error_string;
  return std::get<Trajectory>(std::move(built));
}

struct KindCase {
  const char* name;
  Content content;
};

// `s` holds `pos` for joint j, and `vel` / `acc` where the content gives them; the
// velocity and acceleration bounds are 10 and 100 times the position bound.
void expect_meets(const Sample& s, std::size_t j, double pos, double vel, double acc, Content content,
                  double bound) {
  EXPECT_NEAR(s.position[j], pos, bound);
  if (content != Content::Positions) {
    EXPECT_NEAR(s.velocity[j], vel, 10 * bound);
  }
  if (content == Content::Accelerations) {
    EXPECT_NEAR(s.acceleration[j], acc, 100 * bound);
  }
}

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SegmentKind : public ::testing::TestWithParam<KindCase> {};

// Each segment ends exactly in its point: positions always; velocities from cubic
// on; accelerations for quintic. And each starts from where the previous one ended.
TEST_P(SegmentKind, MeetsEveryPointWithWhatThePointGives) {
  const Content content = GetParam().content;
  const CheckedGoal g = goal(content);
  const Trajectory t = build(g, start(), kT0, kT0);
  ASSERT_EQ(t.segment_count(), 3u);
  EXPECT_EQ(t.start_time(), kT0);
  EXPECT_EQ(t.end_time(), kT0 + 2.0);

  Sample s(2);
  t.sample(kT0, s);
  const StartState s0 = start();
  for (std::size_t j = 0; j < 2; ++j) {
    expect_meets(s, j, s0.positions[j], s0.velocities[j], s0.accelerations[j], content, 1e-12);
  }
  for (std::size_t k = 0; k < g.points.size(); ++k) {
    const auto& p = g.points[k];
    const double at = kT0 + p.time_from_start_s;
    SCOPED_TRACE("point " + std::to_string(k));
    t.sample(at - 1e-9, s);  // the end of segment k
    for (std::size_t j = 0; j < 2; ++j) {
      expect_meets(s, j, p.positions[j], value(p.velocities, j), value(p.accelerations, j), content, 1e-7);
    }
    if (k + 1 == g.points.size()) break;
    t.sample(at, s);  // the start of segment k + 1
    for (std::size_t j = 0; j < 2; ++j) {
      expect_meets(s, j, p.positions[j], value(p.velocities, j), value(p.accelerations, j), content, 1e-12);
    }
  }
}

// The velocity and acceleration sampled are the derivatives of the position sampled.
TEST_P(SegmentKind, VelocityAndAccelerationAreTheDerivatives) {
  const Trajectory t = build(goal(GetParam().content), start(), kT0, kT0);
  Sample before(2), at(2), after(2);
  const double h = 1e-5;
  for (double x = 0.05; x < 2.0; x += 0.1) {
    if (std::fabs(x - 0.5) < 2 * h || std::fabs(x - 1.25) < 2 * h) continue;  // a knot
    t.sample(kT0 + x - h, before);
    t.sample(kT0 + x, at);
    t.sample(kT0 + x + h, after);
    for (std::size_t j = 0; j < 2; ++j) {
      SCOPED_TRACE("t = " + std::to_string(x) + " joint " + std::to_string(j));
      EXPECT_NEAR(at.velocity[j], (after.position[j] - before.position[j]) / (2 * h), 1e-4);
      EXPECT_NEAR(at.acceleration[j], (after.velocity[j] - before.velocity[j]) / (2 * h), 1e-3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentKind,
                         ::testing::Values(KindCase{"linear", Content::Positions},
                                           KindCase{"cubic", Content::Velocities},
                                           KindCase{"quintic", Content::Accelerations}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spline, LinearSegmentsMoveAtConstantVelocity) {
  const Trajectory t = build(goal(Content::Positions), start(), kT0, kT0);
  Sample s(2);
  t.sample(kT0 + 0.25, s);  // halfway to points[0] at 0.5 s
  EXPECT_DOUBLE_EQ(s.position[0], 0.25);
  EXPECT_DOUBLE_EQ(s.velocity[0], 0.6);
  EXPECT_DOUBLE_EQ(s.acceleration[0], 0.0);
  t.sample(kT0 + 1.0, s);  // in the segment 0.5 -> 1.25 s, joint 1 from -0.2 to -0.6
  EXPECT_NEAR(s.position[1], -0.2 - 0.4 * (0.5 / 0.75), 1e-12);
  EXPECT_NEAR(s.velocity[1], -0.4 / 0.75, 1e-12);
}

TEST(Spline, ASegmentTakesTheLowestContentOfItsTwoEnds) {
  // points[0] gives accelerations, points[1] positions only, points[2] velocities:
  // segment 0 quintic (the start state gives everything), 1 and 2 linear.
  CheckedGoal g = goal(Content::Accelerations);
  g.points[1].velocities.clear();
  g.points[1].accelerations.clear();
  g.points[2].accelerations.clear();
  const Trajectory t = build(g, start(), kT0, kT0);
  Sample a(2), b(2);
  t.sample(kT0 + 0.5 - 1e-9, a);
  EXPECT_NEAR(a.acceleration[0], 1.5, 1e-5);  // quintic: meets points[0]'s acceleration
  t.sample(kT0 + 0.6, a);
  t.sample(kT0 + 1.2, b);
  EXPECT_DOUBLE_EQ(a.velocity[0], b.velocity[0]);  // linear: one velocity over the segment
  EXPECT_NEAR(a.velocity[0], (1.0 - 0.4) / 0.75, 1e-12);
  t.sample(kT0 + 1.3, a);
  t.sample(kT0 + 1.9, b);
  EXPECT_DOUBLE_EQ(a.velocity[1], b.velocity[1]);
  EXPECT_EQ(a.acceleration[1], 0.0);
}

TEST(Spline, AStartInTheFutureHoldsTheStartStateUntilThen) {
  const Trajectory t = build(goal(Content::Accelerations), start(), kT0 + 3.0, kT0);
  EXPECT_EQ(t.start_time(), kT0 + 3.0);
  Sample s(2);
  for (double x : {0.0, 1.0, 2.999}) {
    t.sample(kT0 + x, s);
    EXPECT_EQ(s.position, start().positions);
    EXPECT_EQ(s.velocity, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(s.acceleration, (std::vector<double>{0.0, 0.0}));
  }
  t.sample(kT0 + 3.5 - 1e-9, s);
  EXPECT_NEAR(s.position[0], 0.4, 1e-7);  // points[0], 0.5 s after the start
}

TEST(Spline, AfterTheLastPointHoldsItsPositionAtRest) {
  CheckedGoal g = goal(Content::Accelerations);
  g.points[2].velocities = {0.3, 0.2};  // still moving at the last point
  const Trajectory t = build(g, start(), kT0, kT0);
  EXPECT_FALSE(t.finished(kT0 + 1.999));
  EXPECT_TRUE(t.finished(kT0 + 2.0));
  Sample s(2);
  for (double x : {2.0, 2.5, 1e6}) {
    t.sample(kT0 + x, s);
    EXPECT_EQ(s.position, (std::vector<double>{0.7, -1.0}));
    EXPECT_EQ(s.velocity, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(s.acceleration, (std::vector<double>{0.0, 0.0}));
  }
  EXPECT_EQ(std::vector<double>(t.final_positions().begin(), t.final_positions().end()),
            (std::vector<double>{0.7, -1.0}));
}

TEST(Spline, StartVelocitiesDefaultToZero) {
  StartState s0{{0.1, 0.2}, {}, {}};
  const Trajectory t = build(goal(Content::Velocities), s0, kT0, kT0);
  Sample s(2);
  t.sample(kT0, s);
  EXPECT_EQ(s.velocity, (std::vector<double>{0.0, 0.0}));
}

TEST(Spline, AFirstPointAtTimeZeroIsBridgedOver) {
  // As MoveIt sends plans: the first point at time 0, here 0.3 rad away from where the
  // joints are. It is dropped: the motion sets out from the start state (no jump) and
  // reaches the next point through the first segment.
  CheckedGoal g = goal(Content::Velocities);
  g.points[0].time_from_start_s = 0.0;
  const Trajectory t = build(g, start(), kT0, kT0);
  EXPECT_EQ(t.segment_count(), 2u);
  Sample s(2);
  t.sample(kT0, s);
  EXPECT_EQ(s.position, start().positions);
  EXPECT_EQ(s.velocity, start().velocities);
  t.sample(kT0 + 1.25 - 1e-9, s);
  EXPECT_NEAR(s.position[0], 1.0, 1e-7);
}

TEST(Spline, ASinglePointAtTheStartMustBeWhereTheJointsAre) {
  CheckedGoal g;
  g.joint_names = {"a", "b"};
  g.points = {{{0.1005, 0.2}, {}, {}, 0.0}};
  EXPECT_TRUE(std::holds_alternative<Trajectory>(Trajectory::build(g, start(), kT0, kT0)));
  g.points[0].positions[1] = 0.7;
  const auto built = Trajectory::build(g, start(), kT0, kT0);
  ASSERT_TRUE(std::holds_alternative<Rejection>(built));
  EXPECT_EQ(std::get<Rejection>(built).code, ErrorCode::InvalidGoal);
  EXPECT_EQ(
      std::get<Rejection>(built).error_string,
      "points[0] is the only point and lies at the start (time_from_start 0 s), 0.5 rad from where b is: a "
      "trajectory whose only point lies at its start must start where the arm is");
}

TEST(Spline, ARampSlowsEveryJointDownAtAConstantRateThenHolds) {
  const std::vector<double> p{0.5, -0.5}, v{1.0, -2.0}, a{0.0, 0.0};
  const Trajectory t = Trajectory::ramp({p, v, a}, kT0, 0.2);
  Sample s(2);
  for (const double x : {0.0, 0.05, 0.1, 0.2, 5.0}) {
    t.sample(kT0 + x, s);
    const double left = std::max(0.0, 1.0 - x / 0.2);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(s.velocity[j], v[j] * left, 1e-12) << x;
      EXPECT_NEAR(s.position[j], p[j] + v[j] * 0.1 * (1.0 - left * left), 1e-12) << x;
    }
  }
  // No duration: a hold where the joints are.
  Trajectory::ramp({p, v, a}, kT0, 0.0).sample(kT0 + 1.0, s);
  EXPECT_EQ(s.position, p);
}

TEST(Spline, ASpliceFollowsTheEarlierTrajectoryUntilTheSwitch) {
  const Trajectory before = build(goal(Content::Velocities), start(), kT0, kT0);
  Sample at(2), s(2), r(2);
  const double switch_s = kT0 + 0.8;
  before.sample(switch_s, at);
  const Trajectory after = Trajectory::ramp(at.view(), switch_s, 0.3);
  const Trajectory t = Trajectory::splice(before, switch_s, after, kT0 + 0.6);
  // From the earliest time kept: the earlier trajectory, then the ramp, then its hold.
  for (double x = 0.6; x < 2.5; x += 0.01) {
    t.sample(kT0 + x, s);
    (kT0 + x < switch_s ? before : after).sample(kT0 + x, r);
    EXPECT_EQ(s.position, r.position) << x;
    EXPECT_EQ(s.velocity, r.velocity) << x;
  }
  EXPECT_EQ(t.end_time(), switch_s + 0.3);
  // The segments gone by before kT0 + 0.6 are not kept.
  EXPECT_EQ(t.segment_count(), 2u);
  // A switch after the earlier trajectory's end holds its last point until then.
  const Trajectory late =
      Trajectory::splice(before, kT0 + 3.0, Trajectory::hold(at.position, kT0 + 3.0), kT0);
  late.sample(kT0 + 2.5, s);
  EXPECT_EQ(s.position, (std::vector<double>{0.7, -1.0}));
  late.sample(kT0 + 3.5, s);
  EXPECT_EQ(s.position, at.position);
}

TEST(Spline, SpeedsBeyondTheVelocityLimitsAreFoundWhereTheyHappen) {
  // Joint 1 at 1 rad/s for 1 s from kT0 + 0.5 (joint 2 still).
  CheckedGoal g;
  g.points = {{{0.1, 0.2}, {}, {}, 0.5}, {{1.1, 0.2}, {}, {}, 1.5}};
  const Trajectory t = build(g, {{0.1, 0.2}, {}, {}}, kT0, kT0);
  const std::vector<arm_params::JointLimits> fast(2, {-1.0, 2.0, -4.5, 4.5});
  EXPECT_FALSE(first_speed_excess(t, fast, kT0));
  const std::vector<arm_params::JointLimits> slow(2, {-1.0, 2.0, -0.5, 0.5});
  const auto excess = first_speed_excess(t, slow, kT0);
  ASSERT_TRUE(excess);
  EXPECT_EQ(excess->joint, 0u);
  EXPECT_NEAR(excess->time_s, kT0 + 0.5, 1e-3);
  EXPECT_DOUBLE_EQ(excess->velocity, 1.0);
  EXPECT_EQ(excess->limit, 0.5);
  // From a later time on only what comes after counts.
  EXPECT_FALSE(first_speed_excess(t, slow, kT0 + 1.5));
}

TEST(Spline, AStartInThePastDropsThePointsGoneByAndSetsOffFromTheStartStateNow) {
  // Stamp 0.6 s ago: points[0] (0.5 s) has gone by; points[1] comes 0.65 s from now.
  const double now = kT0 + 0.6;
  const Trajectory t = build(goal(Content::Velocities), start(), kT0, now);
  EXPECT_EQ(t.segment_count(), 2u);
  EXPECT_EQ(t.start_time(), now);
  EXPECT_EQ(t.end_time(), kT0 + 2.0);
  Sample s(2);
  t.sample(now, s);
  EXPECT_EQ(s.position, start().positions);  // no jump to where the plan would be by now
  EXPECT_EQ(s.velocity, start().velocities);
  t.sample(kT0 + 1.25 - 1e-9, s);
  EXPECT_NEAR(s.position[0], 1.0, 1e-7);
  EXPECT_NEAR(s.velocity[0], 0.3, 1e-6);
}

TEST(Spline, AGoalWhoseEveryPointHasGoneByIsRefused) {
  const auto built = Trajectory::build(goal(Content::Positions), start(), kT0, kT0 + 2.5);
  ASSERT_TRUE(std::holds_alternative<Rejection>(built));
  const auto& r = std::get<Rejection>(built);
  EXPECT_EQ(r.code, ErrorCode::OldHeaderTimestamp);
  EXPECT_EQ(r.error_string,
            "the trajectory ended 0.5 s before it arrived: header.stamp plus the last time_from_start lies "
            "in the past");
}

TEST(Spline, HoldKeepsThePositionsForEver) {
  const std::vector<double> at{0.3, -0.4, 1.2};
  const Trajectory t = Trajectory::hold(at, kT0);
  EXPECT_EQ(t.joint_count(), 3u);
  EXPECT_EQ(t.segment_count(), 0u);
  Sample s(3);
  for (double x : {-5.0, 0.0, 7.0}) {
    t.sample(kT0 + x, s);
    EXPECT_EQ(s.position, at);
    EXPECT_EQ(s.velocity, (std::vector<double>(3, 0.0)));
  }
}

TEST(Spline, SampleWritesOnlyTheJointsAndAnEmptyTrajectoryNothing) {
  const Trajectory t = build(goal(Content::Positions), start(), kT0, kT0);
  std::vector<double> p(4, 9.0), v(4, 9.0), a(4, 9.0);
  t.sample(kT0 + 0.25, p, v, a);
  EXPECT_EQ(p[2], 9.0);
  EXPECT_EQ(p[3], 9.0);
  Trajectory none;
  none.sample(kT0, p, v, a);
  EXPECT_EQ(p[2], 9.0);
  EXPECT_EQ(none.joint_count(), 0u);
}

TEST(Spline, SecondsCountsSteadyClockTime) {
  const auto t = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500));
  EXPECT_EQ(seconds(t), 1.5);
}

}  // namespace
}  // namespace trajectory
