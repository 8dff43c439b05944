#pragma once
// Tolerance checks of a running trajectory against the measured joint state, as
// joint_trajectory_controller makes them:
//   - from the start time until the time of the last point, every joint must stay
//     inside its path tolerances, else PATH_TOLERANCE_VIOLATED;
//   - from the time of the last point on, the goal succeeds as soon as every joint
//     is inside its goal tolerances (measured against the last point, at rest) and
//     moves slower than the stopped-velocity tolerance (it has arrived); if that has
//     not happened goal_time_s after the last point, GOAL_TOLERANCE_VIOLATED.
// A tolerance of 0 is not checked; a quantity not measured (an empty span) is not
// checked either. Errors are desired minus actual.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/trajectory/goal.hpp"
#include "src/trajectory/spline.hpp"

namespace trajectory {

enum class Quantity : std::uint8_t { Position, Velocity, Acceleration };

// The first tolerance found broken: joint index in configured order, what, by how much.
struct Violation {
  std::size_t joint = 0;
  Quantity quantity = Quantity::Position;
  double error = 0.0;      // desired - actual
  double tolerance = 0.0;  // the tolerance it exceeds
  // At the end: the joint still moves faster than the stopped-velocity tolerance
  // (quantity Velocity, tolerance the stopped-velocity tolerance, error the velocity).
  bool moving = false;
  // At the end: the joint's position error (desired - actual) and measured velocity,
  // NaN where not measured.
  double position_error = std::numeric_limits<double>::quiet_NaN();
  double velocity = std::numeric_limits<double>::quiet_NaN();
};

// First joint (in joint order; position, then velocity, then acceleration) whose
// |desired - actual| exceeds a tolerance > 0. No allocation.
std::optional<Violation> check_state(std::span<const StateTolerance> tolerances, const StateView& desired,
                                     const StateView& actual) noexcept;

enum class Progress : std::uint8_t { Running, Succeeded, PathToleranceViolated, GoalToleranceViolated };

struct Verdict {
  Progress progress = Progress::Running;
  std::optional<Violation> violation;  // set with the two "violated" outcomes
};

// Where the goal stands at `time_s`, given the desired state sampled at that time and
// the measured state. Before the start time (a start in the future) nothing is
// checked. No allocation: safe in the 2 ms cycle.
Verdict judge(const Trajectory& trajectory, const Tolerances& tolerances, double time_s,
              const StateView& desired, const StateView& actual) noexcept;

// The action result's error_code for an outcome (Running has none: Successful).
ErrorCode error_code(Progress progress) noexcept;

// error_string of a verdict, naming the joint (joint_names in configured order):
// "joint_3: position error 0.12 exceeds the path tolerance 0.1". Empty for
// Running and Succeeded. Allocates: call it off the cycle.
std::string describe(const Verdict& verdict, const std::vector<std::string>& joint_names,
                     const Tolerances& tolerances);

}  // namespace trajectory
