#include "src/ros_handler/trajectory_goals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "console/console.hpp"
#include "console/format.hpp"
#include "korv-panic/lib.hpp"
#include "src/interface/arm/health.hpp"

namespace ros_handler {
namespace {

constexpr const char* kModule = "ros_handler";
// Node log sites of the goals.
constexpr console::LogSite kLogAccepted{kModule, 301};
constexpr console::LogSite kLogRefused{kModule, 302};
constexpr console::LogSite kLogSucceeded{kModule, 303};
constexpr console::LogSite kLogAborted{kModule, 304};
constexpr console::LogSite kLogCancelled{kModule, 305};

using trajectory::ErrorCode;
using Kind = GoalOutcome::Kind;

std::string goal_name(GoalId id) { return "Trajectory goal " + std::to_string(id); }

// Seconds covered by a goal's points.
double duration_of(const trajectory::Goal& goal) {
  return goal.points.empty() ? 0.0 : goal.points.back().time_from_start_s;
}

}  // namespace

trajectory::Tolerances default_tolerances(std::size_t joints, const GoalSettings& settings) {
  trajectory::Tolerances t;
  t.path.assign(joints, {});
  t.goal.assign(joints, {});
  for (std::size_t j = 0; j < joints; ++j) t.goal[j].position = settings.goal_tolerance_of(j);
  t.goal_time_s = settings.goal_time_s;
  t.stopped_velocity = settings.stopped_velocity;
  return t;
}

std::string moving_joints(const arm::ArmState& arm, const std::vector<std::string>& joint_names,
                          double stopped_velocity) {
  std::string out;
  for (std::size_t j = 0; j < arm.velocity.size(); ++j) {
    const double v = arm.velocity[j];
    if (!(std::fabs(v) > stopped_velocity)) continue;
    if (!out.empty()) out += ", ";
    out += (j < joint_names.size() ? joint_names[j] : "joint_" + std::to_string(j + 1)) + " at " +
           console::fmt_number(std::round(v * 1000.0) / 1000.0) + " rad/s";
  }
  return out;
}

GoalRunner::GoalRunner(arm_params::ArmConfig config, trajectory::TrajectoryCommand& record,
                       GoalEndpoint& endpoint, bool device_checks, GoalSettings settings)
    : config_(std::move(config)),
      limits_(arm_params::driven_joint_limits(config_)),
      record_(record),
      endpoint_(endpoint),
      device_checks_(device_checks),
      settings_(settings),
      desired_(record.joint_count()) {
  for (std::size_t j = 0; j < record_.joint_count() && j < config_.joints.size(); ++j) {
    joint_names_.push_back(config_.joints[j].joint_name);
  }
  for (std::size_t j = 0; j < record_.joint_count(); ++j) {
    max_acceleration_.push_back(settings_.max_acceleration_of(j));
  }
  // In simulation mode nothing moves an arm to the targets: the measured positions say
  // nothing of a goal's end, and only a goal's own goal tolerances judge it.
  if (!device_checks_) settings_.goal_tolerance.assign(record_.joint_count(), 0.0);
  feedback_.joint_names = joint_names_;
}

std::optional<GoalId> GoalRunner::running_goal() const {
  if (!active_) return std::nullopt;
  return active_->id;
}

std::string GoalRunner::summary(Clock::time_point now) const {
  if (!active_) return {};
  const auto& t = active_->trajectory;
  const double left = t.end_time() - record_.time_at(now);
  if (left > 0.0)
    return fmt::format("goal {}: {} points, last in {:.1f} s", active_->id, active_->points, left);
  return fmt::format("goal {}: {} points, settling at the last point", active_->id, active_->points);
}

std::string GoalRunner::device_fault(const arm::ArmState& arm, Clock::time_point now) const {
  if (!device_checks_) return {};
  const arm::ArmHealth health = arm::arm_health(arm, now);
  if (!health.online) return "the arm controller is offline: no status for more than 1 s";
  if (const auto* stop = health.stop) {
    return "emergency stop (category " + std::to_string(stop->category) + "): " + stop->reason;
  }
  if (const auto j = health.motor_error_joint) {
    const std::string joint = *j < joint_names_.size() ? joint_names_[*j] : "joint " + std::to_string(*j + 1);
    return joint + " reports the motor error " + std::string(arm::motor_error_name(health.motor_error));
  }
  return {};
}

std::vector<double> GoalRunner::measured(const arm::ArmState& arm) const {
  std::vector<double> out(record_.joint_count(), 0.0);
  for (std::size_t j = 0; j < out.size() && j < arm.position.size(); ++j) {
    if (std::isfinite(arm.position[j])) out[j] = arm.position[j];
  }
  return out;
}

bool GoalRunner::driving_state(double t, trajectory::Trajectory& engaged, trajectory::Sample& state) const {
  bool driving = false;
  record_.with_engaged([&](const trajectory::Trajectory& trajectory, std::uint64_t generation) {
    if (generation <= record_.superseded()) return;
    engaged = trajectory;
    driving = true;
  });
  if (!driving) return false;
  engaged.sample(t, state);
  record_.clamp(state.position);
  return true;
}

trajectory::StartState GoalRunner::commanded_start(const arm::ArmState& arm,
                                                   const arm::JointCommandSet& commands, double) const {
  const std::size_t n = record_.joint_count();
  trajectory::StartState start;
  start.positions = measured(arm);
  const auto& board = record_.board();
  for (std::size_t j = 0; j < n; ++j) {
    const double sent = board.published() ? board.position(j) : std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(sent)) {
      start.positions[j] = sent;
    } else if (commands.last_command && j < commands.mode.size() && j < commands.position.size() &&
               commands.mode[j].kind == arm::ControlMode::Kind::Position &&
               std::isfinite(commands.position[j])) {
      start.positions[j] = commands.position[j];
    }
  }
  record_.clamp(start.positions);
  return start;
}

