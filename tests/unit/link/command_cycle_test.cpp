// Rules of the 2 ms command cycle on a virtual clock: what is sent, in which order, and
// how the reports are throttled.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "tests/unit/log_sink.hpp"
#include "src/motion/arbiter.hpp"
#include "src/trajectory/command.hpp"
#include "src/websocket_handler/command_cycle.hpp"

namespace {

using namespace std::chrono_literals;
using websocket_handler::CommandCycle;
using Clock = std::chrono::steady_clock;
using Case = proto::ArmCommand::Case;

const Clock::time_point t0 = Clock::time_point{} + 1h;

arm::ArmState ready_state(std::size_t joints = 2) {
  arm::ArmState s;
  s.motor_cnt = static_cast<std::uint8_t>(joints);
  s.position.assign(joints, 0.0);
  s.pulse_per_rotation.assign(joints, 4096);
  s.motor_error.assign(joints, std::nullopt);
  s.api_control_initialized = true;
  s.calibrated = true;
  s.last_feedback = t0;
  return s;
}

arm::JointCommandSet commanded(std::size_t joints = 2) {
  arm::JointCommandSet c;
  c.init_joints(joints);
  c.mode.assign(joints, arm::ControlMode::position());
  c.last_command = t0;
  return c;
}

// What kind of message each sent ApiDown is: 'I'nit, 'C'lear, 'K'alibrate, 'B'rake, 'T'argets.
std::string kinds(const std::vector<proto::ApiDown>& out) {
  std::string s;
  for (const auto& m : out) {
    const auto& a = std::get<proto::ArmCommand>(m.command);
    switch (a.which) {
      case Case::InitRequest: s += 'I'; break;
      case Case::ClearStop: s += 'C'; break;
      case Case::Calibrate: s += 'K'; break;
      case Case::MotorTargets:
        s += (!a.targets.empty() && a.targets[0].which == proto::SingleMotorTarget::Case::Brake) ? 'B' : 'T';
        break;
      default: s += '?';
    }
  }
  return s;
}

// The cycle as command_task runs it: CommandCycle with the arbiter (motion/arbiter.hpp)
// deciding on a trajectory record of the arm's joints, created with the first cycle.
struct Driven {
  Driven(bool auto_celebrate, Clock::time_point start) : cycle(auto_celebrate, start), start(start) {}
  void set_calibration_requested(bool requested) { cycle.set_calibration_requested(requested); }
  // The record and arbiter for `joints` joints (made once).
  trajectory::TrajectoryCommand& record_for(std::size_t joints) {
    if (!record) {
      record = std::make_unique<trajectory::TrajectoryCommand>(
          std::vector<trajectory::PositionLimit>(joints, {-10.0, 10.0}));
      arbiter = std::make_unique<motion::Arbiter>(*record, start);
    }
    return *record;
  }

