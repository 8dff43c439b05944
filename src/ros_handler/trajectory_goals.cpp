#include "src/ros_handler/trajectory_goals.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"

namespace ros_handler {
namespace {

constexpr const char* kModule = "ros_handler";
// Node log sites of the goals.
constexpr console::LogSite kLogAccepted{kModule, 301};
constexpr console::LogSite kLogRefused{kModule, 302};
constexpr console::LogSite kLogSucceeded{kModule, 303};
constexpr console::LogSite kLogAborted{kModule, 304};
constexpr console::LogSite kLogCancelled{kModule, 305};
// More than this many whole milliseconds without a status frame: the controller is offline.
constexpr long long kFeedbackMaxAgeMs = 1000;

using trajectory::ErrorCode;
using Kind = GoalOutcome::Kind;

std::string goal_name(GoalId id) { return "Trajectory goal " + std::to_string(id); }

// Seconds covered by a goal's points.
double duration_of(const trajectory::Goal& goal) {
  return goal.points.empty() ? 0.0 : goal.points.back().time_from_start_s;
}

}  // namespace

trajectory::Tolerances default_tolerances(std::size_t joints) {
  trajectory::Tolerances t;
  t.path.assign(joints, {});
  t.goal.assign(joints, {});
  t.goal_time_s = kDefaultGoalTimeS;
  return t;
}

GoalRunner::GoalRunner(arm_params::ArmConfig config, trajectory::TrajectoryCommand& record,
                       GoalEndpoint& endpoint, bool device_checks)
    : config_(std::move(config)),
      record_(record),
      endpoint_(endpoint),
      device_checks_(device_checks),
      desired_(record.joint_count()) {
  for (std::size_t j = 0; j < record_.joint_count() && j < config_.joints.size(); ++j) {
    joint_names_.push_back(config_.joints[j].joint_name);
  }
  feedback_.joint_names = joint_names_;
}

std::optional<GoalId> GoalRunner::running_goal() const {
  if (!active_) return std::nullopt;
  return active_->id;
}

std::string GoalRunner::summary(Clock::time_point now) const {
  if (!active_) return {};
  const auto& t = active_->trajectory;
  const double left = t.end_time() - trajectory::seconds(now);
  if (left > 0.0)
    return fmt::format("goal {}: {} points, last in {:.1f} s", active_->id, t.segment_count(), left);
  return fmt::format("goal {}: {} points, settling at the last point", active_->id, t.segment_count());
}

std::string GoalRunner::device_fault(const arm::ArmState& arm, Clock::time_point now) const {
  if (!device_checks_) return {};
  if (!arm.last_feedback ||
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *arm.last_feedback).count() >
          kFeedbackMaxAgeMs) {
    return "the arm controller is offline: no status for more than 1 s";
  }
  if (const auto& stop = arm.parking_stop_detail) {
    return "emergency stop (category " + std::to_string(stop->category) + "): " + stop->reason;
  }
  for (std::size_t j = 0; j < arm.motor_error.size(); ++j) {
    if (const auto& error = arm.motor_error[j]) {
      const std::string joint = j < joint_names_.size() ? joint_names_[j] : "joint " + std::to_string(j + 1);
      return joint + " reports the motor error " + std::string(arm::motor_error_name(*error));
    }
  }
  return {};
}

std::vector<double> GoalRunner::measured(const arm::ArmState& arm, double now_s) const {
  const std::size_t n = record_.joint_count();
  // Joints the state does not cover (only in simulation, where /joint_states may carry
  // fewer positions) keep what is commanded now, else 0.
  trajectory::Sample commanded(n);
  record_.with_engaged([&](const trajectory::Trajectory& t, std::uint64_t) { t.sample(now_s, commanded); });
  std::vector<double> out = std::move(commanded.position);
  for (std::size_t j = 0; j < n && j < arm.position.size(); ++j) {
    if (std::isfinite(arm.position[j])) out[j] = arm.position[j];
  }
  return out;
}

trajectory::StartState GoalRunner::commanded_start(const arm::ArmState& arm,
                                                   const arm::JointCommandSet& commands, double now_s) const {
  const std::size_t n = record_.joint_count();
  trajectory::Sample s(n);
  if (record_.with_engaged([&](const trajectory::Trajectory& t, std::uint64_t) { t.sample(now_s, s); })) {
    record_.clamp(s.position);
    return {s.position, s.velocity, s.acceleration};
  }
  trajectory::StartState start;
  start.positions = measured(arm, now_s);
  if (commands.last_command) {
    for (std::size_t j = 0; j < n && j < commands.mode.size() && j < commands.position.size(); ++j) {
      if (commands.mode[j].kind == arm::ControlMode::Kind::Position)
        start.positions[j] = commands.position[j];
    }
  }
  return start;
}

