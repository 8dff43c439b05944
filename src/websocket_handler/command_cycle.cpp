#include "src/websocket_handler/command_cycle.hpp"

#include <string>

#include "console/console.hpp"
#include "src/interface/arm/health.hpp"

namespace websocket_handler {

namespace {

// Node log sites of the reports.
constexpr console::LogSite kLogDeviceOffline{kModule, 141};
constexpr console::LogSite kLogEmergencyStop{kModule, 158};
constexpr console::LogSite kLogMotorError{kModule, 184};

// The controller clears a stop of this category when asked to.
constexpr std::int32_t kSelfClearingCategory = 5;

constexpr long long kReportIntervalMs = 1000;
constexpr long long kBrakeIntervalMs = 100;

}  // namespace

long long whole_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

std::string emergency_stop_text(const proto::ParkingStopDetail& stop) {
  return console::translate("state-emergency-stop",
                            {{"reason", stop.reason},
                             {"clearable", stop.is_remotely_clearable ? "true" : "false"},
                             {"category", std::to_string(stop.category)}});
}

std::string motor_error_text(std::size_t motor_id, arm::MotorError error) {
  return console::translate("state-motor-error",
                            {{"error", "Some(" + std::string(arm::motor_error_name(error)) + ")"},
                             {"motor_id", std::to_string(motor_id)}});
}

CycleMessages::CycleMessages()
    : init_request_(proto::make_init_request()),
      clear_stop_(proto::make_clear_stop()),
      calibrate_(proto::make_calibrate()),
      brake_(proto::make_motor_targets({})),
      targets_(proto::make_motor_targets({})) {}

std::vector<proto::SingleMotorTarget>& CycleMessages::add_targets(proto::ApiDown& msg) {
  add(msg);
  return std::get<proto::ArmCommand>(msg.command).targets;
}

bool CommandCycle::begin(const arm::ArmState& arm, Clock::time_point now, CycleMessages& out) {
  const arm::ArmHealth health = arm::arm_health(arm, now);
  // Nothing is reported or sent before the first good status frame.
  if (!health.has_feedback) return false;

  // Device offline: reported at most once per stale period; every stale cycle resets the
  // shared report timer.
  if (!health.online) {
    if (whole_ms(last_report_time_, now) > kReportIntervalMs) {
      console::ros_log(console::Level::Error,
                       console::colorize(console::translate("device-offline"), "yellow"), kLogDeviceOffline);
    }
    last_report_time_ = now;
  }

  // Emergency stop: reported about once a second; category 5 is cleared by request in
  // every cycle, whatever the report throttle did.
  if (const auto* stop = health.stop) {
    if (whole_ms(last_report_time_, now) > kReportIntervalMs) {
      console::ros_log(console::Level::Error, emergency_stop_text(*stop), kLogEmergencyStop);
      last_report_time_ = now;
    }
    if (stop->category == kSelfClearingCategory) {
      console::print_line("clear...timeout");
      out.add_clear_stop();
    }
  }

  // Motor errors: every cycle, for every joint that reports one.
  for (std::size_t i = 0; i < arm.motor_error.size(); ++i) {
    if (const auto& error = arm.motor_error[i]) {
      console::ros_log(console::Level::Error, motor_error_text(i + 1, *error), kLogMotorError);
    }
  }

  if (!arm.api_control_initialized) {
    out.add_init_request();
    return false;
  }
  if (!arm.calibrated && (auto_celebrate_ || calibration_requested_)) {
    out.add_calibrate();
    return false;
  }
  return true;
}

void CommandCycle::finish(const arm::ArmState& arm, const arm::JointCommandSet& commands,
                          std::span<const motion::JointDrive> drive, bool idle, bool brakes_now,
                          Clock::time_point now, CycleMessages& out) {
  // Nothing drives the arm yet: keep asking for control.
  if (idle) {
    out.add_init_request();
    return;
  }
  if (brakes_now || whole_ms(last_brake_time_, now) > kBrakeIntervalMs) {
    auto& brakes = out.add_brake();
    arm::to_brake_targets_into(commands, brakes);
    if (brakes.size() < drive.size()) brakes.resize(drive.size());
    for (std::size_t j = 0; j < drive.size(); ++j)
      brakes[j] = proto::SingleMotorTarget::make_brake(drive[j].brake);
    last_brake_time_ = now;
  }
  auto& targets = out.add_targets();
  arm::to_motor_targets_into(commands, arm.position, arm.pulse_per_rotation, targets);
  if (targets.size() < drive.size()) targets.resize(drive.size());
  for (std::size_t j = 0; j < drive.size(); ++j) {
    if (!drive[j].positioned) continue;
    const std::uint32_t ppr = j < arm.pulse_per_rotation.size() ? arm.pulse_per_rotation[j] : 0;
    targets[j] = proto::SingleMotorTarget::make_position(arm::angle_to_pulses(drive[j].position, ppr));
  }
}

}  // namespace websocket_handler