  CommandCycle cycle;
  Clock::time_point start;
  std::unique_ptr<trajectory::TrajectoryCommand> record;
  std::unique_ptr<motion::Arbiter> arbiter;
};

// What the cycle's messages are, as a list.
std::vector<proto::ApiDown> copied(const websocket_handler::CycleMessages& out) {
  std::vector<proto::ApiDown> list;
  for (const auto* msg : out) list.push_back(*msg);
  return list;
}

// One whole cycle as command_task runs it: begin, then (when it goes on) the arbiter's
// decision and finish. The messages, in order.
std::vector<proto::ApiDown> cycle_messages(Driven& d, const arm::ArmState& arm,
                                           const arm::JointCommandSet& cmds, Clock::time_point now) {
  auto& record = d.record_for(cmds.mode.size());
  (void)record;
  websocket_handler::CycleMessages out;
  d.arbiter->advance_clock(arm::arm_health(arm, now), now);
  if (d.cycle.begin(arm, now, out)) {
    const auto drive = d.arbiter->decide(cmds, now, arm.position);
    d.cycle.finish(arm, cmds, drive, d.arbiter->idle(), d.arbiter->newly_positioned(), now, out);
  }
  return copied(out);
}

std::string run_cycle(Driven& cycle, const arm::ArmState& arm, const arm::JointCommandSet& cmds,
                      Clock::time_point now) {
  return kinds(cycle_messages(cycle, arm, cmds, now));
}

// The calibrate service's request: the cycle asks for calibration as auto_celebrate does,
// only while the request lasts and only while the arm is not calibrated.
TEST(CommandCycle, CalibrationOnRequest) {
  struct Row {
    bool requested, calibrated;
    const char* sent;
  };
  const Row rows[] = {{true, false, "K"}, {false, false, "T"}, {true, true, "T"}};
  for (const auto& r : rows) {
    Driven cycle(false, t0);
    auto arm = ready_state();
    arm.calibrated = r.calibrated;
    cycle.set_calibration_requested(r.requested);
    EXPECT_EQ(run_cycle(cycle, arm, commanded(), t0 + 2ms), r.sent) << r.requested << r.calibrated;
  }
}

TEST(CommandCycle, SendsNothingBeforeFirstStatus) {
  LogSink logs;
  Driven cycle(true, t0);
  auto arm = ready_state();
  arm.last_feedback.reset();
  arm.parking_stop_detail = proto::ParkingStopDetail{"stop", 5, true};
  arm.motor_error[0] = arm::MotorError::OverCurrent;
  for (auto t = t0; t < t0 + 3s; t += 2ms) EXPECT_EQ(run_cycle(cycle, arm, commanded(), t), "");
  EXPECT_TRUE(logs.entries.empty());
}

TEST(CommandCycle, RequestChoiceByControllerFlagsAndStoredCommand) {
  struct Row {
    bool initialized, calibrated, auto_celebrate, has_command;
    const char* sent;
  };
  const Row rows[] = {
      {false, false, true, true, "I"},
      {false, true, false, true, "I"},  // not initialised: init, whatever is stored
      {true, false, true, true, "K"},
      {true, false, true, false, "K"},  // calibration requested
      {true, false, false, true, "T"},  // no automatic calibration: targets flow
      {true, true, true, false, "I"},
      {true, true, false, false, "I"},  // nothing stored yet: init request
      {true, true, true, true, "T"},
  };
  for (const auto& r : rows) {
    Driven cycle(r.auto_celebrate, t0);
    auto arm = ready_state();
    arm.api_control_initialized = r.initialized;
    arm.calibrated = r.calibrated;
    auto cmds = commanded();
    if (!r.has_command) cmds.last_command.reset();
    EXPECT_EQ(run_cycle(cycle, arm, cmds, t0 + 2ms), r.sent)
        << r.initialized << r.calibrated << r.auto_celebrate << r.has_command;
  }
}

TEST(CommandCycle, BrakeMessageRightBeforeTargetsAboutEvery100ms) {
  Driven cycle(false, t0);
  std::vector<long long> brake_at_ms;
  for (auto t = t0; t <= t0 + 400ms; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = t;
    const std::string sent = run_cycle(cycle, arm, commanded(), t);
    ASSERT_TRUE(sent == "T" || sent == "BT") << sent;
    if (sent == "BT")
      brake_at_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
  }
  // More than 100 whole milliseconds since the task start or the last brake message.
  EXPECT_EQ(brake_at_ms, (std::vector<long long>{102, 204, 306}));
}

TEST(CommandCycle, TargetsCarryModesAndPulses) {
  Driven cycle(false, t0);
  auto arm = ready_state(2);
  auto cmds = commanded(2);
  cmds.position = {0.0, arm::kPi};
  cmds.braking_state = {true, false};
  const auto out = cycle_messages(cycle, arm, cmds, t0 + 200ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], proto::make_motor_targets({proto::SingleMotorTarget::make_brake(true),
                                               proto::SingleMotorTarget::make_brake(false)}));
  EXPECT_EQ(out[1], proto::make_motor_targets({proto::SingleMotorTarget::make_position(2048),
                                               proto::SingleMotorTarget::make_position(4096)}));
}

TEST(CommandCycle, CategoryFiveStopIsClearedEveryCycleFirstInOrder) {
  LogSink logs;
  Driven cycle(false, t0);
  std::string all;
  for (auto t = t0; t <= t0 + 104ms; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = t;
    arm.parking_stop_detail = proto::ParkingStopDetail{"", 5, false};  // not remotely clearable: still asked
    const std::string sent = run_cycle(cycle, arm, commanded(), t);
    ASSERT_TRUE(sent == "CT" || sent == "CBT") << sent;
    all += sent + " ";
  }
  EXPECT_NE(all.find("CBT"), std::string::npos);
  // Less than a second since the start: no stop report yet.
  EXPECT_TRUE(logs.error_texts().empty());

  // With the arm not initialised the clear request still goes first.
  auto arm = ready_state();
  arm.api_control_initialized = false;
  arm.parking_stop_detail = proto::ParkingStopDetail{"", 5, true};
  EXPECT_EQ(run_cycle(cycle, arm, commanded(), t0 + 106ms), "CI");
}

