#pragma once
// TrajectoryCommand: the trajectory the command cycle follows, the third shared record
// of the node (beside ArmState and JointCommandSet). Created at start-up, sized for the
// arm's joints, and handed to the command cycle (which samples it every 2 ms), to the
// trajectory action (which engages goals and the stops that end them).
//
// The cycle's arbiter decides who drives each joint (motion/arbiter.hpp):
// while an engaged trajectory drives, the cycle sends its samples as position targets
// with every brake released; a joint command list accepted later takes the joints (the
// arbiter supersedes the trajectory), and so on.
//
// @par Thread Safety
// Writers (engage, release, with_engaged) may run on any threads; they are serialised
// by a mutex of their own and may allocate. The cycle's sample() never waits for a
// writer and allocates nothing: a writer fills the slot the cycle is not reading and
// then switches the two (a writer waits, at most for one sample, for a reader still on
// the slot it is about to refill).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "src/interface/arm/drive_source.hpp"
#include "src/trajectory/spline.hpp"

namespace trajectory {

// A joint's position limits (joint_limit [0] and [1] of the configuration), rad.
struct PositionLimit {
  double min = 0.0;
  double max = 0.0;
};

// The position limits of the first motor_cnt joints of `config`, in joint order.
std::vector<PositionLimit> position_limits(const arm_params::ArmConfig& config);

// What an engaged trajectory is: a goal's motion, or a stop (a ramp to rest and the hold
// after it, or a plain hold).
enum class TrajectoryKind : std::uint8_t { Goal, Stop };

// What drives a joint, as the arbiter decided in its latest cycle (arm::DriveSource,
// the node's one name for it).
using CommandSource = arm::DriveSource;

// What the cycle's arbiter drives each joint with, published every cycle without a lock
// for the other tasks (the trajectory goals start from it): one snapshot of every joint
// per cycle, with a sequence number (a sequence lock: the cycle never waits; a reader
// that met a publication in progress reads again).
class DriveBoard {
 public:
  // One joint in a publication: driven by `source`; `position` the position target it
  // is sent (rad), NaN when its target is not a position; `brake` the brake flag its
  // brake messages carry.
  struct Entry {
    CommandSource source = CommandSource::None;
    double position = 0.0;
    bool brake = false;
  };
  // Every joint as one publication left them; `sequence` counts the publications (0:
  // none yet, and `joints` then holds the initial entries).
  struct Snapshot {
    std::uint64_t sequence = 0;
    std::vector<Entry> joints;
  };

  explicit DriveBoard(std::size_t joints);
  DriveBoard(const DriveBoard&) = delete;
  DriveBoard& operator=(const DriveBoard&) = delete;

  std::size_t joint_count() const noexcept { return joints_; }
  // The cycle: this cycle's entries, one per joint (extra ones ignored). Never waits,
  // never allocates.
  void publish(std::span<const Entry> entries) noexcept;
  // Every joint from one publication. Allocates (the reader's vector) unless `into`
  // already holds joint_count() entries.
  Snapshot snapshot() const;
  void snapshot_into(Snapshot& into) const;
  // One joint of the latest publication (each read on its own: two calls may see two
  // publications; take a snapshot to see one).
  CommandSource source(std::size_t j) const noexcept;
  double position(std::size_t j) const noexcept;
  bool brake(std::size_t j) const noexcept;
  // Whether the cycle has published anything yet.
  bool published() const noexcept { return sequence_.load(std::memory_order_acquire) > 0; }
  // Once the cycle has published: `brakes` (one flag per joint, as in JointCommandSet)
  // replaced by the flags of one publication. Before that, left as they are.
  void overlay_brakes(std::vector<bool>& brakes) const;
  // The cycle: the output guard changed the target of a joint the node positions in this
  // cycle. shaped_cycles() counts those cycles since start: a goal was shaped by the
  // guard when the count grew while it ran (read it when the goal is engaged and when
  // it ends).
  void count_shaped() noexcept { shaped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t shaped_cycles() const noexcept { return shaped_.load(std::memory_order_relaxed); }

 private:
  std::size_t joints_;
  // Odd while the cycle writes; twice the publications once it is done.
  std::atomic<std::uint64_t> sequence_{0};
  std::unique_ptr<std::atomic<std::uint8_t>[]> source_;
  std::unique_ptr<std::atomic<double>[]> position_;
  std::unique_ptr<std::atomic<bool>[]> brake_;
  std::atomic<std::uint64_t> shaped_{0};
};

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
  // for another joint count is not engaged (returns 0). `engaged_at` is when it was
  // engaged (steady clock): a joint command list written later still takes over.
  std::uint64_t engage(Trajectory trajectory, TrajectoryKind kind = TrajectoryKind::Goal,
                       std::chrono::steady_clock::time_point engaged_at = std::chrono::steady_clock::now());

