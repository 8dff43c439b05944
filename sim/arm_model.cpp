/*
 * Simulates the arm from SimOptions: joint positions are kept as fractional encoder pulses, and
 * both apply() and status() call advance() first, so the joints are moved on to that time before
 * anything is read or changed. advance() decides for each joint whether it may move, steps
 * position and speed targets kinematically, and hands torque targets to drive(), which integrates
 * the friction model in substeps. The controller flags, the emergency stop and the scripted faults
 * are judged from elapsed(), which counts from start_clock(), and from the times at which the
 * first init and calibrate requests arrived.
 */
#include "sim/arm_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {
namespace {

constexpr double kPi = 3.141592653589793;

// Longest step of the torque-driven motion, s. Each step is exact for a constant torque;
// the steps only bound how late the speed and angle limits catch the joint.
constexpr double kMaxStep = 0.001;
// A long gap between two updates (no client for a while) is cut into at most this many
// steps; they are exact, only coarser.
constexpr int kMaxSteps = 1000;

}  // namespace

ArmModel::ArmModel(const SimOptions& options)
    : o_(options), joints_(static_cast<std::size_t>(options.motors)) {
  const double ppr = o_.pulse_per_rotation;
  for (std::size_t i = 0; i < joints_.size(); ++i) {
    // A start_pose shorter than the joint list gives angle 0 to the rest; e.g. with ppr 4096 an
    // angle of pi/2 becomes 1024 + 2048 = 3072 pulses.
    const double angle = i < o_.start_pose.size() ? o_.start_pose[i] : 0.0;
    // Angle 0 sits at half a revolution.
    joints_[i].pulses = angle / (2 * kPi) * ppr + ppr * 0.5;
  }
}

void ArmModel::start_clock(Clock::time_point now) {
  // Later calls leave the first time in place.
  if (!clock_start_) clock_start_ = now;
}

double ArmModel::elapsed(Clock::time_point now) const {
  // Negative infinity makes every After policy with a finite delay report false until the clock
  // starts.
  if (!clock_start_) return -std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(now - *clock_start_).count();
}

bool ArmModel::flag(const FlagPolicy& policy, const std::optional<Clock::time_point>& requested,
                    Clock::time_point now) const {
  switch (policy.mode) {
    case FlagPolicy::Mode::FromStart: return true;
    case FlagPolicy::Mode::Never: return false;
    case FlagPolicy::Mode::After: return elapsed(now) >= policy.delay;
    case FlagPolicy::Mode::OnRequest:
      // Counts from the first request only; with no request yet the flag stays false whatever the
      // delay.
      return requested && std::chrono::duration<double>(now - *requested).count() >= policy.delay;
  }
  // Reached only if mode holds a value outside the four enumerators.
  return false;
}

bool ArmModel::initialized(Clock::time_point now) const { return flag(o_.init, init_requested_, now); }

bool ArmModel::calibrated(Clock::time_point now) const {
  return flag(o_.calibration, calibrate_requested_, now);
}

bool ArmModel::stopped(Clock::time_point now) const {
  // estop_cleared_ is never reset here, so once cleared the stop window no longer reports a stop.
  return o_.estop && !estop_cleared_ && o_.estop->contains(elapsed(now));
}

bool ArmModel::held(int joint_index, Clock::time_point now) const {
  const double t = elapsed(now);
  for (const auto& f : o_.holds) {
    // Hold faults count joints from 1, joint_index from 0.
    if (f.joint == joint_index + 1 && f.when.contains(t)) return true;
  }
  return false;
}

double ArmModel::angle(int joint_index) const {
  const double ppr = o_.pulse_per_rotation;
  // at() throws std::out_of_range for an index outside the joints.
  const auto& j = joints_.at(static_cast<std::size_t>(joint_index));
  // Inverse of the constructor's mapping: ppr/2 pulses is angle 0.
  return (j.pulses - ppr * 0.5) / ppr * 2 * kPi;
}

