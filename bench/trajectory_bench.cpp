// What the trajectory action costs the 2 ms cycle: sampling the active trajectory at
// the cycle's time (and judging it against the measured state, as the cycle does
// while a goal runs), for a 6- and a 7-joint arm on multi-point quintic
// trajectories of 10 and 1000 points. Each iteration is one cycle: the sample time
// advances by 2 ms and wraps at the end of the trajectory, so every segment is met.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/trajectory/command.hpp"
#include "src/trajectory/goal.hpp"
#include "src/trajectory/tolerance.hpp"

namespace {

constexpr double kCycle = 0.002;
constexpr double kStart = 1000.0;

trajectory::CheckedGoal quintic_goal(std::size_t joints, std::size_t points) {
  trajectory::CheckedGoal g;
  for (std::size_t k = 1; k <= points; ++k) {
    const double t = 0.1 * static_cast<double>(k);
    trajectory::TrajectoryPoint p;
    for (std::size_t j = 0; j < joints; ++j) {
      const double w = 1.0 + 0.1 * static_cast<double>(j);
      p.positions.push_back(0.5 * std::sin(w * t));
      p.velocities.push_back(0.5 * w * std::cos(w * t));
      p.accelerations.push_back(-0.5 * w * w * std::sin(w * t));
    }
    p.time_from_start_s = t;
    g.points.push_back(std::move(p));
  }
  g.tolerances.path.assign(joints, trajectory::StateTolerance{0.1, 0.0, 0.0});
  g.tolerances.goal.assign(joints, trajectory::StateTolerance{0.01, 0.0, 0.0});
  return g;
}

trajectory::Trajectory build(const trajectory::CheckedGoal& g, std::size_t joints) {
  const trajectory::StartState start{std::vector<double>(joints, 0.0), {}, {}};
  return std::get<trajectory::Trajectory>(trajectory::Trajectory::build(g, start, kStart, kStart));
}

void BM_Sample(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  const auto t = build(quintic_goal(joints, points), joints);
  trajectory::Sample out(joints);
  double at = kStart;
  for (auto _ : state) {
    t.sample(at, out);
    benchmark::DoNotOptimize(out.position.data());
    benchmark::ClobberMemory();
    at += kCycle;
    if (at >= t.end_time()) at = kStart;
  }
}

void BM_SampleAndJudge(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  const auto g = quintic_goal(joints, points);
  const auto t = build(g, joints);
  trajectory::Sample out(joints);
  const std::vector<double> measured(joints, 0.0);
  double at = kStart;
  for (auto _ : state) {
    t.sample(at, out);
    auto v = trajectory::judge(t, g.tolerances, at, out.view(), trajectory::StateView{measured, {}, {}});
    benchmark::DoNotOptimize(v);
    at += kCycle;
    if (at >= t.end_time()) at = kStart;
  }
}

// What the cycle does: the sample through the shared record (taking and leaving its slot,
// clamping into the position limits).
void BM_RecordSample(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  trajectory::TrajectoryCommand record(std::vector<trajectory::PositionLimit>(joints, {-0.4, 0.4}));
  record.engage(build(quintic_goal(joints, points), joints));
  const double end = kStart + 0.1 * static_cast<double>(points);
  trajectory::Sample out(joints);
  double at = kStart;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.sample(at, out));
    benchmark::ClobberMemory();
    at += kCycle;
    if (at >= end) at = kStart;
  }
}

// Building the segments when a goal arrives (off the cycle).
void BM_Build(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  const auto g = quintic_goal(joints, points);
  for (auto _ : state) {
    auto t = build(g, joints);
    benchmark::DoNotOptimize(t);
  }
}

// The goal's checks when it arrives (off the cycle): the rules of every point, then the
// analytic velocity and acceleration checks of the built spline.
void BM_CheckGoal(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  arm_params::ArmConfig config;
  trajectory::Goal goal;
  for (std::size_t j = 0; j < joints; ++j) {
    config.joints.push_back({"joint_" + std::to_string(j + 1), {-3.0, 3.0, -4.5, 4.5, 0.0, 0.0}});
    goal.joint_names.push_back(config.joints.back().joint_name);
  }
  config.motor_cnt = static_cast<std::uint8_t>(joints);
  goal.points = quintic_goal(joints, points).points;
  for (auto _ : state) {
    auto checked = trajectory::check_goal(goal, config);
    benchmark::DoNotOptimize(checked);
  }
}

void BM_LimitChecks(benchmark::State& state) {
  const auto joints = static_cast<std::size_t>(state.range(0));
  const auto points = static_cast<std::size_t>(state.range(1));
  const auto t = build(quintic_goal(joints, points), joints);
  const std::vector<arm_params::JointLimits> limits(joints, {-3.0, 3.0, -4.5, 4.5});
  const std::vector<double> accel(joints, 20.0);
  for (auto _ : state) {
    auto v = trajectory::first_speed_excess(t, limits, kStart);
    auto a = trajectory::first_acceleration_excess(t, accel, kStart);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(a);
  }
}

}  // namespace

BENCHMARK(BM_CheckGoal)
    ->ArgNames({"joints", "points"})
    ->ArgsProduct({{6}, {1000, 100000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitChecks)
    ->ArgNames({"joints", "points"})
    ->ArgsProduct({{6}, {1000, 100000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sample)->ArgNames({"joints", "points"})->ArgsProduct({{6, 7}, {10, 1000}});
BENCHMARK(BM_RecordSample)->ArgNames({"joints", "points"})->ArgsProduct({{6, 7}, {10, 1000}});
BENCHMARK(BM_SampleAndJudge)->ArgNames({"joints", "points"})->ArgsProduct({{6, 7}, {10, 1000}});
BENCHMARK(BM_Build)
    ->ArgNames({"joints", "points"})
    ->ArgsProduct({{6, 7}, {10, 1000, 100000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