void GoalRunner::stop_motion(double t, bool ramp) {
  trajectory::Trajectory engaged;
  trajectory::Sample state(record_.joint_count());
  if (!driving_state(t, engaged, state)) return;
  // The ramp runs at rate 1: it sets out from the joints' velocity as the speed scaling
  // made it (desired velocity times the rate, acceleration times its square).
  const double rate = record_.rate();
  for (auto& v : state.velocity) v *= rate;
  for (auto& a : state.acceleration) a *= rate * rate;
  const trajectory::Trajectory stop =
      ramp ? trajectory::Trajectory::ramp(state.view(), t, settings_.stop_duration_s)
           : trajectory::Trajectory::hold(state.position, t);
  record_.engage(trajectory::Trajectory::splice(engaged, t, stop, t), trajectory::TrajectoryKind::Stop);
}

void GoalRunner::end(GoalOutcome outcome, Then then, double t) {
  if (!active_) return;
  if (then != Then::Nothing) stop_motion(t, then == Then::StopRamp);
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

trajectory::GoalCheck GoalRunner::check(const trajectory::Goal& goal) const {
  return trajectory::check_goal(goal, config_, default_tolerances(record_.joint_count(), settings_));
}

void GoalRunner::on_goal(GoalRequest request, const arm::ArmState& arm, const arm::JointCommandSet& commands,
                         Clock::time_point now) {
  trajectory::GoalCheck checked = request.goal.points.empty() ? trajectory::GoalCheck{} : check(request.goal);
  on_goal(std::move(request), std::move(checked), arm, commands, now);
}

void GoalRunner::on_goal(GoalRequest request, trajectory::GoalCheck checked, const arm::ArmState& arm,
                         const arm::JointCommandSet& commands, Clock::time_point now) {
  const double arrived = record_.time_at(now);
  const GoalId id = request.id;
  const auto refuse = [&](const trajectory::Rejection& r) {
    endpoint_.reject(id, r);
    console::ros_log(console::Level::Warn, goal_name(id) + " refused: " + r.error_string, kLogRefused);
  };
  const auto accepted = [&] {
    endpoint_.accept(id);
    console::ros_log(console::Level::Info,
                     goal_name(id) + " accepted: " + std::to_string(request.goal.points.size()) +
                         " points over " + console::fmt_number(duration_of(request.goal)) + " s",
                     kLogAccepted);
  };

  if (shutting_down_) return refuse({ErrorCode::InvalidGoal, kShutdownText});

  // An empty trajectory means "stop here": whatever moves comes to rest along the stop
  // ramp, and the goal has done what it asked.
  if (request.goal.points.empty()) {
    accepted();
    if (active_) {
      end({Kind::Canceled, ErrorCode::Successful, "preempted by " + goal_name(id)}, Then::StopRamp, arrived);
    } else {
      stop_motion(arrived, true);
    }
    endpoint_.finish(id, {Kind::Succeeded, ErrorCode::Successful, ""});
    console::ros_log(console::Level::Info, goal_name(id) + " succeeded", kLogSucceeded);
    return;
  }

  if (const auto* r = std::get_if<trajectory::Rejection>(&checked)) return refuse(*r);
  auto& goal = std::get<trajectory::CheckedGoal>(checked);

  // The goal's start on the trajectory clock: its stamp's time (on the clock as it
  // arrived), or for a zero stamp the time from which it is engaged, so that the time the
  // check took (100,000 points take a while) is no part of its motion. Then the switch
  // from what drives the arm now: at its start, or now when that has passed.
  const double t = record_.time_at(clock_ ? clock_() : now);
  const double start_s = request.start_offset_s ? arrived + *request.start_offset_s : t;
  const double switch_s = std::max(start_s, t);
  // It sets out from the desired state at the switch of the trajectory that drives the
  // arm (which runs on until then), else from what the joints were last sent.
  trajectory::Trajectory before;
  trajectory::Sample at_switch(record_.joint_count());
  const bool driven = driving_state(switch_s, before, at_switch);
  // A trajectory that has reached its end by the switch holds still from then on: the
  // new one alone, setting out from there, is the same motion, and needs no splice.
  const bool splice = driven && !before.finished(switch_s);
  const trajectory::StartState start =
      driven ? trajectory::StartState{at_switch.position, at_switch.velocity, at_switch.acceleration}
             : commanded_start(arm, commands, t);
  auto built = trajectory::Trajectory::build(goal, start, start_s, t);
  if (const auto* r = std::get_if<trajectory::Rejection>(&built)) return refuse(*r);
  auto& built_trajectory = std::get<trajectory::Trajectory>(built);

  // Nothing beyond the joints' velocity limits, then nothing beyond their acceleration
  // limits, from the switch on (the bridge from the current state included), checked on
  // every segment's polynomial.
  // To the mrad/s and 0.1 ms: the clock's seconds are large, their last digits noise.
  const auto rounded = [](double v, double per_unit) {
    return console::fmt_number(std::round(v * per_unit) / per_unit);
  };
  const auto joint_name = [&](std::size_t j) { return j < joint_names_.size() ? joint_names_[j] : "?"; };
  if (const auto excess = trajectory::first_speed_excess(built_trajectory, limits_, switch_s)) {
    return refuse({ErrorCode::InvalidGoal, joint_name(excess->joint) + " would move at " +
                                               rounded(excess->velocity, 1e3) + " rad/s " +
                                               rounded(excess->time_s - start_s, 1e4) +
                                               " s after the trajectory's start, beyond its velocity limit " +
                                               console::fmt_number(excess->limit) + " rad/s"});
  }
  if (const auto excess = trajectory::first_acceleration_excess(built_trajectory, max_acceleration_, switch_s,
                                                                trajectory::kStartPointTolerance)) {
    return refuse({ErrorCode::InvalidGoal,
                   joint_name(excess->joint) + " would accelerate at " + rounded(excess->acceleration, 1e3) +
                       " rad/s^2 " + rounded(excess->time_s - start_s, 1e4) +
                       " s after the trajectory's start, beyond its acceleration limit " +
                       console::fmt_number(excess->limit) + " rad/s^2 (~limits/max_acceleration)"});
  }
  trajectory::Trajectory engaged = splice
                                       ? trajectory::Trajectory::splice(before, switch_s, built_trajectory, t)
                                       : std::move(built_trajectory);

  accepted();
  const std::string fault = device_fault(arm, now);
  if (active_) {
    end({Kind::Canceled, ErrorCode::Successful, "preempted by " + goal_name(id)},
        fault.empty() ? Then::Nothing : Then::HoldCommanded, t);
  }
  if (!fault.empty()) {
    // Nothing of it is engaged: the arm keeps what it was last commanded.
    endpoint_.finish(id, {Kind::Aborted, ErrorCode::PathToleranceViolated, fault});
    console::ros_log(console::Level::Warn, goal_name(id) + " aborted: " + fault, kLogAborted);
    return;
  }
  Active next{id, engaged, std::move(goal.tolerances), 0, start_s, request.goal.points.size()};
  if (!request.start_offset_s && !splice && clock_) {
    // It sets out from rest: started as late as it is engaged, it moves exactly as planned
    // (accepting, the copy above and ending the previous goal took time too).
    const double late = record_.time_at(clock_()) - t;
    if (late > 0.0) {
      engaged.shift(late);
      next.trajectory.shift(late);
      next.start_s += late;
    }
  }
  next.generation = record_.engage(std::move(engaged), trajectory::TrajectoryKind::Goal, now);
  active_ = std::move(next);
}

void GoalRunner::on_cancel(GoalId id, const arm::ArmState& arm, Clock::time_point now) {
  if (active_ && active_->id == id) {
    std::string text = "cancelled";
    // Said as it is: the stop ramp has only begun, and a lagging arm may take longer.
    if (const std::string moving = moving_joints(arm, joint_names_, settings_.stopped_velocity);
        !moving.empty()) {
      text += "; the arm is not at rest yet, measured: " + moving;
    }
    end({Kind::Canceled, ErrorCode::Successful, text}, Then::StopRamp, record_.time_at(now));
  } else {
    // Not running (any more): a goal the server still counts as pending ends here.
    endpoint_.finish(id, {Kind::Canceled, ErrorCode::Successful, "cancelled"});
  }
}

bool GoalRunner::on_shutdown(Clock::time_point now) {
  shutting_down_ = true;
  if (!active_) return false;
  end({Kind::Aborted, ErrorCode::PathToleranceViolated, kShutdownText}, Then::StopRamp, record_.time_at(now));
  return true;
}

std::string GoalRunner::on_hold(const arm::ArmState& arm, const arm::JointCommandSet& commands,
                                Clock::time_point now) {
  if (!device_checks_) return "simulation mode: there is no arm controller";
  const arm::ArmHealth health = arm::arm_health(arm, now);
  if (!health.online) return "the arm controller is offline: no status for more than 1 s";
  if (const auto* stop = health.stop) {
    return "emergency stop (category " + std::to_string(stop->category) + "): " + stop->reason;
  }
  const double t = record_.time_at(now);
  if (active_) {
    end({Kind::Canceled, ErrorCode::Successful, kHoldPreemptText}, Then::StopRamp, t);
    return {};
  }
  trajectory::Trajectory engaged;
  trajectory::Sample state(record_.joint_count());
  if (driving_state(t, engaged, state)) {
    stop_motion(t, true);
    return {};
  }
  // The topic or the initial pose drives the joints: they hold what was last sent.
  record_.engage(trajectory::Trajectory::hold(commanded_start(arm, commands, t).positions, t),
                 trajectory::TrajectoryKind::Stop);
  return {};
}

void GoalRunner::tick(const arm::ArmState& arm, Clock::time_point now) {
  if (!active_) return;
  const double t = record_.time_at(now);

  // The arbiter gave the joints to an accepted joints_cmd list: the topic has the arm now.
  if (record_.superseded() >= active_->generation || !record_.engaged() ||
      record_.generation() != active_->generation) {
    return end({Kind::Aborted, ErrorCode::PathToleranceViolated, kTopicTookOverText}, Then::Nothing, t);
  }
  // A controller fault: the joints hold what they were last commanded (trajectory time
  // stood still while the feedback was late, so that is where the targets are).
  if (const std::string fault = device_fault(arm, now); !fault.empty()) {
    return end({Kind::Aborted, ErrorCode::PathToleranceViolated, fault}, Then::HoldCommanded, t);
  }

  const std::size_t n = record_.joint_count();
  const auto& trajectory = active_->trajectory;
  trajectory.sample(t, desired_);
  record_.clamp(desired_.position);
  const bool have_positions = arm.position.size() == n;
  const bool have_velocities = arm.velocity.size() == n;
  const trajectory::StateView actual{
      have_positions ? std::span<const double>(arm.position) : std::span<const double>(),
      have_velocities ? std::span<const double>(arm.velocity) : std::span<const double>(),
      {}};
  const trajectory::Verdict verdict =
      trajectory::judge(trajectory, active_->tolerances, t, desired_.view(), actual);

  feedback_.time_from_start_s = t - active_->start_s;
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
      end({Kind::Succeeded, ErrorCode::Successful, ""}, Then::Nothing, t);
      break;
    case trajectory::Progress::PathToleranceViolated:
    case trajectory::Progress::GoalToleranceViolated:
      end({Kind::Aborted, trajectory::error_code(verdict.progress),
           trajectory::describe(verdict, joint_names_, active_->tolerances)},
          Then::StopRamp, t);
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
                                           bool device_checks, std::shared_ptr<GoalBoard> board,
                                           GoalSettings settings, std::shared_ptr<GoalQueue> shared_queue) {
  // Both live as long as the process: the server (which never goes away) calls the queue.
  GoalQueue* queue = shared_queue ? shared_queue.get() : new GoalQueue();
  auto starting = [queue] {
    std::string error;
    auto endpoint = start_trajectory_server(kTrajectoryActionName, *queue, error);
    return std::make_pair(endpoint.release(), error);
  };
  const auto [endpoint, error] = co_await rt::spawn_blocking(std::move(starting));
  if (!endpoint)
    fatal("Failed to start the action server " + std::string(kTrajectoryActionName) + ": " + error);

  GoalRunner runner(std::move(config), *record, *endpoint, device_checks, settings);
  runner.set_clock([] { return std::chrono::steady_clock::now(); });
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
        // The check (100,000 points take about 0.1 s) on the blocking pool, so that the
        // shared workers go on reading the arm's status meanwhile.
        const auto arrived = Clock::now();
        trajectory::GoalCheck checked;
        if (!request->goal.points.empty()) {
          auto checking = [&runner, goal = &request->goal] { return runner.check(*goal); };
          checked = co_await rt::spawn_blocking(std::move(checking));
        }
        const arm::ArmState fresh = co_await arm->copy();
        const arm::JointCommandSet commanded = co_await commands->copy();
        const bool was_running = runner.running();
        runner.on_goal(std::move(*request), std::move(checked), fresh, commanded, arrived);
        if (runner.running() && !was_running) next_tick = Clock::now();
      } else if (auto* hold = std::get_if<HoldRequest>(&event)) {
        const arm::JointCommandSet commanded = co_await commands->copy();
        hold->answer->set_value(runner.on_hold(state, commanded, Clock::now()));
      } else if (auto* shutdown = std::get_if<ShutdownRequest>(&event)) {
        shutdown->done->set_value(runner.on_shutdown(Clock::now()));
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
