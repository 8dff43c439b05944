#include "src/interface/arm/arm_state.hpp"

#include <algorithm>
#include <string>

#include "console/console.hpp"
#include "src/interface/arm/joint_command_set.hpp"

namespace arm {

namespace {

// Node log site of an error code the node does not know.
constexpr console::LogSite kLogUnknownMotorError{"arm", 89};

}  // namespace

std::string_view motor_error_name(MotorError e) {
  switch (e) {
    case MotorError::CommunicationError: return "CommunicationError";
    case MotorError::OverCurrent: return "OverCurrent";
    case MotorError::OverVoltage: return "OverVoltage";
    case MotorError::UnderVoltage: return "UnderVoltage";
    case MotorError::MotorOverTemperature: return "MotorOverTemperature";
    case MotorError::DriverOverTemperature: return "DriverOverTemperature";
    case MotorError::GeneralError: return "GeneralError";
    case MotorError::NoError: return "NoError";
  }
  return "NoError";
}

std::optional<MotorError> motor_error_from_code(std::int32_t code) {
  if ((code >= 0 && code <= 6) || code == 255) return static_cast<MotorError>(code);
  return std::nullopt;
}

double pulses_to_angle(std::int64_t pulses, std::uint32_t ppr) {
  const double p = static_cast<double>(ppr);
  return ((static_cast<double>(pulses) - p * 0.5) / p) * 2.0 * kPi;
}

void ArmState::reset(std::uint8_t joint_count) {
  motor_cnt = joint_count;
  robot_type.reset();
  last_feedback.reset();
  const std::size_t n = motor_cnt;
  position.assign(n, 0.0);
  velocity.assign(n, 0.0);
  effort.assign(n, 0.0);
  pulse_per_rotation.assign(n, 0);
  current_target.assign(n, std::nullopt);
  motor_error.assign(n, std::nullopt);
  motor_temperature.assign(n, std::nullopt);
  driver_temperature.assign(n, std::nullopt);
  voltage.assign(n, std::nullopt);
  unknown_error_code.assign(n, std::nullopt);
}

void ArmState::update(std::vector<proto::MotorStatus> motors) {
  // The simulated joint state task may give `position` a length of its own.
  const std::size_t n = std::min({motors.size(), position.size(), velocity.size()});
  if (unknown_error_code.size() < position.size()) unknown_error_code.resize(position.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto& m = motors[i];
    position[i] = pulses_to_angle(m.position, m.pulse_per_rotation);
    velocity[i] = m.speed;
    effort[i] = m.torque;
    pulse_per_rotation[i] = m.pulse_per_rotation;
    if (m.error.empty()) {
      motor_error[i].reset();
      unknown_error_code[i].reset();
    } else if (auto e = motor_error_from_code(m.error.front())) {
      // 255 is the code of "no error": nothing to report for the joint.
      if (*e == MotorError::NoError) {
        motor_error[i].reset();
      } else {
        motor_error[i] = *e;
      }
      unknown_error_code[i].reset();
    } else {
      // A code the node does not know: stored as no error; logged when it appears,
      // not again at every report while the joint keeps reporting it.
      motor_error[i].reset();
      if (unknown_error_code[i] != m.error.front()) {
        unknown_error_code[i] = m.error.front();
        console::ros_log(console::Level::Error,
                         "Invalid MotorError value: " + std::to_string(m.error.front()),
                         kLogUnknownMotorError);
      }
    }
    current_target[i] = m.current_target;
    driver_temperature[i] = m.driver_temperature;
    motor_temperature[i] = m.motor_temperature;
    voltage[i] = m.voltage;
  }
}

}  // namespace arm
