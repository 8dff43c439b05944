/*
 * Builds snapshots of the link, intake and guard counters from their relaxed atomics. It also
 * provides the since and add arithmetic that stats::Window uses to build intervals and sum them.
 * Monotonic counters are subtracted or summed. State fields (status stage, connection, last
 * refused motor count) always take the newer snapshot's value.
 */
#include "src/interface/stats/node_stats.hpp"

namespace stats {

// The enum, bool and 32-bit atomics must be lock-free as well for the counting members to never
// lock.
static_assert(std::atomic<StatusStage>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "counters must never take a lock");

LinkCounts LinkCounts::since(const LinkCounts& earlier) const {
  // Copying *this first keeps stage, connection and last motor count from this newer read.
  LinkCounts out = *this;
  out.status_frames -= earlier.status_frames;
  out.undecodable -= earlier.undecodable;
  out.wrong_motor_count -= earlier.wrong_motor_count;
  return out;
}

void LinkCounts::add(const LinkCounts& next) {
  // The old counters are saved before *this is overwritten by next, which brings in next's state
  // fields. They are then added back.
  const auto sum = *this;
  *this = next;
  status_frames += sum.status_frames;
  undecodable += sum.undecodable;
  wrong_motor_count += sum.wrong_motor_count;
}

LinkCounts LinkStats::read() const noexcept {
  LinkCounts out;
  out.status_stage = stage_.load(std::memory_order_relaxed);
  out.command_connected = command_connected_.load(std::memory_order_relaxed);
  out.status_frames = status_frames_.load(std::memory_order_relaxed);
  out.undecodable = undecodable_.load(std::memory_order_relaxed);
  out.wrong_motor_count = wrong_motor_count_.load(std::memory_order_relaxed);
  out.last_motor_count = last_motor_count_.load(std::memory_order_relaxed);
  return out;
}

IntakeCounts IntakeCounts::since(const IntakeCounts& earlier) const {
  // Positional, in the order the fields are declared.
  return {lists_taken - earlier.lists_taken, lists_refused - earlier.lists_refused,
          joints_refused - earlier.joints_refused, values_limited - earlier.values_limited};
}

void IntakeCounts::add(const IntakeCounts& next) {
  lists_taken += next.lists_taken;
  lists_refused += next.lists_refused;
  joints_refused += next.joints_refused;
  values_limited += next.values_limited;
}

IntakeCounts IntakeStats::read() const noexcept {
  return {lists_taken_.load(std::memory_order_relaxed), lists_refused_.load(std::memory_order_relaxed),
          joints_refused_.load(std::memory_order_relaxed), values_limited_.load(std::memory_order_relaxed)};
}

std::uint64_t GuardCounts::total_limited() const {
  std::uint64_t sum = 0;
  // Counts the limited cycles of every joint slot, including slots past the arm's joints, which
  // stay 0. not_finite is not included.
  for (const auto n : limited) sum += n;
  return sum;
}

GuardCounts GuardCounts::since(const GuardCounts& earlier) const {
  GuardCounts out;
  // Works over all kMaxGuardJoints slots, whatever the number of joints the arm has.
  for (std::size_t j = 0; j < kMaxGuardJoints; ++j) {
    out.limited[j] = limited[j] - earlier.limited[j];
    out.not_finite[j] = not_finite[j] - earlier.not_finite[j];
  }
  return out;
}

void GuardCounts::add(const GuardCounts& next) {
  for (std::size_t j = 0; j < kMaxGuardJoints; ++j) {
    limited[j] += next.limited[j];
    not_finite[j] += next.not_finite[j];
  }
}

GuardCounts GuardStats::read() const noexcept {
  GuardCounts out;
  for (std::size_t j = 0; j < kMaxGuardJoints; ++j) {
    out.limited[j] = limited_[j].load(std::memory_order_relaxed);
    out.not_finite[j] = not_finite_[j].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace stats
