#include "src/websocket_handler/arbiter.hpp"

#include <cmath>
#include <limits>

namespace websocket_handler {

using trajectory::CommandSource;

Arbiter::Arbiter(trajectory::TrajectoryCommand& record, Clock::time_point start)
    : record_(record),
      last_tick_(start),
      driver_(record.joint_count(), Driver::None),
      seen_revision_(record.joint_count(), 0),
      held_(record.joint_count(), 0.0),
      drive_(record.joint_count()),
      sample_(record.joint_count()) {}

void Arbiter::advance_clock(const arm::ArmHealth& health, Clock::time_point now) noexcept {
  const double dt = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  if (health.has_feedback && health.feedback_late && dt > 0.0) record_.pause(dt);
}

std::span<const JointDrive> Arbiter::decide(const arm::JointCommandSet& commands,
                                            Clock::time_point now) noexcept {
  const std::size_t n = driver_.size();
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
      if (driver_[j] != Driver::Record && driver_[j] != Driver::Held) newly_positioned_ = true;
      driver_[j] = Driver::Record;
    }
  }

  // 2. A new joint command takes its joint at once.
  bool taken = false;
  for (std::size_t j = 0; j < n; ++j) {
    if (revision(j) == seen_revision_[j]) continue;
    seen_revision_[j] = revision(j);
    if (driver_[j] == Driver::Record) taken = true;
    driver_[j] = Driver::Commands;
  }

  // 3. The topic took joints from the trajectory: it drives none any more; the joints
  // it still had hold what they were last sent. A trajectory released from the record
  // leaves its joints holding in the same way.
  const bool followed_live = live && info.generation == followed_generation_;
  if (taken && followed_live) record_.supersede(followed_generation_);
  for (std::size_t j = 0; j < n; ++j) {
    if (driver_[j] == Driver::Record && (taken || !followed_live)) {
      driver_[j] = Driver::Held;
      held_[j] = drive_[j].positioned ? drive_[j].position : sample_.position[j];
    }
  }

  // 4., 5. This cycle's targets and brake flags.
  const bool after_end = t >= info.end_time;
  idle_ = !commands.last_command;
  auto& board = record_.board();
  for (std::size_t j = 0; j < n; ++j) {
    JointDrive& d = drive_[j];
    switch (driver_[j]) {
      case Driver::Record:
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
      case Driver::Held:
        d = {CommandSource::Hold, true, held_[j], false};
        idle_ = false;
        break;
      case Driver::Commands:
      case Driver::None: {
        const bool from_pose =
            j < commands.origin.size() && commands.origin[j] == arm::CommandOrigin::InitialPose;
        d.positioned = false;
        d.brake = j < commands.braking_state.size() && commands.braking_state[j];
        d.source = driver_[j] == Driver::None ? CommandSource::None
                   : from_pose                ? CommandSource::InitialPose
                                              : CommandSource::Topic;
        const bool position_mode =
            j < commands.mode.size() && commands.mode[j].kind == arm::ControlMode::Kind::Position;
        d.position = position_mode && j < commands.position.size() ? commands.position[j]
                                                                   : std::numeric_limits<double>::quiet_NaN();
        break;
      }
    }
    board.publish(j, d.source, d.position, d.brake);
  }
  return drive_;
}

}  // namespace websocket_handler
