/*
 * Holds each joint's latest command in parallel per-joint lists and turns it into controller
 * targets. The writers stamp last_command and bump the revision of each joint they touch, so a
 * reader of two copies sees what changed. init_joints must size the lists first, since writes past
 * the length of mode are skipped. The converters read a copy and pick one target per joint by its
 * mode.
 */
#include "src/interface/arm/joint_command_set.hpp"

#include <cmath>
#include <limits>

namespace arm {

// Every list is reset, including revision and origin, so revisions start again at 0 after a
// re-init.
void JointCommandSet::init_joints(std::size_t n) {
  mode.assign(n, ControlMode::lock());
  position.assign(n, 0.0);
  velocity.assign(n, 0.0);
  effort.assign(n, 0.0);
  mit_kp.assign(n, 0.0f);
  mit_kd.assign(n, 0.0f);
  braking_state.assign(n, false);
  revision.assign(n, 0);
  origin.assign(n, CommandOrigin::None);
}

void JointCommandSet::apply(std::size_t i, const ControlMode& m, double pos, double vel, double eff,
                            const std::optional<JointCtlExtraParams>& extra) {
  if (i >= mode.size()) return;
  last_command = std::chrono::steady_clock::now();
  mode[i] = m;
  position[i] = pos;
  velocity[i] = vel;
  effort[i] = eff;
  if (i < revision.size()) ++revision[i];
  if (i < origin.size()) origin[i] = CommandOrigin::Topic;
  if (!extra) return;
  // Gains change only for an MIT command that carries both; otherwise the previous gains stay in
  // use for a later MIT command without gains.
  if (m.kind == ControlMode::Kind::Mit && extra->mit_kp && extra->mit_kd) {
    mit_kp[i] = static_cast<float>(*extra->mit_kp);
    mit_kd[i] = static_cast<float>(*extra->mit_kd);
  }
  if (extra->braking_state) braking_state[i] = *extra->braking_state;
}

void JointCommandSet::apply_pose_step(std::span<const double> positions) {
  last_command = std::chrono::steady_clock::now();
  // Stops at the shorter of the joints and the positions: three positions for six joints rewrite
  // joints 1 to 3 only, and the other joints keep their commands, revisions and origins.
  for (std::size_t i = 0; i < mode.size() && i < positions.size(); ++i) {
    mode[i] = ControlMode::position();
    position[i] = positions[i];
    if (i < revision.size()) ++revision[i];
    if (i < origin.size()) origin[i] = CommandOrigin::InitialPose;
  }
}

void JointCommandSet::set_all_brakes(bool engaged) {
  braking_state.assign(braking_state.size(), engaged);
  // Only engaging counts, so the arbiter sees every new brake request even when the flags were
  // already set.
  if (engaged) ++brakes_engaged;
}

std::int64_t saturating_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Example: 1e19 gives the int64 maximum, -1.7 gives -1 by truncation, and NaN gives 0.
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

std::int64_t angle_to_pulses(double pos, std::uint32_t ppr) {
  const double p = static_cast<double>(ppr);
  // Left to right, as the controller's inverse of the feedback rule expects.
  const double pulses = pos * 0.5 / kPi * p + p * 0.5;
  return saturating_to_i64(pulses);
}

proto::SingleMotorTarget to_motor_target(const JointCommandSet& set, std::size_t i, double current,
                                         std::uint32_t ppr) {
  // An index past mode gives a default-constructed target, and so do the timeout, unlock and lock
  // modes.
  if (i >= set.mode.size()) return {};
  switch (set.mode[i].kind) {
    case ControlMode::Kind::Position:
      return proto::SingleMotorTarget::make_position(angle_to_pulses(set.position[i], ppr));
    case ControlMode::Kind::Speed: return proto::SingleMotorTarget::make_speed(set.velocity[i]);
    case ControlMode::Kind::Mit: {
      // Example: effort 0.5, target 1.0 rad, current 0.8 rad, kp 10, velocity 0.2, kd 2 gives 0.5
      // + (0.2 * 10 + 0.2 * 2) = 2.9. The gains carry the rounding of their float storage.
      const double kp = static_cast<double>(set.mit_kp[i]);
      const double kd = static_cast<double>(set.mit_kd[i]);
      // The damping term multiplies the commanded velocity.
      return proto::SingleMotorTarget::make_torque(set.effort[i] +
                                                   ((set.position[i] - current) * kp + set.velocity[i] * kd));
    }
    case ControlMode::Kind::Torque: return proto::SingleMotorTarget::make_torque(set.effort[i]);
    case ControlMode::Kind::Timeout:
    case ControlMode::Kind::Unlock:
    case ControlMode::Kind::Lock: break;
  }
  return {};
}

void to_motor_targets_into(const JointCommandSet& set, const std::vector<double>& current,
                           const std::vector<std::uint32_t>& ppr,
                           std::vector<proto::SingleMotorTarget>& out) {
  out.resize(set.mode.size());
  for (std::size_t i = 0; i < set.mode.size(); ++i) {
    // A missing ppr of 0 gives a position-mode joint a target of 0 pulses, and a missing current
    // of 0.0 makes MIT act as if the joint were at 0 rad.
    out[i] = to_motor_target(set, i, i < current.size() ? current[i] : 0.0, i < ppr.size() ? ppr[i] : 0);
  }
}

void to_brake_targets_into(const JointCommandSet& set, std::vector<proto::SingleMotorTarget>& out) {
  out.resize(set.braking_state.size());
  for (std::size_t i = 0; i < set.braking_state.size(); ++i) {
    out[i] = proto::SingleMotorTarget::make_brake(set.braking_state[i]);
  }
}

std::vector<proto::SingleMotorTarget> to_motor_targets(const JointCommandSet& set,
                                                       const std::vector<double>& current,
                                                       const std::vector<std::uint32_t>& ppr) {
  std::vector<proto::SingleMotorTarget> out;
  to_motor_targets_into(set, current, ppr, out);
  return out;
}

std::vector<proto::SingleMotorTarget> to_brake_targets(const JointCommandSet& set) {
  std::vector<proto::SingleMotorTarget> out;
  to_brake_targets_into(set, out);
  return out;
}

}  // namespace arm
