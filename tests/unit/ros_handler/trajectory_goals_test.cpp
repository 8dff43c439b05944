// The goal runner of the trajectory action on a virtual clock, with the real shared
// trajectory record and an endpoint that writes down what the server would be told:
// refusals move nothing, accepted goals are sampled from where the joints are commanded
// and spliced onto a running goal, and every way a goal ends leaves the joints at rest
// without a step.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/log_sink.hpp"
#include "src/ros_handler/trajectory_goals.hpp"

namespace {

using namespace std::chrono_literals;
using ros_handler::GoalId;
using ros_handler::GoalOutcome;
using ros_handler::GoalRequest;
using ros_handler::GoalRunner;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;
const double kT0 = trajectory::seconds(t0);

// Three joints: a, b, c within [-1, 1] rad and [-2, 2] rad/s.
arm_params::ArmConfig config() {
  arm_params::ArmConfig c;
  c.name = "test_arm";
  for (const char* name : {"a", "b", "c"}) c.joints.push_back({name, {-1.0, 1.0, -2.0, 2.0, 0.0, 0.0}});
  c.motor_cnt = 3;
  return c;
}

struct Recorder : ros_handler::GoalEndpoint {
  void accept(GoalId id) override { calls.push_back("accept " + std::to_string(id)); }
  void reject(GoalId id, const trajectory::Rejection& r) override {
    calls.push_back("reject " + std::to_string(id) + " " + std::to_string(static_cast<int>(r.code)) + " " +
                    r.error_string);
  }
  void feedback(GoalId, const ros_handler::TrajectoryFeedback& f) override { feedbacks.push_back(f); }
  void finish(GoalId id, const GoalOutcome& o) override {
    static const char* kinds[] = {"succeeded", "aborted", "canceled"};
    calls.push_back(std::string(kinds[static_cast<int>(o.kind)]) + " " + std::to_string(id) + " " +
                    std::to_string(static_cast<int>(o.code)) +
                    (o.error_string.empty() ? "" : " " + o.error_string));
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
  std::vector<ros_handler::TrajectoryFeedback> feedbacks;
};

arm::ArmState arm_at(std::vector<double> position, Clock::time_point feedback = t0) {
  arm::ArmState s;
  s.motor_cnt = 3;
  s.position = std::move(position);
  s.velocity.assign(3, 0.0);
  s.motor_error.assign(3, std::nullopt);
  s.api_control_initialized = true;
  s.calibrated = true;
  s.last_feedback = feedback;
  return s;
}

arm::JointCommandSet no_commands() {
  arm::JointCommandSet c;
  c.init_joints(3);
  return c;
}

// Joints c, a, b (shuffled): two points with positions only (linear segments).
GoalRequest request(GoalId id, std::vector<std::string> names = {"c", "a", "b"}) {
  GoalRequest r;
  r.id = id;
  r.goal.joint_names = std::move(names);
  r.goal.points = {{{0.3, 0.1, 0.2}, {}, {}, 1.0}, {{0.6, 0.2, 0.4}, {}, {}, 2.0}};
  return r;
}

struct Fixture {
  trajectory::TrajectoryCommand record{trajectory::position_limits(config())};
  Recorder endpoint;
  GoalRunner runner{config(), record, endpoint};
  LogSink log;

  std::vector<double> sample(Clock::time_point t) {
    trajectory::Sample s(3);
    EXPECT_TRUE(record.sample(trajectory::seconds(t), s));
    return s.position;
  }
  // Ticks every 10 ms from `from` to `to` with the arm exactly where the record says.
  void follow(Clock::time_point from, Clock::time_point to) {
    for (auto t = from; t <= to && runner.running(); t += 10ms) runner.tick(arm_at(sample(t), t), t);
  }
};

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-12) << what << " joint " << j;
}

