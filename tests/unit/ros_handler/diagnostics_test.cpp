// The diagnostics' statuses as made from copies of the records and reads of the
// counters: levels, messages and the figures shown, without ROS.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "src/ros_handler/diagnostics.hpp"

namespace ros_handler {
namespace {

using namespace std::chrono_literals;
using ros1::DiagnosticLevel;
using ros1::DiagnosticStatusRecord;
using Clock = std::chrono::steady_clock;

// A fixed time point makes every age exact (4 ms ago reads "0.004"), and 1000 s leaves room for
// kNow minus a few seconds.
const Clock::time_point kNow = Clock::time_point(1000s);

// A six-joint arm, connected and fed 4 ms ago, initialised and calibrated, commanded
// in position mode; 10 s of on-time cycles.
DiagnosticsView running_view() {
  DiagnosticsView v;
  v.now = kNow;
  v.joint_names = {"j1", "j2", "j3", "j4", "j5", "j6"};
  arm::ArmState s;
  s.motor_cnt = 6;
  s.position.assign(6, 0.25);
  s.motor_error.assign(6, std::nullopt);
  s.unknown_error_code.assign(6, std::nullopt);
  s.motor_temperature.assign(6, 31.5f);
  s.robot_type = 9;
  s.api_control_initialized = true;
  s.calibrated = true;
  s.last_feedback = kNow - 4ms;
  v.state = s;
  v.commands.mode.assign(6, arm::ControlMode::position());
  v.commands.braking_state.assign(6, false);
  // 10 ms before kNow, shown by the intake as "0.010" seconds since the last command.
  v.commands.last_command = kNow - 10ms;
  v.total.link.status_stage = stats::StatusStage::Receiving;
  v.total.link.command_connected = true;
  v.total.cycle.cycles = 50000;
  v.total.cycle.cycles_sent = 50000;
  v.recent.cycle.cycles = 5000;
  // 2000 status frames over the 10 s window give the 200.0 frames per second checked in
  // FiguresShown.
  v.recent.link.status_frames = 2000;
  v.window = 10s;
  return v;
}

// Returns the first matching value. A missing key gives a readable marker, so the EXPECT_EQ fails
// with text instead of crashing.
std::string value_of(const DiagnosticStatusRecord& s, const std::string& key) {
  for (const auto& [k, v] : s.values) {
    if (k == key) return v;
  }
  return "<no " + key + ">";
}

bool has_key(const DiagnosticStatusRecord& s, const std::string& key) {
  for (const auto& kv : s.values) {
    if (kv.first == key) return true;
  }
  return false;
}

TEST(DiagnosticsCycle, LevelFollowsTheShareOfMissedSlotsInTheWindow) {
  struct Case {
    std::uint64_t missed;  // of 5000 served cycles
    DiagnosticLevel level;
    const char* share;
  };
  // The share is missed over served plus missed. 50/5050 is 0.99 % and 51/5051 is 1.01 %, so these
  // cases sit on either side of 1 %. 555/5555 is 9.99 % and 556/5556 is 10.01 %, so they sit on
  // either side of 10 %.
  const Case cases[] = {
      {0, DiagnosticLevel::Ok, "0.00 %"},       {50, DiagnosticLevel::Ok, "0.99 %"},  // 50 of 5050 slots
      {51, DiagnosticLevel::Warn, "1.01 %"},    {555, DiagnosticLevel::Warn, "9.99 %"},
      {556, DiagnosticLevel::Error, "10.01 %"},
  };
  for (const auto& c : cases) {
    auto v = running_view();
    v.recent.cycle.missed_slots = c.missed;
    const auto s = cycle_status(v);
    EXPECT_EQ(s.level, c.level) << c.missed;
    EXPECT_EQ(value_of(s, "Missed share (10 s)"), c.share) << c.missed;
    EXPECT_EQ(s.message, std::string(c.share) + " of the 2 ms slots missed in the last 10 s");
  }
}

TEST(DiagnosticsCycle, FiguresOfTheWindowAndSinceStart) {
  auto v = running_view();
  stats::DurationHistogram period;
  // There are 100 samples: 98 at 2 ms, then 2.6 ms and 3.1 ms. So p50 is 2 ms, p99 is 2.6 ms and
  // the maximum is 3.1 ms.
  for (int i = 0; i < 98; ++i) period.add(2ms);
  period.add(2600us);
  period.add(3100us);
  v.recent.cycle.period = period.read();
  stats::DurationHistogram send;
  send.add(40us);
  v.recent.cycle.send_time = send.read();
  // 12 missed against 50000 served cycles is 12/50012, shown as "0.02 %".
  v.total.cycle.missed_slots = 12;
  v.total.cycle.overruns = 3;
  v.total.cycle.worst_overrun = 8130us;
  v.total.cycle.last_overrun = kNow - 2500ms;
  const auto s = cycle_status(v);
  EXPECT_EQ(value_of(s, "Cycles"), "50000");
  EXPECT_EQ(value_of(s, "Period p50 (10 s)"), "2.000 ms");
  EXPECT_EQ(value_of(s, "Period p99 (10 s)"), "2.600 ms");
  EXPECT_EQ(value_of(s, "Period max (10 s)"), "3.100 ms");
  EXPECT_EQ(value_of(s, "Send time p99 (10 s)"), "0.040 ms");
  // No wake-up delays are read into the window, so the figure shows "none".
  EXPECT_EQ(value_of(s, "Wake-up delay p99 (10 s)"), "none");
  EXPECT_EQ(value_of(s, "Missed slots since start"), "12");
  EXPECT_EQ(value_of(s, "Missed share since start"), "0.02 %");
  EXPECT_EQ(value_of(s, "Worst overrun since start"), "8.130 ms");
  EXPECT_EQ(value_of(s, "Last overrun (s ago)"), "2.500");
}

TEST(DiagnosticsCycle, BeforeTheFirstCycleAndBeforeTheFirstFeedback) {
  auto v = running_view();
  // With the cycle counters cleared and the command connection closed, the status is Ok and says
  // it is waiting, not that slots were missed.
  v.total.cycle = {};
  v.recent.cycle = {};
  v.total.link.command_connected = false;
  auto s = cycle_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Ok);
  EXPECT_EQ(s.message, "waiting for the command connection");