  // The cycle goes back to JointCommandSet. Returns whether a trajectory was engaged.
  bool release();

  // Whether a trajectory is engaged, and the generation of the latest engage (0 before
  // the first). Never wait.
  bool engaged() const noexcept { return engaged_.load(); }
  std::uint64_t generation() const noexcept { return generation_.load(); }

  // The arbiter (in the cycle) gave the joints to the topic while generation `g` was
  // engaged: that trajectory drives nothing any more (its goal ends). Never waits.
  void supersede(std::uint64_t g) noexcept;
  std::uint64_t superseded() const noexcept { return superseded_.load(); }
  // A trajectory is engaged and not superseded: it drives the arm.
  bool driving() const noexcept { return engaged() && generation() > superseded(); }

  // Trajectory time: the steady clock's seconds() less the time during which the
  // cycle held trajectory time still (while the controller's feedback was late, or
  // slowed by the speed scaling), and since the cycle's latest clock step, advancing at
  // its rate (so that a reader between two cycles, or one whose time was taken just
  // before a cycle, sees the time the cycle would: a trajectory time that stands still
  // stands still for every reader). Every trajectory engaged here runs on this clock.
  double time_at(double steady_s) const noexcept;
  double time_at(std::chrono::steady_clock::time_point t) const noexcept { return time_at(seconds(t)); }
  // The cycle, once per cycle at steady time `now_s`: trajectory time stood still for
  // `pause_s` more seconds since the previous step, and advances at `rate` from now on.
  void clock_step(double now_s, double pause_s, double rate) noexcept;
  // The cycle: trajectory time stood still for `dt_s` more seconds.
  void pause(double dt_s) noexcept;
  // The rate at which trajectory time advances against the steady clock (the speed
  // scaling, as the cycle ramps it, while a goal drives, slowed while the feedback is
  // late; 1 otherwise). Written by the cycle.
  double rate() const noexcept { return rate_.load(); }
  void set_rate(double rate) noexcept { rate_.store(rate); }

  // What one sample() read besides the desired state.
  struct SampleInfo {
    std::uint64_t generation = 0;
    TrajectoryKind kind = TrajectoryKind::Goal;
    double end_time = 0.0;  // trajectory time at which it reaches its last position
    std::chrono::steady_clock::time_point engaged_at{};
  };

  // The cycle: the engaged trajectory's desired state at `time_s` (trajectory time),
  // positions clamped into the joint limits, written into the first joint_count()
  // entries of each output (each must hold that many). False, and the outputs
  // untouched, when nothing is engaged. No lock, no allocation, no wait.
  bool sample(double time_s, std::span<double> position, std::span<double> velocity,
              std::span<double> acceleration, SampleInfo* info = nullptr) const noexcept;
  bool sample(double time_s, Sample& out, SampleInfo* info = nullptr) const noexcept {
    return sample(time_s, out.position, out.velocity, out.acceleration, info);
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

  // What the cycle's arbiter drives each joint with.
  DriveBoard& board() noexcept { return board_; }
  const DriveBoard& board() const noexcept { return board_; }

  // `position` clamped into the joint limits, in place (entries beyond the joint count
  // are left alone; NaN stays NaN).
  void clamp(std::span<double> position) const noexcept;

 private:
  struct Slot {
    Trajectory trajectory;
    std::uint64_t generation = 0;
    TrajectoryKind kind = TrajectoryKind::Goal;
    std::chrono::steady_clock::time_point engaged_at{};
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
  std::atomic<std::uint64_t> superseded_{0};
  // The clock, written by the cycle only under a sequence lock (odd while it writes).
  std::atomic<std::uint64_t> clock_sequence_{0};
  std::atomic<double> paused_s_{0.0};
  std::atomic<double> tick_s_{0.0};  // steady time of the latest clock step
  std::atomic<bool> ticked_{false};  // a clock step was made
  std::atomic<double> rate_{1.0};    // written by the cycle only
  mutable std::mutex write_mutex_;
  DriveBoard board_;
};

}  // namespace trajectory
