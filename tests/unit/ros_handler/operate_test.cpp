// The operation's decisions without ROS: the status message made from copies of the
// records, what drives the arm, the speed scaling check, and when the services refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "console/console.hpp"
#include "src/ros_handler/diagnostics.hpp"
#include "src/ros_handler/operate.hpp"

namespace ros_handler {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed instant, so every feedback and command age below is measured against it rather than the
// real clock; 1000 s keeps `kNow - 5s` and similar offsets valid time points.
const Clock::time_point kNow = Clock::time_point(1000s);

// A six-joint arm, connected and fed 4 ms ago, initialised and calibrated, commanded in
// position mode by the topic, brakes released.
StatusInputs running() {
  StatusInputs in;
  in.now = kNow;
  in.joint_names = {"joint_1", "joint_2", "joint_3", "joint_4", "joint_5", "joint_6"};
  arm::ArmState s;
  // Later cases write `motor_error[5]`, `unknown_error_code[4]` and `motor_temperature[3]`, so the
  // state must hold six entries in each per-joint list.
  s.reset(6);
  s.api_control_initialized = true;
  s.calibrated = true;
  // 4 ms old is well inside the 1 s window: the offline case needs 1001 ms, and the refusal tests
  // use 2 s and 5 s.
  s.last_feedback = kNow - 4ms;
  s.motor_temperature.assign(6, 31.5F);
  // `state` is an optional copy: cases edit it through `->` or drop it with `reset()`, which gives
  // the same reason as feedback never having arrived.
  in.state = s;
  in.commands.init_joints(6);
  in.commands.mode.assign(6, arm::ControlMode::position());
  // A stored command time and the modes set the running inputs apart from the fresh
  // `JointCommandSet` that `SetBrakes` expects to be refused.
  in.commands.last_command = kNow - 10ms;
  in.link.status_stage = stats::StatusStage::Receiving;
  in.link.command_connected = true;
  in.source = Driver::Topic;
  return in;
}

// With nothing blocking, the reason is the empty string, each joint's error text is empty, and
// brakes read false because no brake message was sent and the commanded flags start false.
TEST(ArmStatus, RunningArmCanMove) {
  const auto s = make_arm_status(running());
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.api_control_initialized);
  EXPECT_TRUE(s.calibrated);
  EXPECT_FALSE(s.emergency_stop);
  EXPECT_TRUE(s.motion_possible);
  EXPECT_EQ(s.motion_blocked_reason, "");
  EXPECT_EQ(s.command_source, "topic");
  EXPECT_EQ(s.joint_names.size(), 6U);
  EXPECT_EQ(s.modes, std::vector<std::string>(6, "position_mode"));
  EXPECT_EQ(s.brakes, std::vector<bool>(6, false));
  EXPECT_EQ(s.errors, std::vector<std::string>(6, ""));
  EXPECT_EQ(s.temperatures, std::vector<float>(6, 31.5F));
  EXPECT_FALSE(s.simulate_mode);
}

