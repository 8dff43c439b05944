// The cycle's arbiter on a virtual clock, with the real trajectory record: who drives
// each joint as joint command lists, trajectories and stops come and go, what the
// joints are sent at each change of source, and the trajectory clock that stands still
// while the controller's feedback is late.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/motion/arbiter.hpp"

namespace {

using namespace std::chrono_literals;
using motion::Arbiter;
using trajectory::CommandSource;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;
constexpr std::size_t kJoints = 3;

arm::ArmState fed(Clock::time_point at) {
  arm::ArmState s;
  s.reset(kJoints);
  s.last_feedback = at;
  return s;
}

arm::JointCommandSet nothing() {
  arm::JointCommandSet c;
  c.init_joints(kJoints);
  return c;
}

// A list from the topic: position mode at `p` for the joints given (others untouched).
void topic(arm::JointCommandSet& c, std::vector<std::pair<std::size_t, double>> joints, bool brake = false) {
  for (const auto& [j, p] : joints) {
    c.apply(j, arm::ControlMode::position(), p, 0.0, 0.0, arm::JointCtlExtraParams{brake, {}, {}});
  }
}

// Joint 1 (index 0) from 0 at 1 rad/s from `start_s` (trajectory time) for 2 s; the
// others stay at 0.
trajectory::Trajectory line(double start_s) {
  trajectory::CheckedGoal goal;
  goal.points.push_back({{2.0, 0.0, 0.0}, {}, {}, 2.0});
  return std::get<trajectory::Trajectory>(
      trajectory::Trajectory::build(goal, {{0.0, 0.0, 0.0}, {}, {}}, start_s, start_s));
}

std::string sources(std::span<const motion::JointDrive> drive) {
  std::string s;
  for (const auto& d : drive) s += std::string(arm::source_name(d.source)) + " ";
  return s;
}

struct Fixture {
  trajectory::TrajectoryCommand record{std::vector<trajectory::PositionLimit>(kJoints, {-3.0, 3.0})};
  Arbiter arbiter{record, t0};
  Clock::time_point now = t0;

