// The FollowJointTrajectory action on actionlib's ActionServer (goal handles, so that
// accepting, rejecting, cancelling and aborting stay with the node, as
// joint_trajectory_controller does it). This file only converts between the action's
// messages and the records of trajectory_port.hpp; every decision is the goal runner's.
//
// Built as C++17: actionlib's headers use Debian's message headers, whose
// std::allocator<void>::rebind C++20 removed.
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <actionlib/server/action_server.h>
#include <control_msgs/FollowJointTrajectoryAction.h>
#include <ros/ros.h>

#include "src/ros_handler/trajectory_port.hpp"

namespace ros_handler {
namespace {

using Action = control_msgs::FollowJointTrajectoryAction;
using Server = actionlib::ActionServer<Action>;
using GoalHandle = Server::GoalHandle;
using Result = control_msgs::FollowJointTrajectoryResult;
using Feedback = control_msgs::FollowJointTrajectoryFeedback;

trajectory::JointTolerance tolerance_record(const control_msgs::JointTolerance& t) {
  return {t.name, t.position, t.velocity, t.acceleration};
}

GoalRequest request_record(GoalId id, const control_msgs::FollowJointTrajectoryGoal& g) {
  GoalRequest r;
  r.id = id;
  r.goal.joint_names = g.trajectory.joint_names;
  r.goal.points.reserve(g.trajectory.points.size());
  for (const auto& p : g.trajectory.points) {
    r.goal.points.push_back({p.positions, p.velocities, p.accelerations, p.time_from_start.toSec()});
  }
  for (const auto& t : g.path_tolerance) r.goal.path_tolerance.push_back(tolerance_record(t));
  for (const auto& t : g.goal_tolerance) r.goal.goal_tolerance.push_back(tolerance_record(t));
  r.goal.goal_time_tolerance_s = g.goal_time_tolerance.toSec();
  if (!g.trajectory.header.stamp.isZero()) {
    r.start_offset_s = (g.trajectory.header.stamp - ros::Time::now()).toSec();
  }
  return r;
}

Result result_message(trajectory::ErrorCode code, const std::string& text) {
  Result r;
  r.error_code = static_cast<std::int32_t>(code);
  r.error_string = text;
  return r;
}

class TrajectoryServer final : public GoalEndpoint {
 public:
  TrajectoryServer(const std::string& action_name, GoalSink& sink)
      : sink_(sink),
        server_(
            ros::NodeHandle(), action_name, [this](GoalHandle gh) { on_goal(std::move(gh)); },
            [this](GoalHandle gh) { on_cancel(std::move(gh)); }, false) {}

  void start() { server_.start(); }

  void accept(GoalId id) override {
    std::lock_guard lock(mutex_);
    if (auto* gh = find(id)) gh->setAccepted();
  }

  void reject(GoalId id, const trajectory::Rejection& rejection) override {
    std::lock_guard lock(mutex_);
    if (auto* gh = find(id)) {
      gh->setRejected(result_message(rejection.code, rejection.error_string), rejection.error_string);
      goals_.erase(id);
    }
  }

  void feedback(GoalId id, const TrajectoryFeedback& f) override {
    std::lock_guard lock(mutex_);
    auto* gh = find(id);
    if (!gh) return;
    feedback_.header.stamp = ros::Time::now();
    feedback_.joint_names = f.joint_names;
    const ros::Duration since_start(f.time_from_start_s);
    fill(feedback_.desired, since_start, f.desired_position, f.desired_velocity, f.desired_acceleration);
    fill(feedback_.actual, since_start, f.actual_position, f.actual_velocity, {});
    fill(feedback_.error, since_start, f.error_position, f.error_velocity, {});
    gh->publishFeedback(feedback_);
  }

  void finish(GoalId id, const GoalOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    auto* gh = find(id);
    if (!gh) return;
    const Result result = result_message(outcome.code, outcome.error_string);
    switch (outcome.kind) {
      case GoalOutcome::Kind::Succeeded: gh->setSucceeded(result, outcome.error_string); break;
      case GoalOutcome::Kind::Aborted: gh->setAborted(result, outcome.error_string); break;
      case GoalOutcome::Kind::Canceled: gh->setCanceled(result, outcome.error_string); break;
    }
    goals_.erase(id);
  }

 private:
  static void fill(trajectory_msgs::JointTrajectoryPoint& p, const ros::Duration& at,
                   const std::vector<double>& pos, const std::vector<double>& vel,
                   const std::vector<double>& acc) {
    p.positions = pos;
    p.velocities = vel;
    p.accelerations = acc;
    p.time_from_start = at;
  }

  GoalHandle* find(GoalId id) {
    auto it = goals_.find(id);
    return it == goals_.end() ? nullptr : &it->second;
  }

  // actionlib calls these on the ROS client's threads, without its own lock held. The
  // sink only queues, so it is called under mutex_: a goal always reaches it before a
  // cancel request of that goal, even when the two callbacks run at once.
  void on_goal(GoalHandle gh) {
    const GoalId id = ++last_id_;
    GoalRequest request = request_record(id, *gh.getGoal());
    std::lock_guard lock(mutex_);
    bool cancelled_early = false;
    for (auto it = early_cancels_.begin(); it != early_cancels_.end(); ++it) {
      if (*it == gh) {
        early_cancels_.erase(it);
        cancelled_early = true;
        break;
      }
    }
    goals_.emplace(id, std::move(gh));
    sink_.on_goal(std::move(request));
    if (cancelled_early) sink_.on_cancel(id);
  }

  void on_cancel(GoalHandle gh) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, handle] : goals_) {
      if (handle == gh) {
        sink_.on_cancel(id);
        return;
      }
    }
    // The cancel request overtook the goal's own callback (they may run on two threads):
    // kept for it. Goals that ended are gone from goals_ too, so only a few are kept.
    if (early_cancels_.size() >= kEarlyCancels) early_cancels_.erase(early_cancels_.begin());
    early_cancels_.push_back(std::move(gh));
  }

  static constexpr std::size_t kEarlyCancels = 16;

  GoalSink& sink_;
  std::mutex mutex_;  // goals_, feedback_, and every call into a goal handle
  std::map<GoalId, GoalHandle> goals_;
  std::vector<GoalHandle> early_cancels_;
  Feedback feedback_;
  std::atomic<GoalId> last_id_{0};
  Server server_;  // last: its callbacks use the members above
};

}  // namespace

std::unique_ptr<GoalEndpoint> start_trajectory_server(const std::string& action_name, GoalSink& sink,
                                                      std::string& error) {
  try {
    auto server = std::make_unique<TrajectoryServer>(action_name, sink);
    server->start();
    return server;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace ros_handler