// Each way motion stops being possible, with the reason the status gives.
TEST(ArmStatus, WhyMotionIsNotPossible) {
  // `change` is a plain function pointer, so each lambda must be captureless; it can still use
  // `kNow` because that is a namespace-scope constant.
  struct Case {
    const char* name;
    void (*change)(StatusInputs&);
    bool connected;
    const char* reason;
  };
  // `connected` is false for the cases about the link, the feedback or simulation, and true for
  // those about the arm itself. Several causes are joined with "; " in the order shown, so
  // calibration comes before the motor error in "two at once".
  const Case cases[] = {
      {"offline", [](StatusInputs& in) { in.state->last_feedback = kNow - 1001ms; }, false,
       "the arm controller is offline: no status for more than 1 s"},
      {"no status yet", [](StatusInputs& in) { in.state->last_feedback.reset(); }, false,
       "no status from the arm controller yet"},
      {"no copy of the state", [](StatusInputs& in) { in.state.reset(); }, false,
       "no status from the arm controller yet"},
      {"connecting", [](StatusInputs& in) { in.link.status_stage = stats::StatusStage::Connecting; }, false,
       "connecting to the arm controller"},
      {"series prompt", [](StatusInputs& in) { in.link.status_stage = stats::StatusStage::SeriesPrompt; },
       false, "the series prompt waits for the operator's answer"},
      {"command connection", [](StatusInputs& in) { in.link.command_connected = false; }, false,
       "the command connection is not open yet"},
      {"not initialised", [](StatusInputs& in) { in.state->api_control_initialized = false; }, true,
       "API control is not initialised"},
      {"not calibrated", [](StatusInputs& in) { in.state->calibrated = false; }, true,
       "the arm is not calibrated"},
      {"emergency stop",
       [](StatusInputs& in) {
         // The detail carries the reason text and the stop category, which the status formats as
         // "emergency stop (category 3): door open".
         in.state->parking_stop_detail = proto::ParkingStopDetail{"door open", 3, false};
       },
       true, "emergency stop (category 3): door open"},
      {"motor error", [](StatusInputs& in) { in.state->motor_error[1] = arm::MotorError::OverCurrent; }, true,
       "joint_2 reports the motor error OverCurrent"},
      {"two at once",
       [](StatusInputs& in) {
         in.state->calibrated = false;
         in.state->motor_error[5] = arm::MotorError::GeneralError;
       },
       true, "the arm is not calibrated; joint_6 reports the motor error GeneralError"},
      {"simulation", [](StatusInputs& in) { in.simulate = true; }, false,
       "simulation mode: there is no arm controller"},
  };
  // Each case starts from a fresh running arm, so exactly one change decides the reason.
  for (const auto& c : cases) {
    StatusInputs in = running();
    c.change(in);
    const auto s = make_arm_status(in);
    EXPECT_FALSE(s.motion_possible) << c.name;
    EXPECT_EQ(s.connected, c.connected) << c.name;
    EXPECT_EQ(s.motion_blocked_reason, c.reason) << c.name;
  }
}

TEST(ArmStatus, StopAndErrorsAreCarried) {
  StatusInputs in = running();
  in.state->parking_stop_detail = proto::ParkingStopDetail{"door open", 3, false};
  in.state->motor_error[2] = arm::MotorError::MotorOverTemperature;
  in.state->unknown_error_code[4] = 77;
  // Temperatures are optional per joint; a missing one is reported as 0.0 rather than being
  // dropped, which keeps the list at six entries.
  in.state->motor_temperature[3].reset();
  const auto s = make_arm_status(in);
  EXPECT_TRUE(s.emergency_stop);
  EXPECT_EQ(s.stop_category, 3);
  EXPECT_EQ(s.stop_reason, "door open");
  // An error code with no known name is shown as "unknown code N"; a known `MotorError` appears
  // under its enumerator name.
  EXPECT_EQ(s.errors, (std::vector<std::string>{"", "", "MotorOverTemperature", "", "unknown code 77", ""}));
  EXPECT_EQ(s.temperatures[3], 0.0F);
}

// Until a brake message has gone out, brakes reflect the commanded `braking_state`; once
// `brakes_sent` is set, it overrides those flags.
TEST(ArmStatus, BrakesAreWhatWasLastSent) {
  StatusInputs in = running();
  in.commands.braking_state.assign(6, true);
  EXPECT_EQ(make_arm_status(in).brakes, std::vector<bool>(6, true))
      << "no brake message yet: the commanded flags";
  // Bit j stands for joint j+1: 0b000101 sets bits 0 and 2, so joints 1 and 3 are braked even
  // though all six were commanded true.
  in.brakes_sent = 0b000101;
  EXPECT_EQ(make_arm_status(in).brakes, (std::vector<bool>{true, false, true, false, false, false}));
}

// Under a trajectory goal or a hold, every joint is reported in `position_mode` whatever mode the
// topic commanded; the goal id passes through unchanged (7 for the goal, 0 for the hold).
TEST(ArmStatus, TrajectoryAndHoldCommandPositions) {
  StatusInputs in = running();
  in.commands.mode.assign(6, arm::ControlMode::speed());
  EXPECT_EQ(make_arm_status(in).modes, std::vector<std::string>(6, "speed_mode"));
  for (auto source : {Driver::Trajectory, Driver::Hold}) {
    in.source = source;
    in.active_goal_id = source == Driver::Trajectory ? 7 : 0;
    const auto s = make_arm_status(in);
    EXPECT_EQ(s.modes, std::vector<std::string>(6, "position_mode"));
    EXPECT_EQ(s.command_source, source_name(source));
    EXPECT_EQ(s.active_goal_id, in.active_goal_id);
  }
}

