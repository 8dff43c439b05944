#pragma once
// The node's half of the FollowJointTrajectory action: what becomes of each goal.
//
// GoalRunner makes every decision on copies of the shared records and a given time (so
// it runs on a virtual clock in tests): a goal is checked against the configured joints
// and refused, or built from what the joints were last commanded (the running
// trajectory's desired state, a stop ramp or hold, the topic's or the initial pose's
// position) and engaged in the TrajectoryCommand record, which the 2 ms command cycle
// samples. A goal that preempts another is spliced onto it: the new goal's first
// segment sets out from the old one's desired state at the switch, and a new goal
// stamped in the future lets the old one run until then. A goal whose spline would
// move a joint beyond its velocity limits is refused.
//
// While it runs, each tick compares the measured state with the trajectory, publishes
// feedback and ends the goal: succeeded (arrived: inside the goal tolerances and at
// rest), path or goal tolerance violated, arm controller offline, emergency stop, motor
// error, cancelled, preempted by a newer goal (or stopped by an empty one), or taken
// over by an accepted joints_cmd list. A cancel, an empty trajectory and a tolerance
// violation bring every joint to rest along the stop ramp (stop_duration_s) and hold;
// a controller fault holds the last commanded position; after success the joints hold
// the last point. Times are the record's trajectory time, which stands still while the
// controller's feedback is late.
//
// trajectory_action_task runs a GoalRunner on the shared workers: it starts the actionlib
// server, takes the goals and cancel requests the server's callbacks queue, and ticks
// every 10 ms while a goal runs.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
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
#include "src/motion/guard.hpp"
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
// The stop ramp's length, s (~trajectory/stop_duration).
inline constexpr double kDefaultStopDurationS = 0.2;
// A joint slower than this (rad/s) is at rest (~trajectory/stopped_velocity_tolerance).
inline constexpr double kDefaultStoppedVelocity = 0.01;

// A goal's acceleration limit of every joint, rad/s^2 (~limits/max_acceleration): the
// output guard's.
inline constexpr double kDefaultMaxAcceleration = motion::kDefaultMaxAcceleration;
// The goal tolerance of every joint's position for goals that set none, rad
// (~trajectory/goal_tolerance).
inline constexpr double kDefaultGoalTolerance = 0.05;

// The settings of the trajectory goals (private parameters under ~trajectory/ and
// ~limits/). The per-joint lists hold one value per configured joint in joint order once
// start-up has settled them (the command cycle takes max_acceleration from here too); a
// joint without an entry takes the default.
struct GoalSettings {
  double stop_duration_s = kDefaultStopDurationS;
  double stopped_velocity = kDefaultStoppedVelocity;
  double goal_time_s = kDefaultGoalTimeS;
  std::vector<double> max_acceleration;  // rad/s^2, each > 0
  std::vector<double> goal_tolerance;    // rad, 0: not checked

  // Joint j's values, the default where the list has no entry.
  double max_acceleration_of(std::size_t j) const {
    return j < max_acceleration.size() ? max_acceleration[j] : kDefaultMaxAcceleration;
  }
  double goal_tolerance_of(std::size_t j) const {
    return j < goal_tolerance.size() ? goal_tolerance[j] : kDefaultGoalTolerance;
  }
};

// Error text of a goal that a joints_cmd list ended.
inline constexpr const char* kTopicTookOverText =
    "a joint command list arrived on /qortopic_arm/joints_cmd: the topic took over and the goal was aborted";

// The tolerances a goal starts from: no path tolerance (as joint_trajectory_controller
// without constraints), the settings' goal tolerance of each joint's position, goal time
// and stopped-velocity tolerance.
trajectory::Tolerances default_tolerances(std::size_t joints, const GoalSettings& settings = {});

// The joints measured faster than `stopped_velocity` (rad/s), with their measured
// velocities to the mrad/s: "joint_1 at 0.3 rad/s, joint_4 at -0.052 rad/s"; empty when
// every joint measured is slower (joints without a measured velocity count as at rest).
std::string moving_joints(const arm::ArmState& arm, const std::vector<std::string>& joint_names,
                          double stopped_velocity);

class GoalRunner {
 public:
  using Clock = std::chrono::steady_clock;

  // `device_checks`: abort goals when the arm controller is offline, stopped or reports
  // a motor error (off in simulation mode, where there is no controller).
  GoalRunner(arm_params::ArmConfig config, trajectory::TrajectoryCommand& record, GoalEndpoint& endpoint,
             bool device_checks = true, GoalSettings settings = {});

