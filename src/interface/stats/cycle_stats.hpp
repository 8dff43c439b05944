#pragma once
// Statistics of the 2 ms command cycle: counted by command_task at the end of every
// cycle, read once a second by the diagnostics.
//
// @par Thread Safety
// One writer (the cycle's thread) calls `record`, which never waits, locks or
// allocates; `read` may run on any thread at the same time. A read is not taken at
// one instant: counts read together may differ by the cycle being recorded.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/interface/stats/histogram.hpp"

namespace stats {

using Clock = std::chrono::steady_clock;

// What command_task knows about one cycle once its sends are done.
struct CycleSample {
  Clock::time_point due;            // when the cycle's tick was due; Clock::time_point{} for the first tick
  Clock::time_point woke;           // when the tick returned
  Clock::time_point sending;        // before the cycle's first send
  Clock::time_point done;           // after its last send
  Clock::time_point next_due;       // when the next tick is due, as the timer set it after this tick
  std::chrono::nanoseconds period;  // the cycle timer's period
  std::size_t messages = 0;         // messages sent in the cycle
  // The cycle's messages were held back: the command connection could not take them
  // (they go out, or newer ones do, at the next writable moment).
  bool held = false;
};

// The counts of a read, or the difference of two reads.
struct CycleCounts {
  std::uint64_t cycles = 0;        // ticks served
  std::uint64_t cycles_sent = 0;   // cycles that sent at least one message
  std::uint64_t missed_slots = 0;  // ticks the timer skipped because a cycle came late
  std::uint64_t overruns = 0;      // cycles that ended after the next tick was due
  // Cycles that went on with their previous copy of a shared record because another task
  // held its lock at that moment (the cycle never waits for one).
  std::uint64_t reused_copies = 0;
  // Since start (a difference keeps the newer read's): the longest a cycle ended after
  // the next tick was due, and when the last such cycle ended.
  std::chrono::nanoseconds worst_overrun{0};
  std::optional<Clock::time_point> last_overrun;
  HistogramCounts period;         // from one wake-up to the next
  HistogramCounts wake_delay;     // from the tick's due time to the wake-up
  HistogramCounts send_time;      // from the first send to the end of the last, cycles that sent
  std::uint64_t held_cycles = 0;  // cycles whose messages the command connection could not take
  // The first cycle of the current run of held cycles; none while cycles hand over (a
  // difference keeps the newer read's).
  std::optional<Clock::time_point> held_since;

  // Slots of the 2 ms schedule: served and missed.
  std::uint64_t slots() const { return cycles + missed_slots; }
  // missed_slots / slots(); 0 without slots.
  double missed_share() const;
  // What was counted after `earlier`, an older read.
  CycleCounts since(const CycleCounts& earlier) const;
  // Adds the counts of the interval after this one; the figures since start become
  // `next`'s.
  void add(const CycleCounts& next);
};

class CycleStats {
 public:
  CycleStats() = default;
  CycleStats(const CycleStats&) = delete;
  CycleStats& operator=(const CycleStats&) = delete;

  // Counts one cycle. The cycle's thread only.
  void record(const CycleSample& s) noexcept;
  // Counts one copy of a shared record that the cycle could not take (lock held) and
  // replaced by its previous one. The cycle's thread only.
  void count_reused_copy() noexcept { reused_copies_.fetch_add(1, std::memory_order_relaxed); }
  CycleCounts read() const;

 private:
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> cycles_sent_{0};
  std::atomic<std::uint64_t> missed_slots_{0};
  std::atomic<std::uint64_t> overruns_{0};
  std::atomic<std::uint64_t> reused_copies_{0};
  std::atomic<std::int64_t> worst_overrun_ns_{0};
  std::atomic<Clock::rep> last_overrun_{0};  // time_since_epoch; 0 for none
  std::atomic<std::uint64_t> held_cycles_{0};
  std::atomic<Clock::rep> held_since_{0};  // time_since_epoch; 0 for none
  DurationHistogram period_;
  DurationHistogram wake_delay_;
  DurationHistogram send_time_;
  Clock::time_point last_woke_{};  // the writer's own
};

}  // namespace stats
