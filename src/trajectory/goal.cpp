/*
 * Validates a trajectory goal against the arm configuration and turns it into a CheckedGoal. In
 * that result, points are reordered into configuration joint order, and tolerances are merged with
 * the defaults. check_goal works through the goal in a fixed order: joint names, then the point
 * count, then each point's array lengths, time and values, then the tolerance fields. The first
 * failure returns a Rejection coded InvalidJoints or InvalidGoal, with a text naming the offending
 * entry. The anonymous-namespace helpers build those texts and apply settle_tolerance joint by
 * joint.
 */
#include "src/trajectory/goal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "console/format.hpp"

namespace trajectory {
namespace {

using console::fmt_number;

Rejection invalid_joints(std::string text) { return {ErrorCode::InvalidJoints, std::move(text)}; }
Rejection invalid_goal(std::string text) { return {ErrorCode::InvalidGoal, std::move(text)}; }

// Joins with ", "; an empty list gives an empty string.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string point_name(std::size_t i) { return "points[" + std::to_string(i) + "]"; }

std::string range(double lo, double hi) { return "[" + fmt_number(lo) + ", " + fmt_number(hi) + "]"; }

// Array length rule of one point: `required` arrays need one value per joint, the
// others may also be empty.
std::optional<Rejection> check_length(const std::vector<double>& values, std::size_t joints, bool required,
                                      const char* what, std::size_t point) {
  // Example: 6 joints and 3 velocities in point 2 gives "points[2]: 3 velocities for 6 joints
  // (give none or one per joint)". Empty velocities pass, but empty positions are refused.
  if (values.size() == joints || (!required && values.empty())) return std::nullopt;
  return invalid_goal(point_name(point) + ": " + std::to_string(values.size()) + " " + what + " for " +
                      std::to_string(joints) + " joints (" +
                      (required ? "one per joint is required" : "give none or one per joint") + ")");
}

// Only NaN is refused here; negative and infinite values go on to settle_tolerance. Within each
// entry, position is checked first, then velocity, then acceleration.
std::optional<Rejection> check_tolerances(const std::vector<JointTolerance>& list, const char* field) {
  for (const auto& t : list) {
    for (auto [value, what] : {std::pair{t.position, "position"}, std::pair{t.velocity, "velocity"},
                               std::pair{t.acceleration, "acceleration"}}) {
      if (std::isnan(value)) {
        return invalid_goal(std::string(field) + " " + t.name + ": " + what + " tolerance is not a number");
      }
    }
  }
  return std::nullopt;
}

// Tolerances of the configured joints: the defaults, then every entry of `list` whose
// name is a configured joint (entries for other names are ignored, as
// joint_trajectory_controller does).
std::vector<StateTolerance> settle(const std::vector<JointTolerance>& list,
                                   const std::vector<StateTolerance>& defaults,
                                   const std::vector<std::string>& names) {
  // Joints beyond defaults.size() start default-constructed. When several entries name one joint,
  // they apply in list order, each settling against what the earlier ones left.
  std::vector<StateTolerance> out(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (j < defaults.size()) out[j] = defaults[j];
    for (const auto& t : list) {
      if (t.name != names[j]) continue;
      out[j].position = settle_tolerance(t.position, out[j].position);
      out[j].velocity = settle_tolerance(t.velocity, out[j].velocity);
      out[j].acceleration = settle_tolerance(t.acceleration, out[j].acceleration);
    }
  }
  return out;
}

}  // namespace

// Example: a request of 0.1 gives 0.1, -1 gives 0, and 0 with a default of 0.05 gives 0.05. NaN
// fails both tests and would fall through to the default.
double settle_tolerance(double requested, double default_value) {
  if (requested > 0.0) return requested;
  if (requested < 0.0) return 0.0;
  return default_value;
}

GoalCheck check_goal(const Goal& goal, const arm_params::ArmConfig& config, const Tolerances& defaults) {
  // Only the first n configured joints are checked and named, n being the smaller of motor_cnt and
  // the configured joint list.
  const std::size_t n = std::min<std::size_t>(config.motor_cnt, config.joints.size());
  std::vector<std::string> names;
  for (std::size_t j = 0; j < n; ++j) names.push_back(config.joints[j].joint_name);
  const std::vector<arm_params::JointLimits> limits = arm_params::driven_joint_limits(config);

  // Joint names: each goal column maps to one configured joint.
  std::vector<std::size_t> column_joint(goal.joint_names.size());
  std::vector<bool> named(n, false);
  // After this loop and the next, unknown names and duplicates are refused and every joint is
  // named. joint_names therefore has exactly n columns, which the per-point loop over c < n relies
  // on.
  for (std::size_t c = 0; c < goal.joint_names.size(); ++c) {
    const auto& name = goal.joint_names[c];
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      return invalid_joints("joint_names has '" + name + "', which is not a joint of this arm (" +
                            name_list(names) + ")");
    }
    const auto j = static_cast<std::size_t>(it - names.begin());
    if (named[j]) return invalid_joints("joint_names has '" + name + "' more than once");
    named[j] = true;
    column_joint[c] = j;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!named[j]) {
      return invalid_joints("joint_names lacks '" + names[j] +
                            "': the goal must name every joint of this arm (" + name_list(names) + ")");
    }
  }

  // Point checks start only once the joint names have passed, so a name error is reported first.
  if (goal.points.empty()) return invalid_goal("the trajectory has no points");

  CheckedGoal out;
  out.points.reserve(goal.points.size());
  for (std::size_t i = 0; i < goal.points.size(); ++i) {
    const auto& p = goal.points[i];
    if (auto r = check_length(p.positions, n, true, "positions", i)) return *r;
    if (auto r = check_length(p.velocities, n, false, "velocities", i)) return *r;
    if (auto r = check_length(p.accelerations, n, false, "accelerations", i)) return *r;

    // Example: times 0.0, 0.5, 0.5 fail at points[2]. The earlier time was already validated as
    // finite, so the !(t > previous) test only catches a time that is not later.
    const double t = p.time_from_start_s;
    if (!std::isfinite(t)) {
      return invalid_goal(point_name(i) + ": time_from_start is not a finite number");
    }
    if (t < 0.0) {
      return invalid_goal(point_name(i) + ": time_from_start " + fmt_number(t) + " s is negative");
    }
    if (i > 0 && !(t > goal.points[i - 1].time_from_start_s)) {
      return invalid_goal(point_name(i) + ": time_from_start " + fmt_number(t) + " s is not after " +
                          point_name(i - 1) + " (" + fmt_number(goal.points[i - 1].time_from_start_s) +
                          " s); times must strictly increase");
    }

    TrajectoryPoint q;
    q.time_from_start_s = t;
    q.positions.resize(n);
    // Optional arrays stay empty in the checked point when the goal gave none.
    if (!p.velocities.empty()) q.velocities.resize(n);
    if (!p.accelerations.empty()) q.accelerations.resize(n);
    for (std::size_t c = 0; c < n; ++c) {
      // Column c is stored at joint j. Example: goal names (b, a) against configured (a, b) send
      // column 0 to joint 1.
      const std::size_t j = column_joint[c];
      // Only a refusal needs the text (a goal may hold 100,000 points).
      const auto where = [&] { return point_name(i) + " " + names[j] + ": "; };
      const double pos = p.positions[c];
      if (!std::isfinite(pos))
        return invalid_goal(where() + "position " + fmt_number(pos) + " is not a finite number");
      // Limits are inclusive: a position equal to min_pos or max_pos is accepted.
      if (pos < limits[j].min_pos || pos > limits[j].max_pos) {
        return invalid_goal(where() + "position " + fmt_number(pos) +
                            " is outside the joint's position limits " +
                            range(limits[j].min_pos, limits[j].max_pos));
      }
      q.positions[j] = pos;
      if (!p.velocities.empty()) {
        const double vel = p.velocities[c];
        if (!std::isfinite(vel)) {
          return invalid_goal(where() + "velocity " + fmt_number(vel) + " is not a finite number");
        }
        if (vel < limits[j].min_vel || vel > limits[j].max_vel) {
          return invalid_goal(where() + "velocity " + fmt_number(vel) +
                              " is outside the joint's velocity limits " +
                              range(limits[j].min_vel, limits[j].max_vel));
        }
        q.velocities[j] = vel;
      }
      // Accelerations must be finite but are checked against no limit.
      if (!p.accelerations.empty()) {
        const double acc = p.accelerations[c];
        if (!std::isfinite(acc)) {
          return invalid_goal(where() + "acceleration " + fmt_number(acc) + " is not a finite number");
        }
        q.accelerations[j] = acc;
      }
    }
    out.points.push_back(std::move(q));
  }

  // Tolerances are checked only after every point has passed, so a point error takes precedence.
  if (auto r = check_tolerances(goal.path_tolerance, "path_tolerance")) return *r;
  if (auto r = check_tolerances(goal.goal_tolerance, "goal_tolerance")) return *r;
  if (std::isnan(goal.goal_time_tolerance_s)) return invalid_goal("goal_time_tolerance is not a number");

  out.tolerances.path = settle(goal.path_tolerance, defaults.path, names);
  out.tolerances.goal = settle(goal.goal_tolerance, defaults.goal, names);
  // A goal_time_tolerance of 0 takes the default, and a negative one becomes 0.
  out.tolerances.goal_time_s = settle_tolerance(goal.goal_time_tolerance_s, defaults.goal_time_s);
  out.tolerances.stopped_velocity = defaults.stopped_velocity;
  // Moved last, since both settle calls above still read `names`.
  out.joint_names = std::move(names);
  return out;
}

}  // namespace trajectory
