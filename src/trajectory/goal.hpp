#pragma once
// A joint trajectory goal as plain records (what a FollowJointTrajectory goal
// carries, with times in seconds), and its check against the arm's configured
// joints. The ROS side converts the action's messages into these records; nothing
// here knows ROS.
//
// Rules of the check, in this order (the first rule broken decides):
//   INVALID_JOINTS  every configured joint named exactly once, no other name;
//                   the order of the names is free.
//   INVALID_GOAL    at least one point; per point one position per joint,
//                   velocities and accelerations either empty or one per joint;
//                   time_from_start finite and not negative, and strictly
//                   increasing from point to point (the first point may be at 0);
//                   every value finite; every position inside the joint's position
//                   limits and every velocity inside its velocity limits
//                   (joint_limit [0], [1] and [2], [3] of the configuration);
//                   tolerances not NaN.
// error_string names the joint, the point (points[i], counted from 0 as in the
// message) and the rule.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/interface/arm_params/arm_config.hpp"

namespace trajectory {

// One point of the trajectory; the values follow the goal's joint_names.
struct TrajectoryPoint {
  std::vector<double> positions;      // rad, one per joint
  std::vector<double> velocities;     // rad/s, empty or one per joint
  std::vector<double> accelerations;  // rad/s^2, empty or one per joint
  double time_from_start_s = 0.0;
};

// control_msgs/JointTolerance: 0 leaves the default, a negative value lifts the
// tolerance, a positive value sets it.
struct JointTolerance {
  std::string name;
  double position = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
};

struct Goal {
  std::vector<std::string> joint_names;
  std::vector<TrajectoryPoint> points;
  std::vector<JointTolerance> path_tolerance;
  std::vector<JointTolerance> goal_tolerance;
  double goal_time_tolerance_s = 0.0;  // 0 leaves the default, negative means none
};

// control_msgs/FollowJointTrajectoryResult error codes.
enum class ErrorCode : std::int32_t {
  Successful = 0,
  InvalidGoal = -1,
  InvalidJoints = -2,
  OldHeaderTimestamp = -3,
  PathToleranceViolated = -4,
  GoalToleranceViolated = -5,
};

// The tolerances of one joint in force; 0 means not checked.
struct StateTolerance {
  double position = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
};

// The tolerances of a goal, one entry per configured joint in joint order.
struct Tolerances {
  std::vector<StateTolerance> path;  // while the trajectory runs
  std::vector<StateTolerance> goal;  // at its end
  double goal_time_s = 0.0;          // how long after the end the goal tolerances may take
  // At the end every joint must also move slower than this (rad/s) to have arrived; 0:
  // not checked.
  double stopped_velocity = 0.0;
};

// A goal that passed every check, rearranged into the configured joint order.
struct CheckedGoal {
  std::vector<TrajectoryPoint> points;  // every vector indexed by configured joint
  Tolerances tolerances;
  std::vector<std::string> joint_names;  // the configured joints, in joint order
};

struct Rejection {
  ErrorCode code = ErrorCode::InvalidGoal;
  std::string error_string;
};

using GoalCheck = std::variant<CheckedGoal, Rejection>;

// Checks `goal` against the first motor_cnt joints of `config` and settles its
// tolerances on top of `defaults` (entries missing from defaults count as 0, i.e.
// unchecked). Allocates: run it when the goal arrives, not in the cycle.
GoalCheck check_goal(const Goal& goal, const arm_params::ArmConfig& config, const Tolerances& defaults = {});

// Settles one joint's tolerance from a control_msgs/JointTolerance value on top of
// the default: > 0 sets it, < 0 lifts it (0 = not checked), 0 keeps the default.
double settle_tolerance(double requested, double default_value);

}  // namespace trajectory