  // A goal arrived: refused (nothing changes), or accepted and engaged, ending the goal
  // that ran so far ("preempted"). An empty trajectory stops whatever moves and
  // succeeds.
  void on_goal(GoalRequest request, const arm::ArmState& arm, const arm::JointCommandSet& commands,
               Clock::time_point now);
  // The same with the goal already checked by check() (`now`: when it arrived). The
  // check is the heavy part of a large goal and needs no time nor state, so the node runs
  // it off the shared workers.
  void on_goal(GoalRequest request, trajectory::GoalCheck checked, const arm::ArmState& arm,
               const arm::JointCommandSet& commands, Clock::time_point now);
  // A goal's rules (trajectory::check_goal) with this runner's tolerances. Reads only what
  // the constructor set: may run on another thread while nothing else calls the runner.
  trajectory::GoalCheck check(const trajectory::Goal& goal) const;
  // A cancel request: the running goal ends along the stop ramp. Its text is
  // "cancelled", followed by the joints measured faster than the stopped-velocity
  // tolerance when the arm is not at rest yet.
  void on_cancel(GoalId id, const arm::ArmState& arm, Clock::time_point now);
  // The node ends: the running goal is aborted (kShutdownText) and the joints come to
  // rest along the stop ramp for as long as the cycle still runs. Returns whether a goal
  // was running.
  // Goals that arrive from then on are refused with that text.
  bool on_shutdown(Clock::time_point now);
  // The clock on_goal reads once a goal has been checked, so that a goal that starts now
  // (a zero stamp) starts when it is engaged, not when it arrived (steady_clock::now in
  // the node; a virtual clock in tests). Without one, a goal starts at its `now`.
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
  // The hold service (/qortopic_arm/hold): the running goal ends (preempted by the
  // hold), every joint comes to rest along the stop ramp from what it was last commanded
  // (the trajectory's desired state, or the topic's or the initial pose's position) and
  // holds there until the next accepted list or goal. Returns why the arm cannot be
  // held (offline, emergency stop, no controller); empty when the hold is engaged.
  std::string on_hold(const arm::ArmState& arm, const arm::JointCommandSet& commands, Clock::time_point now);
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
    trajectory::Trajectory trajectory;  // as engaged (spliced onto what ran before)
    trajectory::Tolerances tolerances;
    std::uint64_t generation = 0;
    double start_s = 0.0;    // the goal's own start, trajectory time
    std::size_t points = 0;  // points of the goal as it arrived
  };
  // What the joints do when a goal ends.
  enum class Then { Nothing, StopRamp, HoldCommanded };

  // Why the arm cannot follow a trajectory now; empty when it can.
  std::string device_fault(const arm::ArmState& arm, Clock::time_point now) const;
  // Where a new trajectory starts when no trajectory drives the arm: per joint the
  // position the cycle last sent it, else its position-mode command, else the
  // measured position; at rest.
  trajectory::StartState commanded_start(const arm::ArmState& arm, const arm::JointCommandSet& commands,
                                         double now_s) const;
  // The measured positions (0 for joints not measured).
  std::vector<double> measured(const arm::ArmState& arm) const;
  // The desired state of the trajectory that drives the arm at trajectory time t, and
  // that trajectory; false when none drives it.
  bool driving_state(double t, trajectory::Trajectory& engaged, trajectory::Sample& state) const;
  // Every joint slows down to rest along the stop ramp from its desired state at
  // trajectory time t (or holds it, with `ramp` false), spliced onto the trajectory that
  // drives the arm; nothing when none does.
  void stop_motion(double t, bool ramp);
  // Ends the running goal, then the joints do `then`.
  void end(GoalOutcome outcome, Then then, double t);

  arm_params::ArmConfig config_;
  std::vector<std::string> joint_names_;
  std::vector<arm_params::JointLimits> limits_;
  trajectory::TrajectoryCommand& record_;
  GoalEndpoint& endpoint_;
  bool device_checks_;
  GoalSettings settings_;
  std::vector<double> max_acceleration_;  // per joint, rad/s^2
  std::function<Clock::time_point()> clock_;
  bool shutting_down_ = false;
  std::optional<Active> active_;
  trajectory::Sample desired_;
  TrajectoryFeedback feedback_;
};

// Error text of a goal that the node's end aborted.
inline constexpr const char* kShutdownText = "the node is shutting down";

// A call of the hold service, answered with GoalRunner::on_hold's text.
struct HoldRequest {
  std::shared_ptr<std::promise<std::string>> answer;
};

// The node's end (the Ctrl-C thread): the running goal is aborted; `done` is answered
// with whether one ran, once its result has been handed to the action server.
struct ShutdownRequest {
  std::shared_ptr<std::promise<bool>> done;
};

// The error text of a goal that the hold service ended.
inline constexpr const char* kHoldPreemptText = "preempted by the hold service /qortopic_arm/hold";

// The queue between the server's callbacks (ROS threads) and the task.
class GoalQueue final : public GoalSink {
 public:
  // A goal, a cancel request of that goal, a hold, or the node's end.
  using Event = std::variant<GoalRequest, GoalId, HoldRequest, ShutdownRequest>;

  void on_goal(GoalRequest request) override { push(std::move(request)); }
  void on_cancel(GoalId id) override { push(id); }
  // From any thread: the task answers the request's promise.
  void on_hold(HoldRequest request) { push(std::move(request)); }
  void on_shutdown(ShutdownRequest request) { push(std::move(request)); }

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
                                           bool device_checks, std::shared_ptr<GoalBoard> board = nullptr,
                                           GoalSettings settings = {},
                                           std::shared_ptr<GoalQueue> queue = nullptr);

}  // namespace ros_handler
