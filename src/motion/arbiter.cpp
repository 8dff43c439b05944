#include "src/motion/arbiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "console/console.hpp"

namespace motion {

using trajectory::CommandSource;

namespace {
// Node log site of the guard's report of targets that are not numbers.
constexpr console::LogSite kLogNotFinite{"motion", 401};
// The late-feedback slow-down keeps each joint's deceleration to this share of its
// maximum acceleration (the rest is left to the trajectory's own acceleration).
constexpr double kLateShare = 0.9;
}  // namespace

Arbiter::Arbiter(trajectory::TrajectoryCommand& record, Clock::time_point start, Guard* guard)
    : record_(record),
      guard_(guard),
      last_tick_(start),
      lane_(record.joint_count(), Lane::None),
      seen_revision_(record.joint_count(), 0),
      held_(record.joint_count()),
      topic_positioned_(record.joint_count(), 0),
      drive_(record.joint_count()),
      entries_(record.joint_count()),
      sample_(record.joint_count()) {}

double Arbiter::Held::at(Clock::time_point now) const noexcept {
  const double tau = std::chrono::duration<double>(now - since).count();
  if (t_s <= 0.0 || tau >= t_s) return from + v * std::max(t_s, 0.0) / 2.0;
  if (tau <= 0.0) return from;
  return from + v * tau - v * tau * tau / (2.0 * t_s);
}

double Arbiter::late_slope() const noexcept {
  constexpr double kAtOnce = std::numeric_limits<double>::infinity();
  if (!guard_) return kAtOnce;
  double slope = kAtOnce;
  for (std::size_t j = 0; j < sample_.velocity.size() && j < guard_->joint_count(); ++j) {
    const double v = std::abs(sample_.velocity[j]) * rate_;
    const double a = guard_->bounds(j).max_acceleration;
    if (v > 0.0 && a > 0.0) slope = std::min(slope, kLateShare * a / v);
  }
  return slope;
}

void Arbiter::advance_clock(const arm::ArmHealth& health, Clock::time_point now) noexcept {
  fault_ = health.stop != nullptr || health.motor_error_joint.has_value();
  const double dt = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  if (dt <= 0.0) return;
  // A trajectory that was followed while the controller went offline does not set off
  // again by itself: its goal ends (offline), and only a trajectory engaged after that
  // (the hold that ends it, a new goal) runs.
  if (health.has_feedback && !health.online && followed_generation_ != 0)
    offline_generation_ = followed_generation_;
  const bool late = (health.has_feedback && health.feedback_late) ||
                    (offline_generation_ != 0 && offline_generation_ == followed_generation_);
  // Late feedback slows trajectory time down to a standstill; fresh feedback lets it run
  // again, both within the joints' accelerations.
  const double late_step = late_slope() * dt;
  late_factor_ = late ? std::max(0.0, late_factor_ - late_step) : std::min(1.0, late_factor_ + late_step);
  if (!late) {
    if (goal_driving_) {
      const double step = dt / kScalingRampS;
      rate_ = std::clamp(scaling_, rate_ - step, rate_ + step);
    } else {
      rate_ = 1.0;
    }
  }
  const double rate = rate_ * late_factor_;
  record_.clock_step(trajectory::seconds(now), rate < 1.0 ? (1.0 - rate) * dt : 0.0, rate);
}

void Arbiter::cycle_without_device(const arm::JointCommandSet& commands, Clock::time_point now) noexcept {
  arm::ArmHealth fresh;
  fresh.has_feedback = true;
  fresh.online = true;
  fresh.feedback_late = false;
  advance_clock(fresh, now);
  decide(commands, now);
}

void Arbiter::guard_targets(Clock::time_point now, std::span<const double> measured) noexcept {
  if (!guard_) return;
  const double dt = last_decide_ ? std::chrono::duration<double>(now - *last_decide_).count() : kPlanDtS;
  last_decide_ = now;
  bool shaped = false;
  for (std::size_t j = 0; j < drive_.size(); ++j) {
    JointDrive& d = drive_[j];
    const double here = j < measured.size() ? measured[j] : std::numeric_limits<double>::quiet_NaN();
    if (!d.positioned) {
      guard_->follow(j, std::isfinite(d.position) ? d.position : here);
      continue;
    }
    // A guarded topic target during an emergency stop or motor error: the measured
    // position, which the guard sets out from at the release.
    if (topic_positioned_[j] && fault_ && std::isfinite(here)) {
      guard_->follow(j, here);
      d.position = here;
      continue;
    }
    d.position = guard_->apply(j, d.position, dt);
    shaped = shaped || guard_->limited(j);
    // Not the steady path: said once per run of targets that are not numbers.
    if (guard_->take_not_finite_report(j)) {
      console::ros_log(console::Level::Error, guard_->not_finite_text(j), kLogNotFinite);
    }
  }
  if (shaped) record_.board().count_shaped();
}

std::span<const JointDrive> Arbiter::decide(const arm::JointCommandSet& commands, Clock::time_point now,
                                            std::span<const double> measured) noexcept {
  const std::size_t n = lane_.size();
  const auto revision = [&](std::size_t j) {
    return j < commands.revision.size() ? commands.revision[j] : 0;
  };
  const double t = record_.time_at(now);
  trajectory::TrajectoryCommand::SampleInfo info;
  const bool live = record_.sample(t, sample_, &info) && info.generation > record_.superseded();
  newly_positioned_ = false;

  // 1. A trajectory engaged since the last cycle takes every joint whose command is older.
  if (live && info.generation != followed_generation_) {
    followed_generation_ = info.generation;
    const bool list_after = commands.last_command && *commands.last_command > info.engaged_at;
    for (std::size_t j = 0; j < n; ++j) {
      // A list written after the engage takes its joints back in step 2 (and so the
      // trajectory is superseded there).
      if (!(list_after && revision(j) != seen_revision_[j])) seen_revision_[j] = revision(j);
      if (lane_[j] != Lane::Record && lane_[j] != Lane::Held) newly_positioned_ = true;
      lane_[j] = Lane::Record;
    }
  }

  // 2. A new joint command takes its joint at once.
  bool taken = false;
  for (std::size_t j = 0; j < n; ++j) {
    if (revision(j) == seen_revision_[j]) continue;
    seen_revision_[j] = revision(j);
    if (lane_[j] == Lane::Record) taken = true;
    lane_[j] = Lane::Commands;
  }

  // 3. The topic took joints from the trajectory: it drives none any more; the joints
  // it still had hold what they were last sent. A trajectory released from the record
  // leaves its joints holding in the same way.
  const bool followed_live = live && info.generation == followed_generation_;
  goal_driving_ = followed_live && info.kind == trajectory::TrajectoryKind::Goal;
  if (taken && followed_live) record_.supersede(followed_generation_);
  for (std::size_t j = 0; j < n; ++j) {
    if (lane_[j] == Lane::Record && (taken || !followed_live)) {
      lane_[j] = Lane::Held;
      // From what it was last sent, at the velocity it was last meant to have.
      Held& h = held_[j];
      h.from = drive_[j].positioned ? drive_[j].position : sample_.position[j];
      h.v = std::isfinite(sample_.velocity[j]) ? sample_.velocity[j] * record_.rate() : 0.0;
      const double a = guard_ && j < guard_->joint_count() ? guard_->bounds(j).max_acceleration : 0.0;
      h.t_s = std::max(stop_duration_s_, a > 0.0 ? std::abs(h.v) / (kLateShare * a) : 0.0);
      // (The ramp starts where the joint was last sent, at that cycle's time.)
      h.since = previous_decide_.value_or(now);
      h.brakes_mark = commands.brakes_engaged;
    }
  }

  // 4., 5. This cycle's targets and brake flags.
  const bool after_end = t >= info.end_time;
  idle_ = !commands.last_command;
  auto& board = record_.board();
  for (std::size_t j = 0; j < n; ++j) {
    JointDrive& d = drive_[j];
    switch (lane_[j]) {
      case Lane::Record:
        topic_positioned_[j] = 0;
        d.positioned = true;
        d.position = sample_.position[j];
        d.brake = false;
        if (info.kind == trajectory::TrajectoryKind::Goal) {
          d.source = after_end ? CommandSource::Hold : CommandSource::Trajectory;
        } else {
          d.source = after_end ? CommandSource::Hold : CommandSource::Stop;
        }
        idle_ = false;
        break;
      case Lane::Held: {
        topic_positioned_[j] = 0;
        // Braked only once the topic's silence brake has set every flag since the hold.
        const bool braked = commands.brakes_engaged != held_[j].brakes_mark &&
                            j < commands.braking_state.size() && commands.braking_state[j];
        d = {CommandSource::Hold, true, held_[j].at(now), braked};
        idle_ = false;
        break;
      }
      case Lane::Commands:
      case Lane::None: {
        const bool from_pose =
            j < commands.origin.size() && commands.origin[j] == arm::CommandOrigin::InitialPose;
        d.positioned = false;
        d.brake = j < commands.braking_state.size() && commands.braking_state[j];
        d.source = lane_[j] == Lane::None ? CommandSource::None
                   : from_pose            ? CommandSource::InitialPose
                                          : CommandSource::Topic;
        const bool position_mode =
            j < commands.mode.size() && commands.mode[j].kind == arm::ControlMode::Kind::Position;
        d.position = position_mode && j < commands.position.size() ? commands.position[j]
                                                                   : std::numeric_limits<double>::quiet_NaN();
        // The topic guard: a position-mode target goes out through the guard.
        topic_positioned_[j] = topic_guard_ && guard_ && lane_[j] == Lane::Commands && position_mode &&
                               std::isfinite(d.position);
        d.positioned = topic_positioned_[j] != 0;
        break;
      }
    }
  }
  // The last stage: the guard, then the board shows what is sent.
  guard_targets(now, measured);
  previous_decide_ = now;
  for (std::size_t j = 0; j < n; ++j) entries_[j] = {drive_[j].source, drive_[j].position, drive_[j].brake};
  board.publish(entries_);
  return drive_;
}

}  // namespace motion