  v = running_view();
  // Cycles counted but none sent: the share message gets a clause saying the controller has sent
  // no status.
  v.total.cycle.cycles_sent = 0;
  s = cycle_status(v);
  EXPECT_EQ(
      s.message,
      "0.00 % of the 2 ms slots missed in the last 10 s, nothing sent yet: no status from the controller");
}

TEST(DiagnosticsCycle, CommandsHeldBackByTheLinkWarnThenErr) {
  struct Case {
    std::optional<Clock::duration> held_for;  // since the first held cycle of the current run
    std::uint64_t missed;                     // of 5000 served cycles
    DiagnosticLevel level;
    const char* message;
  };
  // held_for is the age of held_since. No value or 10 ms stays Ok, 200 ms warns and 2.5 s is an
  // error. The message shows one decimal, and the level is the worse of the held check and the
  // missed-share check.
  const Case cases[] = {
      {std::nullopt, 0, DiagnosticLevel::Ok, "0.00 % of the 2 ms slots missed in the last 10 s"},
      // A cycle or two held (a write still under way) is no news.
      {10ms, 0, DiagnosticLevel::Ok, "0.00 % of the 2 ms slots missed in the last 10 s"},
      {200ms, 0, DiagnosticLevel::Warn,
       "commands not handed over for 0.2 s: the network link to the arm controller takes no data; "
       "0.00 % of the 2 ms slots missed in the last 10 s"},
      {2500ms, 0, DiagnosticLevel::Error,
       "commands not handed over for 2.5 s: the network link to the arm controller takes no data; "
       "0.00 % of the 2 ms slots missed in the last 10 s"},
      // The worse of the two levels.
      {200ms, 556, DiagnosticLevel::Error,
       "commands not handed over for 0.2 s: the network link to the arm controller takes no data; "
       "10.01 % of the 2 ms slots missed in the last 10 s"},
  };
  for (const auto& c : cases) {
    auto v = running_view();
    v.recent.cycle.missed_slots = c.missed;
    // Both held counters are nonzero in every case, so the level depends only on held_since, not
    // on these counts.
    v.total.cycle.held_cycles = 1250;
    v.recent.cycle.held_cycles = 1250;
    if (c.held_for) v.total.cycle.held_since = kNow - *c.held_for;
    const auto s = cycle_status(v);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(value_of(s, "Cycles held back (10 s)"), "1250");
    EXPECT_EQ(value_of(s, "Cycles held back since start"), "1250");
    EXPECT_EQ(value_of(s, "Commands held back for (s)"),
              c.held_for ? fmt::format("{:.3f}", std::chrono::duration<double>(*c.held_for).count()) : "no");
  }
}

TEST(DiagnosticsLink, LevelsAndMessagesByState) {
  struct Case {
    const char* what;
    void (*change)(DiagnosticsView&);
    DiagnosticLevel level;
    const char* message;
  };
  // Each case changes a fresh running view in one way, and the message names the state that wins.
  const Case cases[] = {
      {"running", [](DiagnosticsView&) {}, DiagnosticLevel::Ok, "connected, last feedback 4 ms ago"},
      {"connecting", [](DiagnosticsView& v) { v.total.link.status_stage = stats::StatusStage::Connecting; },
       DiagnosticLevel::Warn, "connecting to the arm controller"},
      {"series check",
       [](DiagnosticsView& v) { v.total.link.status_stage = stats::StatusStage::SeriesCheck; },
       DiagnosticLevel::Warn, "waiting for the first status frame to check the arm series"},
      {"series prompt",
       [](DiagnosticsView& v) {
         v.total.link.status_stage = stats::StatusStage::SeriesPrompt;
         // The series prompt is reported as an error even with no arm state at all.
         v.state.reset();
       },
       DiagnosticLevel::Error,
       "the controller reports another arm series: waiting for the operator's answer on the console"},
      {"no feedback yet", [](DiagnosticsView& v) { v.state->last_feedback.reset(); }, DiagnosticLevel::Error,
       "offline: no usable status frame yet"},
      {"feedback 1000 ms old", [](DiagnosticsView& v) { v.state->last_feedback = kNow - 1000ms; },
       DiagnosticLevel::Ok, "connected, last feedback 1000 ms ago"},
      {"feedback 1001 ms old", [](DiagnosticsView& v) { v.state->last_feedback = kNow - 1001ms; },
       DiagnosticLevel::Error, "offline: no usable status frame for 1.0 s"},
      {"wrong motor count",
       [](DiagnosticsView& v) {
         v.state->last_feedback = kNow - 2500ms;
         v.recent.link.wrong_motor_count = 400;
         v.total.link.wrong_motor_count = 400;
         // The refused frames' motor count of 5 is added to the offline message next to the 6
         // configured motors.
         v.total.link.last_motor_count = 5;
       },
       DiagnosticLevel::Error,
       "offline: no usable status frame for 2.5 s (the controller reports 5 motors, 6 configured)"},
      {"emergency stop",
       [](DiagnosticsView& v) {
         v.state->parking_stop_detail = proto::ParkingStopDetail{"door open", 3, false};
       },
       DiagnosticLevel::Error, "emergency stop: door open (category 3, not clearable)"},
      {"offline and stopped",
       [](DiagnosticsView& v) {
         v.state->last_feedback = kNow - 1500ms;
         // An empty stop reason is kept as it is, so the joined message has two spaces after the
         // colon. The offline and stop parts are joined with "; ".
         v.state->parking_stop_detail = proto::ParkingStopDetail{"", 5, true};
       },
       DiagnosticLevel::Error,
       "offline: no usable status frame for 1.5 s; emergency stop:  (category 5, clearable)"},
      {"not initialised", [](DiagnosticsView& v) { v.state->api_control_initialized = false; },
       DiagnosticLevel::Warn, "API control not initialised yet"},
      {"not calibrated, auto_celebrate off", [](DiagnosticsView& v) { v.state->calibrated = false; },
       DiagnosticLevel::Ok, "connected, last feedback 4 ms ago"},
      {"not calibrated, auto_celebrate on",
       [](DiagnosticsView& v) {
         v.state->calibrated = false;
         v.auto_celebrate = true;
       },
       DiagnosticLevel::Warn, "not calibrated yet"},
      {"command connection still opening", [](DiagnosticsView& v) { v.total.link.command_connected = false; },
       DiagnosticLevel::Warn, "command connection not open yet"},
  };
  for (const auto& c : cases) {
    auto v = running_view();
    // Applied to a new view each time, so no case leaks into the next.
    c.change(v);
    const auto s = link_status(v);
    EXPECT_EQ(s.level, c.level) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
  }
}

TEST(DiagnosticsLink, FiguresShown) {
  auto v = running_view();
  v.total.link.undecodable = 2;
  v.state->parking_stop_detail = proto::ParkingStopDetail{"simulated emergency stop", 5, true};
  auto s = link_status(v);
  EXPECT_EQ(value_of(s, "Both connections up"), "true");
  EXPECT_EQ(value_of(s, "Seconds since last feedback"), "0.004");
  EXPECT_EQ(value_of(s, "Status frames per second (10 s)"), "200.0");
  EXPECT_EQ(value_of(s, "Frames refused, undecodable"), "2");
  EXPECT_EQ(value_of(s, "Frames refused, wrong motor count"), "0");
  // With no refused frames of the wrong motor count, the key is left out entirely.
  EXPECT_FALSE(has_key(s, "Motors in the last refused frame"));
  EXPECT_EQ(value_of(s, "Robot type"), "9");
  EXPECT_EQ(value_of(s, "API control initialised"), "true");
  EXPECT_EQ(value_of(s, "Emergency stop"), "active");
  EXPECT_EQ(value_of(s, "Stop category"), "5");
  EXPECT_EQ(value_of(s, "Stop reason"), "simulated emergency stop");
  EXPECT_EQ(value_of(s, "Stop clearable"), "true");

  // Closing the command connection and clearing the stop flips the flag, shows "none" and removes
  // the stop detail keys.
  v.total.link.command_connected = false;
  v.state->parking_stop_detail.reset();
  s = link_status(v);
  EXPECT_EQ(value_of(s, "Both connections up"), "false");
  EXPECT_EQ(value_of(s, "Emergency stop"), "none");
  EXPECT_FALSE(has_key(s, "Stop reason"));
}

TEST(DiagnosticsJoints, AMotorErrorNamesItsJoint) {
  auto v = running_view();
  auto s = joints_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Ok);
  EXPECT_EQ(s.message, "6 joints, no motor error");
  EXPECT_EQ(value_of(s, "j1 mode"), "position_mode");
  EXPECT_EQ(value_of(s, "j1 brake"), "released");
  EXPECT_EQ(value_of(s, "j1 position (rad)"), "0.2500");
  EXPECT_EQ(value_of(s, "j1 motor temperature"), "31.5");
  EXPECT_EQ(value_of(s, "j1 error"), "none");

