// The goal runner of the trajectory action on a virtual clock, with the real shared
// trajectory record and an endpoint that writes down what the server would be told:
// refusals move nothing, accepted goals are sampled from where the joints are commanded,
// and every way a goal ends leaves the joints holding a fixed position.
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

TEST(GoalRunner, CancelPreemptionFaultsAndTheTopicEndGoalsHoldingAFixedPosition) {
  const std::vector<double> where = {0.11, -0.22, 0.33};
  struct Case {
    const char* name;
    void (*act)(Fixture&, const std::vector<double>& where);
    std::vector<std::string> calls;
    bool holds_measured;  // else the record was released (the topic holds)
  };
  const Case cases[] = {
      {"cancel",
       [](Fixture& f, const std::vector<double>& w) {
         f.runner.on_cancel(1, arm_at(w, t0 + 700ms), t0 + 700ms);
       },
       {"canceled 1 0 cancelled"},
       true},
      {"preempted",
       [](Fixture& f, const std::vector<double>& w) {
         f.runner.on_goal(request(2), arm_at(w, t0 + 700ms), no_commands(), t0 + 700ms);
       },
       {"accept 2", "canceled 1 0 preempted by Trajectory goal 2"},
       true},
      {"controller offline",
       [](Fixture& f, const std::vector<double>& w) { f.runner.tick(arm_at(w, t0 - 301ms), t0 + 700ms); },
       {"aborted 1 -4 the arm controller is offline: no status for more than 1 s"},
       true},
      {"emergency stop",
       [](Fixture& f, const std::vector<double>& w) {
         auto arm = arm_at(w, t0 + 700ms);
         arm.parking_stop_detail = proto::ParkingStopDetail{"door open", 3, true};
         f.runner.tick(arm, t0 + 700ms);
       },
       {"aborted 1 -4 emergency stop (category 3): door open"},
       true},
      {"motor error",
       [](Fixture& f, const std::vector<double>& w) {
         auto arm = arm_at(w, t0 + 700ms);
         arm.motor_error[1] = arm::MotorError::OverCurrent;
         f.runner.tick(arm, t0 + 700ms);
       },
       {"aborted 1 -4 b reports the motor error OverCurrent"},
       true},
      {"topic took over",
       [](Fixture& f, const std::vector<double>& w) {
         f.record.release();
         f.runner.tick(arm_at(w, t0 + 700ms), t0 + 700ms);
       },
       {std::string("aborted 1 -4 ") + ros_handler::kTopicTookOverText},
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.on_goal(request(1), arm_at({0.0, 0.0, 0.0}), no_commands(), t0);
    f.follow(t0, t0 + 600ms);
    f.endpoint.take();
    c.act(f, where);
    EXPECT_EQ(f.endpoint.take(), c.calls) << c.name;
    if (c.holds_measured) {
      // Where the arm was measured, for ever (a preempting goal sets out from there).
      expect_near(f.sample(t0 + 700ms), where, c.name);
      if (f.runner.running()) continue;
      expect_near(f.sample(t0 + 1h), where, c.name);
    } else {
      EXPECT_FALSE(f.record.engaged()) << c.name;
    }
    EXPECT_FALSE(f.runner.running()) << c.name;
  }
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

TEST(GoalRunner, ToleranceViolationsAbortAndHoldTheMeasuredPosition) {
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
    const auto held = f.sample(t0 + 1h);
    EXPECT_EQ(held[1], 0.0);
    EXPECT_NEAR(held[0], 0.026, 1e-9);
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
              "point (goal_time_tolerance)");
    expect_near(f.sample(t0 + 1h), {0.1, 0.4, 0.6}, "held");
  }
}

}  // namespace
