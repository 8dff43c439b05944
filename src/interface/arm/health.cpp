/*
 * Compares the age of the last accepted status with the offline and late limits, points at any
 * reported stop, and records the lowest-indexed joint with a motor error.
 */
#include "src/interface/arm/health.hpp"

namespace arm {

ArmHealth arm_health(const ArmState& state, std::chrono::steady_clock::time_point now) noexcept {
  ArmHealth h;
  if (state.last_feedback) {
    h.has_feedback = true;
    // duration_cast truncates toward zero, so an age of 1000.9 ms counts as 1000 and the
    // controller is still online.
    h.feedback_age_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_feedback).count();
    h.online = h.feedback_age_ms <= kOfflineMs;
    h.feedback_late = h.feedback_age_ms > kFeedbackLateMs;
  }
  if (state.parking_stop_detail) h.stop = &*state.parking_stop_detail;
  for (std::size_t j = 0; j < state.motor_error.size(); ++j) {
    if (const auto& error = state.motor_error[j]) {
      h.motor_error_joint = j;
      h.motor_error = *error;
      break;
    }
  }
  return h;
}

}  // namespace arm
