#pragma once
// The node's half of the FollowJointTrajectory action: what becomes of each goal.
//
// GoalRunner makes every decision on copies of the shared records and a given time (so
// it runs on a virtual clock in tests): a goal is checked against the configured joints
// and refused, or built from the joints' commanded position and engaged in the
// TrajectoryCommand record, which the 2 ms command cycle samples. While it runs, each
// tick compares the measured state with the trajectory, publishes feedback and ends the
// goal: succeeded, path or goal tolerance violated, arm controller offline, emergency
// stop, motor error, cancelled, preempted by a newer goal, or taken over by a joints_cmd
// list. Whenever a goal ends otherwise than by success, every joint holds the position
// measured at that moment, brakes released, until the next command; after success the
// joints hold the last point.
//
// trajectory_action_task runs a GoalRunner on the shared workers: it starts the actionlib
// server, takes the goals and cancel requests the server's callbacks queue, and ticks
// every 10 ms while a goal runs.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm_params/arm_config.hpp"
#include "src/ros_handler/trajectory_port.hpp"
#include "src/trajectory/command.hpp"
#include "src/trajectory/tolerance.hpp"

namespace ros_handler {

inline constexpr const char* kTrajectoryActionName = "/qortopic_arm/follow_joint_trajectory";
// Verdicts and feedback while a goal runs.
inline constexpr std::chrono::milliseconds kTrajectoryTick{10};
// How long the joints may take to reach the goal tolerances after the last point when a
// goal sets goal tolerances but leaves goal_time_tolerance at 0.
inline constexpr double kDefaultGoalTimeS = 1.0;

// Error text of a goal that a joints_cmd list ended.
inline constexpr const char* kTopicTookOverText =
    "a joint command list arrived on /qortopic_arm/joints_cmd: the topic took over and the goal was aborted";

// The tolerances a goal starts from: none checked (as joint_trajectory_controller
// without constraints), kDefaultGoalTimeS for goal_time_tolerance.
trajectory::Tolerances default_tolerances(std::size_t joints);

class GoalRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // `device_checks`: abort goals when the arm controller is offline, stopped or reports
  // a motor error (off in simulation mode, where there is no controller).
  GoalRunner(arm_params::ArmConfig config, trajectory::TrajectoryCommand& record, GoalEndpoint& endpoint,
             bool device_checks = true);

  // A goal arrived: refused (nothing moves), or accepted and engaged, ending the goal
  // that ran so far ("preempted").
  void on_goal(GoalRequest request, const arm::ArmState& arm, const arm::JointCommandSet& commands,
               Clock::time_point now);
  // A cancel request: the running goal ends holding the measured position.
  void on_cancel(GoalId id, const arm::ArmState& arm, Clock::time_point now);
  // Feedback and verdicts of the running goal, if any.
  void tick(const arm::ArmState& arm, Clock::time_point now);

  bool running() const { return active_.has_value(); }
  std::optional<GoalId> running_goal() const;
  // One line on the running goal for the diagnostics ("goal 3: 4 points, last in
  // 1.2 s"); empty when none runs.
  std::string summary(Clock::time_point now) const;

 private:
  struct Active {
    GoalId id = 0;
    trajectory::Trajectory trajectory;
    trajectory::Tolerances tolerances;
    std::uint64_t generation = 0;
  };

  // Why the arm cannot follow a trajectory now; empty when it can.
  std::string device_fault(const arm::ArmState& arm, Clock::time_point now) const;
  // Where a new trajectory starts when no goal runs: the trajectory still engaged
  // (a hold or the last point of a finished goal), else the joint commands in position
  // mode, else the measured positions.
  trajectory::StartState commanded_start(const arm::ArmState& arm, const arm::JointCommandSet& commands,
                                         double now_s) const;
  // The measured positions (commanded_start's rule for joints not measured).
  std::vector<double> measured(const arm::ArmState& arm, double now_s) const;
  // Every joint holds the measured position from now on.
  void hold_measured(const arm::ArmState& arm, double now_s);
  // Ends the running goal, holding the measured position first when `hold`.
  void end(GoalOutcome outcome, const arm::ArmState* hold_at, double now_s);

  arm_params::ArmConfig config_;
  std::vector<std::string> joint_names_;
  trajectory::TrajectoryCommand& record_;
  GoalEndpoint& endpoint_;
  bool device_checks_;
  std::optional<Active> active_;
  trajectory::Sample desired_;
  TrajectoryFeedback feedback_;
};

// The queue between the server's callbacks (ROS threads) and the task.
class GoalQueue final : public GoalSink {
 public:
  using Event = std::variant<GoalRequest, GoalId>;  // a goal, or a cancel request of that goal

  void on_goal(GoalRequest request) override { push(std::move(request)); }
  void on_cancel(GoalId id) override { push(id); }

  // Waits at most `d` for events; returns those queued (possibly none).
  rt::awaitable<std::deque<Event>> wait_for(std::chrono::steady_clock::duration d);

 private:
  void push(Event e);

  std::mutex mutex_;
  std::deque<Event> events_;
  rt::BoundedChannel<char> wake_{1};
};

// The running goal's summary, written by trajectory_action_task and read by the
// diagnostics, each on its own thread.
class GoalBoard {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    if (text != text_) text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The running goal's number, for the status; nothing when none runs.
  void set_goal(std::optional<GoalId> goal) {
    std::lock_guard lock(mutex_);
    goal_ = goal;
  }
  std::optional<GoalId> goal() const {
    std::lock_guard lock(mutex_);
    return goal_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::optional<GoalId> goal_;
};

// Starts the actionlib server on kTrajectoryActionName (a failure is fatal) and runs the
// goals for ever. `device_checks` as for GoalRunner.
rt::awaitable<void> trajectory_action_task(arm_params::ArmConfig config, arm::SharedArmState arm,
                                           arm::SharedCommandSet commands,
                                           std::shared_ptr<trajectory::TrajectoryCommand> record,
                                           bool device_checks, std::shared_ptr<GoalBoard> board = nullptr);

}  // namespace ros_handler