// In simulation, facts that only a controller could supply (connection, initialisation, stop,
// temperatures) are reported as false or zero even though the copied state holds them, while the
// joint names stay.
TEST(ArmStatus, SimulationCarriesWhatApplies) {
  StatusInputs in = running();
  in.simulate = true;
  in.state->parking_stop_detail = proto::ParkingStopDetail{"x", 1, false};
  const auto s = make_arm_status(in);
  EXPECT_TRUE(s.simulate_mode);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.api_control_initialized);
  EXPECT_FALSE(s.emergency_stop);
  EXPECT_EQ(s.joint_names.size(), 6U);
  EXPECT_EQ(s.temperatures, std::vector<float>(6, 0.0F));
}

// Arguments are engaged, goal, list count and commanded. An engaged record decides first (goal →
// `Trajectory`, no goal → `Hold`), even with zero lists. Otherwise any list means `Topic`, and a
// command without lists means `InitialPose`.
TEST(CommandSourceRule, FromWhatTheNodeKnows) {
  struct Case {
    bool engaged, goal;
    std::uint64_t lists;
    bool commanded;
    Driver want;
  };
  const Case cases[] = {
      {false, false, 0, false, Driver::None}, {false, false, 0, true, Driver::InitialPose},
      {false, false, 3, true, Driver::Topic}, {true, true, 3, true, Driver::Trajectory},
      {true, false, 3, true, Driver::Hold},   {true, true, 0, false, Driver::Trajectory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_source(c.engaged, c.goal, c.lists, c.commanded), c.want)
        << c.engaged << c.goal << c.lists << c.commanded;
  }
}

// The accepted range is [0, 1] including both ends. -0.0 passes because it compares equal to 0;
// NaN, both infinities and 1.0000001, just above 1, are refused.
TEST(SpeedScaling, OnlyFactorsFromZeroToOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    bool taken;
  } cases[] = {{0.0, true},   {0.5, true},  {1.0, true},  {-0.0, true}, {1.0000001, false},
               {-0.1, false}, {2.0, false}, {nan, false}, {inf, false}, {-inf, false}};
  for (const auto& c : cases) {
    const auto got = accept_speed_scaling(c.in);
    EXPECT_EQ(got.has_value(), c.taken) << c.in;
    if (got) {
      // An accepted factor is returned exactly as given, with no clamping or rounding.
      EXPECT_EQ(*got, c.in);
    }
  }
}

// The checks run in this order: simulation, no state, offline, not initialised, already
// calibrated. Each step below clears the previous cause so the next reason can surface.
TEST(ServiceRefusal, Calibrate) {
  StatusInputs in = running();
  in.state->calibrated = false;
  // An uncalibrated, initialised, live arm is the only accepted case, and it returns the empty
  // string.
  EXPECT_EQ(calibrate_refusal(false, in.state, kNow), "");
  EXPECT_EQ(calibrate_refusal(true, in.state, kNow), "simulation mode: there is no arm controller");
  EXPECT_EQ(calibrate_refusal(false, std::nullopt, kNow), "no status from the arm controller yet");
  in.state->last_feedback = kNow - 2s;
  EXPECT_EQ(calibrate_refusal(false, in.state, kNow),
            "the arm controller is offline: no status for more than 1 s");
  // Fresh feedback clears the offline cause so the initialisation check is reached.
  in.state->last_feedback = kNow;
  in.state->api_control_initialized = false;
  EXPECT_EQ(calibrate_refusal(false, in.state, kNow), "API control is not initialised");
  in.state->api_control_initialized = true;
  in.state->calibrated = true;
  EXPECT_EQ(calibrate_refusal(false, in.state, kNow), "the arm is already calibrated");
}

// Arguments are simulate, state, commands, whether a goal or hold drives the joints, and now; the
// brake flags travel with a command, so something must be commanding the arm.
TEST(ServiceRefusal, SetBrakes) {
  StatusInputs in = running();
  EXPECT_EQ(set_brakes_refusal(false, in.state, in.commands, false, kNow), "");
  EXPECT_EQ(set_brakes_refusal(true, in.state, in.commands, false, kNow),
            "simulation mode: there is no arm controller");
  arm::JointCommandSet fresh;
  fresh.init_joints(6);
  EXPECT_EQ(set_brakes_refusal(false, in.state, fresh, false, kNow),
            "nothing has commanded the arm yet: the brake flags go out with the first command");
  // The fourth argument stands in for a stored command, so a fresh set is accepted when it is
  // true.
  EXPECT_EQ(set_brakes_refusal(false, in.state, fresh, true, kNow), "")
      << "a goal or a hold positions the joints";
  // Stale feedback refuses even the commanded running arm, so the offline check comes before the
  // command check.
  in.state->last_feedback = kNow - 5s;
  EXPECT_EQ(set_brakes_refusal(false, in.state, in.commands, false, kNow),
            "the arm controller is offline: no status for more than 1 s");
}