TEST(GoalRunner, ShuffledGoalRunsFromTheMeasuredPositionAndSucceedsHoldingItsLastPoint) {
  Fixture f;
  f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"accept 1"}));
  ASSERT_TRUE(f.record.engaged());
  // In configured order a, b, c; linear from the start to point 0 at 1 s.
  expect_near(f.sample(t0), {0.0, 0.0, 0.0}, "start");
  expect_near(f.sample(t0 + 500ms), {0.05, 0.1, 0.15}, "half way to point 0");
  expect_near(f.sample(t0 + 1500ms), {0.15, 0.3, 0.45}, "half way to point 1");

  // The diagnostics' line while it runs; nothing once it has ended.
  EXPECT_EQ(f.runner.summary(t0 + 500ms), "goal 1: 2 points, last in 1.5 s");

  f.follow(t0, t0 + 3s);
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"succeeded 1 0"}));
  EXPECT_FALSE(f.runner.running());
  EXPECT_EQ(f.runner.summary(t0 + 3s), "");
  // Feedback at every tick: desired is what the cycle sends; time counts from the start.
  ASSERT_EQ(f.endpoint.feedbacks.size(), 201u);
  const auto& mid = f.endpoint.feedbacks[50];
  EXPECT_EQ(mid.joint_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NEAR(mid.time_from_start_s, 0.5, 1e-9);
  expect_near(mid.desired_position, {0.05, 0.1, 0.15}, "feedback desired");
  expect_near(mid.desired_velocity, {0.1, 0.2, 0.3}, "feedback velocity");
  expect_near(mid.error_position, {0.0, 0.0, 0.0}, "feedback error");
  // Afterwards the last point holds.
  expect_near(f.sample(t0 + 1h), {0.2, 0.4, 0.6}, "after the end");
}

TEST(GoalRunner, RefusedGoalsMoveNothingAndLeaveTheRunningGoalAlone) {
  struct Case {
    const char* name;
    void (*change)(GoalRequest&);
    std::string reply;
  };
  const Case cases[] = {
      {"unknown joint", [](GoalRequest& r) { r.goal.joint_names[1] = "z"; },
       "reject 2 -2 joint_names has 'z', which is not a joint of this arm (a, b, c)"},
      {"missing joint",
       [](GoalRequest& r) {
         r.goal.joint_names.pop_back();
         for (auto& p : r.goal.points) p.positions.pop_back();
       },
       "reject 2 -2 joint_names lacks 'b': the goal must name every joint of this arm (a, b, c)"},
      {"beyond a limit", [](GoalRequest& r) { r.goal.points[1].positions[0] = 1.5; },
       "reject 2 -1 points[1] c: position 1.5 is outside the joint's position limits [-1, 1]"},
      {"time going backwards", [](GoalRequest& r) { r.goal.points[1].time_from_start_s = 0.5; },
       "reject 2 -1 points[1]: time_from_start 0.5 s is not after points[0] (1 s); times must strictly "
       "increase"},
      {"in the past", [](GoalRequest& r) { r.start_offset_s = -5.0; },
       "reject 2 -3 the trajectory ended 3 s before it arrived: header.stamp plus the last time_from_start "
       "lies in "
       "the past"},
  };
  for (const auto& c : cases) {
    // Without a goal running: nothing engaged.
    {
      Fixture f;
      auto r = request(2);
      c.change(r);
      f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
      EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{c.reply})) << c.name;
      EXPECT_FALSE(f.record.engaged()) << c.name;
      EXPECT_FALSE(f.runner.running()) << c.name;
      ASSERT_EQ(f.log.entries.size(), 1u) << c.name;
      EXPECT_EQ(f.log.entries[0].level, console::Level::Warn);
    }
    // With goal 1 running: it goes on untouched.
    {
      Fixture f;
      f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
      const auto generation = f.record.generation();
      auto r = request(2);
      c.change(r);
      f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0 + 500ms);
      EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"accept 1", c.reply})) << c.name;
      EXPECT_EQ(f.record.generation(), generation) << c.name;
      EXPECT_EQ(f.runner.running_goal(), GoalId{1}) << c.name;
    }
  }
}

