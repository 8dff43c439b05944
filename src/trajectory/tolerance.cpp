/*
 * Judges a running trajectory from the desired and measured joint states. check_state scans the
 * joints in order and returns the first tolerance broken. judge uses it with the path tolerances
 * before the end time, and with the goal tolerances plus a stopped-velocity test after it.
 * error_code and describe turn the resulting Verdict into the action result's code and text.
 */
#include "src/trajectory/tolerance.hpp"

#include <cmath>

#include "console/format.hpp"

namespace trajectory {
namespace {

// |desired - actual| against one tolerance; `actual` empty (not measured) passes. A
// NaN error does not compare above the tolerance and passes too, as in
// joint_trajectory_controller.
bool exceeds(double tolerance, std::span<const double> desired, std::span<const double> actual, std::size_t j,
             double& error) noexcept {
  // A tolerance that is zero, negative or NaN fails `> 0.0` and is skipped. A missing desired
  // value counts as 0. Example: tolerance 0.1, desired 1.0, actual 1.15 gives error -0.15, and
  // 0.15 > 0.1 reports a violation.
  if (!(tolerance > 0.0) || j >= actual.size()) return false;
  const double d = j < desired.size() ? desired[j] : 0.0;
  error = d - actual[j];
  return std::fabs(error) > tolerance;
}

const char* quantity_name(Quantity q) {
  switch (q) {
    case Quantity::Position: return "position";
    case Quantity::Velocity: return "velocity";
    case Quantity::Acceleration: return "acceleration";
  }
  return "?";
}

}  // namespace

std::optional<Violation> check_state(std::span<const StateTolerance> tolerances, const StateView& desired,
                                     const StateView& actual) noexcept {
  // Checks run joint by joint, and within a joint position, then velocity, then acceleration; the
  // first hit returns, so later joints are not looked at.
  for (std::size_t j = 0; j < tolerances.size(); ++j) {
    const auto& tol = tolerances[j];
    double error = 0.0;
    if (exceeds(tol.position, desired.position, actual.position, j, error)) {
      return Violation{j, Quantity::Position, error, tol.position};
    }
    if (exceeds(tol.velocity, desired.velocity, actual.velocity, j, error)) {
      return Violation{j, Quantity::Velocity, error, tol.velocity};
    }
    if (exceeds(tol.acceleration, desired.acceleration, actual.acceleration, j, error)) {
      return Violation{j, Quantity::Acceleration, error, tol.acceleration};
    }
  }
  return std::nullopt;
}

Verdict judge(const Trajectory& trajectory, const Tolerances& tolerances, double time_s,
              const StateView& desired, const StateView& actual) noexcept {
  // A start still in the future yields Running with no violation.
  if (time_s < trajectory.start_time()) return {};
  if (!trajectory.finished(time_s)) {
    if (auto v = check_state(tolerances.path, desired, actual)) return {Progress::PathToleranceViolated, v};
    return {};
  }
  // A goal miss does not fail at once; it only becomes GoalToleranceViolated once goal_time_s past
  // the end has run out, and until then the verdict stays Running.
  auto v = check_state(tolerances.goal, desired, actual);
  if (!v && tolerances.stopped_velocity > 0.0) {
    // Arrived also means at rest.
    for (std::size_t j = 0; j < actual.velocity.size(); ++j) {
      if (std::fabs(actual.velocity[j]) > tolerances.stopped_velocity) {
        // Here error holds the measured velocity itself rather than a difference, and the trailing
        // true marks the joint as still moving.
        v = Violation{j, Quantity::Velocity, actual.velocity[j], tolerances.stopped_velocity, true};
        break;
      }
    }
  }
  if (!v) return {Progress::Succeeded, std::nullopt};
  // Example: end 2.0 s, goal_time_s 0.5: an unmet goal at 2.3 s is still Running, and at 2.5 s it
  // is violated. With goal_time_s 0 it is violated on the first unmet check from the end on.
  if (time_s >= trajectory.end_time() + tolerances.goal_time_s) {
    const std::size_t j = v->joint;
    // position_error and velocity are filled only for goal violations; path violations leave them
    // NaN.
    if (j < actual.position.size() && j < desired.position.size())
      v->position_error = desired.position[j] - actual.position[j];
    if (j < actual.velocity.size()) v->velocity = actual.velocity[j];
    return {Progress::GoalToleranceViolated, v};
  }
  return {};
}

ErrorCode error_code(Progress progress) noexcept {
  switch (progress) {
    case Progress::PathToleranceViolated: return ErrorCode::PathToleranceViolated;
    case Progress::GoalToleranceViolated: return ErrorCode::GoalToleranceViolated;
    case Progress::Running:
    case Progress::Succeeded: break;
  }
  return ErrorCode::Successful;
}

std::string describe(const Verdict& verdict, const std::vector<std::string>& joint_names,
                     const Tolerances& tolerances) {
  if (!verdict.violation) return {};
  const auto& v = *verdict.violation;
  // An index past joint_names falls back to "joint index N".
  const std::string joint =
      v.joint < joint_names.size() ? joint_names[v.joint] : "joint index " + std::to_string(v.joint);
  const std::string after_end =
      console::fmt_number(tolerances.goal_time_s) + " s after the last point (goal_time_tolerance)";
  // A moving violation gets its own wording, since its error is a velocity in rad/s.
  if (v.moving) {
    return joint + ": still moving at " + console::fmt_number(v.error) +
           " rad/s, above the stopped-velocity tolerance " + console::fmt_number(v.tolerance) + " rad/s, " +
           after_end + ", position error " + console::fmt_number(v.position_error);
  }
  std::string text =
      joint + ": " + quantity_name(v.quantity) + " error " + console::fmt_number(v.error) + " exceeds the ";
  if (verdict.progress == Progress::PathToleranceViolated) {
    text += "path tolerance " + console::fmt_number(v.tolerance);
  } else {
    text += "goal tolerance " + console::fmt_number(v.tolerance) + " " + after_end;
    // velocity stays NaN when it was not measured, and is then left out of the text.
    if (std::isfinite(v.velocity)) text += ", velocity " + console::fmt_number(v.velocity) + " rad/s";
  }
  return text;
}

}  // namespace trajectory
