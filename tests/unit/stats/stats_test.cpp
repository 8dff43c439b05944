// The counters behind the diagnostics: bucket layout and percentiles of the duration
// histogram, the command cycle's figures on a virtual clock, and the 10 s window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "src/interface/stats/cycle_stats.hpp"
#include "src/interface/stats/histogram.hpp"
#include "src/interface/stats/node_stats.hpp"
#include "src/interface/stats/window.hpp"

namespace stats {
namespace {

using namespace std::chrono_literals;

TEST(DurationHistogram, BucketsCoverEveryDurationWithoutGapsOrOverlap) {
  // 1 us buckets below 4096 us, then 32 per power of two.
  struct Case {
    std::uint64_t us;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0, 0},
      {1999, 1999},
      {4095, 4095},
      {4096, 4096},  // first wide bucket: 4096..4223 (128 us)
      {4223, 4096},
      {4224, 4097},
      {8191, 4096 + 31},
      {8192, 4096 + 32},  // next power of two: 256 us wide
      {(std::uint64_t{1} << 32) - 1, kBucketCount - 1},
      {std::uint64_t{1} << 40, kBucketCount - 1},  // beyond the range: the last bucket
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_of(c.us), c.bucket) << c.us << " us";

  for (std::size_t b = 0; b + 1 < kBucketCount; ++b) {
    ASSERT_EQ(bucket_of(bucket_low(b)), b);
    ASSERT_EQ(bucket_of(bucket_high(b)), b);
    ASSERT_EQ(bucket_high(b) + 1, bucket_low(b + 1)) << "bucket " << b;
    // A wide bucket is at most about 3 % of its values.
    ASSERT_LE(bucket_high(b) - bucket_low(b), bucket_low(b) / 31) << "bucket " << b;
  }
}

HistogramCounts counts_of(const std::vector<std::pair<std::chrono::nanoseconds, int>>& values) {
  DurationHistogram h;
  for (const auto& [d, n] : values) {
    for (int i = 0; i < n; ++i) h.add(d);
  }
  return h.read();
}

TEST(DurationHistogram, PercentilesByNearestRank) {
  // 98 periods of 2 ms, one of 2.5 ms, one of 10 ms.
  const auto h = counts_of({{2ms, 98}, {2500us, 1}, {10ms, 1}});
  EXPECT_EQ(h.total(), 100u);
  EXPECT_EQ(h.percentile(0.5), 2000u);
  EXPECT_EQ(h.percentile(0.98), 2000u);
  EXPECT_EQ(h.percentile(0.99), 2500u);
  // 10 ms falls into the bucket 9984..10239 us.
  EXPECT_EQ(h.percentile(1.0), 10111u);
  EXPECT_EQ(h.max(), 10111u);
  // Durations count in whole microseconds, rounded down; negative ones as 0.
  const auto small = counts_of({{1999999ns, 1}, {-5us, 1}});
  EXPECT_EQ(small.max(), 1999u);
  EXPECT_EQ(small.percentile(0.5), 0u);

  const HistogramCounts empty;
  EXPECT_EQ(empty.percentile(0.5), std::nullopt);
  EXPECT_EQ(empty.max(), std::nullopt);
}

TEST(DurationHistogram, SinceKeepsOnlyWhatWasCountedAfterTheEarlierRead) {
  DurationHistogram h;
  h.add(2ms);
  h.add(2ms);
  h.add(3ms);
  const auto before = h.read();
  h.add(2ms);
  h.add(100ms);
  const auto change = h.read().since(before);
  const HistogramCounts expected{{{2000, 1}, {static_cast<std::uint32_t>(bucket_of(100000)), 1}}};
  EXPECT_EQ(change, expected);
  EXPECT_EQ(h.read().since(h.read()).total(), 0u);
}

TEST(DurationHistogram, AddMergesBucketByBucket) {
  const auto a = counts_of({{2ms, 3}, {10ms, 1}});
  const auto b = counts_of({{1ms, 2}, {2ms, 1}, {50ms, 4}});
  auto sum = a;
  sum.add(b);
  EXPECT_EQ(sum, counts_of({{1ms, 2}, {2ms, 4}, {10ms, 1}, {50ms, 4}}));
  auto empty = HistogramCounts{};
  empty.add(a);
  EXPECT_EQ(empty, a);
}

TEST(DurationHistogram, ReadWhileAnotherThreadCounts) {
  DurationHistogram h;
  constexpr int kAdds = 200000;
  std::thread writer([&] {
    for (int i = 0; i < kAdds; ++i) h.add(std::chrono::microseconds(1990 + i % 20));
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t now = h.read().total();
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(h.read().total(), static_cast<std::uint64_t>(kAdds));
}

// A 2 ms schedule on a virtual clock starting at t0.
struct Schedule {
  Clock::time_point t0 = Clock::time_point(100s);
  static constexpr auto kPeriod = 2ms;
  CycleStats stats;

  // The cycle of slot `slot` (0 = the first tick), woken `late` after its due time,
  // sending for `send`, with the next tick `skip` + 1 slots on.
  void cycle(int slot, Clock::duration late, Clock::duration send, std::size_t messages = 1, int skip = 0,
             bool held = false) {
    const auto due = slot == 0 ? Clock::time_point{} : t0 + slot * kPeriod;
    const auto woke = t0 + slot * kPeriod + late;
    const auto next = t0 + (slot + 1 + skip) * kPeriod;
    stats.record({due, woke, woke + 10us, woke + 10us + send, next, kPeriod, messages, held});
  }
};

TEST(CycleStats, OnTimeCyclesCountPeriodsAndSends) {
  Schedule s;
  s.cycle(0, 0us, 0us, 0);  // the first tick, before any feedback: nothing sent
  for (int slot = 1; slot <= 9; ++slot) s.cycle(slot, 50us, 30us);
  const auto c = s.stats.read();
  EXPECT_EQ(c.cycles, 10u);
  EXPECT_EQ(c.cycles_sent, 9u);
  EXPECT_EQ(c.missed_slots, 0u);
  EXPECT_EQ(c.missed_share(), 0.0);
  EXPECT_EQ(c.overruns, 0u);
  EXPECT_EQ(c.last_overrun, std::nullopt);
  // 9 periods: the first from the at-once tick to a wake-up 50 us late.
  EXPECT_EQ(c.period.total(), 9u);
  EXPECT_EQ(c.period.percentile(0.5), 2000u);
  EXPECT_EQ(c.period.max(), 2050u);
  EXPECT_EQ(c.wake_delay.total(), 9u);
  EXPECT_EQ(c.wake_delay.max(), 50u);
  EXPECT_EQ(c.send_time.total(), 9u);
  EXPECT_EQ(c.send_time.percentile(0.99), 30u);
}

TEST(CycleStats, HeldCyclesAreCountedAndTheRunOfThemIsDated) {
  Schedule s;
  s.cycle(0, 0us, 20us);
  for (int slot = 1; slot <= 4; ++slot) s.cycle(slot, 0us, 5us, 0, 0, true);
  auto c = s.stats.read();
  EXPECT_EQ(c.held_cycles, 4u);
  EXPECT_EQ(c.cycles_sent, 1u);
  // Dated by the first held cycle's hand-over (10 us after its wake-up).
  EXPECT_EQ(c.held_since, s.t0 + Schedule::kPeriod + 10us);
  // A cycle handed over ends the run; the count stays.
  s.cycle(5, 0us, 20us);
  const auto later = s.stats.read();
  EXPECT_EQ(later.held_cycles, 4u);
  EXPECT_EQ(later.held_since, std::nullopt);
  EXPECT_EQ(later.since(c).held_cycles, 0u);
  s.cycle(6, 0us, 5us, 0, 0, true);
  EXPECT_EQ(s.stats.read().held_since, s.t0 + 6 * Schedule::kPeriod + 10us);
  EXPECT_EQ(s.stats.read().since(c).held_cycles, 1u);
}

TEST(CycleStats, ALateCycleCountsTheSlotsTheTimerSkipped) {
  Schedule s;
  s.cycle(0, 0us, 20us);
  s.cycle(1, 0us, 20us);
  // Slot 2 woken 10.1 ms late: the timer skips slots 3 to 7 and ticks next at slot 8.
  s.cycle(2, 10100us, 20us, 1, 5);
  s.cycle(8, 0us, 20us);
  const auto c = s.stats.read();
  EXPECT_EQ(c.cycles, 4u);
  EXPECT_EQ(c.missed_slots, 5u);
  EXPECT_EQ(c.slots(), 9u);
  EXPECT_DOUBLE_EQ(c.missed_share(), 5.0 / 9.0);
  EXPECT_EQ(c.period.max(), bucket_value(bucket_of(12100)));
  // That cycle also ended after slot 3 was due: an overrun of 10.1 ms + 30 us - 2 ms.
  EXPECT_EQ(c.overruns, 1u);
  EXPECT_EQ(c.worst_overrun, 8130us);
  EXPECT_EQ(c.last_overrun, s.t0 + 2 * Schedule::kPeriod + 10130us);
}

TEST(CycleStats, ASlowSendIsAnOverrunAndTheWorstIsKept) {
  Schedule s;
  s.cycle(0, 0us, 20us);
  s.cycle(1, 0us, 2500us);    // ends 0.51 ms after slot 2 was due
  s.cycle(2, 520us, 2100us);  // ends 0.63 ms after slot 3 was due
  s.cycle(3, 630us, 100us);
  const auto c = s.stats.read();
  EXPECT_EQ(c.overruns, 2u);
  EXPECT_EQ(c.worst_overrun, 630us);
  EXPECT_EQ(c.last_overrun, s.t0 + 2 * Schedule::kPeriod + 520us + 2110us);
  EXPECT_EQ(c.missed_slots, 0u);
  EXPECT_EQ(c.send_time.max(), 2500u);
}

TEST(CycleStats, SinceGivesTheWindowAndKeepsTheWorstSinceStart) {
  Schedule s;
  s.cycle(0, 0us, 20us);
  s.cycle(1, 0us, 3000us);  // overrun 1.01 ms
  s.cycle(2, 1010us, 20us, 1, 1);
  const auto before = s.stats.read();
  for (int slot = 4; slot < 14; ++slot) s.cycle(slot, 0us, 20us);
  const auto w = s.stats.read().since(before);
  EXPECT_EQ(w.cycles, 10u);
  EXPECT_EQ(w.missed_slots, 0u);
  EXPECT_EQ(w.overruns, 0u);
  EXPECT_EQ(w.worst_overrun, 1010us);
  EXPECT_EQ(w.period.total(), 10u);
  EXPECT_EQ(w.period.max(), 2990u);  // slot 2 woke at 5.01 ms, slot 4 at 8 ms
  EXPECT_EQ(before.missed_slots, 1u);
}

TEST(Window, ChangeOverTheLastIntervals) {
  Window<IntakeCounts> w(10);
  const auto t0 = Clock::time_point(50s);
  w.push(t0, {5, 1, 0, 0});
  EXPECT_EQ(w.change().lists_taken, 0u);
  EXPECT_EQ(w.length(), 0s);
  for (int i = 1; i <= 15; ++i) w.push(t0 + i * 1s, {5u + 100u * i, 1, 0, 2u * i});
  // Reads 5 .. 15 are kept: the window spans 10 s.
  EXPECT_EQ(w.length(), 10s);
  EXPECT_EQ(w.change().lists_taken, 1000u);
  EXPECT_EQ(w.change().lists_refused, 0u);
  EXPECT_EQ(w.change().values_limited, 20u);
  EXPECT_EQ(w.newest().lists_taken, 1505u);
}

TEST(Window, TheSumOfTheIntervalsIsTheDifferenceOverTheWindow) {
  // Cycles with a spread of periods, read once every 250 cycles: the window's change is
  // what was counted since the read 10 intervals back.
  Schedule s;
  Window<CycleCounts> w(10);
  std::vector<CycleCounts> reads;
  int slot = 0;
  for (int r = 0; r < 14; ++r) {
    for (int i = 0; i < 250; ++i, ++slot) s.cycle(slot, std::chrono::microseconds((slot * 37) % 300), 40us);
    reads.push_back(s.stats.read());
    w.push(s.t0 + r * 500ms, reads.back());
  }
  const auto direct = reads.back().since(reads[reads.size() - 11]);
  const auto change = w.change();
  EXPECT_EQ(change.cycles, 2500u);
  EXPECT_EQ(change.cycles, direct.cycles);
  EXPECT_EQ(change.period, direct.period);
  EXPECT_EQ(change.wake_delay, direct.wake_delay);
  EXPECT_EQ(change.send_time, direct.send_time);
  EXPECT_EQ(w.length(), 5s);
  EXPECT_EQ(w.newest().cycles, 3500u);
}

TEST(NodeStats, LinkAndIntakeCounters) {
  NodeStats n;
  n.link.set_status_stage(StatusStage::Receiving);
  n.link.set_command_connected(true);
  n.link.count_status_frame();
  n.link.count_status_frame();
  n.link.count_undecodable();
  n.link.count_wrong_motor_count(5);
  const auto earlier = n.link.read();
  n.link.count_status_frame();
  n.link.count_wrong_motor_count(7);
  const auto link = n.link.read();
  EXPECT_EQ(link.status_stage, StatusStage::Receiving);
  EXPECT_TRUE(link.command_connected);
  EXPECT_EQ(link.status_frames, 3u);
  EXPECT_EQ(link.undecodable, 1u);
  EXPECT_EQ(link.wrong_motor_count, 2u);
  EXPECT_EQ(link.last_motor_count, 7u);
  const auto change = link.since(earlier);
  EXPECT_EQ(change.status_frames, 1u);
  EXPECT_EQ(change.undecodable, 0u);
  EXPECT_EQ(change.wrong_motor_count, 1u);
  EXPECT_EQ(change.last_motor_count, 7u);

  n.intake.count_list();
  n.intake.count_list();
  n.intake.count_refused_list();
  n.intake.count_refused_joint();
  n.intake.count_limited(3);
  const auto intake = n.intake.read();
  EXPECT_EQ(intake.lists_taken, 2u);
  EXPECT_EQ(intake.lists_refused, 1u);
  EXPECT_EQ(intake.joints_refused, 1u);
  EXPECT_EQ(intake.values_limited, 3u);
}

}  // namespace
}  // namespace stats