TEST(GoalRunner, StartStateIsTheCommandedPositionThenTheMeasuredOne) {
  // No goal before: joints in position mode start from their command, the others from
  // where they are measured.
  Fixture f;
  auto commands = no_commands();
  commands.mode = {arm::ControlMode::position(), arm::ControlMode::speed(), arm::ControlMode::position()};
  commands.position = {-0.5, 0.9, 0.25};
  commands.last_command = t0;
  f.runner.on_goal(request(1), arm_at({-0.45, 0.3, 0.2}), commands, t0);
  expect_near(f.sample(t0), {-0.5, 0.3, 0.25}, "from commands and measurement");

  // Without any stored command: the measured positions.
  Fixture h;
  auto none = commands;
  none.last_command.reset();
  h.runner.on_goal(request(1), arm_at({-0.45, 0.3, 0.2}), none, t0);
  expect_near(h.sample(t0), {-0.45, 0.3, 0.2}, "measured");

  // After a goal, the next starts from what the record holds (its last point), not from
  // the measurement; a start 0.5 s in the future holds that until then.
  f.follow(t0, t0 + 3s);
  auto later = request(2);
  later.start_offset_s = 0.5;
  f.runner.on_goal(later, arm_at({0.0, 0.0, 0.0}, t0 + 3s), commands, t0 + 3s);
  expect_near(f.sample(t0 + 3s), {0.2, 0.4, 0.6}, "held until the start");
  expect_near(f.sample(t0 + 3500ms), {0.2, 0.4, 0.6}, "at the start");
  expect_near(f.sample(t0 + 4s), {0.15, 0.3, 0.45}, "half way to point 0");
}

TEST(GoalRunner, EveryEndOfAGoalLeavesTheDesiredStateWithoutAStep) {
  // Goal 1 at 700 ms: desired {0.07, 0.14, 0.21}, moving at {0.1, 0.2, 0.3} rad/s; the
  // arm is measured elsewhere (`where`), which no ending goes back to.
  const std::vector<double> where = {0.11, -0.22, 0.33};
  const std::vector<double> desired = {0.07, 0.14, 0.21};
  const std::vector<double> ramped = {0.08, 0.16, 0.24};  // + v * 0.2 s / 2
  struct Case {
    const char* name;
    void (*act)(Fixture&, const std::vector<double>& where);
    std::vector<std::string> calls;
    std::vector<double> rest;  // where the joints come to rest; empty: the topic has them
  };
  const Case cases[] = {
      {"cancel: the stop ramp",
       [](Fixture& f, const std::vector<double>& w) {
         f.runner.on_cancel(1, arm_at(w, t0 + 700ms), t0 + 700ms);
       },
       {"canceled 1 0 cancelled"},
       ramped},
      {"an empty trajectory: the stop ramp, and it succeeds",
       [](Fixture& f, const std::vector<double>& w) {
         GoalRequest empty;
         empty.id = 2;
         f.runner.on_goal(empty, arm_at(w, t0 + 700ms), no_commands(), t0 + 700ms);
       },
       {"accept 2", "canceled 1 0 preempted by Trajectory goal 2", "succeeded 2 0"},
       ramped},
      {"controller offline: the last commanded position",
       [](Fixture& f, const std::vector<double>& w) { f.runner.tick(arm_at(w, t0 - 301ms), t0 + 700ms); },
       {"aborted 1 -4 the arm controller is offline: no status for more than 1 s"},
       desired},
      {"emergency stop",
       [](Fixture& f, const std::vector<double>& w) {
         auto arm = arm_at(w, t0 + 700ms);
         arm.parking_stop_detail = proto::ParkingStopDetail{"door open", 3, true};
         f.runner.tick(arm, t0 + 700ms);
       },
       {"aborted 1 -4 emergency stop (category 3): door open"},
       desired},
      {"motor error",
       [](Fixture& f, const std::vector<double>& w) {
         auto arm = arm_at(w, t0 + 700ms);
         arm.motor_error[1] = arm::MotorError::OverCurrent;
         f.runner.tick(arm, t0 + 700ms);
       },
       {"aborted 1 -4 b reports the motor error OverCurrent"},
       desired},
      {"topic took over (the arbiter superseded the goal)",
       [](Fixture& f, const std::vector<double>& w) {
         f.record.supersede(f.record.generation());
         f.runner.tick(arm_at(w, t0 + 700ms), t0 + 700ms);
       },
       {std::string("aborted 1 -4 ") + ros_handler::kTopicTookOverText},
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    f.follow(t0, t0 + 600ms);
    f.endpoint.take();
    c.act(f, where);
    EXPECT_EQ(f.endpoint.take(), c.calls) << c.name;
    EXPECT_FALSE(f.runner.running()) << c.name;
    if (c.rest.empty()) {
      EXPECT_FALSE(f.record.driving()) << c.name;
      continue;
    }
    // From the desired state at that moment, never more than the motion's 3 mrad in
    // 10 ms from one sample to the next, and at rest for ever after.
    expect_near(f.sample(t0 + 700ms), desired, c.name);
    std::vector<double> last = desired;
    for (auto t = t0 + 700ms; t < t0 + 1200ms; t += 10ms) {
      const auto now = f.sample(t);
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_GE(now[j] - last[j], -1e-12) << c.name;
        EXPECT_LE(now[j] - last[j], 0.003 + 1e-12) << c.name;
      }
      last = now;
    }
    expect_near(f.sample(t0 + 1h), c.rest, c.name);
  }
}