void ArmModel::advance(Clock::time_point now) {
  // The first call only records the time; no motion is integrated before a reference time exists.
  if (!last_advance_) {
    last_advance_ = now;
    return;
  }
  // Equal or earlier times change nothing, so dt is always positive below.
  if (now <= *last_advance_) return;
  const double dt = std::chrono::duration<double>(now - *last_advance_).count();
  last_advance_ = now;

  const double ppr = o_.pulse_per_rotation;
  const double pulses_per_rad = ppr / (2 * kPi);
  // Limits a position target's move per call; e.g. 2 rad/s with ppr 4096 (651.9 pulses/rad) over 5
  // ms allows about 6.5 pulses.
  const double max_step = o_.max_speed * pulses_per_rad * dt;  // pulses this step
  const bool can_move = initialized(now) && !stopped(now);
  for (std::size_t i = 0; i < joints_.size(); ++i) {
    auto& j = joints_[i];
    // A joint that may not move gets speed 0, so a torque-driven joint starts again from rest
    // afterwards.
    if (!can_move || j.brake || !j.target || held(static_cast<int>(i), now)) {
      j.speed = 0;
      continue;
    }
    switch (j.target->which) {
      case proto::SingleMotorTarget::Case::Position: {
        j.speed = 0;
        const double diff = static_cast<double>(j.target->position) - j.pulses;
        // Clamping the remaining distance makes the joint land exactly on the target once it is
        // within one step.
        const double step = std::clamp(diff, -max_step, max_step);
        j.pulses += step;
        // The reported speed is this step's average in rad/s; it falls to 0 once the target is
        // reached.
        if (pulses_per_rad > 0) j.speed = step / pulses_per_rad / dt;
        break;
      }
      case proto::SingleMotorTarget::Case::Speed: {
        j.speed = 0;
        const double v = std::clamp(j.target->speed, -o_.max_speed, o_.max_speed);
        // A NaN speed target passes through std::clamp and is dropped here; infinite ones were
        // already bounded by max_speed.
        if (std::isfinite(v)) {
          j.pulses += v * pulses_per_rad * dt;
          j.speed = v;
        }
        break;
      }
      case proto::SingleMotorTarget::Case::Torque: drive(j, j.target->torque, dt); break;
      // Any other stored case leaves the joint still.
      default: j.speed = 0; break;
    }
  }
}

void ArmModel::drive(Joint& j, double torque, double dt) const {
  const double pulses_per_rad = o_.pulse_per_rotation / (2 * kPi);
  // Non-finite torque or speed, or a pulse rate of zero, resets the speed and skips the move.
  if (!std::isfinite(torque) || !std::isfinite(j.speed) || pulses_per_rad <= 0) {
    j.speed = 0;
    return;
  }
  const double vmax = o_.max_speed;
  const double inertia = o_.inertia;
  const double b = o_.friction;
  // The joint's travel, in pulses around angle 0 (half a revolution).
  const double mid = o_.pulse_per_rotation * 0.5;
  // e.g. ppr 4096 and joint_range pi give lo 0 and hi 4096 pulses.
  const double lo = mid - o_.joint_range * pulses_per_rad;
  const double hi = mid + o_.joint_range * pulses_per_rad;
  // dt is cut into steps of at most kMaxStep; e.g. 0.0035 s gives 4 steps of 0.000875 s, and any
  // gap above 1 s still gives 1000 steps.
  const int steps = std::clamp(static_cast<int>(std::ceil(dt / kMaxStep)), 1, kMaxSteps);
  const double h = dt / steps;
  double v = std::clamp(j.speed, -vmax, vmax);
  for (int k = 0; k < steps; ++k) {
    // Exact over h for a constant torque: v relaxes to torque/b with time constant inertia/b.
    double v1 = std::numeric_limits<double>::quiet_NaN();
    // NaN marks "not computed", so the fallback below runs when friction is zero.
    double dx = v1;  // rad
    if (b > 0) {
      // e.g. torque 0.5, friction 1 and inertia 0.02 give an end speed of 0.5 rad/s reached with a
      // time constant of 0.02 s.
      const double v_end = torque / b;
      const double decay = std::exp(-b / inertia * h);
      v1 = v_end + (v - v_end) * decay;
      dx = v_end * h + (v - v_end) * (inertia / b) * (1 - decay);
    }
    if (std::isnan(v1) || std::isnan(dx)) {
      // No friction (or values so extreme that the exact form breaks down): free
      // acceleration; an infinite result is caught by the speed bound below.
      v1 = v + torque / inertia * h;
      // Trapezoidal distance for the constant acceleration of this step.
      dx = (v + v1) * 0.5 * h;
    }
    v = std::clamp(v1, -vmax, vmax);
    // The distance is bounded as well, so one step never moves the joint faster than vmax.
    dx = std::clamp(dx, -vmax * h, vmax * h);
    const double before = j.pulses;
    j.pulses += dx * pulses_per_rad;
    // At the end of its travel the joint stops; a joint already beyond it (moved there by
    // another kind of target) is not pulled back, only kept from going further.
    if (j.pulses > hi && j.pulses > before) {
      // max with before keeps a joint already past hi where it was instead of snapping it back to
      // hi.
      j.pulses = std::max(hi, before);
      // Outward speed is dropped so the next step does not push further out.
      v = std::min(v, 0.0);
    } else if (j.pulses < lo && j.pulses < before) {
      j.pulses = std::min(lo, before);
      v = std::max(v, 0.0);
    }
  }
  // The stored speed carries the motion into the next call of drive().
  j.speed = v;
}