void GoalRunner::hold_measured(const arm::ArmState& arm, double now_s) {
  record_.engage(trajectory::Trajectory::hold(measured(arm, now_s), now_s));
}

void GoalRunner::end(GoalOutcome outcome, const arm::ArmState* hold_at, double now_s) {
  if (!active_) return;
  if (hold_at) hold_measured(*hold_at, now_s);
  const GoalId id = active_->id;
  active_.reset();
  endpoint_.finish(id, outcome);
  switch (outcome.kind) {
    case Kind::Succeeded:
      console::ros_log(console::Level::Info, goal_name(id) + " succeeded", kLogSucceeded);
      break;
    case Kind::Aborted:
      console::ros_log(console::Level::Warn, goal_name(id) + " aborted: " + outcome.error_string,
                       kLogAborted);
      break;
    case Kind::Canceled:
      console::ros_log(console::Level::Info, goal_name(id) + " " + outcome.error_string, kLogCancelled);
      break;
  }
}

void GoalRunner::on_goal(GoalRequest request, const arm::ArmState& arm, const arm::JointCommandSet& commands,
                         Clock::time_point now) {
  const double now_s = trajectory::seconds(now);
  const GoalId id = request.id;
  const auto refuse = [&](const trajectory::Rejection& r) {
    endpoint_.reject(id, r);
    console::ros_log(console::Level::Warn, goal_name(id) + " refused: " + r.error_string, kLogRefused);
  };

  auto checked = trajectory::check_goal(request.goal, config_, default_tolerances(record_.joint_count()));
  if (const auto* r = std::get_if<trajectory::Rejection>(&checked)) return refuse(*r);
  auto& goal = std::get<trajectory::CheckedGoal>(checked);

  // A goal that preempts another starts where the arm is: the running goal ends holding
  // the measured position, and the new one sets out from there.
  trajectory::StartState start;
  if (active_) {
    start.positions = measured(arm, now_s);
  } else {
    start = commanded_start(arm, commands, now_s);
  }
  const double start_s = request.start_offset_s ? now_s + *request.start_offset_s : now_s;
  auto built = trajectory::Trajectory::build(goal, start, start_s, now_s);
  if (const auto* r = std::get_if<trajectory::Rejection>(&built)) return refuse(*r);
  auto& built_trajectory = std::get<trajectory::Trajectory>(built);

  endpoint_.accept(id);
  const std::string fault = device_fault(arm, now);
  if (active_) {
    end({Kind::Canceled, ErrorCode::Successful, "preempted by " + goal_name(id)},
        fault.empty() ? nullptr : &arm, now_s);
  }
  if (!fault.empty()) {
    // Nothing of it is engaged: the arm keeps what it was doing.
    endpoint_.finish(id, {Kind::Aborted, ErrorCode::PathToleranceViolated, fault});
    console::ros_log(console::Level::Warn, goal_name(id) + " aborted: " + fault, kLogAborted);
    return;
  }
  Active next{id, built_trajectory, std::move(goal.tolerances), 0};
  next.generation = record_.engage(std::move(built_trajectory));
  active_ = std::move(next);
  console::ros_log(console::Level::Info,
                   goal_name(id) + " accepted: " + std::to_string(request.goal.points.size()) +
                       " points over " + console::fmt_number(duration_of(request.goal)) + " s",
                   kLogAccepted);
}

void GoalRunner::on_cancel(GoalId id, const arm::ArmState& arm, Clock::time_point now) {
  if (active_ && active_->id == id) {
    end({Kind::Canceled, ErrorCode::Successful, "cancelled"}, &arm, trajectory::seconds(now));
  } else {
    // Not running (any more): a goal the server still counts as pending ends here.
    endpoint_.finish(id, {Kind::Canceled, ErrorCode::Successful, "cancelled"});
  }
}