// The arm's driver from the arbiter's per-joint sources.
TEST(CommandSourceRule, FromTheArbitersJoints) {
  using S = trajectory::CommandSource;
  // Identical per-joint sources map straight across, and `Stop` counts as `Hold`. When sources are
  // mixed, `Topic` or `Trajectory` win over `Hold`.
  const struct {
    std::vector<S> joints;
    Driver want;
  } cases[] = {
      {{S::None, S::None}, Driver::None},    {{S::InitialPose, S::InitialPose}, Driver::InitialPose},
      {{S::Topic, S::Topic}, Driver::Topic}, {{S::Trajectory, S::Trajectory}, Driver::Trajectory},
      {{S::Stop, S::Hold}, Driver::Hold},    {{S::Hold, S::Hold}, Driver::Hold},
      {{S::Topic, S::Hold}, Driver::Topic},  {{S::Hold, S::Trajectory}, Driver::Trajectory},
  };
  for (const auto& c : cases) EXPECT_EQ(arm_driver(c.joints), c.want);
}

// The command intake's status says what drives the arm; the topic's own messages stay.
TEST(IntakeStatus, SaysWhatDrivesTheArm) {
  // The message is chosen from the `command_source` string: "" reads like "none", the trajectory
  // text embeds `active_goal`, and the topic text counts lists over `window` (10 s gives "in the
  // last 10 s").
  DiagnosticsView v;
  v.now = kNow;
  v.window = 10s;
  v.active_goal = "goal 3: 4 points, last in 1.2 s";
  const struct {
    const char* source;
    std::uint64_t lists;
    const char* message;
  } cases[] = {
      {"", 0, "waiting for the first joint command list"},
      {"none", 0, "waiting for the first joint command list"},
      {"initial_pose", 0, "the initial pose drives the arm; waiting for the first joint command list"},
      {"trajectory", 0, "a trajectory goal drives the arm (goal 3: 4 points, last in 1.2 s)"},
      {"hold", 5, "the joints hold still (after a trajectory goal or a hold)"},
      {"topic", 5, "5 lists taken in the last 10 s"},
  };
  for (const auto& c : cases) {
    v.command_source = c.source;
    // Total and recent counts are set equal so the expected texts hold whichever counter the
    // message reads.
    v.total.intake.lists_taken = c.lists;
    v.recent.intake.lists_taken = c.lists;
    const auto s = intake_status(v);
    EXPECT_EQ(s.message, c.message) << c.source;
  }
}

// The language is global, so it is saved first and restored at the end to keep other tests in the
// language they expect.
TEST(OperationTexts, BothLanguages) {
  const std::string saved = console::current_language();
  const struct {
    const char* language;
    const char* done;
    const char* refused;
    const char* scaling;
  } cases[] = {
      {"en", "Service /qortopic_arm/calibrate called: calibrated after 1.0 s",
       "Service /qortopic_arm/calibrate called and refused: the arm is already calibrated",
       "Speed scaling 1.5 refused: the factor must be a number from 0 to 1; 0.5 stays in use"},
      {"zh-CN", "已调用服务/qortopic_arm/calibrate：calibrated after 1.0 s",
       "已调用服务/qortopic_arm/calibrate，被拒绝：the arm is already calibrated",
       "速度缩放系数1.5被拒绝：系数必须是0到1之间的数；继续使用0.5"},
  };
  for (const auto& c : cases) {
    console::set_language(c.language);
    // Placeholders are filled by name: `service` and `message` here, `value` and `in_use` for the
    // scaling text. The message itself stays untranslated in both languages.
    EXPECT_EQ(console::translate("service-done", {{"service", "/qortopic_arm/calibrate"},
                                                  {"message", "calibrated after 1.0 s"}}),
              c.done);
    EXPECT_EQ(console::translate("service-refused", {{"service", "/qortopic_arm/calibrate"},
                                                     {"message", "the arm is already calibrated"}}),
              c.refused);
    EXPECT_EQ(console::translate("speed-scaling-refused", {{"value", "1.5"}, {"in_use", "0.5"}}), c.scaling);
  }
  console::set_language(saved);
}

}  // namespace
}  // namespace ros_handler
