#pragma once
// The node's counters: the command cycle's statistics, the device link's and the joint
// command intake's. Start-up creates one NodeStats and hands it to the tasks that count
// and to the diagnostics task that reads.
//
// @par Thread Safety
// Every counting member may be called from any thread and never waits, locks or
// allocates (relaxed atomics); `read` may run at the same time on any thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/interface/stats/cycle_stats.hpp"

namespace stats {

// Where status_task stands.
enum class StatusStage : std::uint8_t {
  Connecting,    // opening the status connection
  SeriesCheck,   // waiting for the first frame with a status, to check the arm series
  SeriesPrompt,  // the series did not match: waiting for the operator's answer
  Receiving,     // copying status frames into ArmState
};

struct LinkCounts {
  StatusStage status_stage = StatusStage::Connecting;
  bool command_connected = false;       // the command connection is open
  std::uint64_t status_frames = 0;      // arm statuses stored in ArmState
  std::uint64_t undecodable = 0;        // binary frames that were no valid ApiUp, both connections
  std::uint64_t wrong_motor_count = 0;  // arm statuses refused for their motor count
  std::uint32_t last_motor_count = 0;   // motors of the last status refused for its count

  // The counters' difference to `earlier`; stage, connection and last count stay this read's.
  LinkCounts since(const LinkCounts& earlier) const;
  // Adds the counters of the interval after this one; stage, connection and last count
  // become `next`'s.
  void add(const LinkCounts& next);
};

class LinkStats {
 public:
  void set_status_stage(StatusStage s) noexcept { stage_.store(s, std::memory_order_relaxed); }
  void set_command_connected(bool up) noexcept { command_connected_.store(up, std::memory_order_relaxed); }
  void count_status_frame() noexcept { status_frames_.fetch_add(1, std::memory_order_relaxed); }
  void count_undecodable() noexcept { undecodable_.fetch_add(1, std::memory_order_relaxed); }
  void count_wrong_motor_count(std::size_t reported) noexcept {
    last_motor_count_.store(static_cast<std::uint32_t>(reported), std::memory_order_relaxed);
    wrong_motor_count_.fetch_add(1, std::memory_order_relaxed);
  }
  LinkCounts read() const noexcept;

 private:
  std::atomic<StatusStage> stage_{StatusStage::Connecting};
  std::atomic<bool> command_connected_{false};
  std::atomic<std::uint64_t> status_frames_{0};
  std::atomic<std::uint64_t> undecodable_{0};
  std::atomic<std::uint64_t> wrong_motor_count_{0};
  std::atomic<std::uint32_t> last_motor_count_{0};
};

struct IntakeCounts {
  std::uint64_t lists_taken = 0;     // lists the intake took from its queue
  std::uint64_t lists_refused = 0;   // lists of the wrong length
  std::uint64_t joints_refused = 0;  // elements with an unknown mode or a value that is not finite
  std::uint64_t values_limited = 0;  // positions and velocities limited to the joint limits

  IntakeCounts since(const IntakeCounts& earlier) const;
  void add(const IntakeCounts& next);
};

class IntakeStats {
 public:
  void count_list() noexcept { lists_taken_.fetch_add(1, std::memory_order_relaxed); }
  void count_refused_list() noexcept { lists_refused_.fetch_add(1, std::memory_order_relaxed); }
  void count_refused_joint() noexcept { joints_refused_.fetch_add(1, std::memory_order_relaxed); }
  void count_limited(std::uint64_t values) noexcept {
    values_limited_.fetch_add(values, std::memory_order_relaxed);
  }
  IntakeCounts read() const noexcept;

 private:
  std::atomic<std::uint64_t> lists_taken_{0};
  std::atomic<std::uint64_t> lists_refused_{0};
  std::atomic<std::uint64_t> joints_refused_{0};
  std::atomic<std::uint64_t> values_limited_{0};
};

// The output guard's counts (motion::Guard), joint by joint.
inline constexpr std::size_t kMaxGuardJoints = 16;

struct GuardCounts {
  // Cycles in which the guard changed the joint's target (velocity, acceleration or
  // position limit, or a target that was not a number).
  std::array<std::uint64_t, kMaxGuardJoints> limited{};
  // Cycles in which the joint's target was not a number and the last good one was held.
  std::array<std::uint64_t, kMaxGuardJoints> not_finite{};

  std::uint64_t total_limited() const;
  GuardCounts since(const GuardCounts& earlier) const;
  void add(const GuardCounts& next);
};

class GuardStats {
 public:
  // The cycle's thread only (joints beyond kMaxGuardJoints are not counted).
  void count_limited(std::size_t joint) noexcept {
    if (joint < kMaxGuardJoints) limited_[joint].fetch_add(1, std::memory_order_relaxed);
  }
  void count_not_finite(std::size_t joint) noexcept {
    if (joint < kMaxGuardJoints) not_finite_[joint].fetch_add(1, std::memory_order_relaxed);
  }
  GuardCounts read() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kMaxGuardJoints> limited_{};
  std::array<std::atomic<std::uint64_t>, kMaxGuardJoints> not_finite_{};
};

struct NodeStats {
  CycleStats cycle;
  LinkStats link;
  IntakeStats intake;
  GuardStats guard;
};

}  // namespace stats
