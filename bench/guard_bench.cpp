// What the output guard (motion/guard.hpp) costs the 2 ms cycle: one apply() per joint of
// a 6-joint arm, per iteration (one cycle), on targets that pass unchanged (a slow sine
// within every limit) and on targets it has to shape (a sine of 25 rad/s peak, far
// beyond the velocity and acceleration limits).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "src/motion/guard.hpp"

namespace {

constexpr std::size_t kJoints = 6;
constexpr double kCycle = 0.002;

void run_guard(benchmark::State& state, double amplitude, double hz) {
  stats::GuardStats stats;
  motion::Guard guard(std::vector<motion::JointBounds>(kJoints, {-3.0, 3.0, 4.5, 20.0, "joint"}), &stats);
  for (std::size_t j = 0; j < kJoints; ++j) guard.follow(j, 0.0);
  long k = 0;
  for (auto _ : state) {
    const double t = kCycle * static_cast<double>(k++);
    for (std::size_t j = 0; j < kJoints; ++j) {
      const double x = amplitude * std::sin(2 * M_PI * hz * t + 0.3 * static_cast<double>(j));
      benchmark::DoNotOptimize(guard.apply(j, x, kCycle));
    }
  }
  state.counters["limited share"] = static_cast<double>(stats.read().total_limited()) /
                                    static_cast<double>(kJoints * static_cast<std::size_t>(k));
}

void BM_GuardPassesTargetsWithinTheLimits(benchmark::State& state) { run_guard(state, 0.2, 0.5); }
void BM_GuardShapesTargetsBeyondTheLimits(benchmark::State& state) { run_guard(state, 0.5, 8.0); }

BENCHMARK(BM_GuardPassesTargetsWithinTheLimits);
BENCHMARK(BM_GuardShapesTargetsBeyondTheLimits);

}  // namespace

BENCHMARK_MAIN();
