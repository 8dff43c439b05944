// Records of the arm controller's protobuf messages.
//
// Upstream (controller -> node): ApiUp and everything below it.
// Downstream (node -> controller): ApiDown and everything below it.
// Every message is a plain record with one member per field: scalars with implicit
// presence as plain values (0, false, "" when absent), `optional` scalars and message
// fields as std::optional, repeated fields as std::vector, and a oneof either as a
// std::variant with std::monostate for "no case" or, for oneofs of scalars, as a `Case`
// tag beside one member per case. The wire schema is written down in proto/qor_arm.proto.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace proto {

// ---------------------------------------------------------------------------
// Shared by both directions
// ---------------------------------------------------------------------------

// Target of one motor; its only content is oneof `target`. Only the member named by
// `which` is meaningful; the others stay at their defaults in records built by the
// decoder and by the make_* constructors.
struct SingleMotorTarget {
  enum class Case : std::uint8_t { None, Torque, Speed, Position, Brake };

  Case which = Case::None;
  double torque = 0;          // field 1, torque target
  double speed = 0;           // field 2, speed target
  std::int64_t position = 0;  // field 3, position target, encoder pulses
  bool brake = false;         // field 4, brake engaged

  static SingleMotorTarget make_torque(double v) {
    SingleMotorTarget t;
    t.which = Case::Torque;
    t.torque = v;
    return t;
  }
  static SingleMotorTarget make_speed(double v) {
    SingleMotorTarget t;
    t.which = Case::Speed;
    t.speed = v;
    return t;
  }
  static SingleMotorTarget make_position(std::int64_t pulses) {
    SingleMotorTarget t;
    t.which = Case::Position;
    t.position = pulses;
    return t;
  }
  static SingleMotorTarget make_brake(bool engaged) {
    SingleMotorTarget t;
    t.which = Case::Brake;
    t.brake = engaged;
    return t;
  }

  bool operator==(const SingleMotorTarget&) const = default;
};

// ---------------------------------------------------------------------------
// Upstream
// ---------------------------------------------------------------------------

struct ParkingStopDetail {
  std::string reason;                  // 1, UTF-8
  std::int32_t category = 0;           // 2, stop category code
  bool is_remotely_clearable = false;  // 3
  bool operator==(const ParkingStopDetail&) const = default;
};

struct MotorStatus {
  double torque = 0;                                // 2
  double speed = 0;                                 // 3
  std::int64_t position = 0;                        // 4, encoder pulses (signed)
  std::uint32_t pulse_per_rotation = 0;             // 5, encoder pulses per revolution
  double wheel_radius = 0;                          // 6
  std::vector<std::int32_t> error;                  // 7, motor error codes
  std::optional<SingleMotorTarget> current_target;  // 8
  std::optional<float> driver_temperature;          // 11
  std::optional<float> motor_temperature;           // 12
  std::optional<float> voltage;                     // 13
  bool operator==(const MotorStatus&) const = default;
};

struct ArmStatus {
  std::int32_t state = 0;                                // 1, device state code
  bool api_control_initialized = false;                  // 2
  bool calibrated = false;                               // 3
  std::vector<MotorStatus> motor_status;                 // 4, one per joint, joint order
  std::optional<ParkingStopDetail> parking_stop_detail;  // 5, present while the arm is stopped
  bool operator==(const ArmStatus&) const = default;
};

struct BaseEstimatedOdometry {
  float speed_x = 0;  // 1
  float speed_y = 0;  // 2
  float speed_z = 0;  // 3
  double pos_x = 0;   // 4
  double pos_y = 0;   // 5
  double pos_z = 0;   // 6
  bool operator==(const BaseEstimatedOdometry&) const = default;
};

struct BaseStatus {
  std::int32_t state = 0;                                   // 1
  bool api_control_initialized = false;                     // 2
  float battery_voltage = 0;                                // 3
  std::int32_t battery_thousandth = 0;                      // 4
  std::vector<MotorStatus> motor_status;                    // 5
  std::optional<bool> battery_charging;                     // 10
  std::optional<ParkingStopDetail> parking_stop_detail;     // 11
  std::optional<std::int32_t> warning;                      // 12
  std::optional<BaseEstimatedOdometry> estimated_odometry;  // 13
  bool operator==(const BaseStatus&) const = default;
};

struct LinearLiftStatus {
  bool calibrated = false;                               // 1
  std::int32_t state = 0;                                // 2
  std::int64_t max_pos = 0;                              // 3
  std::int64_t current_pos = 0;                          // 4
  std::int32_t pulse_per_rotation = 0;                   // 5
  std::int32_t max_speed = 0;                            // 6
  std::int32_t speed = 0;                                // 7
  std::optional<ParkingStopDetail> parking_stop_detail;  // 10
  std::optional<bool> custom_button_pressed;             // 11
  bool operator==(const LinearLiftStatus&) const = default;
};

struct RotateLiftStatus {
  bool calibrated = false;                               // 1
  std::int32_t state = 0;                                // 2
  std::vector<MotorStatus> motor_status;                 // 3
  std::vector<std::int32_t> max_pos;                     // 4
  std::optional<ParkingStopDetail> parking_stop_detail;  // 10
  bool operator==(const RotateLiftStatus&) const = default;
};

struct ImuAcceleration {
  float ax = 0, ay = 0, az = 0;  // 1, 2, 3
  bool operator==(const ImuAcceleration&) const = default;
};