TEST(CommandCycle, OtherStopCategoryIsReportedAboutOncePerSecondWithoutClearing) {
  LogSink logs;
  Driven cycle(false, t0);
  for (auto t = t0; t < t0 + 5s; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = t;
    arm.parking_stop_detail = proto::ParkingStopDetail{"door open", 3, true};
    ASSERT_EQ(run_cycle(cycle, arm, commanded(), t).find('C'), std::string::npos);
  }
  const auto errors = logs.error_texts();
  ASSERT_EQ(errors.size(), 4u);  // at 1002, 2004, 3006 and 4008 ms
  EXPECT_EQ(
      errors[0],
      "\nEmergency stop occur: The reason is: door open\n is_remotely_clearable: true\n Category: 3 \n");
  EXPECT_EQ(logs.entries[0].module, "websocket_handler");
}

TEST(CommandCycle, DeviceOfflineOncePerStalePeriod) {
  LogSink logs;
  Driven cycle(false, t0);
  auto offline_reports = [&] {
    int n = 0;
    for (const auto& e : logs.error_texts()) n += e == "Device offline";
    return n;
  };
  auto fresh_until = t0 + 2s;  // feedback stops at 2 s ...
  auto back_at = t0 + 5s;      // ... comes back at 5 s for 100 ms, then stops again
  for (auto t = t0; t < t0 + 9s; t += 2ms) {
    auto arm = ready_state();
    if (t <= fresh_until) {
      arm.last_feedback = t;
    } else if (t >= back_at && t <= back_at + 100ms) {
      arm.last_feedback = t;
    } else if (t > back_at + 100ms) {
      arm.last_feedback = back_at + 100ms;
    } else {
      arm.last_feedback = fresh_until;
    }
    run_cycle(cycle, arm, commanded(), t);
    if (t == t0 + 4s) {
      EXPECT_EQ(offline_reports(), 1);
    }
  }
  EXPECT_EQ(offline_reports(), 2);
}

TEST(CommandCycle, StopReportJustBeforeStaleFeedbackSilencesThatPeriod) {
  LogSink logs;
  Driven cycle(false, t0);
  // A stop is reported at 1002 ms; the last feedback is from 302 ms, so it goes stale at
  // 1304 ms, 302 ms after that report.
  for (auto t = t0; t < t0 + 4s; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = std::min(t, t0 + 302ms);
    if (t <= t0 + 1002ms) arm.parking_stop_detail = proto::ParkingStopDetail{"x", 2, false};
    run_cycle(cycle, arm, commanded(), t);
  }
  const auto errors = logs.error_texts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Emergency stop occur"), std::string::npos);
}

TEST(CommandCycle, NoStopReportWhileFeedbackIsStaleButCategoryFiveStillCleared) {
  LogSink logs;
  Driven cycle(false, t0);
  std::string last;
  for (auto t = t0; t < t0 + 3s; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = t0;  // stale from 1001 ms on
    arm.parking_stop_detail = proto::ParkingStopDetail{"x", 5, true};
    last = run_cycle(cycle, arm, commanded(), t);
  }
  EXPECT_EQ(last.substr(0, 1), "C");
  const auto errors = logs.error_texts();
  ASSERT_EQ(errors.size(), 1u);
  // Reset by the stale cycles, the shared timer never lets the stop report through.
  EXPECT_EQ(errors[0], "Device offline");
}

TEST(CommandCycle, MotorErrorReportedEveryCycleWithItsName) {
  LogSink logs;
  Driven cycle(false, t0);
  auto arm = ready_state(3);
  arm.motor_error[1] = arm::MotorError::OverCurrent;
  for (int i = 0; i < 5; ++i) run_cycle(cycle, arm, commanded(3), t0 + std::chrono::milliseconds(2 * i));
  const auto errors = logs.error_texts();
  ASSERT_EQ(errors.size(), 5u);
  for (const auto& e : errors) EXPECT_EQ(e, "Motor error occur: id: 2 error: Some(OverCurrent) \n");
}

