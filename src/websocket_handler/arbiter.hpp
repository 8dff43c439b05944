// Who drives each joint, decided once per 2 ms cycle in one place.
//
// The sources, and what happens when one takes over from another (the rule, top to
// bottom, as decide() applies it):
//   1. A trajectory engaged in the TrajectoryCommand record since the last cycle (a
//      goal, or the stop or hold that ended one) takes every joint, except a joint whose
//      joint command list was written after the engage. Its goal started from what the
//      joints were last commanded, so nothing steps.
//   2. A joint that got a new command in JointCommandSet (an accepted joint command
//      list, or a step of the initial pose) goes to that command at once, as the topic
//      path defines. Lists the intake refuses write nothing and change nothing here.
//   3. When the topic takes a joint from a trajectory, the trajectory drives nothing any
//      more: the arbiter supersedes it in the record (its goal ends, "the topic took
//      over"), and the joints the list did not command hold the position they were
//      last sent.
//   4. Brakes: a joint the node positions (trajectory, stop, hold) has its brake
//      released; a joint on its joint command has the command's brake flag. The drive
//      board carries the flags, and the feedback document and the diagnostics show
//      them from there: what they show is what the device is sent.
//   5. Every other joint stays with its source: a trajectory (sampled at this cycle's
//      trajectory time: the goal, then its last point held; or a stop ramp, then its
//      hold), a held position, or the joint commands. With neither a stored command nor
//      a trajectory, nothing drives the arm and the cycle asks for control.
// The trajectory clock: while the controller's feedback is late (arm::kFeedbackLateMs),
// trajectory time stands still, so the targets stay where they are instead of running
// ahead of an arm that nobody sees.
//
// @par Thread Safety
// One owner (command_task). Reads the record without waiting (TrajectoryCommand::sample),
// writes only its atomics (pause, supersede, the drive board); allocates only in its
// constructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/interface/arm/health.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/trajectory/command.hpp"

namespace websocket_handler {

// What drives one joint in a cycle.
struct JointDrive {
  trajectory::CommandSource source = trajectory::CommandSource::None;
  // True: the joint is sent `position` (rad) as a position target; false: its target
  // comes from its joint command.
  bool positioned = false;
  double position = 0.0;
  // The brake flag its brake messages carry: released while the node positions it,
  // else the joint command's flag.
  bool brake = false;
};

class Arbiter {
 public:
  using Clock = std::chrono::steady_clock;

  Arbiter(trajectory::TrajectoryCommand& record, Clock::time_point start);

  // Every cycle, first: moves the trajectory clock on by the time since the previous
  // cycle, unless the feedback is late.
  void advance_clock(const arm::ArmHealth& health, Clock::time_point now) noexcept;

  // Decides who drives each joint for this cycle's copy of JointCommandSet and
  // publishes it on the record's drive board. One entry per joint of the record.
  std::span<const JointDrive> decide(const arm::JointCommandSet& commands, Clock::time_point now) noexcept;

  // Nothing drives the arm: no stored command and no trajectory.
  bool idle() const noexcept { return idle_; }
  // A joint went over to a position the node computes (trajectory, stop, hold) in the
  // latest decide(): its brake flag must go out at once.
  bool newly_positioned() const noexcept { return newly_positioned_; }

 private:
  enum class Driver : std::uint8_t { None, Commands, Record, Held };

  trajectory::TrajectoryCommand& record_;
  Clock::time_point last_tick_;
  std::vector<Driver> driver_;
  std::vector<std::uint64_t> seen_revision_;
  std::vector<double> held_;
  std::vector<JointDrive> drive_;
  trajectory::Sample sample_;
  std::uint64_t followed_generation_ = 0;
  bool idle_ = true;
  bool newly_positioned_ = false;
};

}  // namespace websocket_handler