TEST(GoalRunner, APreemptingGoalIsSplicedOntoTheRunningOne) {
  // Goal 2 (three joints to 0.5 in 1 s, at rest) arrives 700 ms into goal 1; stamped now
  // it sets out at once from goal 1's desired state, stamped 0.5 s ahead it lets goal 1
  // run until then. Either way position and velocity go on without a jump.
  for (const double offset : {0.0, 0.5}) {
    Fixture f;
    f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    f.follow(t0, t0 + 700ms);
    GoalRequest next;
    next.id = 2;
    next.goal.joint_names = {"a", "b", "c"};
    next.goal.points = {{{0.5, 0.5, 0.5}, {0.0, 0.0, 0.0}, {}, 1.0}};
    if (offset > 0.0) next.start_offset_s = offset;
    f.runner.on_goal(next, arm_at({0.3, 0.3, 0.3}, t0 + 700ms), no_commands(), t0 + 700ms);
    f.endpoint.take();
    ASSERT_EQ(f.runner.running_goal(), GoalId{2}) << offset;
    // Goal 1 alone until the switch.
    const auto switch_at = t0 + 700ms + std::chrono::milliseconds(static_cast<int>(offset * 1000));
    for (auto t = t0 + 700ms; t < switch_at; t += 10ms) {
      const double s = trajectory::seconds(t) - kT0;
      expect_near(f.sample(t), {0.1 * s, 0.2 * s, 0.3 * s}, "goal 1 runs on");
    }
    trajectory::Sample before(3), after(3);
    ASSERT_TRUE(f.record.sample(trajectory::seconds(switch_at) - 1e-6, before));
    ASSERT_TRUE(f.record.sample(trajectory::seconds(switch_at) + 1e-6, after));
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(before.position[j], after.position[j], 1e-6) << offset;
      EXPECT_NEAR(before.velocity[j], after.velocity[j], 1e-4) << offset;
    }
    expect_near(f.sample(switch_at + 1s), {0.5, 0.5, 0.5}, "goal 2's point");
  }
}

