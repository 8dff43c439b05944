#pragma once
// The node's picture of the arm as last reported by the controller.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "proto/messages.hpp"
#include "runtime/async_mutex.hpp"

namespace arm {

// Error a motor reports, by numeric code. NoError never comes from the device: it is what
// the feedback document shows for a joint without an error.
enum class MotorError : std::uint8_t {
  CommunicationError = 0,
  OverCurrent = 1,
  OverVoltage = 2,
  UnderVoltage = 3,
  MotorOverTemperature = 4,
  DriverOverTemperature = 5,
  GeneralError = 6,
  NoError = 255,
};

// "CommunicationError", ..., "GeneralError", "NoError".
std::string_view motor_error_name(MotorError e);
// A device error code -> MotorError; codes other than 0-6 and 255 have none.
std::optional<MotorError> motor_error_from_code(std::int32_t code);

// One entry per joint in every per-joint list (motor_cnt entries); entry i belongs to
// joint i+1.
struct ArmState {
  std::vector<double> position;                   // joint angle, rad
  std::vector<double> velocity;                   // MotorStatus.speed, unchanged
  std::vector<double> effort;                     // MotorStatus.torque, unchanged
  std::vector<std::uint32_t> pulse_per_rotation;  // encoder pulses per revolution
  std::vector<std::optional<proto::SingleMotorTarget>> current_target;
  std::vector<std::optional<MotorError>> motor_error;  // first reported error code
  std::vector<std::optional<float>> motor_temperature;
  std::vector<std::optional<float>> driver_temperature;
  std::vector<std::optional<float>> voltage;
  std::optional<proto::ParkingStopDetail> parking_stop_detail;
  std::optional<std::int32_t> robot_type;  // ApiUp.robot_type as reported
  std::optional<std::chrono::steady_clock::time_point> last_feedback;
  std::uint8_t motor_cnt = 0;
  bool api_control_initialized = false;
  bool calibrated = false;
  // Per joint: the unknown error code the joint reports at present (an unknown code is
  // stored as an absent motor_error and logged once when it appears, not at every
  // report).
  std::vector<std::optional<std::int32_t>> unknown_error_code;

  // Sets motor_cnt (the joint count of the settled arm configuration), clears
  // robot_type and last_feedback and gives every per-joint list motor_cnt fresh entries.
  void reset(std::uint8_t joint_count);

  // Applies one ArmStatus motor list (the caller makes sure it has motor_cnt entries
  // and sets last_feedback): angle ((pulses - ppr * 0.5) / ppr) * 2 * pi, speed,
  // torque, ppr, first error code, target, temperatures and voltage. Entries beyond
  // the per-joint lists are ignored.
  void update(std::vector<proto::MotorStatus> motors);
};

// Pulses -> angle (rad): ((pulses - ppr * 0.5) / ppr) * 2 * pi, in that order.
double pulses_to_angle(std::int64_t pulses, std::uint32_t ppr);

// The one ArmState of the node, shared by its tasks under the record's lock. Start-up
// creates it and hands it to every task that reads or writes it.
using SharedArmState = std::shared_ptr<rt::Shared<ArmState>>;

}  // namespace arm
