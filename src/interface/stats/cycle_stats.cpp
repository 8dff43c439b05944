/*
 * Turns each command cycle's timing sample into counters and three duration histograms, and turns
 * those back into CycleCounts snapshots. record runs on the single writer thread; read copies
 * every atomic separately, so a snapshot can mix two adjacent cycles. CycleCounts::since and add
 * turn two snapshots into an interval and join consecutive intervals, for use by stats::Window.
 */
#include "src/interface/stats/cycle_stats.hpp"

namespace stats {

// Time stamps are kept as raw Clock::rep counts in atomics, so those must be lock-free too.
static_assert(std::atomic<Clock::rep>::is_always_lock_free, "counters must never take a lock");

namespace {

void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

double CycleCounts::missed_share() const {
  const std::uint64_t n = slots();
  return n == 0 ? 0.0 : static_cast<double>(missed_slots) / static_cast<double>(n);
}

CycleCounts CycleCounts::since(const CycleCounts& earlier) const {
  CycleCounts out = *this;
  out.cycles -= earlier.cycles;
  out.cycles_sent -= earlier.cycles_sent;
  out.missed_slots -= earlier.missed_slots;
  out.overruns -= earlier.overruns;
  out.held_cycles -= earlier.held_cycles;
  out.reused_copies -= earlier.reused_copies;
  // Histograms subtract bucket by bucket, keeping only the buckets that grew.
  out.period = period.since(earlier.period);
  out.wake_delay = wake_delay.since(earlier.wake_delay);
  out.send_time = send_time.since(earlier.send_time);
  return out;
}

void CycleCounts::add(const CycleCounts& next) {
  cycles += next.cycles;
  cycles_sent += next.cycles_sent;
  missed_slots += next.missed_slots;
  overruns += next.overruns;
  reused_copies += next.reused_copies;
  // worst_overrun, last_overrun and held_since are figures since start, so the later interval's
  // value replaces the earlier one instead of being summed.
  worst_overrun = next.worst_overrun;
  last_overrun = next.last_overrun;
  held_cycles += next.held_cycles;
  held_since = next.held_since;
  period.add(next.period);
  wake_delay.add(next.wake_delay);
  send_time.add(next.send_time);
}

void CycleStats::record(const CycleSample& s) noexcept {
  bump(cycles_);
  // held_since_ marks the first cycle of the current run of held cycles: it is stored only while 0
  // and cleared by the first cycle that is not held. A stored 0 means no run.
  if (s.held) {
    bump(held_cycles_);
    if (held_since_.load(std::memory_order_relaxed) == 0)
      held_since_.store(s.sending.time_since_epoch().count(), std::memory_order_relaxed);
  } else if (held_since_.load(std::memory_order_relaxed) != 0) {
    held_since_.store(0, std::memory_order_relaxed);
  }
  if (s.messages > 0) {
    bump(cycles_sent_);
    send_time_.add(s.done - s.sending);
  }

  // The first tick has no due time, so its wake-up stands in as due for the overrun check, and it
  // adds no wake delay and no missed slots.
  const bool first = s.due == Clock::time_point{};
  const Clock::time_point due = first ? s.woke : s.due;
  if (!first) {
    wake_delay_.add(s.woke - s.due);
    // The timer puts the next tick a whole number of periods after this one's due time;
    // every period beyond the first is a slot no cycle served.
    if (s.period.count() > 0 && s.next_due > s.due) {
      // Rounds to the nearest whole period. For example, due 10 ms, next_due 16 ms and period 2 ms
      // give (6 + 1) / 2 = 3 slots, so 2 are counted as missed.
      const auto slots = (s.next_due - s.due + s.period / 2) / s.period;
      if (slots > 1) bump(missed_slots_, static_cast<std::uint64_t>(slots - 1));
    }
  }
  // A period needs an earlier wake-up. last_woke_ is a plain field because only the writer touches
  // it.
  if (last_woke_ != Clock::time_point{}) period_.add(s.woke - last_woke_);
  last_woke_ = s.woke;

  // The overrun is how far the cycle ended past the next tick's due time. For example, due 10 ms,
  // period 2 ms and done 12.5 ms give 0.5 ms.
  const auto overrun = s.done - (due + s.period);
  if (overrun.count() > 0) {
    bump(overruns_);
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(overrun).count();
    // A separate load and store rather than an atomic maximum; this relies on record having a
    // single writer.
    if (ns > worst_overrun_ns_.load(std::memory_order_relaxed))
      worst_overrun_ns_.store(ns, std::memory_order_relaxed);
    last_overrun_.store(s.done.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

CycleCounts CycleStats::read() const {
  CycleCounts out;
  out.cycles = cycles_.load(std::memory_order_relaxed);
  out.cycles_sent = cycles_sent_.load(std::memory_order_relaxed);
  out.missed_slots = missed_slots_.load(std::memory_order_relaxed);
  out.overruns = overruns_.load(std::memory_order_relaxed);
  out.reused_copies = reused_copies_.load(std::memory_order_relaxed);
  out.worst_overrun = std::chrono::nanoseconds(worst_overrun_ns_.load(std::memory_order_relaxed));
  // 0 stands for no overrun yet, so last_overrun stays empty.
  if (const auto t = last_overrun_.load(std::memory_order_relaxed); t != 0) {
    out.last_overrun = Clock::time_point(Clock::duration(t));
  }
  out.period = period_.read();
  out.wake_delay = wake_delay_.read();
  out.send_time = send_time_.read();
  out.held_cycles = held_cycles_.load(std::memory_order_relaxed);
  if (const auto t = held_since_.load(std::memory_order_relaxed); t != 0) {
    out.held_since = Clock::time_point(Clock::duration(t));
  }
  return out;
}

}  // namespace stats
