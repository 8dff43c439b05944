#pragma once
// The spline segments of a checked goal and their sampling in the 2 ms cycle.
//
// Times are seconds on one monotonic clock chosen by the caller (seconds() below
// gives them for std::chrono::steady_clock); the goal's start time and every sample
// time must use the same clock.
//
// Segment k runs from the end of segment k-1 (the start state, for k = 0) to point k
// and is, per joint (as joint_trajectory_controller's spline segments):
//   quintic  where both ends give positions, velocities and accelerations,
//   cubic    where both ends give positions and velocities,
//   linear   otherwise (positions only at one end or both).
// The start state counts as giving all three (velocities and accelerations 0 unless
// given), so the first segment's kind is that of the first point.
//
// Sampling before the start time gives the start positions; after the last point,
// the last point's positions; both with zero velocity and acceleration.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "src/trajectory/goal.hpp"

namespace trajectory {

// Where the joints are when the trajectory takes over (the commanded positions, or
// the measured ones if nothing was commanded), in configured joint order.
struct StartState {
  std::vector<double> positions;
  std::vector<double> velocities;     // empty: all 0
  std::vector<double> accelerations;  // empty: all 0
};

// Desired (or measured) joint values at one time, in configured joint order. A view:
// the caller owns the storage. Empty velocity / acceleration spans mean "not known".
struct StateView {
  std::span<const double> position;
  std::span<const double> velocity;
  std::span<const double> acceleration;
};

// Caller-owned output of Trajectory::sample, sized once for the joint count.
struct Sample {
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> acceleration;

  explicit Sample(std::size_t joints = 0) : position(joints), velocity(joints), acceleration(joints) {}
  StateView view() const { return {position, velocity, acceleration}; }
};

class Trajectory;
using TrajectoryBuild = std::variant<Trajectory, Rejection>;

class Trajectory {
 public:
  // No joints: every sample is empty.
  Trajectory() = default;

  // Segments from `start` through every point of `goal`, the trajectory starting at
  // `start_time_s` (the goal's header stamp on the caller's clock; pass `now_s` for a
  // stamp of zero). A start in the future holds the start state until then. A start in
  // the past drops the points whose time has gone by, and the first remaining point
  // is reached from the start state, from now on; when every point has gone by the
  // goal is refused with OLD_HEADER_TIMESTAMP. A point at the start itself follows the
  // rules of kStartPointTolerance. `start` must have one position per
  // configured joint. Allocates: run it when the goal arrives.
  static TrajectoryBuild build(const CheckedGoal& goal, const StartState& start, double start_time_s,
                               double now_s);

  // Holds `positions` for ever from `time_s` on (zero velocity and acceleration).
  static Trajectory hold(std::span<const double> positions, double time_s);

  // A stop: from the desired state `from` at `time_s` every joint slows down at a
  // constant rate to rest within `duration_s` (from velocity v it travels v * d / 2
  // more), then holds. A duration of 0 (or less) holds from.position at once.
  static Trajectory ramp(const StateView& from, double time_s, double duration_s);

  // `before` until `switch_s`, `after` from then on: the segments of `before` that run
  // at or after `keep_from_s` (the earlier ones are never sampled again), cut at
  // switch_s, then those of `after`. `after` must start at switch_s (built from
  // before's state at that time), so the desired state stays continuous. Allocates.
  static Trajectory splice(const Trajectory& before, double switch_s, const Trajectory& after,
                           double keep_from_s);

  // The same trajectory `dt_s` seconds later (every knot moved; the states stay). For a
  // trajectory that starts at rest, starting it later than planned moves nothing.
  void shift(double dt_s) noexcept;

  std::size_t joint_count() const noexcept { return joints_; }
  std::size_t segment_count() const noexcept { return knots_.empty() ? 0 : knots_.size() - 1; }
  // When motion from the start state begins, and when the last point is reached.
  double start_time() const noexcept { return knots_.empty() ? 0.0 : knots_.front(); }
  double end_time() const noexcept { return knots_.empty() ? 0.0 : knots_.back(); }
  bool finished(double time_s) const noexcept { return time_s >= end_time(); }
  std::span<const double> start_positions() const noexcept { return start_positions_; }
  std::span<const double> final_positions() const noexcept { return final_positions_; }
  // Segment k's interval and joint j's six polynomial coefficients on it (in the time
  // since the segment's start, lowest power first); k < segment_count().
  double segment_start(std::size_t k) const noexcept { return knots_[k]; }
  double segment_end(std::size_t k) const noexcept { return knots_[k + 1]; }
  std::span<const double, 6> coefficients(std::size_t k, std::size_t j) const noexcept {
    return std::span<const double, 6>(coefs_.data() + (k * joints_ + j) * 6, 6);
  }

