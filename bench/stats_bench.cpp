// What the diagnostics cost: counting one command cycle (on the cycle's thread, every
// 2 ms) and counting a status frame (on the status task, per frame), against reading
// every counter and differencing the 10 s window (on the diagnostics task, once a
// second). Each record iteration is one cycle on a 2 ms schedule with a realistic
// spread of wake-up delays and send times, an occasional late tick among them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "src/interface/stats/node_stats.hpp"
#include "src/interface/stats/window.hpp"

namespace {

using namespace std::chrono_literals;
using stats::Clock;

stats::CycleSample sample(std::int64_t k) {
  const auto t0 = Clock::time_point(100s);
  const auto due = k == 0 ? Clock::time_point{} : t0 + k * 2ms;
  const auto woke = t0 + k * 2ms + std::chrono::microseconds(20 + (k * 7919) % 400);
  const auto sending = woke + 15us;
  const auto done = sending + std::chrono::microseconds(30 + (k * 104729) % 90);
  const int skip = k % 1000 == 999 ? 1 : 0;
  return {due, woke, sending, done, t0 + (k + 1 + skip) * 2ms, 2ms, 1};
}

void BM_RecordCycle(benchmark::State& state) {
  auto node = std::make_unique<stats::NodeStats>();
  std::int64_t k = 0;
  for (auto _ : state) {
    node->cycle.record(sample(k++));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RecordCycle);

void BM_CountStatusFrame(benchmark::State& state) {
  auto node = std::make_unique<stats::NodeStats>();
  for (auto _ : state) {
    node->link.count_status_frame();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CountStatusFrame);

struct Reading {
  stats::CycleCounts cycle;
  stats::LinkCounts link;
  stats::IntakeCounts intake;
  Reading since(const Reading& e) const {
    return {cycle.since(e.cycle), link.since(e.link), intake.since(e.intake)};
  }
  void add(const Reading& next) {
    cycle.add(next.cycle);
    link.add(next.link);
    intake.add(next.intake);
  }
};

// One diagnostics tick: read every counter after a second of cycles, push the read into
// the window and difference it, and take the percentiles shown.
void BM_ReadAndWindow(benchmark::State& state) {
  auto node = std::make_unique<stats::NodeStats>();
  stats::Window<Reading> window(10);
  std::int64_t k = 0;
  auto at = Clock::time_point(100s);
  for (int s = 0; s < 11; ++s) {
    for (int i = 0; i < 500; ++i) node->cycle.record(sample(k++));
    at += 1s;
    window.push(at, {node->cycle.read(), node->link.read(), node->intake.read()});
  }
  for (auto _ : state) {
    at += 1s;
    window.push(at, {node->cycle.read(), node->link.read(), node->intake.read()});
    const auto recent = window.change();
    benchmark::DoNotOptimize(recent.cycle.period.percentile(0.99));
    benchmark::DoNotOptimize(recent.cycle.send_time.percentile(0.99));
  }
}
BENCHMARK(BM_ReadAndWindow);

}  // namespace

BENCHMARK_MAIN();