  // One cycle 2 ms on, with feedback `age` old.
  std::span<const motion::JointDrive> cycle(const arm::JointCommandSet& c,
                                            std::chrono::milliseconds age = 0ms) {
    now += 2ms;
    arbiter.advance_clock(arm::arm_health(fed(now - age), now), now);
    return arbiter.decide(c, now);
  }
};

TEST(Arbiter, EachSourceTakesTheJointsAsTheRuleSays) {
  Fixture f;
  auto c = nothing();
  // Nothing commanded: idle (the cycle asks for control).
  EXPECT_EQ(sources(f.cycle(c)), "none none none ");
  EXPECT_TRUE(f.arbiter.idle());

  // A step of the initial pose, then the topic.
  c.apply_pose_step(std::vector<double>{0.1, 0.2, 0.3});
  EXPECT_EQ(sources(f.cycle(c)), "initial_pose initial_pose initial_pose ");
  EXPECT_FALSE(f.arbiter.idle());
  topic(c, {{0, 0.0}, {1, 0.0}, {2, 0.0}}, true);
  auto d = f.cycle(c);
  EXPECT_EQ(sources(d), "topic topic topic ");
  EXPECT_FALSE(d[0].positioned);
  EXPECT_TRUE(d[0].brake);  // the list's brake flag

  // A goal takes every joint, brakes off at once.
  const auto g =
      f.record.engage(line(f.record.time_at(f.now + 2ms)), trajectory::TrajectoryKind::Goal, f.now);
  d = f.cycle(c);
  EXPECT_EQ(sources(d), "trajectory trajectory trajectory ");
  EXPECT_TRUE(f.arbiter.newly_positioned());
  EXPECT_TRUE(d[0].positioned);
  EXPECT_FALSE(d[0].brake);
  for (int i = 0; i < 99; ++i) d = f.cycle(c);
  EXPECT_NEAR(d[0].position, 0.198, 1e-9);  // 198 ms at 1 rad/s
  EXPECT_FALSE(f.arbiter.newly_positioned());

  // A list that the intake refused wrote nothing: the goal goes on.
  d = f.cycle(c);
  EXPECT_EQ(sources(d), "trajectory trajectory trajectory ");
  EXPECT_EQ(f.record.superseded(), 0u);

  // An accepted list for joint 2 only: joint 2 to the topic at once, the trajectory is
  // superseded, joints 1 and 3 come to rest along the stop ramp (0.2 s) from what they
  // were last sent, at their desired velocity (joint 1: 1 rad/s, so 0.1 rad further),
  // and hold there; their brakes stay released.
  const double last = d[0].position;
  topic(c, {{1, 0.5}});
  d = f.cycle(c);
  EXPECT_EQ(sources(d), "hold topic hold ");
  EXPECT_EQ(f.record.superseded(), g);
  EXPECT_FALSE(f.record.driving());
  EXPECT_NEAR(d[0].position, last + 0.002 - 0.002 * 0.002 / 0.4, 1e-9);
  EXPECT_FALSE(d[0].brake);
  double before = d[0].position;
  for (int i = 0; i < 110; ++i) {
    d = f.cycle(c);
    EXPECT_GE(d[0].position, before);  // slowing down, never back
    EXPECT_LE(d[0].position - before, 0.002 + 1e-9);
    before = d[0].position;
  }
  EXPECT_NEAR(d[0].position, last + 0.1, 1e-9);
  EXPECT_EQ(d[2].position, 0.0);  // joint 3 was at rest
  EXPECT_FALSE(d[0].brake);

  // The drive board shows the same.
  const auto& board = f.record.board();
  EXPECT_EQ(board.source(0), CommandSource::Hold);
  EXPECT_EQ(board.source(1), CommandSource::Topic);
  EXPECT_DOUBLE_EQ(board.position(0), last + 0.1);
  EXPECT_DOUBLE_EQ(board.position(1), 0.5);

  // The topic's silence brake sets every flag: the held joints' too.
  c.set_all_brakes(true);
  d = f.cycle(c);
  EXPECT_TRUE(d[0].brake && d[1].brake && d[2].brake);
  EXPECT_DOUBLE_EQ(d[0].position, last + 0.1);
}

TEST(Arbiter, AListWrittenAfterAGoalWasEngagedKeepsItsJoints) {
  Fixture f;
  auto c = nothing();
  topic(c, {{0, 0.0}, {1, 0.0}, {2, 0.0}});
  f.cycle(c);
  // The goal is engaged, then (before the next cycle) a list for joint 3 is written.
  f.record.engage(line(f.record.time_at(f.now)), trajectory::TrajectoryKind::Goal, f.now + 1ms);
  c.last_command = f.now + 1500us;
  ++c.revision[2];
  const auto d = f.cycle(c);
  EXPECT_EQ(sources(d), "hold hold topic ");
  EXPECT_TRUE(f.record.superseded() > 0);
}

TEST(Arbiter, StopsAndHoldsAfterAGoalAreTheRecordsToo) {
  Fixture f;
  auto c = nothing();
  const double t = f.record.time_at(f.now + 2ms);
  f.record.engage(line(t), trajectory::TrajectoryKind::Goal, f.now);
  auto d = f.cycle(c);
  EXPECT_EQ(sources(d), "trajectory trajectory trajectory ");
  EXPECT_FALSE(f.arbiter.idle());  // a trajectory needs no stored command
  // A stop ramp from 1 rad/s over 0.2 s, spliced on at this moment.
  trajectory::Sample s(kJoints);
  const double now_s = f.record.time_at(f.now);
  line(t).sample(now_s, s);
  f.record.engage(trajectory::Trajectory::ramp(s.view(), now_s, 0.2), trajectory::TrajectoryKind::Stop,
                  f.now);
  d = f.cycle(c);
  EXPECT_EQ(sources(d), "stop stop stop ");
  EXPECT_FALSE(f.arbiter.newly_positioned());  // the brakes were off already
  for (int i = 0; i < 110; ++i) d = f.cycle(c);
  EXPECT_EQ(sources(d), "hold hold hold ");
  EXPECT_NEAR(d[0].position, s.position[0] + 0.1, 1e-9);  // v d / 2 further
}

TEST(Arbiter, TrajectoryTimeStandsStillWhileTheFeedbackIsLate) {
  Fixture f;
  auto c = nothing();
  f.record.engage(line(f.record.time_at(f.now + 2ms)), trajectory::TrajectoryKind::Goal, f.now);
  std::vector<double> sent;
  // 100 ms with fresh feedback, 300 ms without any (late from 51 ms on), then fresh again.
  for (int i = 0; i < 50; ++i) sent.push_back(f.cycle(c)[0].position);
  for (int i = 1; i <= 150; ++i) sent.push_back(f.cycle(c, std::chrono::milliseconds(2 * i))[0].position);
  for (int i = 0; i < 50; ++i) sent.push_back(f.cycle(c)[0].position);
  // Moving at 1 rad/s: 2 mrad per cycle while the feedback is fresh or less than 51 ms
  // old; nothing at all while it is late; never back.
  int still = 0;
  for (std::size_t k = 1; k < sent.size(); ++k) {
    const double step = sent[k] - sent[k - 1];
    EXPECT_GE(step, -1e-12) << k;
    EXPECT_LE(step, 0.002 + 1e-9) << k;
    if (step < 1e-12) ++still;
  }
  EXPECT_EQ(still, 150 - 25);
  EXPECT_NEAR(sent.back(), 0.002 * (sent.size() - 1 - still), 1e-6);
}

// With the output guard, as command_task runs it: every position the arbiter computes
// passes the guard, the board shows what is sent, and the cycles it shaped are counted
// for the goal runner.
struct GuardedFixture {
  stats::GuardStats stats;
  motion::Guard guard{std::vector<motion::JointBounds>(kJoints, {-3.0, 3.0, 4.5, 20.0, "joint"}), &stats};
  trajectory::TrajectoryCommand record{std::vector<trajectory::PositionLimit>(kJoints, {-3.0, 3.0})};
  Arbiter arbiter{record, t0, &guard};
  Clock::time_point now = t0;

