#include "src/motion/guard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace motion {
namespace {

// Relative and absolute slack of the within-limits test: a target exactly at a limit is
// within it, whatever the rounding of its difference.
constexpr double kRelSlack = 1e-9;
constexpr double kAbsSlack = 1e-12;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A pass of a target by less than this is rounding.
constexpr double kRoundingRad = 1e-9;

double bound_or_inf(double b) { return b > 0.0 ? b : kInf; }

bool within(double value, double bound) { return std::abs(value) <= bound * (1.0 + kRelSlack) + kAbsSlack; }

}  // namespace

std::vector<JointBounds> joint_bounds(const std::vector<arm_params::JointLimits>& limits,
                                      const std::vector<double>& max_acceleration,
                                      const std::vector<std::string>& names) {
  std::vector<JointBounds> out;
  out.reserve(limits.size());
  for (std::size_t j = 0; j < limits.size(); ++j) {
    const auto& l = limits[j];
    JointBounds b;
    b.min_position = l.min_pos;
    b.max_position = l.max_pos;
    b.max_speed = std::max(std::abs(l.min_vel), std::abs(l.max_vel));
    b.max_acceleration = j < max_acceleration.size() ? max_acceleration[j] : kDefaultMaxAcceleration;
    b.name = j < names.size() ? names[j] : "joint " + std::to_string(j + 1);
    out.push_back(std::move(b));
  }
  return out;
}

double arrival_speed(double distance, double a, double dt) noexcept {
  if (distance <= 0.0) return 0.0;
  if (!std::isfinite(a)) return kInf;
  // From speed v the joint covers v*dt this cycle, then (v - u)*dt, (v - 2u)*dt, ... while
  // positive (u = a*dt): with k = floor(v/u) steps after this one, (k+1)*v*dt -
  // u*dt*k(k+1)/2 in all, which grows with v. The largest v that covers `distance`:
  // for the k it falls in, v = distance/dt/(k+1) + u*k/2.
  const double u = a * dt;
  const double per_cycle = distance / dt;
  // The continuous answer sqrt(2*a*distance) puts k within one of the discrete one.
  double k = std::max(0.0, std::floor(std::sqrt(2.0 * a * distance) / u) - 1.0);
  for (int i = 0; i < 8; ++i, k += 1.0) {
    const double v = per_cycle / (k + 1.0) + u * k / 2.0;
    if (v < (k + 1.0) * u) return v;
  }
  return std::sqrt(2.0 * a * distance);
}

Guard::Guard(std::vector<JointBounds> bounds, stats::GuardStats* stats) : stats_(stats) {
  joints_.reserve(bounds.size());
  for (auto& b : bounds) {
    Joint j;
    j.bounds = std::move(b);
    joints_.push_back(std::move(j));
  }
}

void Guard::follow(std::size_t j, double position) noexcept {
  if (j >= joints_.size() || !std::isfinite(position)) return;
  Joint& s = joints_[j];
  s.p = std::clamp(position, s.bounds.min_position, s.bounds.max_position);
  s.v = 0.0;
  s.x_prev = s.p;
  s.has_state = true;
  s.has_dt = false;
  s.has_target = true;
  s.limited = false;
  s.not_finite_run = false;
}

bool Guard::take_not_finite_report(std::size_t j) noexcept {
  if (j >= joints_.size() || !joints_[j].report) return false;
  joints_[j].report = false;
  return true;
}

std::string Guard::not_finite_text(std::size_t j) const {
  const std::string name = j < joints_.size() ? joints_[j].bounds.name : "joint " + std::to_string(j + 1);
  return "output guard: the position target of " + name +
         " is not a number; the last good target is held until a number comes again";
}