TEST(GoalRunner, PointsAtTheStartAndSplinesBeyondTheVelocityLimits) {
  struct Case {
    const char* name;
    std::vector<trajectory::TrajectoryPoint> points;  // in the order a, b, c
    std::string reply;                                // empty: accepted
  };
  const Case cases[] = {
      {"a first point at 0 away from the arm is bridged over",
       {{{0.5, 0.0, 0.0}, {}, {}, 0.0}, {{0.5, 0.0, 0.0}, {}, {}, 1.0}},
       ""},
      {"a single point at 0 where the arm is (within 1 mrad) holds there",
       {{{0.0005, 0.0, 0.0}, {}, {}, 0.0}},
       ""},
      {"a single point at 0 away from the arm is refused",
       {{{0.5, 0.0, 0.0}, {}, {}, 0.0}},
       "reject 1 -1 points[0] is the only point and lies at the start (time_from_start 0 s), 0.5 rad from "
       "where "
       "a is: a trajectory whose only point lies at its start must start where the arm is"},
      {"0.9 rad in 0.3 s is 3 rad/s, beyond 2 rad/s",
       {{{0.9, 0.0, 0.0}, {}, {}, 0.3}},
       "reject 1 -1 a would move at 3 rad/s 0 s after the trajectory's start, beyond its velocity limit 2 "
       "rad/s"},
      {"the bridge after a dropped point at 0 is checked too",
       {{{0.0, 0.0, 0.0}, {}, {}, 0.0}, {{0.0, -0.5, 0.0}, {}, {}, 0.2}, {{0.0, -0.5, 0.0}, {}, {}, 1.0}},
       "reject 1 -1 b would move at -2.5 rad/s 0 s after the trajectory's start, beyond its velocity limit "
       "-2 "
       "rad/s"},
  };
  for (const auto& c : cases) {
    Fixture f;
    GoalRequest r;
    r.id = 1;
    r.goal.joint_names = {"a", "b", "c"};
    r.goal.points = c.points;
    f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    const auto calls = f.endpoint.take();
    if (c.reply.empty()) {
      EXPECT_EQ(calls, (std::vector<std::string>{"accept 1"})) << c.name;
      // No step beyond the start point's tolerance: the first sample is where the arm is.
      const auto first = f.sample(t0);
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(first[j], 0.0, 1e-3) << c.name;
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{c.reply})) << c.name;
      EXPECT_FALSE(f.record.engaged()) << c.name;
    }
  }
}

TEST(GoalRunner, SuccessMeansArrivedAndAtRest) {
  // The arm reaches the last point's position but still moves at 0.05 rad/s (joint c):
  // not arrived; with 0.3 s of goal time the goal fails naming the joint.
  Fixture f;
  auto r = request(1);
  r.goal.goal_time_tolerance_s = 0.3;
  f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  f.endpoint.take();
  Clock::time_point t = t0;
  for (; f.runner.running(); t += 10ms) {
    auto arm = arm_at(f.sample(t), t);
    arm.velocity[2] = 0.05;
    f.runner.tick(arm, t);
  }
  EXPECT_EQ(t - t0, 2310ms);
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{
                                   "aborted 1 -5 c: still moving at 0.05 rad/s, above the stopped-velocity "
                                   "tolerance 0.01 rad/s, 0.3 s after the last point (goal_time_tolerance), "
                                   "position error 0"}));
  // Slower than the tolerance: arrived at the end.
  Fixture g;
  g.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  g.endpoint.take();
  for (t = t0; g.runner.running(); t += 10ms) {
    auto arm = arm_at(g.sample(t), t);
    arm.velocity[2] = 0.009;
    g.runner.tick(arm, t);
  }
  EXPECT_EQ(t - t0, 2010ms);
  EXPECT_EQ(g.endpoint.take(), (std::vector<std::string>{"succeeded 1 0"}));
}

TEST(GoalRunner, GoalArrivingDuringAFaultIsAcceptedAndAbortedWithoutMotion) {
  Fixture f;
  auto arm = arm_at({0.0, 0.0, 0.0});
  arm.parking_stop_detail = proto::ParkingStopDetail{"pressed", 1, false};
  f.runner.on_goal(request(1), arm, no_commands(), t0);
  EXPECT_EQ(f.endpoint.take(),
            (std::vector<std::string>{"accept 1", "aborted 1 -4 emergency stop (category 1): pressed"}));
  EXPECT_FALSE(f.record.engaged());
  EXPECT_FALSE(f.runner.running());
}