void ArmModel::apply(const proto::ApiDown& command, Clock::time_point now) {
  // Advancing first makes the time up to now run under the old targets.
  advance(now);
  const auto* arm = std::get_if<proto::ArmCommand>(&command.command);
  if (!arm) return;
  using Case = proto::ArmCommand::Case;
  switch (arm->which) {
    case Case::InitRequest:
      // Only the first true request is kept; later or false requests leave the time as it is.
      if (arm->flag && !init_requested_) init_requested_ = now;
      break;
    case Case::Calibrate:
      if (arm->flag && !calibrate_requested_) calibrate_requested_ = now;
      break;
    case Case::ClearStop:
      // Clears only a stop reported at this moment and marked clearable; a request outside the
      // window does nothing.
      if (arm->flag && stopped(now) && o_.estop_clearable) estop_cleared_ = true;
      break;
    case Case::MotorTargets: {
      // Targets beyond the joint count are ignored; joints without a target in this command keep
      // their previous one.
      const std::size_t n = std::min(arm->targets.size(), joints_.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = arm->targets[i];
        auto& j = joints_[i];
        switch (t.which) {
          // Brake changes only the flag; target and torque stay as they were.
          case proto::SingleMotorTarget::Case::Brake: j.brake = t.brake; break;
          case proto::SingleMotorTarget::Case::Torque:
            // The torque is kept separately because status reports it as the motor's torque.
            j.torque = t.torque;
            j.target = t;
            break;
          case proto::SingleMotorTarget::Case::None:
            j.torque = 0;
            j.target.reset();
            break;
          default:
            j.torque = 0;
            j.target = t;
            break;
        }
      }
      break;
    }
    case Case::None: break;
  }
}

proto::ApiUp ArmModel::status(Clock::time_point now) {
  advance(now);
  const double t = elapsed(now);
  proto::ApiUp up;
  up.robot_type = o_.robot_type;
  // During this window the frame carries only robot_type; advance() has still run.
  if (o_.no_arm_status && o_.no_arm_status->contains(t)) return up;

  proto::ArmStatus arm;
  arm.state = o_.state;
  arm.api_control_initialized = initialized(now);
  arm.calibrated = calibrated(now);
  if (stopped(now)) {
    arm.parking_stop_detail =
        proto::ParkingStopDetail{o_.estop_reason, o_.estop_category, o_.estop_clearable};
  }

  int count = o_.motors;
  for (const auto& f : o_.motor_counts) {
    // When several motor-count windows match, the last one given wins.
    if (f.when.contains(t)) count = f.count;
  }
  // The count may exceed the simulated joints; the extra motors get fixed readings.
  arm.motor_status.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < arm.motor_status.size(); ++i) {
    auto& m = arm.motor_status[i];
    m.pulse_per_rotation = o_.pulse_per_rotation;
    m.driver_temperature = 35.0f;
    m.motor_temperature = 30.0f;
    m.voltage = 48.0f;
    if (i < joints_.size()) {
      const auto& j = joints_[i];
      // The clamp keeps the rounded value within the range of long long.
      m.position = std::llround(std::clamp(j.pulses, -9.2e18, 9.2e18));
      m.speed = j.speed;
      m.torque = j.torque;
      m.current_target = j.target;
    } else {
      // Extra motors report half a revolution, which is angle 0.
      m.position = o_.pulse_per_rotation / 2;
    }
    for (const auto& f : o_.motor_errors) {
      // Fault joints count from 1; several matching faults add several codes to one motor.
      if (static_cast<std::size_t>(f.joint) == i + 1 && f.when.contains(t)) m.error.push_back(f.code);
    }
  }
  up.status = std::move(arm);
  return up;
}

}  // namespace sim
