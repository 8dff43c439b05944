#pragma once
// Control mode of a joint and the extra parameters of a joint command.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arm {

// Declaration order is the order of the modes (position = 0 ... lock = 6).
struct ControlMode {
  enum class Kind : std::uint8_t { Position, Speed, Mit, Torque, Timeout, Unlock, Lock };
  Kind kind = Kind::Lock;
  // MIT payload [kp, kd]. A stored MIT mode always holds [0.0, 0.0]; the gains in use
  // are JointCommandSet::mit_kp / mit_kd.
  std::array<double, 2> mit_param{0.0, 0.0};

  static ControlMode position() { return {Kind::Position, {0.0, 0.0}}; }
  static ControlMode speed() { return {Kind::Speed, {0.0, 0.0}}; }
  static ControlMode mit(double kp = 0.0, double kd = 0.0) { return {Kind::Mit, {kp, kd}}; }
  static ControlMode torque() { return {Kind::Torque, {0.0, 0.0}}; }
  static ControlMode timeout() { return {Kind::Timeout, {0.0, 0.0}}; }
  static ControlMode unlock() { return {Kind::Unlock, {0.0, 0.0}}; }
  static ControlMode lock() { return {Kind::Lock, {0.0, 0.0}}; }

  bool operator==(const ControlMode&) const = default;
};

// The mode string of a kind: "position_mode", "speed_mode", "mit_mode", "torque_mode",
// "timeout", "un_lock_mode", "lock_mode".
std::string_view mode_name(ControlMode::Kind kind);

// Mode string of a joint command -> mode. Exact, case-sensitive match of the whole
// string against the five modes a command may ask for ("position_mode", "speed_mode",
// "mit_mode" (payload [0.0, 0.0]), "torque_mode", "timeout"); anything else
// (including "lock_mode" and "un_lock_mode") has no mode.
std::optional<ControlMode> parse_mode(std::string_view s);

// Compact JSON form of a mode: "\"position_mode\"" ... or, for MIT,
// {"mit_mode":{"mit_param":[kp,kd]}} with the numbers in shortest 64-bit form.
std::string to_json_text(const ControlMode& mode);

// Extra parameters of a joint command (its `extra_param` text).
struct JointCtlExtraParams {
  std::optional<bool> braking_state;  // new brake flag; absent: unchanged
  std::optional<double> mit_kp;       // MIT stiffness gain
  std::optional<double> mit_kd;       // MIT damping gain
  bool operator==(const JointCtlExtraParams&) const = default;
};

// Outcome of reading an `extra_param` text, without logging.
struct ExtraParamsResult {
  std::optional<JointCtlExtraParams> params;  // absent: the text is not valid
  std::string error;                          // the reader's description when absent
  bool gains_mismatch = false;                // exactly one gain was given (both dropped)
  std::string gains_refused;                  // a gain beyond the 32-bit float range (both
                                              // dropped): why; empty when none was
};

// Reads an `extra_param` text: a JSON object with any of the keys braking_state, mit_kp,
// mit_kd (null or missing = absent, other keys skipped, one of the three keys twice is
// an error), or an array of exactly three elements [braking_state, mit_kp, mit_kd].
// braking_state is true/false/null, the gains numbers or null; only whitespace may
// follow the document. Exactly one gain present, or a gain beyond the 32-bit float range
// (in which the command set keeps them): both are dropped, the rest is kept.
ExtraParamsResult read_extra_params(std::string_view text);

// read_extra_params plus the node log: on a bad text ROS ERROR
// "Failed to parse joint_params: <description>" and absent; on a gain beyond the 32-bit
// float range ROS ERROR "MIT gains ignored: <description>"; on a single gain ROS ERROR
// `mit-params-not-match`; in both cases the record without gains.
std::optional<JointCtlExtraParams> parse_extra_params(std::string_view text);

}  // namespace arm