  // Desired position, velocity and acceleration of every joint at `time_s`, written
  // into the first joint_count() entries of each output (each must hold at least
  // that many). No allocation, no lock: safe in the 2 ms cycle.
  void sample(double time_s, std::span<double> position, std::span<double> velocity,
              std::span<double> acceleration) const noexcept;
  void sample(double time_s, Sample& out) const noexcept {
    sample(time_s, out.position, out.velocity, out.acceleration);
  }

 private:
  std::size_t joints_ = 0;
  // knots_[0] is the start time, knots_[k + 1] the time of point k; segment k runs
  // over [knots_[k], knots_[k + 1]).
  std::vector<double> knots_;
  // Six polynomial coefficients (in the time since the segment's start, lowest power
  // first) per joint per segment: coefs_[(k * joints_ + j) * 6 + p].
  std::vector<double> coefs_;
  std::vector<double> start_positions_;
  std::vector<double> final_positions_;
};

// Rules of the point at the start of a trajectory (time_from_start 0, or as late as the
// stamp's start): it is dropped when further points follow, and the next point is
// reached from the start state through the first segment; as the only point it must lie
// within this distance of the start state (rad) in every joint, else the goal is
// refused with INVALID_GOAL.
inline constexpr double kStartPointTolerance = 1e-3;

// The checks of a trajectory against the joints' limits, from `from_s` on (the segments
// before it are never sampled again). Each works on every segment's polynomial
// analytically: a joint's velocity (a polynomial of degree 4 at most) takes its extremes
// on a segment at the segment's ends (or at from_s) and where its derivative, the
// acceleration, is zero; the acceleration likewise where the jerk is zero. So no segment
// is too short to be looked at, and no peak falls between samples. Rounding of the
// spline's coefficients (1e-9 of the limit, and 1e-9) is not an excess. A velocity step
// between two segments (the corner where two linear segments meet) is no acceleration of
// either polynomial: only the velocities on each side count.

// The first segment (in time) on which a joint leaves its velocity limits ([min_vel,
// max_vel] of the configuration): the joint (the first in joint order on that segment)
// and its largest excess there, with its time.
struct SpeedExcess {
  std::size_t joint = 0;  // configured order, from 0
  double time_s = 0.0;    // on the trajectory's clock
  double velocity = 0.0;  // rad/s
  double limit = 0.0;     // the bound it passes, rad/s
};
std::optional<SpeedExcess> first_speed_excess(const Trajectory& trajectory,
                                              std::span<const arm_params::JointLimits> limits, double from_s);

// The same for the magnitude of the acceleration against `max_acceleration` (rad/s^2,
// one per joint in joint order; a joint without an entry, or with a limit that is not
// above 0, is not checked). On the first segment (the bridge from the start state) an
// offset of at most `bridge_offset` rad between the start and where the goal's path
// leads (the travel that the velocities and accelerations at its ends do not explain:
// a start measured to the encoder's pulse, or a client's rounding) is not counted: in a
// segment of 10 us, closing 3 urad alone would take 180,000 rad/s^2, while in the cycle's
// targets it is a step of 3 urad).
struct AccelerationExcess {
  std::size_t joint = 0;      // configured order, from 0
  double time_s = 0.0;        // on the trajectory's clock
  double acceleration = 0.0;  // rad/s^2
  double limit = 0.0;         // the limit its magnitude passes, rad/s^2
};
// An acceleration beyond the limit on a segment of T seconds whose excess times T^2 stays
// below this (rad) is not counted: ROS times have whole nanoseconds, and in a goal with
// points 10 us apart a nanosecond's rounding at 1 rad/s alone reads as 60 rad/s^2 on a
// segment, while it moves the joint by 6 nrad.
inline constexpr double kAccelerationNoise = 1e-7;
std::optional<AccelerationExcess> first_acceleration_excess(const Trajectory& trajectory,
                                                            std::span<const double> max_acceleration,
                                                            double from_s, double bridge_offset = 0.0);

// Seconds of a steady_clock time point, the clock the cycle samples with.
inline double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace trajectory
