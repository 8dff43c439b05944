#include "src/trajectory/spline.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <string>

#include "console/format.hpp"

namespace trajectory {
namespace {

using Coefs = std::array<double, 6>;

// What a point (or the start state) gives for one joint.
enum class Given { Positions, Velocities, Accelerations };

Given given(const TrajectoryPoint& p) {
  if (p.velocities.empty()) return Given::Positions;
  if (p.accelerations.empty()) return Given::Velocities;
  return Given::Accelerations;
}

struct End {
  double pos, vel, acc;
};

// One joint's polynomial from `a` (at time 0) to `b` (at time t), of the kind both
// ends support. A segment of zero length keeps the start values.
Coefs segment(const End& a, const End& b, double t, Given kind) {
  Coefs c{};
  c[0] = a.pos;
  if (kind == Given::Positions) {
    c[1] = t > 0.0 ? (b.pos - a.pos) / t : 0.0;
    return c;
  }
  c[1] = a.vel;
  if (kind == Given::Velocities) {
    if (t > 0.0) {
      const double t2 = t * t, t3 = t2 * t;
      const double dp = b.pos - a.pos;
      c[2] = (3.0 * dp - (2.0 * a.vel + b.vel) * t) / t2;
      c[3] = (-2.0 * dp + (a.vel + b.vel) * t) / t3;
    }
    return c;
  }
  c[2] = 0.5 * a.acc;
  if (t > 0.0) {
    const double t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
    const double dp = b.pos - a.pos;
    c[3] = (20.0 * dp - (8.0 * b.vel + 12.0 * a.vel) * t - (3.0 * a.acc - b.acc) * t2) / (2.0 * t3);
    c[4] = (-30.0 * dp + (14.0 * b.vel + 16.0 * a.vel) * t + (3.0 * a.acc - 2.0 * b.acc) * t2) / (2.0 * t4);
    c[5] = (12.0 * dp - 6.0 * (b.vel + a.vel) * t - (a.acc - b.acc) * t2) / (2.0 * t5);
  }
  return c;
}

double value_or_zero(const std::vector<double>& v, std::size_t j) { return j < v.size() ? v[j] : 0.0; }

std::string point_label(std::size_t i) { return "points[" + std::to_string(i) + "]"; }

std::string joint_label(const CheckedGoal& goal, std::size_t j) {
  return j < goal.joint_names.size() ? goal.joint_names[j] : "joint " + std::to_string(j + 1);
}

}  // namespace

TrajectoryBuild Trajectory::build(const CheckedGoal& goal, const StartState& start, double start_time_s,
                                  double now_s) {
  const std::size_t n = start.positions.size();
  const double begin = std::max(start_time_s, now_s);

  // Points whose time has gone by are dropped (only possible with a start in the past).
  std::size_t first = 0;
  while (first < goal.points.size() && start_time_s + goal.points[first].time_from_start_s < begin) ++first;
  if (first == goal.points.size()) {
    const double last =
        goal.points.empty() ? start_time_s : start_time_s + goal.points.back().time_from_start_s;
    return Rejection{ErrorCode::OldHeaderTimestamp,
                     "the trajectory ended " + console::fmt_number(now_s - last) +
                         " s before it arrived: header.stamp plus the last time_from_start lies in the past"};
  }

  // A point at the start itself: bridged over when more follow; alone, it must be where
  // the joints are.
  if (start_time_s + goal.points[first].time_from_start_s <= begin) {
    if (first + 1 < goal.points.size()) {
      ++first;
    } else {
      const auto& p = goal.points[first];
      for (std::size_t j = 0; j < n && j < p.positions.size(); ++j) {
        const double off = p.positions[j] - start.positions[j];
        if (!(std::fabs(off) <= kStartPointTolerance)) {
          return Rejection{ErrorCode::InvalidGoal,
                           point_label(first) + " is the only point and lies at the start (time_from_start " +
                               console::fmt_number(p.time_from_start_s) + " s), " +
                               console::fmt_number(std::round(off * 1e6) / 1e6) + " rad from where " +
                               joint_label(goal, j) +
                               " is: a trajectory whose only point lies at its start must start where the "
                               "arm is"};
        }
      }
    }
  }

  Trajectory t;
  t.joints_ = n;
  t.start_positions_ = start.positions;
  t.knots_.reserve(goal.points.size() - first + 1);
  t.knots_.push_back(begin);
  t.coefs_.reserve((goal.points.size() - first) * n * 6);

  std::vector<End> from(n);
  for (std::size_t j = 0; j < n; ++j) {
    from[j] = {start.positions[j], value_or_zero(start.velocities, j), value_or_zero(start.accelerations, j)};
  }
  Given from_given = Given::Accelerations;
  for (std::size_t i = first; i < goal.points.size(); ++i) {
    const auto& p = goal.points[i];
    const double at = start_time_s + p.time_from_start_s;
    const double length = at - t.knots_.back();
    const Given to_given = given(p);
    const Given kind = std::min(from_given, to_given);
    for (std::size_t j = 0; j < n; ++j) {
      const End to{p.positions[j], value_or_zero(p.velocities, j), value_or_zero(p.accelerations, j)};
      const Coefs c = segment(from[j], to, length, kind);
      t.coefs_.insert(t.coefs_.end(), c.begin(), c.end());
      from[j] = to;
    }
    t.knots_.push_back(at);
    from_given = to_given;
  }
  t.final_positions_ = goal.points.back().positions;
  return t;
}

Trajectory Trajectory::hold(std::span<const double> positions, double time_s) {
  Trajectory t;
  t.joints_ = positions.size();
  t.knots_ = {time_s};
  t.start_positions_.assign(positions.begin(), positions.end());
  t.final_positions_ = t.start_positions_;
  return t;
}

Trajectory Trajectory::ramp(const StateView& from, double time_s, double duration_s) {
  if (!(duration_s > 0.0)) return hold(from.position, time_s);
  Trajectory t;
  t.joints_ = from.position.size();
  t.knots_ = {time_s, time_s + duration_s};
  t.start_positions_.assign(from.position.begin(), from.position.end());
  t.final_positions_.resize(t.joints_);
  t.coefs_.assign(t.joints_ * 6, 0.0);
  for (std::size_t j = 0; j < t.joints_; ++j) {
    const double v = j < from.velocity.size() && std::isfinite(from.velocity[j]) ? from.velocity[j] : 0.0;
    double* c = t.coefs_.data() + j * 6;
    // Velocity v (1 - x / d): constant deceleration v / d.
    c[0] = from.position[j];
    c[1] = v;
    c[2] = -0.5 * v / duration_s;
    t.final_positions_[j] = from.position[j] + 0.5 * v * duration_s;
  }
  return t;
}

Trajectory Trajectory::splice(const Trajectory& before, double switch_s, const Trajectory& after,
                              double keep_from_s) {
  const std::size_t n = after.joints_;
  Trajectory t;
  t.joints_ = n;
  const auto add = [&](double at, const double* coefs) {
    t.knots_.push_back(at);
    t.coefs_.insert(t.coefs_.end(), coefs, coefs + n * 6);
  };
  std::vector<double> still(n * 6, 0.0);
  const auto hold_at = [&](std::span<const double> positions) {
    for (std::size_t j = 0; j < n; ++j) still[j * 6] = j < positions.size() ? positions[j] : 0.0;
    return still.data();
  };
  if (before.joints_ == n && !before.knots_.empty() && before.start_time() < switch_s) {
    // The segments of `before` still to come before the switch, and its hold after its
    // end up to the switch.
    for (std::size_t k = 0; k + 1 < before.knots_.size() && before.knots_[k] < switch_s; ++k) {
      if (before.knots_[k + 1] <= keep_from_s) continue;
      add(before.knots_[k], before.coefs_.data() + k * n * 6);
    }
    if (before.end_time() < switch_s)
      add(std::max(before.end_time(), keep_from_s), hold_at(before.final_positions_));
    if (t.knots_.empty()) add(keep_from_s, hold_at(before.final_positions_));
    t.start_positions_ = before.start_positions_;
    if (before.start_time() < keep_from_s) {
      std::vector<double> p(n), v(n), a(n);
      before.sample(t.knots_.front(), p, v, a);
      t.start_positions_ = p;
    }
  } else {
    t.start_positions_ = after.start_positions_;
  }
  if (after.knots_.empty()) {
    t.knots_.push_back(switch_s);
    t.final_positions_ = t.start_positions_;
    return t;
  }
  if (!t.knots_.empty() && after.start_time() > switch_s) add(switch_s, hold_at(after.start_positions_));
  for (std::size_t k = 0; k + 1 < after.knots_.size(); ++k)
    add(after.knots_[k], after.coefs_.data() + k * n * 6);
  t.knots_.push_back(after.knots_.back());
  t.final_positions_ = after.final_positions_;
  return t;
}

namespace {

// p[0] + p[1] x + ... + p[n - 1] x^(n - 1).
double poly(const double* p, int n, double x) {
  double v = 0.0;
  for (int i = n - 1; i >= 0; --i) v = v * x + p[i];
  return v;
}

// The derivative's coefficients of the polynomial p (n coefficients) into d (n - 1).
void derive(const double* p, int n, double* d) {
  for (int i = 1; i < n; ++i) d[i - 1] = i * p[i];
}

// The roots inside (lo, hi) of the polynomial p of degree 3 at most (p[0..3]), in
// increasing order, into out; returns how many. Roots of the derivative split the
// interval into pieces on which p is monotonic; a piece whose ends differ in sign holds
// one root, found by bisection to the last bit.
int roots_in(const double* p, double lo, double hi, double* out) {
  int degree = 3;
  while (degree > 0 && p[degree] == 0.0) --degree;
  if (degree == 0 || !(lo < hi)) return 0;
  // The pieces' ends: lo, the derivative's roots inside, hi.
  double ends[4] = {lo};
  int count = 1;
  if (degree == 3) {
    // 3 p3 x^2 + 2 p2 x + p1 = 0.
    const double a = 3.0 * p[3], b = 2.0 * p[2], c = p[1];
    const double disc = b * b - 4.0 * a * c;
    if (disc > 0.0) {
      const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
      double r1 = q / a, r2 = q != 0.0 ? c / q : r1;
      if (r1 > r2) std::swap(r1, r2);
      for (double r : {r1, r2})
        if (r > lo && r < hi) ends[count++] = r;
    }
  } else if (degree == 2) {
    const double r = -p[1] / (2.0 * p[2]);
    if (r > lo && r < hi) ends[count++] = r;
  }
  ends[count++] = hi;
  int found = 0;
  for (int i = 0; i + 1 < count; ++i) {
    double a = ends[i], b = ends[i + 1];
    double fa = poly(p, degree + 1, a);
    const double fb = poly(p, degree + 1, b);
    if (fa == 0.0 || fb == 0.0 || (fa < 0.0) == (fb < 0.0)) continue;
    for (int step = 0; step < 200; ++step) {
      const double m = 0.5 * (a + b);
      if (!(m > a && m < b)) break;
      const double fm = poly(p, degree + 1, m);
      if ((fm < 0.0) == (fa < 0.0)) {
        a = m;
        fa = fm;
      } else {
        b = m;
      }
    }
    out[found++] = 0.5 * (a + b);
  }
  return found;
}

// The extremes of the polynomial p (degree 4 at most, p[0..4]) on [lo, hi]: calls
// at(x, value) at lo, at every root of its derivative inside, and at hi, in order.
template <class At>
void extremes(const double* p, double lo, double hi, At&& at) {
  double d[4];
  derive(p, 5, d);
  double roots[3];
  const int n = roots_in(d, lo, hi, roots);
  at(lo, poly(p, 5, lo));
  for (int i = 0; i < n; ++i) at(roots[i], poly(p, 5, roots[i]));
  at(hi, poly(p, 5, hi));
}

// Rounding of the spline's coefficients is not an excess.
double slack(double limit) { return 1e-9 + 1e-9 * std::fabs(limit); }

// Calls check(k, j, lo, hi, coefficients) for every segment k and joint j from `from_s`
// on (lo, hi: the part of the segment's interval to look at, in the time since its
// start), segment after segment, until check returns true.
template <class Check>
void each_segment(const Trajectory& t, double from_s, Check&& check) {
  for (std::size_t k = 0; k < t.segment_count(); ++k) {
    const double start = t.segment_start(k), end = t.segment_end(k);
    if (end <= from_s || !(end > start)) continue;
    const double lo = std::max(0.0, from_s - start), hi = end - start;
    for (std::size_t j = 0; j < t.joint_count(); ++j) {
      if (check(k, j, lo, hi, t.coefficients(k, j).data())) return;
    }
  }
}

}  // namespace

std::optional<SpeedExcess> first_speed_excess(const Trajectory& trajectory,
                                              std::span<const arm_params::JointLimits> limits,
                                              double from_s) {
  std::optional<SpeedExcess> out;
  each_segment(trajectory, from_s, [&](std::size_t k, std::size_t j, double lo, double hi, const double* c) {
    if (j >= limits.size()) return false;
    const double max = limits[j].max_vel, min = limits[j].min_vel;
    // The velocity's coefficients; a bound on how far it strays from its start value.
    double v[5];
    derive(c, 6, v);
    const double bound = std::fabs(v[1]) * hi + std::fabs(v[2]) * hi * hi + std::fabs(v[3]) * hi * hi * hi +
                         std::fabs(v[4]) * hi * hi * hi * hi;
    if (v[0] - bound >= min && v[0] + bound <= max) return false;
    double worst = 0.0;
    extremes(v, lo, hi, [&](double x, double value) {
      const double over = value > max ? value - max - slack(max) : min - value - slack(min);
      // The largest; of two equal peaks (to rounding) the earlier.
      if (over > 0.0 && (!out || over > worst + slack(value))) {
        worst = over;
        out = SpeedExcess{j, trajectory.segment_start(k) + x, value, value > max ? max : min};
      }
    });
    return out.has_value();
  });
  return out;
}

std::optional<AccelerationExcess> first_acceleration_excess(const Trajectory& trajectory,
                                                            std::span<const double> max_acceleration,
                                                            double from_s, double bridge_offset) {
  std::optional<AccelerationExcess> out;
  each_segment(
      trajectory, from_s, [&](std::size_t k, std::size_t j, double lo, double hi, const double* given) {
        if (j >= max_acceleration.size() || !(max_acceleration[j] > 0.0)) return false;
        const double limit = max_acceleration[j];
        double c[6];
        std::copy(given, given + 6, c);
        if (k == 0 && bridge_offset > 0.0 && hi > 0.0) {
          // The bridge without the part that closes a small offset between where the joints
          // are and where the goal's path leads: what the velocities and accelerations at
          // its ends do not explain of its travel. Interpolation is linear in the end
          // position, so that part is the offset times the position's basis polynomial.
          const double T = hi, T2 = T * T, T3 = T2 * T;
          const double p1 = poly(c, 6, T);
          double dv[5], da[4];
          derive(c, 6, dv);
          derive(dv, 5, da);
          const double v0 = c[1], v1 = poly(dv, 5, T), a0 = 2.0 * c[2], a1 = poly(da, 4, T);
          const bool quintic = c[4] != 0.0 || c[5] != 0.0;
          const double offset = p1 - c[0] - 0.5 * T * (v0 + v1) - (quintic ? T2 * (a0 - a1) / 12.0 : 0.0);
          if (std::fabs(offset) <= bridge_offset && (quintic || c[2] != 0.0 || c[3] != 0.0)) {
            if (quintic) {  // 10 s^3 - 15 s^4 + 6 s^5, s = x / T
              c[3] -= 10.0 * offset / T3;
              c[4] += 15.0 * offset / (T3 * T);
              c[5] -= 6.0 * offset / (T3 * T2);
            } else {  // 3 s^2 - 2 s^3
              c[2] -= 3.0 * offset / T2;
              c[3] += 2.0 * offset / T3;
            }
          }
        }
        double v[5], a[5] = {};
        derive(c, 6, v);
        derive(v, 5, a);
        const double bound = std::fabs(a[0]) + std::fabs(a[1]) * hi + std::fabs(a[2]) * hi * hi +
                             std::fabs(a[3]) * hi * hi * hi;
        if (bound <= limit) return false;
        double worst = 0.0;
        extremes(a, lo, hi, [&](double x, double value) {
          const double over = std::fabs(value) - limit - slack(limit);
          // Within a segment of T seconds an excess moves the joint by about over * T^2: below
          // kAccelerationNoise it is the rounding of a dense goal's times, not its motion.
          if (over > 0.0 && over * hi * hi > kAccelerationNoise && (!out || over > worst + slack(value))) {
            worst = over;
            out = AccelerationExcess{j, trajectory.segment_start(k) + x, value, limit};
          }
        });
        return out.has_value();
      });
  return out;
}

void Trajectory::shift(double dt_s) noexcept {
  for (double& k : knots_) k += dt_s;
}

void Trajectory::sample(double time_s, std::span<double> position, std::span<double> velocity,
                        std::span<double> acceleration) const noexcept {
  assert(position.size() >= joints_ && velocity.size() >= joints_ && acceleration.size() >= joints_);
  const auto still = [&](const std::vector<double>& at) {
    for (std::size_t j = 0; j < joints_; ++j) {
      position[j] = at[j];
      velocity[j] = 0.0;
      acceleration[j] = 0.0;
    }
  };
  if (knots_.empty() || time_s < knots_.front()) return still(start_positions_);
  if (time_s >= knots_.back()) return still(final_positions_);

  // The segment whose interval holds time_s: the last knot at or before it. Segments
  // of zero length are never chosen.
  const auto after = std::upper_bound(knots_.begin(), knots_.end(), time_s);
  const auto k = static_cast<std::size_t>(after - knots_.begin()) - 1;
  const double x = time_s - knots_[k];
  const double* c = coefs_.data() + k * joints_ * 6;
  for (std::size_t j = 0; j < joints_; ++j, c += 6) {
    position[j] = c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * c[5]))));
    velocity[j] = c[1] + x * (2.0 * c[2] + x * (3.0 * c[3] + x * (4.0 * c[4] + x * 5.0 * c[5])));
    acceleration[j] = 2.0 * c[2] + x * (6.0 * c[3] + x * (12.0 * c[4] + x * 20.0 * c[5]));
  }
}

}  // namespace trajectory