TEST(GoalRunner, ToleranceViolationsAbortAndRampToRest) {
  // Path: joint b stands still while it should move; 0.05 rad allowed.
  {
    Fixture f;
    auto r = request(1);
    r.goal.path_tolerance = {{"b", 0.05, 0.0, 0.0}};
    f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    f.endpoint.take();
    Clock::time_point t = t0;
    for (; f.runner.running(); t += 10ms) {
      auto measured = f.sample(t);
      measured[1] = 0.0;
      f.runner.tick(arm_at(measured, t), t);
    }
    // b should be at 0.2 * s after s seconds: beyond 0.05 from 260 ms on.
    EXPECT_EQ(t - t0, 270ms);
    const auto calls = f.endpoint.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("aborted 1 -4 b: position error 0.05", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find("exceeds the path tolerance 0.05"), std::string::npos) << calls[0];
    // The stop ramp from the desired state at 260 ms (not from the measured one).
    expect_near(f.sample(t0 + 1h), {0.036, 0.072, 0.108}, "ramped to rest");
  }
  // Goal: joint a stops 0.1 short; 0.01 allowed, 0.3 s to get there.
  {
    Fixture f;
    auto r = request(1);
    r.goal.goal_tolerance = {{"a", 0.01, 0.0, 0.0}};
    r.goal.goal_time_tolerance_s = 0.3;
    f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    f.endpoint.take();
    Clock::time_point t = t0;
    for (; f.runner.running(); t += 10ms) {
      auto measured = f.sample(t);
      measured[0] = std::min(measured[0], 0.1);
      f.runner.tick(arm_at(measured, t), t);
    }
    EXPECT_EQ(t - t0, 2310ms);
    const auto calls = f.endpoint.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              "aborted 1 -5 a: position error 0.1 exceeds the goal tolerance 0.01 0.3 s after the last "
              "point (goal_time_tolerance), velocity 0 rad/s");
    expect_near(f.sample(t0 + 1h), {0.2, 0.4, 0.6}, "the last point, where it was commanded");
  }
}

TEST(GoalRunner, AGoalStampedNowStartsWhenItIsEngagedNotWhenItArrived) {
  // The check takes 44 ms (the clock reads t0 + 44 ms once it is done) and accepting 3 ms
  // more: the goal sets out from where the arm rests when it is engaged, and runs its
  // whole plan from there.
  Fixture f;
  int reads = 0;
  f.runner.set_clock([&] { return t0 + (reads++ == 0 ? 44ms : 47ms); });
  f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"accept 1"}));
  expect_near(f.sample(t0 + 47ms), {0.0, 0.0, 0.0}, "at the engage");
  expect_near(f.sample(t0 + 47ms + 500ms), {0.05, 0.1, 0.15}, "half way to point 0");
  EXPECT_EQ(f.runner.summary(t0 + 47ms + 500ms), "goal 1: 2 points, last in 1.5 s");
  // A stamp keeps its time, counted from the goal's arrival.
  Fixture g;
  reads = 0;
  g.runner.set_clock([&] { return t0 + (reads++ == 0 ? 44ms : 47ms); });
  auto stamped = request(1);
  stamped.start_offset_s = 0.2;
  g.runner.on_goal(stamped, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  EXPECT_EQ(g.endpoint.take(), (std::vector<std::string>{"accept 1"}));
  expect_near(g.sample(t0 + 700ms), {0.05, 0.1, 0.15}, "half way to point 0 of a stamped goal");
}

TEST(GoalRunner, AGoalBeyondTheAccelerationLimitIsRefusedNamingJointTimeAndValue) {
  // Joint a from rest to 1 rad/s in 0.1 s along a cubic: 40 rad/s^2 at the start (its
  // velocity stays below 2 rad/s).
  GoalRequest r;
  r.id = 1;
  r.goal.joint_names = {"a", "b", "c"};
  r.goal.points = {{{0.1, 0.0, 0.0}, {1.0, 0.0, 0.0}, {}, 0.1}, {{0.6, 0.0, 0.0}, {1.0, 0.0, 0.0}, {}, 0.6}};
  Fixture f;
  f.runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  EXPECT_EQ(f.endpoint.take(),
            (std::vector<std::string>{
                "reject 1 -1 a would accelerate at 40 rad/s^2 0 s after the trajectory's "
                "start, beyond its acceleration limit 20 rad/s^2 (~limits/max_acceleration)"}));
  EXPECT_FALSE(f.record.engaged());
  // With a higher limit for a it runs.
  trajectory::TrajectoryCommand record{trajectory::position_limits(config())};
  Recorder endpoint;
  ros_handler::GoalSettings settings;
  settings.max_acceleration = {45.0, 20.0, 20.0};
  GoalRunner runner{config(), record, endpoint, true, settings};
  runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  EXPECT_EQ(endpoint.take(), (std::vector<std::string>{"accept 1"}));
}

