#pragma once
// TrajectoryCommand: the trajectory the command cycle follows, the third shared record
// of the node (beside ArmState and JointCommandSet). Created at start-up, sized for the
// arm's joints, and handed to the command cycle (which samples it every 2 ms), to the
// trajectory action (which engages goals and the holds that end them) and to the joint
// command intake (which releases it when a joints_cmd list takes over).
//
// While a trajectory is engaged the cycle sends its samples as position targets with
// every brake released instead of the joint commands; once released, the cycle goes
// back to JointCommandSet.
//
// @par Thread Safety
// Writers (engage, release, with_engaged) may run on any threads; they are serialised
// by a mutex of their own and may allocate. The cycle's sample() never waits for a
// writer and allocates nothing: a writer fills the slot the cycle is not reading and
// then switches the two (a writer waits, at most for one sample, for a reader still on
// the slot it is about to refill).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "src/trajectory/spline.hpp"

namespace trajectory {

// A joint's position limits (joint_limit [0] and [1] of the configuration), rad.
struct PositionLimit {
  double min = 0.0;
  double max = 0.0;
};

// The position limits of the first motor_cnt joints of `config`, in joint order.
std::vector<PositionLimit> position_limits(const arm_params::ArmConfig& config);

class TrajectoryCommand {
 public:
  // One limit per joint, in joint order; the joint count is limits.size().
  explicit TrajectoryCommand(std::vector<PositionLimit> limits = {});
  TrajectoryCommand(const TrajectoryCommand&) = delete;
  TrajectoryCommand& operator=(const TrajectoryCommand&) = delete;

  std::size_t joint_count() const noexcept { return limits_.size(); }
  std::span<const PositionLimit> limits() const noexcept { return limits_; }

  // Makes `trajectory` the one the cycle follows from its next sample on, replacing
  // whatever was engaged. Returns the new generation (counted from 1). A trajectory
  // for another joint count is not engaged (returns 0).
  std::uint64_t engage(Trajectory trajectory);

  // The cycle goes back to JointCommandSet. Returns whether a trajectory was engaged.
  bool release();

  // Whether a trajectory is engaged, and the generation of the latest engage (0 before
  // the first). Never wait.
  bool engaged() const noexcept { return engaged_.load(); }
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // The cycle: the engaged trajectory's desired state at `time_s` (seconds(), the
  // steady clock), positions clamped into the joint limits, written into the first
  // joint_count() entries of each output (each must hold that many). False, and the
  // outputs untouched, when nothing is engaged. No lock, no allocation, no wait.
  bool sample(double time_s, std::span<double> position, std::span<double> velocity,
              std::span<double> acceleration) const noexcept;
  bool sample(double time_s, Sample& out) const noexcept {
    return sample(time_s, out.position, out.velocity, out.acceleration);
  }

  // Calls fn(const Trajectory&, std::uint64_t generation) with the engaged trajectory
  // while no writer can change it; returns false (fn not called) when none is engaged.
  template <class Fn>
  bool with_engaged(Fn&& fn) const {
    std::lock_guard lock(write_mutex_);
    const Slot& s = slots_[current_.load()];
    if (!s.engaged) return false;
    fn(s.trajectory, s.generation);
    return true;
  }

  // `position` clamped into the joint limits, in place (entries beyond the joint count
  // are left alone; NaN stays NaN).
  void clamp(std::span<double> position) const noexcept;

 private:
  struct Slot {
    Trajectory trajectory;
    std::uint64_t generation = 0;
    bool engaged = false;
  };

  // Writers hold write_mutex_. Fills the slot that is not current (after waiting for
  // readers still on it), then makes it current.
  template <class Fill>
  void publish(Fill&& fill);

  std::vector<PositionLimit> limits_;
  Slot slots_[2];
  std::atomic<unsigned> current_{0};
  mutable std::atomic<int> readers_[2] = {0, 0};
  std::atomic<bool> engaged_{false};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex write_mutex_;
};

}  // namespace trajectory
