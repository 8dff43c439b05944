#pragma once
// The latest command of every joint, and its conversion into motor targets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proto/messages.hpp"
#include "runtime/async_mutex.hpp"
#include "src/interface/arm/control_mode.hpp"
#include "src/interface/arm/drive_source.hpp"

namespace arm {

inline constexpr double kPi = 3.141592653589793;

// Who wrote a joint's command: None (nothing yet), InitialPose (a step of the start-up
// move to the initial pose) or Topic (an accepted joint command of
// /qortopic_arm/joints_cmd), in the node's one name for who drives a joint.
using CommandOrigin = DriveSource;

// One entry per joint in every list; entry i belongs to joint i+1. Written only through
// the methods below (under the record's lock); the command cycle's arbiter reads a copy
// and decides, per joint, whether these commands drive it.
struct JointCommandSet {
  std::vector<ControlMode> mode;    // initially lock_mode
  std::vector<double> position;     // commanded angle, rad
  std::vector<double> velocity;     // commanded speed, controller units
  std::vector<double> effort;       // commanded torque, controller units
  std::vector<float> mit_kp;        // MIT stiffness gain in use
  std::vector<float> mit_kd;        // MIT damping gain in use
  std::vector<bool> braking_state;  // brake flag the node commands
  // When a command (or start-up pose step) was last written; absent before the first.
  std::optional<std::chrono::steady_clock::time_point> last_command;
  // Per joint: counts the commands written into the entry (apply, apply_pose_step), so
  // that a reader of two copies sees which joints got a new command in between.
  std::vector<std::uint64_t> revision;
  std::vector<CommandOrigin> origin;  // who wrote the joint's command
  // Counts set_all_brakes(true) (the topic's silence brake, the set_brakes service): the
  // arbiter brakes the joints it holds once this moved on.
  std::uint64_t brakes_engaged = 0;

  // Replaces every list by n initial entries; last_command is left as it is.
  void init_joints(std::size_t n);

  // Writes one validated joint command into entry i: last_command = now; mode and the
  // three values; the gains (rounded to 32-bit floats) only for MIT with both gains;
  // the brake flag when given; a new revision, origin Topic. An index outside the lists
  // changes nothing.
  void apply(std::size_t i, const ControlMode& mode, double pos, double vel, double effort,
             const std::optional<JointCtlExtraParams>& extra);

  // One step of the move to the initial pose: every joint in position mode at
  // `positions` (one per joint; extra entries ignored), last_command = now, a new
  // revision, origin InitialPose.
  void apply_pose_step(std::span<const double> positions);

  // Every brake flag set (the topic's silence brake) or released (a trajectory takes
  // the arm); the commands themselves stay.
  void set_all_brakes(bool engaged);

  bool operator==(const JointCommandSet&) const = default;
};

// Angle (rad) -> encoder pulses with the zero angle at half a revolution:
// ((pos * 0.5) / pi) * ppr + ppr * 0.5, truncated toward zero, saturating at the int64
// range (NaN -> 0). ppr 0 gives 0.
std::int64_t angle_to_pulses(double pos, std::uint32_t ppr);

// Saturating truncation of a double to int64: NaN -> 0, beyond the range -> the bound.
std::int64_t saturating_to_i64(double v);

// Target of joint i by its mode: position -> pulses, speed -> velocity, MIT -> torque
// effort + ((pos - current) * kp + vel * kd), torque -> effort, others -> no case.
// `current` is the joint's angle (rad) and `ppr` its pulses per revolution as last
// reported.
proto::SingleMotorTarget to_motor_target(const JointCommandSet& set, std::size_t i, double current,
                                         std::uint32_t ppr);

// One target per entry of `mode`, in joint order (missing current/ppr entries count as 0).
std::vector<proto::SingleMotorTarget> to_motor_targets(const JointCommandSet& set,
                                                       const std::vector<double>& current,
                                                       const std::vector<std::uint32_t>& ppr);

// One brake target per entry of braking_state.
std::vector<proto::SingleMotorTarget> to_brake_targets(const JointCommandSet& set);

// The same two lists written into `out`, which keeps its storage: once it has held a
// list of this length, no allocation.
void to_motor_targets_into(const JointCommandSet& set, const std::vector<double>& current,
                           const std::vector<std::uint32_t>& ppr, std::vector<proto::SingleMotorTarget>& out);
void to_brake_targets_into(const JointCommandSet& set, std::vector<proto::SingleMotorTarget>& out);

// The one JointCommandSet of the node, shared by its tasks under the record's lock.
// Start-up creates it and hands it to every task that reads or writes it.
using SharedCommandSet = std::shared_ptr<rt::Shared<JointCommandSet>>;

}  // namespace arm
