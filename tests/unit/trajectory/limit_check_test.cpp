// The velocity and acceleration checks of a trajectory, worked out on every segment's
// polynomial: short segments (shorter than a cycle, shorter than any sampling step),
// peaks inside a segment, the bridge from a moving state, and what lies before the time
// the check starts from.
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "src/trajectory/spline.hpp"

namespace trajectory {
namespace {

constexpr double kT0 = 5000.0;   // the trajectory's start, seconds on the test clock
constexpr double kLimit = 4.5;   // rad/s, every joint
constexpr double kAccel = 20.0;  // rad/s^2, every joint

enum class Kind { Positions, Velocities, Accelerations };

// A point where every joint but the first stays at its start (0.01), the first at `p`;
// velocities `v` and accelerations 0 as `kind` gives them.
TrajectoryPoint point(double p, double at, Kind kind, double v = 0.0, std::size_t joints = 2) {
  TrajectoryPoint q;
  q.positions.assign(joints, 0.01);
  q.positions[0] = p;
  if (kind != Kind::Positions) {
    q.velocities.assign(joints, 0.0);
    q.velocities[0] = v;
  }
  if (kind == Kind::Accelerations) q.accelerations.assign(joints, 0.0);
  q.time_from_start_s = at;
  return q;
}

// Every joint of the point at `p`.
TrajectoryPoint all_joints(double p, double at, std::size_t joints) {
  TrajectoryPoint q;
  q.positions.assign(joints, p);
  q.velocities.assign(joints, 0.0);
  q.time_from_start_s = at;
  return q;
}

struct Case {
  const char* name;
  std::vector<TrajectoryPoint> points;
  StartState start;  // where the joints are, at what speed
  double from_s;     // the check's start, seconds after kT0
  // What is found: velocity or acceleration (0: nothing), joint, its value and time
  // (seconds after kT0).
  enum class Found { Nothing, Velocity, Acceleration } found;
  std::size_t joint;
  double value;
  double at_s;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using Found = Case::Found;

StartState rest(std::size_t joints = 2) { return {std::vector<double>(joints, 0.01), {}, {}}; }

std::vector<TrajectoryPoint> cosine(double distance, double duration, int n) {
  std::vector<TrajectoryPoint> out;
  for (int k = 1; k <= n; ++k) {
    const double t = duration * k / n, s = t / duration;
    const double v = k == n ? 0.0 : distance * M_PI / duration * std::sin(M_PI * s) / 2;
    out.push_back(point(0.01 + distance * (1 - std::cos(M_PI * s)) / 2, t, Kind::Velocities, v));
  }
  return out;
}

const Case kCases[] = {
    // Too short to be sampled every millisecond: each peaks between its two ends.
    {"one point 2 rad away at 1 ms, velocities 0 (cubic: 1.5 * 2 / 0.001 at 0.5 ms)",
     {point(2.01, 0.001, Kind::Velocities)},
     rest(),
     0.0,
     Found::Velocity,
     0,
     3000.0,
     0.0005},
    {"a quintic segment of 1 rad in 1 ms (1.875 / 0.001 at 0.5 ms)",
     {point(1.01, 0.001, Kind::Accelerations)},
     rest(),
     0.0,
     Found::Velocity,
     0,
     1875.0,
     0.0005},
    {"six joints 1 rad in 0.5 ms: the first joint is named",
     {all_joints(1.01, 0.0005, 6)},
     rest(6),
     0.0,
     Found::Velocity,
     0,
     3000.0,
     0.00025},
    {"two points with velocities 0.5 rad apart 0.5 ms apart",
     {point(0.01, 1.0, Kind::Velocities), point(0.51, 1.0005, Kind::Velocities)},
     rest(),
     0.0,
     Found::Velocity,
     0,
     1500.0,
     1.00025},
    {"a first point 0.73 rad away at 0.5 ms from a joint moving at 1 rad/s (the bridge)",
     {point(0.74, 0.0005, Kind::Velocities, 1.0), point(1.0, 1.0, Kind::Velocities)},
     {{0.01, 0.01}, {1.0, 0.0}, {}},
     0.0,
     Found::Velocity,
     0,
     2189.5,
     0.00025},
    // Peaks inside a longer segment, where no end shows them.
    {"a cubic from rest to rest, 1 rad in 0.3 s: 5 rad/s half way",
     {point(1.01, 0.3, Kind::Velocities)},
     rest(),
     0.0,
     Found::Velocity,
     0,
     5.0,
     0.15},
    {"a quintic from rest to rest, 1 rad in 0.4 s: 4.6875 rad/s half way",
     {point(1.01, 0.4, Kind::Accelerations)},
     rest(),
     0.0,
     Found::Velocity,
     0,
     4.6875,
     0.2},
    {"a quintic from rest to rest, 1 rad in 0.5 s: 23.09 rad/s^2 at 0.106 s",
     {point(1.01, 0.5, Kind::Accelerations)},
     rest(),
     0.0,
     Found::Acceleration,
     0,
     10.0 / std::sqrt(3.0) * 4.0,
     0.5 * (0.5 - std::sqrt(3.0) / 6.0)},
    {"a cubic from rest to 1 rad/s in 0.1 s: 40 rad/s^2 at its start",
     {point(0.11, 0.1, Kind::Velocities, 1.0), point(0.61, 0.6, Kind::Velocities, 1.0)},
     rest(),
     0.0,
     Found::Acceleration,
     0,
     40.0,
     0.0},
    // Within both limits.
    {"a cosine of 1 rad over 2 s in 20 points", cosine(1.0, 2.0, 20), rest(), 0.0, Found::Nothing, 0, 0.0,
     0.0},
    {"linear segments at 1 rad/s (their corners are no acceleration of either segment)",
     {point(0.01, 0.5, Kind::Positions), point(1.01, 1.5, Kind::Positions)},
     rest(),
     0.0,
     Found::Nothing,
     0,
     0.0,
     0.0},
    {"a velocity exactly at the limit, held",
     {point(0.01, 0.5, Kind::Positions), point(4.51, 1.5, Kind::Positions)},
     rest(),
     0.0,
     Found::Nothing,
     0,
     0.0,
     0.0},
    {"a quintic of 1 rad in 2 s",
     {point(1.01, 2.0, Kind::Accelerations)},
     rest(),
     0.0,
     Found::Nothing,
     0,
     0.0,
     0.0},
    // Only what comes from the check's start on counts.
    {"a short segment that has gone by",
     {point(2.01, 0.001, Kind::Velocities), point(2.01, 1.0, Kind::Velocities)},
     rest(),
     0.002,
     Found::Nothing,
     0,
     0.0,
     0.0},
    {"the part of a peak still to come",
     {point(1.01, 0.3, Kind::Velocities)},
     rest(),
     0.18,
     Found::Velocity,
     0,
     4.8,
     0.18},
};

class LimitCheck : public ::testing::TestWithParam<Case> {};

TEST_P(LimitCheck, FindsTheLargestExcessOfTheFirstSegmentThatHasOne) {
  const Case& c = GetParam();
  CheckedGoal goal;
  goal.points = c.points;
  auto built = Trajectory::build(goal, c.start, kT0, kT0);
  ASSERT_TRUE(std::holds_alternative<Trajectory>(built)) << std::get<Rejection>(built).error_string;
  const Trajectory& t = std::get<Trajectory>(built);
  const std::size_t n = t.joint_count();
  const std::vector<arm_params::JointLimits> limits(n, {-3.0, 3.0, -kLimit, kLimit});
  const std::vector<double> accel(n, kAccel);
  const auto speed = first_speed_excess(t, limits, kT0 + c.from_s);
  const auto acceleration = first_acceleration_excess(t, accel, kT0 + c.from_s);
  switch (c.found) {
    case Found::Nothing:
      EXPECT_FALSE(speed) << speed->velocity << " at " << speed->time_s - kT0;
      EXPECT_FALSE(acceleration) << acceleration->acceleration << " at " << acceleration->time_s - kT0;
      break;
    case Found::Velocity:
      ASSERT_TRUE(speed);
      EXPECT_EQ(speed->joint, c.joint);
      EXPECT_NEAR(speed->velocity, c.value, 1e-3 * std::fabs(c.value));
      EXPECT_NEAR(speed->time_s - kT0, c.at_s, 1e-6);
      EXPECT_EQ(speed->limit, c.value > 0 ? kLimit : -kLimit);
      break;
    case Found::Acceleration:
      EXPECT_FALSE(speed) << speed->velocity << " at " << speed->time_s - kT0;
      ASSERT_TRUE(acceleration);
      EXPECT_EQ(acceleration->joint, c.joint);
      EXPECT_NEAR(acceleration->acceleration, c.value, 1e-6 * std::fabs(c.value));
      EXPECT_NEAR(acceleration->time_s - kT0, c.at_s, 1e-6);
      EXPECT_EQ(acceleration->limit, kAccel);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LimitCheck, ::testing::ValuesIn(kCases));

TEST(LimitCheck, NegativeVelocitiesAreHeldAgainstTheLowerBoundAndUncheckedJointsPass) {
  CheckedGoal goal;
  goal.points = {point(-0.99, 0.3, Kind::Velocities)};  // 1 rad back in 0.3 s: -5 rad/s
  const Trajectory t = std::get<Trajectory>(Trajectory::build(goal, rest(), kT0, kT0));
  const std::vector<arm_params::JointLimits> limits(2, {-3.0, 3.0, -kLimit, kLimit});
  const auto speed = first_speed_excess(t, limits, kT0);
  ASSERT_TRUE(speed);
  EXPECT_NEAR(speed->velocity, -5.0, 1e-9);
  EXPECT_EQ(speed->limit, -kLimit);
  // 6 dp / T^2 = 66.7 rad/s^2 at both ends; a limit of 0 (or none given) checks nothing.
  const std::vector<double> accel{kAccel, kAccel};
  const auto a = first_acceleration_excess(t, accel, kT0);
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->acceleration, -66.667, 1e-3);
  EXPECT_NEAR(a->time_s, kT0, 1e-9);
  EXPECT_FALSE(first_acceleration_excess(t, std::vector<double>{0.0, kAccel}, kT0));
  EXPECT_FALSE(first_acceleration_excess(t, std::vector<double>{}, kT0));
}

TEST(LimitCheck, ASmallOffsetAtTheStartOfADenseGoalIsNotCountedAgainstTheBridge) {
  // Points every 10 us along p = 5 t^2 (10 rad/s^2), and the joint 3 urad off the path
  // (a start measured to the encoder's pulse): the bridge alone asks 180,000 rad/s^2.
  for (const Kind kind : {Kind::Velocities, Kind::Accelerations}) {
    CheckedGoal goal;
    for (int k = 1; k <= 100; ++k) {
      const double t = 1e-5 * k;
      auto q = point(0.01 + 5.0 * t * t, t, kind, 10.0 * t);
      if (kind == Kind::Accelerations) q.accelerations[0] = 10.0;
      goal.points.push_back(q);
    }
    StartState start = rest();
    start.positions[0] -= 3e-6;
    if (kind == Kind::Accelerations) start.accelerations = {10.0, 0.0};
    const Trajectory t = std::get<Trajectory>(Trajectory::build(goal, start, kT0, kT0));
    const std::vector<double> accel(2, kAccel);
    const auto strict = first_acceleration_excess(t, accel, kT0);
    ASSERT_TRUE(strict);
    EXPECT_GT(std::fabs(strict->acceleration), 1e5);
    EXPECT_FALSE(first_acceleration_excess(t, accel, kT0, kStartPointTolerance));
    // An offset beyond the allowance counts again, whole.
    EXPECT_TRUE(first_acceleration_excess(t, accel, kT0, 1e-6));
  }
  // A velocity step is no offset: 0 to 1 rad/s in the first 50 us is refused all the same.
  CheckedGoal step;
  for (int k = 1; k <= 100; ++k)
    step.points.push_back(point(0.01 + 5e-5 * k, 5e-5 * k, Kind::Velocities, 1.0));
  const Trajectory t = std::get<Trajectory>(Trajectory::build(step, rest(), kT0, kT0));
  const auto a = first_acceleration_excess(t, std::vector<double>(2, kAccel), kT0, kStartPointTolerance);
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->acceleration, 20000.0, 1.0);
}

TEST(LimitCheck, AShiftedTrajectoryMovesTheSameLater) {
  CheckedGoal goal;
  goal.points = cosine(1.0, 2.0, 20);
  const Trajectory t = std::get<Trajectory>(Trajectory::build(goal, rest(), kT0, kT0));
  Trajectory later = t;
  later.shift(0.044);
  EXPECT_EQ(later.start_time(), kT0 + 0.044);
  EXPECT_EQ(later.end_time(), kT0 + 2.044);
  Sample a(2), b(2);
  for (double x : {-1.0, 0.0, 0.02, 0.7, 1.999, 2.5}) {
    t.sample(kT0 + x, a);
    later.sample(kT0 + 0.044 + x, b);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_NEAR(a.position[j], b.position[j], 1e-9) << x;
      EXPECT_NEAR(a.velocity[j], b.velocity[j], 1e-6) << x;
    }
  }
  // Before its (later) start it holds where it starts.
  later.sample(kT0 + 0.03, b);
  EXPECT_EQ(b.position, rest().positions);
}

}  // namespace
}  // namespace trajectory