  // Indices are zero-based, but messages number joints from 1: index 1 is "joint 2 (j2)".
  v.state->motor_error[1] = arm::MotorError::OverCurrent;
  v.state->motor_error[4] = arm::MotorError::MotorOverTemperature;
  v.state->unknown_error_code[2] = 42;
  v.commands.braking_state[1] = true;
  // While motor errors exist, the message lists only them. The unknown code on j3 shows only in
  // its own value.
  s = joints_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Error);
  EXPECT_EQ(s.message, "motor error on joint 2 (j2): OverCurrent; joint 5 (j5): MotorOverTemperature");
  EXPECT_EQ(value_of(s, "j2 error"), "OverCurrent");
  EXPECT_EQ(value_of(s, "j2 brake"), "engaged");
  EXPECT_EQ(value_of(s, "j3 error"), "unknown code 42");
  EXPECT_EQ(value_of(s, "j1 error"), "none");

  // With the motor errors gone, the unknown code alone lowers the level to Warn and becomes the
  // message.
  v.state->motor_error.assign(6, std::nullopt);
  s = joints_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Warn);
  EXPECT_EQ(s.message, "motor reports joint 3 (j3): unknown error code 42");
}

TEST(DiagnosticsJoints, SimulationShowsOnlyWhatApplies) {
  auto v = running_view();
  v.simulate = true;
  // Only two positions are given: j2 shows its value and j3 has no position key. Temperatures and
  // errors are hidden in simulation.
  v.state->position = {0.5, 0.25};  // /joint_states may carry fewer positions
  const auto s = joints_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Ok);
  EXPECT_EQ(s.message, "6 joints, simulation: positions from /joint_states");
  EXPECT_EQ(value_of(s, "j2 position (rad)"), "0.2500");
  EXPECT_FALSE(has_key(s, "j3 position (rad)"));
  EXPECT_FALSE(has_key(s, "j1 motor temperature"));
  EXPECT_FALSE(has_key(s, "j1 error"));
  EXPECT_EQ(value_of(s, "j6 mode"), "position_mode");

  // Simulation drops the cycle and link statuses, leaving two of the four.
  EXPECT_EQ(status_names(true), (std::vector<std::string>{"joints", "command intake"}));
  EXPECT_EQ(make_statuses(v).size(), 2u);
  EXPECT_EQ(status_names(false),
            (std::vector<std::string>{"command cycle", "controller link", "joints", "command intake"}));
}