void GoalRunner::tick(const arm::ArmState& arm, Clock::time_point now) {
  if (!active_) return;
  const double now_s = trajectory::seconds(now);

  // A joints_cmd list released the record (and set the joints to hold): the topic has
  // the arm now.
  if (!record_.engaged() || record_.generation() != active_->generation) {
    return end({Kind::Aborted, ErrorCode::PathToleranceViolated, kTopicTookOverText}, nullptr, now_s);
  }
  if (const std::string fault = device_fault(arm, now); !fault.empty()) {
    return end({Kind::Aborted, ErrorCode::PathToleranceViolated, fault}, &arm, now_s);
  }

  const std::size_t n = record_.joint_count();
  const auto& t = active_->trajectory;
  t.sample(now_s, desired_);
  record_.clamp(desired_.position);
  const bool have_positions = arm.position.size() == n;
  const bool have_velocities = arm.velocity.size() == n;
  const trajectory::StateView actual{
      have_positions ? std::span<const double>(arm.position) : std::span<const double>(),
      have_velocities ? std::span<const double>(arm.velocity) : std::span<const double>(),
      {}};
  const trajectory::Verdict verdict =
      trajectory::judge(t, active_->tolerances, now_s, desired_.view(), actual);

  feedback_.time_from_start_s = now_s - t.start_time();
  feedback_.desired_position = desired_.position;
  feedback_.desired_velocity = desired_.velocity;
  feedback_.desired_acceleration = desired_.acceleration;
  feedback_.actual_position.assign(actual.position.begin(), actual.position.end());
  feedback_.actual_velocity.assign(actual.velocity.begin(), actual.velocity.end());
  feedback_.error_position.clear();
  for (std::size_t j = 0; j < actual.position.size(); ++j) {
    feedback_.error_position.push_back(desired_.position[j] - actual.position[j]);
  }
  feedback_.error_velocity.clear();
  for (std::size_t j = 0; j < actual.velocity.size(); ++j) {
    feedback_.error_velocity.push_back(desired_.velocity[j] - actual.velocity[j]);
  }
  endpoint_.feedback(active_->id, feedback_);

  switch (verdict.progress) {
    case trajectory::Progress::Running: break;
    case trajectory::Progress::Succeeded:
      // The engaged trajectory holds its last point from here on.
      end({Kind::Succeeded, ErrorCode::Successful, ""}, nullptr, now_s);
      break;
    case trajectory::Progress::PathToleranceViolated:
    case trajectory::Progress::GoalToleranceViolated:
      end({Kind::Aborted, trajectory::error_code(verdict.progress),
           trajectory::describe(verdict, joint_names_, active_->tolerances)},
          &arm, now_s);
      break;
  }
}

// ---- the task ------------------------------------------------------------------

void GoalQueue::push(Event e) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  (void)wake_.try_send('!');  // one pending wake-up is enough
}

rt::awaitable<std::deque<GoalQueue::Event>> GoalQueue::wait_for(std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lock(mutex_);
    // (A wake-up left in the channel by these events only makes the next wait return
    // at once, with nothing or with later events.)
    if (!events_.empty()) co_return std::exchange(events_, {});
  }
  (void)co_await wake_.recv_for(d);
  std::lock_guard lock(mutex_);
  co_return std::exchange(events_, {});
}

rt::awaitable<void> trajectory_action_task(arm_params::ArmConfig config, arm::SharedArmState arm,
                                           arm::SharedCommandSet commands,
                                           std::shared_ptr<trajectory::TrajectoryCommand> record,
                                           bool device_checks, std::shared_ptr<GoalBoard> board) {
  // Both live as long as the process: the server (which never goes away) calls the queue.
  auto* queue = new GoalQueue();
  auto starting = [queue] {
    std::string error;
    auto endpoint = start_trajectory_server(kTrajectoryActionName, *queue, error);
    return std::make_pair(endpoint.release(), error);
  };
  const auto [endpoint, error] = co_await rt::spawn_blocking(std::move(starting));
  if (!endpoint)
    fatal("Failed to start the action server " + std::string(kTrajectoryActionName) + ": " + error);

  GoalRunner runner(std::move(config), *record, *endpoint, device_checks);
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now();
  for (;;) {
    // Idle, the task only waits for goals; with a goal running, it also ticks.
    const auto wait = runner.running() ? std::max(next_tick - Clock::now(), Clock::duration::zero())
                                       : std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1));
    auto events = co_await queue->wait_for(wait);
    for (auto& event : events) {
      const arm::ArmState state = co_await arm->copy();
      if (auto* request = std::get_if<GoalRequest>(&event)) {
        const arm::JointCommandSet commanded = co_await commands->copy();
        const bool was_running = runner.running();
        runner.on_goal(std::move(*request), state, commanded, Clock::now());
        if (runner.running() && !was_running) next_tick = Clock::now();
      } else {
        runner.on_cancel(std::get<GoalId>(event), state, Clock::now());
      }
    }
    if (runner.running() && Clock::now() >= next_tick) {
      const arm::ArmState state = co_await arm->copy();
      runner.tick(state, Clock::now());
      // Late ticks are skipped, not caught up.
      next_tick += kTrajectoryTick;
      if (next_tick < Clock::now()) next_tick = Clock::now() + kTrajectoryTick;
    }
    if (board) {
      board->set(runner.summary(Clock::now()));
      board->set_goal(runner.running_goal());
    }
  }
}

}  // namespace ros_handler