// One whole cycle while a trajectory holding `positions` is engaged (and no joint
// command stored): the arbiter positions every joint there.
std::string run_trajectory_cycle(Driven& cycle, const arm::ArmState& arm,
                                 const std::vector<double>& positions, Clock::time_point now,
                                 std::vector<proto::ApiDown>* sent = nullptr) {
  auto& record = cycle.record_for(positions.size());
  if (!record.driving()) {
    record.engage(trajectory::Trajectory::hold(positions, 0.0), trajectory::TrajectoryKind::Stop, now);
  }
  arm::JointCommandSet none;
  none.init_joints(positions.size());
  const auto out = cycle_messages(cycle, arm, none, now);
  if (sent) *sent = out;
  return kinds(out);
}

TEST(CommandCycle, TrajectoryTargetsAreWhatPositionModeCommandsSend) {
  // Whatever the positions, the targets equal those of position-mode commands holding
  // them, and the brake message releases every joint.
  const std::vector<std::vector<double>> rows = {
      {0.0, 0.0, 0.0}, {arm::kPi / 2, -arm::kPi, 1.0}, {-2.967, 2.967, 1e-4}, {0.123456789, -0.000244, 3.0}};
  for (const auto& positions : rows) {
    Driven cycle(false, t0);
    auto arm = ready_state(3);
    arm.pulse_per_rotation = {4096, 10000, 524288};
    std::vector<proto::ApiDown> sent;
    ASSERT_EQ(run_trajectory_cycle(cycle, arm, positions, t0 + 2ms, &sent), "BT");
    auto cmds = commanded(3);
    cmds.position = positions;
    EXPECT_EQ(sent[0], proto::make_motor_targets(std::vector<proto::SingleMotorTarget>(
                           3, proto::SingleMotorTarget::make_brake(false))));
    EXPECT_EQ(sent[1],
              proto::make_motor_targets(arm::to_motor_targets(cmds, arm.position, arm.pulse_per_rotation)));
  }
}

TEST(CommandCycle, TrajectoryNeedsNoStoredCommandButTheControllerFlagsStillGate) {
  struct Row {
    bool initialized, calibrated, auto_celebrate;
    const char* sent;
  };
  const Row rows[] = {{false, true, false, "I"},
                      {true, false, true, "K"},
                      {true, false, false, "BT"},
                      {true, true, true, "BT"}};
  for (const auto& r : rows) {
    Driven cycle(r.auto_celebrate, t0);
    auto arm = ready_state();
    arm.api_control_initialized = r.initialized;
    arm.calibrated = r.calibrated;
    EXPECT_EQ(run_trajectory_cycle(cycle, arm, {0.1, 0.2}, t0 + 2ms), r.sent)
        << r.initialized << r.calibrated << r.auto_celebrate;
  }
}

TEST(CommandCycle, BrakesComeOffAtOnceWhenATrajectoryTakesOverThenAtTheUsualPace) {
  Driven cycle(false, t0);
  std::string sequence;
  auto t = t0;
  // The lists after the trajectory are a new list (the topic takes the joints back).
  auto relisted = commanded();
  for (std::size_t j = 0; j < 2; ++j)
    relisted.apply(j, arm::ControlMode::position(), 0.0, 0.0, 0.0, std::nullopt);
  bool followed = false;
  const auto step = [&](bool trajectory) {
    t += 2ms;
    auto arm = ready_state();
    arm.last_feedback = t;
    followed = followed || trajectory;
    const std::string sent = trajectory ? run_trajectory_cycle(cycle, arm, {0.0, 0.0}, t)
                                        : run_cycle(cycle, arm, followed ? relisted : commanded(), t);
    sequence += sent == "T" ? "" : sent + "@" + std::to_string((t - t0) / 1ms) + " ";
  };
  for (int i = 0; i < 60; ++i) step(false);  // joint commands to 120 ms: brake message at 102 ms
  for (int i = 0; i < 80; ++i) step(true);   // trajectory from 122 ms: brakes off at once, again at 224 ms
  for (int i = 0; i < 60; ++i) step(false);  // joint commands to 400 ms: the same pace (326 ms)
  step(true);                                // a trajectory again: at once
  EXPECT_EQ(sequence, "BT@102 BT@122 BT@224 BT@326 BT@402 ");
}

