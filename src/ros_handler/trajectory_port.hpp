#pragma once
// Where the two halves of the FollowJointTrajectory action meet: the actionlib server
// (ROS glue in trajectory_server.cpp, built as C++17 because actionlib's headers do not
// compile as C++20) and the node's goal runner (trajectory_goals.hpp). Plain records
// and two small interfaces; no ROS, no runtime, valid C++17 and C++20.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/trajectory/goal.hpp"

namespace ros_handler {

// The server's number for a goal, unique for the life of the process.
using GoalId = std::uint64_t;

// A goal as it arrived.
struct GoalRequest {
  GoalId id = 0;
  trajectory::Goal goal;
  // header.stamp minus the ROS clock at arrival, seconds (> 0: in the future); absent
  // for a zero stamp, which means "now".
  std::optional<double> start_offset_s;
};

// control_msgs/FollowJointTrajectoryFeedback, in the configured joint order.
struct TrajectoryFeedback {
  std::vector<std::string> joint_names;
  double time_from_start_s = 0.0;  // since the trajectory's start time
  std::vector<double> desired_position, desired_velocity, desired_acceleration;
  std::vector<double> actual_position, actual_velocity;
  std::vector<double> error_position, error_velocity;  // desired - actual
};

// How a goal that was accepted ends.
struct GoalOutcome {
  enum class Kind { Succeeded, Aborted, Canceled };
  Kind kind = Kind::Succeeded;
  trajectory::ErrorCode code = trajectory::ErrorCode::Successful;
  std::string error_string;
};

// The node's side: called by the server on ROS threads. Must return at once.
class GoalSink {
 public:
  virtual ~GoalSink() = default;
  virtual void on_goal(GoalRequest request) = 0;
  virtual void on_cancel(GoalId id) = 0;
};

// The server's side: called by the node, from any thread. Calls for a goal that has
// ended (or that the server does not know) are ignored.
class GoalEndpoint {
 public:
  virtual ~GoalEndpoint() = default;
  virtual void accept(GoalId id) = 0;
  virtual void reject(GoalId id, const trajectory::Rejection& rejection) = 0;
  virtual void feedback(GoalId id, const TrajectoryFeedback& feedback) = 0;
  // Ends an accepted goal. Canceled also ends a goal whose cancel was requested before
  // it was accepted.
  virtual void finish(GoalId id, const GoalOutcome& outcome) = 0;
};

// Starts the actionlib server of control_msgs/FollowJointTrajectoryAction on
// `action_name` (resolved by a NodeHandle of the running ROS client, so remapping
// applies), delivering goals and cancel requests to `sink`. Blocking (registers its
// topics with the master): call it on the blocking pool. Returns the endpoint, or the
// ROS client's error text. The server lives for the rest of the process.
std::unique_ptr<GoalEndpoint> start_trajectory_server(const std::string& action_name, GoalSink& sink,
                                                      std::string& error);

}  // namespace ros_handler