double Guard::apply(std::size_t j, double wanted, double dt_s) noexcept {
  if (j >= joints_.size()) return wanted;
  Joint& s = joints_[j];
  const JointBounds& b = s.bounds;
  const double dt = std::isfinite(dt_s) ? std::clamp(dt_s, kMinDtS, kMaxDtS) : kMaxDtS;
  const double vmax = bound_or_inf(b.max_speed);
  const double amax = bound_or_inf(b.max_acceleration);

  // A target that is not a number: the last good one stands.
  const bool finite = std::isfinite(wanted);
  double x = wanted;
  if (!finite) {
    if (stats_) stats_->count_not_finite(j);
    if (!s.not_finite_run) s.report = true;
    s.not_finite_run = true;
    x = s.has_target ? s.x_prev : s.has_state ? s.p : std::clamp(0.0, b.min_position, b.max_position);
  } else {
    s.not_finite_run = false;
  }
  x = std::clamp(x, b.min_position, b.max_position);
  bool limited = !finite || x != wanted;

  if (!s.has_state) {
    // Nothing known of the joint yet: the target is where it starts.
    s.p = x;
    s.v = 0.0;
    s.x_prev = x;
    s.has_state = s.has_target = true;
    s.has_dt = false;
    s.limited = limited;
    if (limited && stats_) stats_->count_limited(j);
    return x;
  }

  const double dv_max = amax * (s.has_dt ? (dt + s.dt_prev) / 2.0 : dt);
  const double v_in = (x - s.p) / dt;
  double out = x;
  double v_out = v_in;
  // The target's own velocity: where the joint follows it exactly, v_in is that; where
  // it lags, landing on the target must leave it moving as the target does.
  const double moved = s.has_target ? (x - s.x_prev) / dt : 0.0;
  if (limited || !within(v_in, vmax) || !within(v_in - s.v, dv_max) || !within(v_in - moved, amax * dt)) {
    limited = true;
    // Plan to arrive: the target's own velocity (from the last good target), plus the
    // speed from which the joint can still stop at it, within the velocity limit,
    // reached by at most dv_max from the current velocity.
    // (A target that jumped further than the velocity limit allows has no velocity of
    // its own to be matched: it is planned for as standing.)
    const double vt = within(moved, vmax) ? moved : 0.0;
    // Seen from the target moving on at vt, the joint must not get ahead of it: what is
    // left after the target's next step is the distance to plan for.
    const double e = x - s.p;
    const double gap = e - vt * dt;
    // (Planned for cycles no shorter than the command cycle's: a short cycle now does
    // not promise short ones to brake in later.)
    const double w = std::copysign(arrival_speed(std::abs(gap), amax, std::max(dt, kPlanDtS)), gap);
    const double wanted_v = std::clamp(vt + w, -vmax, vmax);
    double v = std::clamp(wanted_v, s.v - dv_max, s.v + dv_max);
    v = std::clamp(v, -vmax, vmax);
    // Never past the target in this cycle when it can be met within both limits.
    const bool passes = e >= 0.0 ? v * dt > e : v * dt < e;
    const double land = e / dt;
    // Landing leaves the joint at the target's velocity in the next cycle: from `land`
    // that must be one cycle's velocity change too.
    if (passes && within(land - s.v, dv_max) && within(land, vmax) && within(land - vt, amax * dt)) v = land;
    out = v == land ? x : s.p + v * dt;
    // Rounding never carries it past a target (not by a nanoradian, nor where it was
    // not bound to pass it).
    const bool beyond = e >= 0.0 ? out > x : out < x;
    if (beyond && (!(e >= 0.0 ? v * dt > e : v * dt < e) || std::abs(out - x) <= kRoundingRad)) out = x;
    out = std::clamp(out, b.min_position, b.max_position);
    v_out = (out - s.p) / dt;
  }
  s.p = out;
  s.v = v_out;
  s.dt_prev = dt;
  s.has_dt = true;
  if (finite) {
    s.x_prev = x;
    s.has_target = true;
  }
  s.limited = limited;
  if (limited && stats_) stats_->count_limited(j);
  return out;
}

}  // namespace motion