TEST(CommandCycle, EngagedTrajectorySampledAtEachCycleTime) {
  // The shared record and the cycle together, on the virtual clock: a linear move of
  // joint 1 from 0 to 1 rad over 1 s from t0 + 100 ms; joint 2 beyond its limit is clamped.
  Driven cycle(false, t0);
  cycle.record = std::make_unique<trajectory::TrajectoryCommand>(
      std::vector<trajectory::PositionLimit>{{-2.0, 2.0}, {-0.5, 0.5}});
  cycle.arbiter = std::make_unique<motion::Arbiter>(*cycle.record, t0);
  auto& record = *cycle.record;
  const double start = trajectory::seconds(t0 + 100ms);
  trajectory::CheckedGoal goal;
  goal.points.push_back({{1.0, 0.5}, {}, {}, 1.0});
  auto built = trajectory::Trajectory::build(goal, {{0.0, 0.5}, {}, {}}, start, start);
  ASSERT_EQ(record.engage(std::get<trajectory::Trajectory>(std::move(built))), 1u);

  // Joint 1's pulses at some cycle times (ms after t0), worked out by hand from
  // 2048 + angle / (2 pi) * 4096, truncated: the angle is (ms - 100) / 1000 rad within [0, 1].
  // Neighbouring cycles differ by a pulse or two, so a sample taken a cycle early or late shows.
  const std::map<long, std::int64_t> checkpoints = {
      {0, 2048},   {100, 2048}, {102, 2049}, {150, 2080},  {250, 2145},  {500, 2308},
      {700, 2439}, {850, 2536}, {998, 2633}, {1000, 2634}, {1100, 2699}, {1300, 2699},
  };
  trajectory::Sample sample(2);
  arm::JointCommandSet none;
  none.init_joints(2);
  std::int64_t previous = 2048;
  std::size_t checked = 0;
  for (auto t = t0; t <= t0 + 1300ms; t += 2ms) {
    auto arm = ready_state();
    arm.last_feedback = t;
    ASSERT_TRUE(record.sample(trajectory::seconds(t), sample));
    const auto sent = cycle_messages(cycle, arm, none, t);
    const auto& targets = std::get<proto::ArmCommand>(sent.back().command).targets;
    const long ms = (t - t0) / 1ms;
    // Every cycle: joint 1 on its way from 2048 to 2699 (0 to 1 rad), never back, at most
    // 1.3 pulses a cycle (1 rad/s); joint 2 held at 0.5 rad, 2048 + 325.95 pulses.
    ASSERT_GE(targets[0].position, previous) << ms;
    ASSERT_LE(targets[0].position, previous + 2) << ms;
    ASSERT_LE(targets[0].position, 2699) << ms;
    previous = targets[0].position;
    ASSERT_EQ(targets[1].position, 2373) << ms;
    if (const auto it = checkpoints.find(ms); it != checkpoints.end()) {
      ASSERT_EQ(targets[0].position, it->second) << ms;
      ++checked;
    }
  }
  EXPECT_EQ(checked, checkpoints.size());
  EXPECT_TRUE(record.release());
  EXPECT_FALSE(record.sample(trajectory::seconds(t0), sample));
}

TEST(CommandCycle, SendsWhatTheArbiterDecided) {
  // Positioned joints get their position (pulses), the others their command's target;
  // the brake message carries the arbiter's flags, at once when a joint goes over to a
  // position the node computes.
  Driven cycle(false, t0);
  auto c = commanded(3);
  for (std::size_t j = 0; j < 3; ++j) {
    c.apply(j, arm::ControlMode::position(), 0.0, 0.0, 0.0, arm::JointCtlExtraParams{true, {}, {}});
  }
  auto state = ready_state(3);
  auto out = cycle_messages(cycle, state, c, t0 + 2ms);
  ASSERT_EQ(out.size(), 1u);  // targets only: the brake message is not due yet
  cycle.record->engage(trajectory::Trajectory::hold(std::vector<double>{arm::kPi / 2, 0.0, 0.0}, 0.0),
                       trajectory::TrajectoryKind::Stop, t0 + 2ms);
  out = cycle_messages(cycle, state, c, t0 + 4ms);
  ASSERT_EQ(out.size(), 2u);
  const auto& brakes = std::get<proto::ArmCommand>(out[0].command).targets;
  const auto& targets = std::get<proto::ArmCommand>(out[1].command).targets;
  ASSERT_EQ(brakes.size(), 3u);
  EXPECT_EQ(brakes[0], proto::SingleMotorTarget::make_brake(false));
  EXPECT_EQ(targets[0], proto::SingleMotorTarget::make_position(3072));  // a quarter turn past 2048
  EXPECT_TRUE(cycle.record->board().published());
  EXPECT_FALSE(cycle.record->board().brake(0));
}

}  // namespace
