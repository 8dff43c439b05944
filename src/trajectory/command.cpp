/*
 * Implements the two records that the command cycle shares with other threads without ever
 * blocking the cycle. DriveBoard keeps each joint's source, position and brake in separate atomics
 * behind a sequence counter: publish makes it odd, writes, then makes it even, and readers retry
 * until they see the same even value before and after their copy. TrajectoryCommand keeps two
 * slots: a writer fills the idle one and then switches current_, and per-slot reader counts make
 * the writer wait for a reader still on that slot. Its trajectory clock is a second sequence lock
 * over the pause, tick and rate values.
 */
#include "src/trajectory/command.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace trajectory {

// Entries follow the order of driven_joint_limits; only the position bounds are kept.
std::vector<PositionLimit> position_limits(const arm_params::ArmConfig& config) {
  std::vector<PositionLimit> out;
  for (const auto& l : arm_params::driven_joint_limits(config)) out.push_back({l.min_pos, l.max_pos});
  return out;
}

// Every joint starts with no source, a NaN position (no position target) and its brake released; a
// snapshot taken before any publication reports these with sequence 0.
DriveBoard::DriveBoard(std::size_t joints)
    : joints_(joints),
      source_(new std::atomic<std::uint8_t>[joints]),
      position_(new std::atomic<double>[joints]),
      brake_(new std::atomic<bool>[joints]) {
  for (std::size_t j = 0; j < joints; ++j) {
    brake_[j].store(false);
    source_[j].store(static_cast<std::uint8_t>(CommandSource::None));
    position_[j].store(std::numeric_limits<double>::quiet_NaN());
  }
}

// Sequence goes from s to s+1, then s+2, with a plain load and store rather than a
// read-modify-write, so only one thread may publish. The release fence keeps the odd value from
// being reordered after the entry stores. Joints beyond entries.size() keep their previous values.
void DriveBoard::publish(std::span<const Entry> entries) noexcept {
  const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const std::size_t n = std::min(entries.size(), joints_);
  for (std::size_t j = 0; j < n; ++j) {
    source_[j].store(static_cast<std::uint8_t>(entries[j].source), std::memory_order_relaxed);
    position_[j].store(entries[j].position, std::memory_order_relaxed);
    brake_[j].store(entries[j].brake, std::memory_order_relaxed);
  }
  // Example: the first publication moves the sequence 0 to 1 to 2, and a snapshot then reports 2 /
  // 2 = 1.
  sequence_.store(s + 2, std::memory_order_release);
}

void DriveBoard::snapshot_into(Snapshot& into) const {
  // Resizing before the loop means retries never allocate, and nothing allocates once `into` holds
  // joint_count() entries.
  into.joints.resize(joints_);
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2 != 0) {
      std::this_thread::yield();
      continue;
    }
    for (std::size_t j = 0; j < joints_; ++j) {
      into.joints[j] = {static_cast<CommandSource>(source_[j].load(std::memory_order_relaxed)),
                        position_[j].load(std::memory_order_relaxed),
                        brake_[j].load(std::memory_order_relaxed)};
    }
    // The acquire fence orders the entry loads before the second sequence load; if that load still
    // equals `before`, no publication overlapped the copy.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) {
      into.sequence = before / 2;
      return;
    }
  }
}

DriveBoard::Snapshot DriveBoard::snapshot() const {
  Snapshot s;
  snapshot_into(s);
  return s;
}

// Out-of-range indices give None here, NaN from position() and false from brake(), rather than
// faulting.
CommandSource DriveBoard::source(std::size_t j) const noexcept {
  return j < joints_ ? static_cast<CommandSource>(source_[j].load(std::memory_order_acquire))
                     : CommandSource::None;
}

double DriveBoard::position(std::size_t j) const noexcept {
  return j < joints_ ? position_[j].load(std::memory_order_acquire)
                     : std::numeric_limits<double>::quiet_NaN();
}

bool DriveBoard::brake(std::size_t j) const noexcept {
  return j < joints_ && brake_[j].load(std::memory_order_acquire);
}

void DriveBoard::overlay_brakes(std::vector<bool>& brakes) const {
  if (!published()) return;
  const Snapshot s = snapshot();
  // Only min(brakes.size(), joint count) flags are replaced; any extra flags keep their values.
  for (std::size_t j = 0; j < brakes.size() && j < s.joints.size(); ++j) brakes[j] = s.joints[j].brake;
}

// board_ is built from limits_.size() after the move; this works because limits_ is declared
// before board_.
TrajectoryCommand::TrajectoryCommand(std::vector<PositionLimit> limits)
    : limits_(std::move(limits)), board_(limits_.size()) {}

// Spins without yielding while a step is in progress. Example: paused 2, last tick at 10, rate
// 0.5. Steady 12 gives 12 - 2 - 0.5 * 2 = 9. Steady 9.9, before the tick, gives 7.95, which is 8
// run back at half rate.
double TrajectoryCommand::time_at(double steady_s) const noexcept {
  for (;;) {
    const std::uint64_t before = clock_sequence_.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    const double paused = paused_s_.load(std::memory_order_relaxed);
    const double tick = tick_s_.load(std::memory_order_relaxed);
    const bool ticked = ticked_.load(std::memory_order_relaxed);
    const double rate = rate_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (clock_sequence_.load(std::memory_order_relaxed) != before) continue;
    // Since (or until) the latest step, time runs at the step's rate.
    return ticked ? steady_s - paused - (1.0 - rate) * (steady_s - tick) : steady_s - paused;
  }
}

