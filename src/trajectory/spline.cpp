#include "src/trajectory/spline.hpp"

#include <algorithm>
#include <array>
#include <cassert>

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
