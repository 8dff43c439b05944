// TrajectoryCommand, the shared record of the trajectory the cycle follows: engage,
// release, generations, clamping into the joint limits, and a reader that never sees a
// half-written trajectory while writers replace it as fast as they can.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/trajectory/command.hpp"

namespace trajectory {
namespace {

constexpr double kT0 = 500.0;

// From `from` to `to` (every joint) linearly over 1 s, starting at kT0.
Trajectory ramp(std::vector<double> from, std::vector<double> to) {
  CheckedGoal g;
  g.points.push_back({std::move(to), {}, {}, 1.0});
  return std::get<Trajectory>(Trajectory::build(g, {std::move(from), {}, {}}, kT0, kT0));
}

TEST(TrajectoryCommand, EngageSampleReleaseAndGenerations) {
  TrajectoryCommand record({{-1.0, 1.0}, {-3.0, 3.0}});
  Sample s(2);
  s.position = {7.0, 7.0};
  EXPECT_FALSE(record.engaged());
  EXPECT_EQ(record.generation(), 0u);
  EXPECT_FALSE(record.sample(kT0, s));
  EXPECT_EQ(s.position, (std::vector<double>{7.0, 7.0}));  // untouched
  EXPECT_FALSE(record.release());

  EXPECT_EQ(record.engage(ramp({0.0, 0.0}, {0.5, 2.0})), 1u);
  EXPECT_TRUE(record.engaged());
  ASSERT_TRUE(record.sample(kT0 + 0.5, s));
  EXPECT_DOUBLE_EQ(s.position[0], 0.25);
  EXPECT_DOUBLE_EQ(s.position[1], 1.0);
  EXPECT_DOUBLE_EQ(s.velocity[1], 2.0);

  // A hold replaces it; the generation counts every engage.
  EXPECT_EQ(record.engage(Trajectory::hold(std::vector<double>{0.3, -0.3}, kT0)), 2u);
  ASSERT_TRUE(record.sample(kT0 + 0.5, s));
  EXPECT_EQ(s.position, (std::vector<double>{0.3, -0.3}));
  EXPECT_EQ(s.velocity, (std::vector<double>{0.0, 0.0}));

  double seen = 0.0;
  std::uint64_t seen_generation = 0;
  EXPECT_TRUE(record.with_engaged([&](const Trajectory& t, std::uint64_t g) {
    seen = t.final_positions()[1];
    seen_generation = g;
  }));
  EXPECT_EQ(seen, -0.3);
  EXPECT_EQ(seen_generation, 2u);

  EXPECT_TRUE(record.release());
  EXPECT_FALSE(record.engaged());
  EXPECT_EQ(record.generation(), 2u);  // a release is no goal activity
  EXPECT_FALSE(record.sample(kT0, s));
  EXPECT_FALSE(record.with_engaged([](const Trajectory&, std::uint64_t) { ADD_FAILURE(); }));
  EXPECT_FALSE(record.release());

  // A trajectory for another joint count is refused and changes nothing.
  EXPECT_EQ(record.engage(Trajectory::hold(std::vector<double>{0.0, 0.0, 0.0}, kT0)), 0u);
  EXPECT_FALSE(record.engaged());
  EXPECT_EQ(record.generation(), 2u);
}

TEST(TrajectoryCommand, SamplesAreClampedIntoThePositionLimits) {
  // A cubic that overshoots between its points, and a hold outside the limits.
  TrajectoryCommand record({{-0.5, 0.5}});
  CheckedGoal g;
  g.points = {{{0.5}, {3.0}, {}, 0.5}, {{0.5}, {0.0}, {}, 1.0}};
  record.engage(std::get<Trajectory>(Trajectory::build(g, {{0.0}, {}, {}}, kT0, kT0)));
  Sample unclamped(1), s(1);
  const auto raw = std::get<Trajectory>(Trajectory::build(g, {{0.0}, {}, {}}, kT0, kT0));
  bool overshoots = false;
  for (double t = kT0; t < kT0 + 1.2; t += 0.002) {
    raw.sample(t, unclamped);
    ASSERT_TRUE(record.sample(t, s));
    overshoots |= unclamped.position[0] > 0.5;
    EXPECT_EQ(s.position[0], std::min(unclamped.position[0], 0.5));
  }
  EXPECT_TRUE(overshoots);

  record.engage(Trajectory::hold(std::vector<double>{-2.0}, kT0));
  ASSERT_TRUE(record.sample(kT0, s));
  EXPECT_EQ(s.position[0], -0.5);

  std::vector<double> p = {0.7, 9.0};
  record.clamp(p);
  EXPECT_EQ(p, (std::vector<double>{0.5, 9.0}));  // only the record's joints
}

TEST(TrajectoryCommand, ReaderNeverSeesAHalfWrittenTrajectory) {
  // A writer engages holds at k, k, ..., k with k rising (releasing now and then) for as
  // long as the reader samples; every sample must be one whole hold (all joints equal) and
  // k never goes back.
  constexpr std::size_t kJoints = 7;
  constexpr long kSamples = 20000;
  TrajectoryCommand record(std::vector<PositionLimit>(kJoints, {-1e9, 1e9}));
  std::atomic<bool> enough{false};
  std::thread writer([&] {
    for (int k = 1; !enough.load(); ++k) {
      record.engage(Trajectory::hold(std::vector<double>(kJoints, static_cast<double>(k)), kT0));
      if (k % 1000 == 0) record.release();
    }
  });
  Sample s(kJoints);
  double last = 0.0;
  long samples = 0, changes = 0, torn = 0, backwards = 0;
  // Until the reader has seen the writer at work often enough (on a busy machine the two
  // threads may take turns rather than run side by side).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((samples < kSamples || changes < 100) && std::chrono::steady_clock::now() < deadline) {
    if (!record.sample(kT0, s)) continue;
    ++samples;
    for (std::size_t j = 1; j < kJoints; ++j) torn += s.position[j] != s.position[0];
    backwards += s.position[0] < last;
    changes += s.position[0] != last;
    last = s.position[0];
  }
  enough = true;
  writer.join();
  EXPECT_GE(samples, kSamples);
  EXPECT_GE(changes, 100);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
}

// The drive board is one snapshot per cycle: a reader never sees joints from two
// publications, while the cycle publishes as fast as it can.
TEST(DriveBoard, ASnapshotIsOnePublication) {
  DriveBoard board(6);
  EXPECT_FALSE(board.published());
  EXPECT_EQ(board.snapshot().sequence, 0u);
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    std::vector<DriveBoard::Entry> entries(6);
    for (int k = 1; k <= 200000; ++k) {
      for (auto& e : entries)
        e = {k % 2 ? CommandSource::Trajectory : CommandSource::Hold, 0.001 * k, k % 3 == 0};
      board.publish(entries);
    }
    done = true;
  });
  std::uint64_t last = 0;
  int reads = 0;
  DriveBoard::Snapshot s;
  while (!done || reads < 10) {
    board.snapshot_into(s);
    ++reads;
    ASSERT_GE(s.sequence, last);
    last = s.sequence;
    if (s.sequence == 0) continue;
    for (const auto& e : s.joints) {
      ASSERT_EQ(e.position, s.joints[0].position);
      ASSERT_EQ(e.source, s.joints[0].source);
      ASSERT_EQ(e.brake, s.joints[0].brake);
    }
    // The entries are those of publication number `sequence`.
    ASSERT_DOUBLE_EQ(s.joints[0].position, 0.001 * static_cast<double>(s.sequence));
  }
  cycle.join();
  EXPECT_EQ(board.snapshot().sequence, 200000u);
  std::vector<bool> brakes(6, true);
  board.overlay_brakes(brakes);
  EXPECT_EQ(brakes, std::vector<bool>(6, false));  // 200000 is not a multiple of 3
}

}  // namespace
}  // namespace trajectory