  std::span<const motion::JointDrive> cycle(const arm::JointCommandSet& c,
                                            std::chrono::milliseconds age = 0ms) {
    now += 2ms;
    arbiter.advance_clock(arm::arm_health(fed(now - age), now), now);
    return arbiter.decide(c, now);
  }
};

TEST(Arbiter, EveryPositionTheNodeComputesPassesTheGuard) {
  GuardedFixture f;
  auto c = nothing();
  topic(c, {{0, 0.0}, {1, 0.0}, {2, 0.0}});
  f.cycle(c);
  // A hold 1 rad away: a step the guard turns into a move within 4.5 rad/s and 20 rad/s².
  f.record.engage(trajectory::Trajectory::hold(std::vector<double>{1.0, 0.0, 0.0}, 0.0),
                  trajectory::TrajectoryKind::Stop, f.now);
  const auto shaped_before = f.record.board().shaped_cycles();
  double p = 0.0, v = 0.0, peak_v = 0.0, peak_a = 0.0;
  for (int k = 0; k < 400; ++k) {
    const double q = f.cycle(c)[0].position;
    EXPECT_EQ(f.record.board().position(0), q);  // the board shows what is sent
    const double w = (q - p) / 0.002;
    peak_v = std::max(peak_v, std::abs(w));
    peak_a = std::max(peak_a, std::abs(w - v) / 0.002);
    EXPECT_LE(q, 1.0);
    p = q;
    v = w;
  }
  EXPECT_EQ(p, 1.0);
  EXPECT_LE(peak_v, 4.5 + 1e-9);
  EXPECT_LE(peak_a, 20.0 + 1e-6);
  EXPECT_GT(f.record.board().shaped_cycles() - shaped_before, 100U);
  EXPECT_GT(f.stats.read().limited[0], 100U);
  EXPECT_EQ(f.stats.read().limited[1], 0U);
  // At rest on the hold: nothing shaped any more.
  const auto shaped_after = f.record.board().shaped_cycles();
  f.cycle(c);
  EXPECT_EQ(f.record.board().shaped_cycles(), shaped_after);
}

TEST(Arbiter, WithTheGuardLateFeedbackSlowsTrajectoryTimeWithinTheAcceleration) {
  GuardedFixture f;
  auto c = nothing();
  f.record.engage(line(f.record.time_at(f.now + 2ms)), trajectory::TrajectoryKind::Goal, f.now);
  // The line sets off at 1 rad/s at once: the guard brings the joint up to speed and
  // onto the line within the first 0.3 s. Then 300 ms without feedback, then fresh again.
  std::vector<double> sent;
  for (int i = 0; i < 150; ++i) f.cycle(c);
  const auto limited_before = f.stats.read().total_limited();
  for (int i = 0; i < 50; ++i) sent.push_back(f.cycle(c)[0].position);
  for (int i = 1; i <= 150; ++i) sent.push_back(f.cycle(c, std::chrono::milliseconds(2 * i))[0].position);
  for (int i = 0; i < 100; ++i) sent.push_back(f.cycle(c)[0].position);
  // Never back, at most 1 rad/s, velocity changes within 20 rad/s² (18 planned), a
  // standstill while late, and the goal's pace again after.
  double peak_a = 0.0;
  int still = 0;
  for (std::size_t k = 2; k < sent.size(); ++k) {
    const double step = sent[k] - sent[k - 1];
    EXPECT_GE(step, -1e-12) << k;
    EXPECT_LE(step, 0.002 + 1e-9) << k;
    peak_a = std::max(peak_a, std::abs(step - (sent[k - 1] - sent[k - 2])) / 0.002 / 0.002);
    if (step < 1e-12) ++still;
  }
  EXPECT_LE(peak_a, 20.0);
  EXPECT_GT(still, 90);
  EXPECT_NEAR(sent.back() - sent[sent.size() - 2], 0.002, 1e-9);
  EXPECT_EQ(f.stats.read().total_limited(), limited_before);  // the clock did it: nothing for the guard
}

TEST(Arbiter, ATrajectoryFollowedWhileTheControllerWentOfflineStaysStill) {
  // Its goal ends (offline): the trajectory does not set off again when the feedback
  // comes back; a trajectory engaged after that runs.
  Fixture f;
  auto c = nothing();
  f.record.engage(line(f.record.time_at(f.now + 2ms)), trajectory::TrajectoryKind::Goal, f.now);
  for (int i = 0; i < 50; ++i) f.cycle(c);
  double at = 0.0;
  for (int i = 1; i <= 600; ++i) at = f.cycle(c, std::chrono::milliseconds(2 * i))[0].position;  // 1.2 s
  for (int i = 0; i < 50; ++i) EXPECT_NEAR(f.cycle(c)[0].position, at, 1e-9);
  f.record.engage(trajectory::Trajectory::hold(std::vector<double>{at, 0.0, 0.0}, 0.0),
                  trajectory::TrajectoryKind::Stop, f.now);
  f.record.engage(line(f.record.time_at(f.now + 2ms)), trajectory::TrajectoryKind::Goal, f.now);
  for (int i = 0; i < 9; ++i) f.cycle(c);
  EXPECT_GT(f.cycle(c)[0].position, 0.01);  // runs again
}

}  // namespace