TEST(DiagnosticsIntake, WarnsWhileListsAreDropped) {
  auto v = running_view();
  // In order: lists taken, refused for wrong length, joint commands refused and values limited, as
  // the figures below show.
  v.total.intake = {1200, 3, 1, 7};
  v.recent.intake = {1000, 0, 0, 0};
  v.total.lists_dropped = 40;
  v.recent.lists_dropped = 0;
  auto s = intake_status(v);
  // 40 lists dropped since start with none in the window keeps the level Ok. Only drops in the
  // window warn.
  EXPECT_EQ(s.level, DiagnosticLevel::Ok);
  EXPECT_EQ(s.message, "1000 lists taken in the last 10 s");
  EXPECT_EQ(value_of(s, "Lists taken"), "1200");
  EXPECT_EQ(value_of(s, "Lists refused, wrong length"), "3");
  EXPECT_EQ(value_of(s, "Joint commands refused"), "1");
  EXPECT_EQ(value_of(s, "Values limited"), "7");
  EXPECT_EQ(value_of(s, "Lists dropped, queue full"), "40");
  EXPECT_EQ(value_of(s, "Seconds since last command"), "0.010");
  EXPECT_FALSE(has_key(s, "Active goal"));

  v.recent.lists_dropped = 12;
  s = intake_status(v);
  EXPECT_EQ(s.level, DiagnosticLevel::Warn);
  EXPECT_EQ(s.message, "12 lists dropped in the last 10 s: the intake's queue was full");
  EXPECT_EQ(value_of(s, "Lists dropped, queue full (10 s)"), "12");

  v = running_view();
  v.commands.last_command.reset();
  // An empty active goal shows "none", while an unset one leaves the key out, as in the first
  // part.
  v.active_goal = "";
  s = intake_status(v);
  EXPECT_EQ(s.message, "waiting for the first joint command list");
  EXPECT_EQ(value_of(s, "Seconds since last command"), "none yet");
  EXPECT_EQ(value_of(s, "Active goal"), "none");
  v.active_goal = "goal 7: 12 points, 3.5 s";
  EXPECT_EQ(value_of(intake_status(v), "Active goal"), "goal 7: 12 points, 3.5 s");
}