// There is a single writer: paused_s_ grows by a separate load and store. Readers never see the
// new tick without the new rate.
void TrajectoryCommand::clock_step(double now_s, double pause_s, double rate) noexcept {
  const std::uint64_t s = clock_sequence_.load(std::memory_order_relaxed);
  clock_sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  paused_s_.store(paused_s_.load(std::memory_order_relaxed) + pause_s, std::memory_order_relaxed);
  tick_s_.store(now_s, std::memory_order_relaxed);
  ticked_.store(true, std::memory_order_relaxed);
  rate_.store(rate, std::memory_order_relaxed);
  clock_sequence_.store(s + 2, std::memory_order_release);
}

// Adds to the paused total only; the latest tick and rate stay in force.
void TrajectoryCommand::pause(double dt_s) noexcept {
  const std::uint64_t s = clock_sequence_.load(std::memory_order_relaxed);
  clock_sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  paused_s_.store(paused_s_.load(std::memory_order_relaxed) + dt_s, std::memory_order_relaxed);
  clock_sequence_.store(s + 2, std::memory_order_release);
}

// Keeps the largest generation ever given, so a smaller or equal g changes nothing. A failed
// compare_exchange_weak reloads `seen`, and a spurious failure simply loops.
void TrajectoryCommand::supersede(std::uint64_t g) noexcept {
  std::uint64_t seen = superseded_.load();
  while (seen < g && !superseded_.compare_exchange_weak(seen, g)) {
  }
}

template <class Fill>
void TrajectoryCommand::publish(Fill&& fill) {
  // Only writers holding write_mutex_ reach here, so `next` cannot be switched under them while
  // they fill it.
  const unsigned next = 1U - current_.load();
  // Only a reader that took the slot before the previous switch can still be on it;
  // it leaves after one sample.
  while (readers_[next].load() != 0) std::this_thread::yield();
  fill(slots_[next]);
  current_.store(next);
}

std::uint64_t TrajectoryCommand::engage(Trajectory trajectory, TrajectoryKind kind,
                                        std::chrono::steady_clock::time_point engaged_at) {
  // The joint-count check needs no lock, since limits_ never changes after construction.
  if (trajectory.joint_count() != joint_count()) return 0;
  std::lock_guard lock(write_mutex_);
  // Computed under the mutex, so concurrent engages receive distinct, increasing generations.
  const std::uint64_t generation = generation_.load() + 1;
  publish([&](Slot& s) {
    s.trajectory = std::move(trajectory);  // frees what the slot held, here, off the cycle
    s.generation = generation;
    s.kind = kind;
    s.engaged_at = engaged_at;
    s.engaged = true;
  });
  // generation_ and engaged_ are updated after the switch, so sample() may follow the new slot
  // slightly before engaged() and generation() report it.
  generation_.store(generation);
  engaged_.store(true);
  return generation;
}

bool TrajectoryCommand::release() {
  std::lock_guard lock(write_mutex_);
  // Releasing when nothing is engaged publishes nothing and returns false.
  if (!slots_[current_.load()].engaged) return false;
  publish([&](Slot& s) {
    s.trajectory = Trajectory();
    // The generation is not incremented, so generation() keeps naming the last engage.
    s.generation = generation_.load();
    s.engaged = false;
  });
  engaged_.store(false);
  return true;
}

bool TrajectoryCommand::sample(double time_s, std::span<double> position, std::span<double> velocity,
                               std::span<double> acceleration, SampleInfo* info) const noexcept {
  // Raising the count on the slot and then re-reading current_ pins that slot: publish() will not
  // refill a slot whose count is nonzero. The slot switches at most once per writer, so this loop
  // ends.
  unsigned i = current_.load();
  for (;;) {
    readers_[i].fetch_add(1);
    const unsigned again = current_.load();
    if (again == i) break;
    // A writer switched slots in between: step off the old one and take the new one.
    readers_[i].fetch_sub(1);
    i = again;
  }
  const Slot& s = slots_[i];
  const bool engaged = s.engaged;
  if (engaged) {
    s.trajectory.sample(time_s, position, velocity, acceleration);
    if (info) *info = {s.generation, s.kind, s.trajectory.end_time(), s.engaged_at};
  }
  // Clamping after leaving the slot is enough because clamp() reads only limits_, which never
  // changes.
  readers_[i].fetch_sub(1);
  if (engaged) clamp(position);
  return engaged;
}

// NaN fails both comparisons and passes through unchanged. Example: limits [-1, 1] turn 1.3 into
// 1.
void TrajectoryCommand::clamp(std::span<double> position) const noexcept {
  const std::size_t n = std::min(position.size(), limits_.size());
  for (std::size_t j = 0; j < n; ++j) {
    const auto& l = limits_[j];
    if (position[j] < l.min) position[j] = l.min;
    if (position[j] > l.max) position[j] = l.max;
  }
}

}  // namespace trajectory