TEST(GoalRunner, ACancelSaysWhichJointsTheArmStillMoves) {
  Fixture f;
  f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  f.endpoint.take();
  auto arm = arm_at(f.sample(t0 + 500ms), t0 + 500ms);
  arm.velocity = {0.1, 0.005, -0.3};
  f.runner.on_cancel(1, arm, t0 + 500ms);
  EXPECT_EQ(f.endpoint.take(),
            (std::vector<std::string>{"canceled 1 0 cancelled; the arm is not at rest yet, "
                                      "measured: a at 0.1 rad/s, c at -0.3 rad/s"}));
}

TEST(GoalRunner, TheNodesEndAbortsTheRunningGoalAndRefusesLaterOnes) {
  Fixture f;
  f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
  f.endpoint.take();
  EXPECT_TRUE(f.runner.on_shutdown(t0 + 500ms));
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"aborted 1 -4 the node is shutting down"}));
  EXPECT_FALSE(f.runner.running());
  // Along the stop ramp from the desired state at 0.5 s (0.1, 0.2, 0.3 rad/s, 0.2 s).
  expect_near(f.sample(t0 + 1h), {0.06, 0.12, 0.18}, "ramped to rest");
  f.runner.on_goal(request(2), arm_at({0.0, 0.0, 0.0}), no_commands(), t0 + 600ms);
  EXPECT_EQ(f.endpoint.take(), (std::vector<std::string>{"reject 2 -1 the node is shutting down"}));
  EXPECT_FALSE(f.runner.on_shutdown(t0 + 700ms));
}

TEST(GoalRunner, AGoalWithoutGoalTolerancesIsJudgedAgainstTheNodesDefault) {
  // Joint b is blocked at 0 while the goal takes it to 0.4.
  struct Case {
    const char* name;
    std::vector<trajectory::JointTolerance> goal_tolerance;
    bool device_checks;
    std::string end;
  };
  const Case cases[] = {
      {"the default 0.05 rad fails the blocked joint",
       {},
       true,
       "aborted 1 -5 b: position error 0.4 exceeds the goal tolerance 0.05 1 s after the last point "
       "(goal_time_tolerance), velocity 0 rad/s"},
      {"the goal's own tolerance overrides it", {{"b", 0.5, 0.0, 0.0}}, true, "succeeded 1 0"},
      {"a negative one lifts it", {{"b", -1.0, 0.0, 0.0}}, true, "succeeded 1 0"},
      {"in simulation mode (nothing follows the targets) only the goal's own count",
       {},
       false,
       "succeeded 1 0"},
  };
  for (const auto& c : cases) {
    trajectory::TrajectoryCommand record{trajectory::position_limits(config())};
    Recorder endpoint;
    GoalRunner runner{config(), record, endpoint, c.device_checks};
    auto r = request(1);
    r.goal.goal_tolerance = c.goal_tolerance;
    runner.on_goal(r, arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    EXPECT_EQ(endpoint.take(), (std::vector<std::string>{"accept 1"})) << c.name;
    Clock::time_point t = t0;
    for (; runner.running() && t < t0 + 10s; t += 10ms) {
      trajectory::Sample s(3);
      ASSERT_TRUE(record.sample(trajectory::seconds(t), s));
      s.position[1] = 0.0;
      runner.tick(arm_at(s.position, t), t);
    }
    EXPECT_EQ(endpoint.take(), (std::vector<std::string>{c.end})) << c.name;
  }
}

}  // namespace