TEST(DiagnosticsReading, SinceDifferencesEveryCounter) {
  NodeReading a;
  a.cycle.cycles = 100;
  a.link.status_frames = 50;
  a.intake.lists_taken = 7;
  a.lists_dropped = 2;
  NodeReading b = a;
  b.cycle.cycles = 600;
  b.link.status_frames = 250;
  b.intake.lists_taken = 17;
  b.lists_dropped = 9;
  // since subtracts field by field: 600-100=500, 250-50=200, 17-7=10 and 9-2=7.
  const auto d = b.since(a);
  EXPECT_EQ(d.cycle.cycles, 500u);
  EXPECT_EQ(d.link.status_frames, 200u);
  EXPECT_EQ(d.intake.lists_taken, 10u);
  EXPECT_EQ(d.lists_dropped, 7u);
}

// The output guard's counts: per joint in the joints' status (with a controller), the
// total since start and over the window in the command cycle's; a reading's difference
// takes them too.
TEST(DiagnosticsGuard, CyclesLimitedPerJointAndInAll) {
  auto v = running_view();
  v.total.guard.limited[0] = 120;
  v.total.guard.limited[3] = 7;
  v.total.guard.not_finite[3] = 2;
  v.recent.guard.limited[0] = 20;
  const auto joints = joints_status(v);
  EXPECT_EQ(value_of(joints, "j1 cycles limited by the output guard"), "120");
  EXPECT_EQ(value_of(joints, "j4 cycles limited by the output guard"), "7");
  EXPECT_EQ(value_of(joints, "j4 targets not finite, last good one held"), "2");
  EXPECT_EQ(value_of(joints, "j2 cycles limited by the output guard"), "0");
  const auto cycle = cycle_status(v);
  // 120 on j1 plus 7 on j4 is 127. The 2 targets that were not finite are not counted in this sum.
  EXPECT_EQ(value_of(cycle, "Targets limited by the output guard since start"), "127");
  EXPECT_EQ(value_of(cycle, "Targets limited by the output guard (10 s)"), "20");
  v.simulate = true;
  // In simulation the per-joint guard counts are hidden.
  EXPECT_FALSE(has_key(joints_status(v), "j1 cycles limited by the output guard"));

  NodeReading a, b;
  a.guard.limited[2] = 5;
  b.guard.limited[2] = 12;
  b.guard.not_finite[2] = 1;
  // 12-5=7, and a counter that was zero in a simply carries b's value, 1.
  EXPECT_EQ(b.since(a).guard.limited[2], 7u);
  EXPECT_EQ(b.since(a).guard.not_finite[2], 1u);
}

}  // namespace
}  // namespace ros_handler