struct ImuAngularVelocity {
  float wx = 0, wy = 0, wz = 0;  // 1, 2, 3
  bool operator==(const ImuAngularVelocity&) const = default;
};

struct ImuQuaternion {
  float qx = 0, qy = 0, qz = 0, qw = 0;  // 1, 2, 3, 4
  bool operator==(const ImuQuaternion&) const = default;
};

struct ImuData {
  std::optional<ImuAcceleration> acceleration;         // 1
  std::optional<ImuAngularVelocity> angular_velocity;  // 2
  std::optional<ImuQuaternion> quaternion;             // 3
  bool operator==(const ImuData&) const = default;
};

struct GamepadRead {
  float left_stick_x = 0;           // 1
  float left_stick_y = 0;           // 2
  float right_stick_x = 0;          // 3
  float right_stick_y = 0;          // 4
  bool left_bumper = false;         // 5
  bool right_bumper = false;        // 6
  float left_trigger = 0;           // 7
  float right_trigger = 0;          // 8
  bool a_button = false;            // 9
  bool b_button = false;            // 10
  bool x_button = false;            // 11
  bool y_button = false;            // 12
  bool select_button = false;       // 13
  bool start_button = false;        // 14
  bool left_stick_button = false;   // 15
  bool right_stick_button = false;  // 16
  bool dpad_up = false;             // 17
  bool dpad_down = false;           // 18
  bool dpad_left = false;           // 19
  bool dpad_right = false;          // 20
  bool operator==(const GamepadRead&) const = default;
};

// Top-level upstream message: one per binary WebSocket frame.
struct ApiUp {
  std::int32_t robot_type = 0;  // 1, model code of the device
  // oneof status: 2 base_status, 3 linear_lift_status, 4 arm_status, 5 rotate_lift_status
  std::variant<std::monostate, BaseStatus, LinearLiftStatus, ArmStatus, RotateLiftStatus> status;
  std::optional<ImuData> imu_data;          // 10
  std::optional<GamepadRead> gamepad_read;  // 11
  bool operator==(const ApiUp&) const = default;
};

// ---------------------------------------------------------------------------
// Downstream
// ---------------------------------------------------------------------------

// Arm command; its only content is oneof `action`:
// 1 init_request (bool), 2 clear_stop (bool), 3 motor_targets (MotorTargets), 4 calibrate (bool).
// `flag` holds the bool of the bool cases, `targets` the list of MotorTargets.targets.
struct ArmCommand {
  enum class Case : std::uint8_t { None, InitRequest, ClearStop, MotorTargets, Calibrate };
  Case which = Case::None;
  bool flag = false;
  std::vector<SingleMotorTarget> targets;  // one per joint, joint order
  bool operator==(const ArmCommand&) const = default;
};

// Three speeds of a mobile base (message with floats 1, 2, 3).
struct BaseSpeed {
  float speed_x = 0;
  float speed_y = 0;
  float speed_z = 0;
  bool operator==(const BaseSpeed&) const = default;
};

// Motion of a mobile base; its only content is oneof `motion`:
// 1 speed (BaseSpeed), 2 stop (bool), 3 release (bool).
struct BaseMotion {
  enum class Case : std::uint8_t { None, Speed, Stop, Release };
  Case which = Case::None;
  BaseSpeed speed;
  bool flag = false;
  bool operator==(const BaseMotion&) const = default;
};

// Command of a mobile base (ApiDown case 1); its only content is oneof `action`:
// 1 init_request (bool), 2 clear_stop (bool), 3 motor_targets (MotorTargets), 5 motion (BaseMotion).
struct BaseCommand {
  enum class Case : std::uint8_t { None, InitRequest, ClearStop, MotorTargets, Motion };
  Case which = Case::None;
  bool flag = false;
  std::vector<SingleMotorTarget> targets;
  BaseMotion motion;
  bool operator==(const BaseCommand&) const = default;
};

// Command of a linear lift (ApiDown case 2); its only content is oneof `action`:
// 1 init_request (bool), 2 target_position (int64), 3 calibrate (bool), 4 max_speed (uint32).
struct LinearLiftCommand {
  enum class Case : std::uint8_t { None, InitRequest, TargetPosition, Calibrate, MaxSpeed };
  Case which = Case::None;
  bool flag = false;
  std::int64_t target_position = 0;
  std::uint32_t max_speed = 0;
  bool operator==(const LinearLiftCommand&) const = default;
};

// Command of a rotating lift (ApiDown case 4); its only content is oneof `action`:
// 1 init_request (bool), 2 motor_targets (MotorTargets).
struct RotateLiftCommand {
  enum class Case : std::uint8_t { None, InitRequest, MotorTargets };
  Case which = Case::None;
  bool flag = false;
  std::vector<SingleMotorTarget> targets;
  bool operator==(const RotateLiftCommand&) const = default;
};

// Top-level downstream message; its only content is oneof `command`:
// 1 base_command, 2 linear_lift_command, 3 arm_command, 4 rotate_lift_command.
struct ApiDown {
  std::variant<std::monostate, BaseCommand, LinearLiftCommand, ArmCommand, RotateLiftCommand> command;
  bool operator==(const ApiDown&) const = default;
};

// Builders of the four arm commands the node sends.
ApiDown make_init_request();  // action init_request = true
ApiDown make_clear_stop();    // action clear_stop = true
ApiDown make_calibrate();     // action calibrate = true
// action motor_targets with one target per joint (motion targets or brake flags).
ApiDown make_motor_targets(std::vector<SingleMotorTarget> targets);

}  // namespace proto
