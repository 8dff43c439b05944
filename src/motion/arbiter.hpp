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
//      over"), and the joints the list did not command slow down from their desired
//      velocity to rest along a stop ramp (constant deceleration over the stop duration,
//      or longer where the joint's maximum acceleration needs it) and hold there. The
//      same when a trajectory is released from the record. Their brake flags stay
//      released until the topic's silence brake sets every flag.
//   4. Brakes: a joint the node positions (trajectory, stop, hold) has its brake
//      released; a joint on its joint command has the command's brake flag. The drive
//      board carries the flags, and the feedback document and the diagnostics show
//      them from there: what they show is what the device is sent.
//   5. Every other joint stays with its source: a trajectory (sampled at this cycle's
//      trajectory time: the goal, then its last point held; or a stop ramp, then its
//      hold), a held position, or the joint commands. With neither a stored command nor
//      a trajectory, nothing drives the arm and the cycle asks for control.
// The trajectory clock: while the controller's feedback is late (arm::kFeedbackLateMs),
// trajectory time slows down to a standstill, so the targets stop where they are instead
// of running ahead of an arm that nobody sees; a trajectory followed while the controller
// went offline stays still after its feedback returns (its goal ends). With a guard it slows down within the
// joints' maximum accelerations (from the desired velocities; at once where none moves),
// and speeds up again the same way when the feedback comes back; without one it stands
// still at once.
//
// The output guard (Guard), when given, is the last stage of decide(): every
// position the node computes for a joint (trajectory samples, splices, stop ramps,
// holds) passes it before it is published and sent; a joint on its joint command is
// followed by it (at its position target, or its measured position), so that the guard
// sets out from there when the node takes the joint.
//
// @par Thread Safety
// One owner (command_task). Reads the record without waiting (TrajectoryCommand::sample),
// writes only its atomics (pause, supersede, the drive board); allocates only in its
// constructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/interface/arm/health.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/motion/guard.hpp"
#include "src/trajectory/command.hpp"

namespace motion {

// The speed scaling's rate goes from 1 to 0 (or back) in this many seconds.
inline constexpr double kScalingRampS = 0.2;
// The stop ramp's length unless set otherwise, s.
inline constexpr double kDefaultStopDurationS = 0.2;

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

  // `guard` (one joint per joint of the record), when given, shapes every position
  // target the arbiter computes; it must outlive the arbiter.
  Arbiter(trajectory::TrajectoryCommand& record, Clock::time_point start, Guard* guard = nullptr);

  // Every cycle, first: moves the trajectory clock on by the time since the previous
  // cycle, unless the feedback is late. While a goal drives, the clock advances at the
  // speed scaling's rate, which follows the factor set along a ramp (kScalingRampS from
  // 1 to 0): a goal slows down to a pause and speeds up again without a step. Stops,
  // holds and topic commands run at rate 1.
  void advance_clock(const arm::ArmHealth& health, Clock::time_point now) noexcept;

  // ~output_guard/topic_commands (needs a guard): a joint on a position-mode joint
  // command is positioned through the guard too, and while the controller reports an
  // emergency stop or a motor error it is sent its measured position (the guard follows
  // it there, at rest), so that at the release it sets off from where it stands.
  void set_topic_guard(bool on) noexcept { topic_guard_ = on; }

  // The length of the stop ramp of joints left by a takeover, s (~trajectory/stop_duration).
  void set_stop_duration(double seconds) noexcept { stop_duration_s_ = seconds; }

  // The speed scaling factor wanted, in [0, 1] (the operator's /qortopic_arm/speed_scaling).
  void set_speed_scaling(double factor) noexcept { scaling_ = factor; }

  // Decides who drives each joint for this cycle's copy of JointCommandSet and
  // publishes it on the record's drive board. One entry per joint of the record.
  // `measured`: the joints' measured positions (rad), which the guard follows for a
  // joint whose command is not a position; may be empty.
  std::span<const JointDrive> decide(const arm::JointCommandSet& commands, Clock::time_point now,
                                     std::span<const double> measured = {}) noexcept;

  // One cycle without a device (simulation mode): the clock advanced as with fresh
  // feedback, then decide() without measured positions.
  void cycle_without_device(const arm::JointCommandSet& commands, Clock::time_point now) noexcept;

  // Nothing drives the arm: no stored command and no trajectory.
  bool idle() const noexcept { return idle_; }
  // A joint went over to a position the node computes (trajectory, stop, hold) in the
  // latest decide(): its brake flag must go out at once.
  bool newly_positioned() const noexcept { return newly_positioned_; }

 private:
  // Which input the arbiter follows for a joint (its own state; who drives the joint is
  // the JointDrive's source): none yet, the joint commands, the record, or a hold of its own.
  enum class Lane : std::uint8_t { None, Commands, Record, Held };

  // The factor by which late feedback slows trajectory time (1: not at all), and how
  // fast it may change (per second) so that no joint's desired velocity changes faster
  // than its maximum acceleration allows.
  double late_slope() const noexcept;
  // The guard's pass over this cycle's targets (decide's last step).
  void guard_targets(Clock::time_point now, std::span<const double> measured) noexcept;

  trajectory::TrajectoryCommand& record_;
  Guard* guard_;
  Clock::time_point last_tick_;
  std::optional<Clock::time_point> last_decide_;      // the guard's previous cycle
  std::optional<Clock::time_point> previous_decide_;  // decide()'s previous cycle
  double late_factor_ = 1.0;
  std::vector<Lane> lane_;
  std::vector<std::uint64_t> seen_revision_;
  // A joint held by the arbiter: a ramp from `from` at velocity `v` to rest over `t_s`
  // seconds from `since`, then the rest position; `brakes_mark` the commands' count of
  // silence brakes when the hold began.
  struct Held {
    double from = 0.0;
    double v = 0.0;
    double t_s = 0.0;
    Clock::time_point since{};
    std::uint64_t brakes_mark = 0;
    double at(Clock::time_point now) const noexcept;
  };
  std::vector<Held> held_;
  double stop_duration_s_ = kDefaultStopDurationS;
  bool topic_guard_ = false;
  bool fault_ = false;                  // emergency stop or motor error (advance_clock's health)
  std::vector<char> topic_positioned_;  // a topic target positioned through the guard this cycle
  std::vector<JointDrive> drive_;
  std::vector<trajectory::DriveBoard::Entry> entries_;  // the board's publication
  trajectory::Sample sample_;
  std::uint64_t followed_generation_ = 0;
  std::uint64_t offline_generation_ = 0;  // followed while the controller was offline
  bool idle_ = true;
  bool newly_positioned_ = false;
  double scaling_ = 1.0;       // the factor wanted
  double rate_ = 1.0;          // the rate in use, ramping towards it
  bool goal_driving_ = false;  // a goal drove a joint in the latest decide()
};

}  // namespace motion
