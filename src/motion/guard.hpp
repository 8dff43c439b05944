#pragma once
// The output guard: the last stage before the wire for every position target the node
// generates (trajectory samples, bridges, splices, stop ramps, holds; with
// ~output_guard/topic_commands also the topic's position-mode targets).
//
// Per joint and cycle it
//   - refuses a target that is not a number: the last good target stands instead (the
//     cycle says so once per run of such targets, and counts every one);
//   - keeps the target inside the joint's position limits;
//   - limits the joint's velocity to its velocity limit and its acceleration to its
//     maximum acceleration, without overshoot: when a target cannot be followed within
//     both, the guard plans to arrive. It moves at the speed from which it can still
//     stop at the target (relative to the target's own velocity), changing velocity by
//     at most max_acceleration * dt per cycle, and lands on the target exactly in the
//     cycle where it can do so within both limits, so it neither passes a target it can
//     stop for nor chatters around it.
// A target that is already within every limit (its change from the previous output is
// within velocity limit * dt, and the change of that velocity within max_acceleration
// * dt) goes out unchanged, bit for bit: motion that respects the limits is not bent.
// Only a target that itself stops dead while the joint moves at speed cannot be met
// without passing it: the guard then brakes at the maximum acceleration and comes back.
//
// Velocities are differences of consecutive outputs over the cycle's time (dt, the time
// since the previous cycle, taken between kMinDtS and kMaxDtS); an acceleration is the
// change of those velocities over the mean of the two cycles' times.
//
// @par Thread Safety
// One owner (the command cycle). Allocates only in its constructor; apply() and
// follow() never wait, lock or allocate. The counters it writes (stats::GuardStats) are
// read lock-free by the diagnostics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/interface/arm_params/arm_config.hpp"
#include "src/interface/stats/node_stats.hpp"

namespace motion {

// The maximum acceleration of every joint unless configured otherwise, rad/s².
inline constexpr double kDefaultMaxAcceleration = 20.0;
// The cycle times the guard works with, s (shorter or longer cycles count as these).
inline constexpr double kMinDtS = 1e-5;
inline constexpr double kMaxDtS = 0.02;
// The cycle the guard plans its braking for, s (the command cycle's period).
inline constexpr double kPlanDtS = 0.002;

// What the guard holds one joint to.
struct JointBounds {
  double min_position = 0.0;  // rad
  double max_position = 0.0;  // rad
  // rad/s, the larger magnitude of the joint's velocity limits [min_vel, max_vel];
  // 0 or less: no velocity bound.
  double max_speed = 0.0;
  double max_acceleration = kDefaultMaxAcceleration;  // rad/s²; 0 or less: none
  std::string name;                                   // for the console line
};

// The bounds of the joints of `limits` (in joint order), with `max_acceleration` per
// joint (rad/s²; an empty list or a missing entry: kDefaultMaxAcceleration) and the
// names `names` (missing: "joint <n>").
std::vector<JointBounds> joint_bounds(const std::vector<arm_params::JointLimits>& limits,
                                      const std::vector<double>& max_acceleration = {},
                                      const std::vector<std::string>& names = {});

// What start-up hands the command cycle for its guard.
struct GuardSettings {
  std::vector<JointBounds> bounds;  // one per joint
  // ~output_guard/topic_commands: the topic's position-mode targets pass the guard too,
  // and hold the measured position while the controller reports an emergency stop or a
  // motor error.
  bool topic_commands = false;
  // ~trajectory/stop_duration, s: the stop ramp of joints a takeover leaves (the arbiter's).
  double stop_duration_s = 0.2;
};

class Guard {
 public:
  // `stats`, when given, counts the limited and non-finite cycles of each joint.
  explicit Guard(std::vector<JointBounds> bounds, stats::GuardStats* stats = nullptr);

  std::size_t joint_count() const noexcept { return joints_.size(); }
  const JointBounds& bounds(std::size_t j) const noexcept { return joints_[j].bounds; }

  // Joint j went out without the guard this cycle (a topic target), at `position` (rad,
  // its position target or its measured position): the guard starts from there, at rest,
  // when it next takes the joint. A position that is not a number is ignored.
  void follow(std::size_t j, double position) noexcept;

  // Joint j's target this cycle: `wanted` (rad) as it may go out; `dt_s` the time since
  // the previous cycle. Joints beyond joint_count() pass unchanged.
  double apply(std::size_t j, double wanted, double dt_s) noexcept;

  // Whether the latest apply() on joint j changed its target.
  bool limited(std::size_t j) const noexcept { return j < joints_.size() && joints_[j].limited; }
  // Joint j's target was not a number in the latest apply() and the one before it was:
  // the start of a run, to be said once (then cleared by take_not_finite_report).
  bool take_not_finite_report(std::size_t j) noexcept;
  // The guard's velocity of joint j (rad/s): the change of its last two outputs over dt.
  double velocity(std::size_t j) const noexcept { return j < joints_.size() ? joints_[j].v : 0.0; }
  // The text said when joint j's targets stop being numbers.
  std::string not_finite_text(std::size_t j) const;

 private:
  struct Joint {
    JointBounds bounds;
    bool has_state = false;   // p, v are known
    bool has_dt = false;      // dt_prev is known (v came from a difference)
    bool has_target = false;  // x_prev is known
    double p = 0.0;           // last output, rad
    double v = 0.0;           // last output velocity, rad/s
    double dt_prev = 0.0;     // the previous cycle's dt, s
    double x_prev = 0.0;      // the last good target, rad
    bool limited = false;
    bool not_finite_run = false;
    bool report = false;
  };

  std::vector<Joint> joints_;
  stats::GuardStats* stats_;
};

// The speed (rad/s) from which a joint that slows down by `a` * `dt` each cycle of `dt`
// seconds covers at most `distance` rad before it rests, this cycle's step included.
double arrival_speed(double distance, double a, double dt) noexcept;

}  // namespace motion
