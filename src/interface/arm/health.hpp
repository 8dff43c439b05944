#pragma once
// The arm's health, judged from a copy of ArmState at a given time: the one place that
// says whether the controller is online, whether its feedback is fresh enough to move
// along a trajectory, and whether the arm is stopped or reports a motor error. The
// command cycle, the trajectory goals, the feedback document and the diagnostics all
// ask this function; each limit is written here only.
#include <chrono>
#include <cstddef>
#include <optional>

#include "proto/messages.hpp"
#include "src/interface/arm/arm_state.hpp"

namespace arm {

// More than this many whole milliseconds without an accepted status: the controller is
// offline (device-offline report, goals aborted, "timeout" in the feedback document).
inline constexpr long long kOfflineMs = 1000;
// More than this many whole milliseconds without an accepted status (25 cycles of 2 ms):
// the feedback is late, and trajectory time stops advancing until it comes again.
inline constexpr long long kFeedbackLateMs = 50;

// The health of the arm at one moment. A view: `stop` points into the ArmState copy it
// was judged from, which must outlive it.
struct ArmHealth {
  bool has_feedback = false;                       // an accepted status has arrived since start
  long long feedback_age_ms = 0;                   // whole milliseconds since it (0 without one)
  bool online = false;                             // has_feedback and feedback_age_ms <= kOfflineMs
  bool feedback_late = true;                       // no feedback, or feedback_age_ms > kFeedbackLateMs
  const proto::ParkingStopDetail* stop = nullptr;  // the emergency stop reported, if any
  // The first joint (index counted from 0) that reports a motor error, and its error.
  std::optional<std::size_t> motor_error_joint;
  MotorError motor_error = MotorError::NoError;

  // The arm can follow targets: online, not stopped, no motor error.
  bool can_move() const noexcept { return online && !stop && !motor_error_joint; }
};

// Judges `state` at `now`. No allocation, no lock: the cycle calls it every 2 ms.
ArmHealth arm_health(const ArmState& state, std::chrono::steady_clock::time_point now) noexcept;

}  // namespace arm
