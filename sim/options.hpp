// Command line of qorsim_arm, the arm controller simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// A stretch of time, in seconds counted from a time base: from `at` on, for `duration`
// seconds, or for ever when there is no duration. Written "T" or "T+D" on the command line.
struct Window {
  double at = 0;
  std::optional<double> duration;

  bool contains(double t) const { return t >= at && (!duration || t < at + *duration); }
  bool operator==(const Window&) const = default;
};

// One motor reporting an error code during a window.
struct MotorErrorFault {
  int joint = 1;  // counted from 1
  std::int32_t code = 0;
  Window when;
  bool operator==(const MotorErrorFault&) const = default;
};

// One joint standing still during a window, whatever its target.
struct HoldFault {
  int joint = 1;  // counted from 1
  Window when;
  bool operator==(const HoldFault&) const = default;
};

// The arm reporting another number of motors during a window.
struct MotorCountFault {
  int count = 0;
  Window when;
  bool operator==(const MotorCountFault&) const = default;
};

// One frame of a given size at a given time.
struct OversizedFault {
  std::size_t bytes = 0;
  double at = 0;
  bool operator==(const OversizedFault&) const = default;
};

// When the controller reports API control initialised, or calibrated.
struct FlagPolicy {
  enum class Mode : std::uint8_t {
    OnRequest,  // after a request from the client, plus `delay`
    FromStart,  // from the start
    After,      // `delay` seconds after the time base, without a request
    Never,      // never, whatever is requested
  };
  Mode mode = Mode::OnRequest;
  double delay = 0;
  bool operator==(const FlagPolicy&) const = default;
};

enum class TimeBase : std::uint8_t {
  Connection,  // arm events from the first connection, connection faults from their own connection
  Start,       // everything from the simulator's start
};

struct SimOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::int32_t robot_type = 9;
  int motors = 6;
  std::uint32_t pulse_per_rotation = 4096;
  double rate_hz = 200;
  double max_speed = 2.0;  // joint speed bound, rad/s
  // Joint model under torque targets: J dv/dt = torque - b v per joint.
  double inertia = 0.02;                   // J, kg m^2
  double friction = 1.0;                   // b, viscous friction, N m s/rad
  double joint_range = 3.141592653589793;  // torque-driven joints stop at +-this angle, rad
  std::vector<double> start_pose;          // rad per joint; empty: all 0
  std::int32_t state = 0;                  // ArmStatus.state reported
  std::optional<std::string> record_path;
  TimeBase time_base = TimeBase::Connection;
  bool quiet = false;

  FlagPolicy init;
  FlagPolicy calibration;

  // Arm faults (time from the first connection, or from start).
  std::optional<Window> estop;
  std::int32_t estop_category = 5;
  std::string estop_reason = "simulated emergency stop";
  bool estop_clearable = true;
  std::vector<MotorErrorFault> motor_errors;
  std::vector<MotorCountFault> motor_counts;
  std::vector<HoldFault> holds;
  std::optional<Window> no_arm_status;

  // Connection faults (time from the connection's opening, or from start).
  int fault_conn = 0;  // 0: every connection; N: only the N-th accepted one
  std::optional<Window> stop_status;
  std::optional<Window> silence;
  std::optional<Window> stop_reading;
  std::optional<Window> flood;
  std::optional<double> close_at;
  std::optional<double> drop_at;
  std::vector<double> garbage_at;
  std::vector<double> truncated_at;
  std::vector<double> text_at;
  std::vector<OversizedFault> oversized;
};

// What the command line asks for instead of a run: a text to print and an exit status
// (0 for --help, 2 for a usage error).
struct ParseExit {
  int status = 0;
  std::string text;
};

std::variant<SimOptions, ParseExit> parse_options(const std::vector<std::string>& args);

// The full --help text.
std::string help_text();

// Motor count of a series code; nullopt for a code without a known series.
std::optional<int> series_motor_count(std::int32_t code);

}  // namespace sim
