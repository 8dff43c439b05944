// The cycle samples the trajectory and judges it every 2 ms: neither may allocate.
// This test binary counts every operator new.

#include <gtest/gtest.h>

#include "src/trajectory/command.hpp"
#include "src/trajectory/tolerance.hpp"
#include "tests/unit/support/counting_new.hpp"

namespace trajectory {
namespace {

// Sampling runs from 9 s to 16 s every 2 ms. The trajectory starts at 10 s and its last point is 5
// s later, so the loop covers the hold before the start, all 50 segments and the hold after the
// end.
TEST(SampleAllocation, SamplingAndJudgingAllocateNothing) {
  CheckedGoal g;
  for (int k = 1; k <= 50; ++k) {
    TrajectoryPoint p;
    p.positions.assign(7, 0.01 * k);
    p.velocities.assign(7, 0.1);
    p.accelerations.assign(7, 0.0);
    p.time_from_start_s = 0.1 * k;
    g.points.push_back(p);
  }
  g.tolerances.path.assign(7, StateTolerance{0.5, 1.0, 0.0});
  g.tolerances.goal.assign(7, StateTolerance{0.01, 0.0, 0.0});
  // Built with both the start time and now at 10 s, so no point has gone by; std::get throws if
  // build returns a Rejection instead.
  const auto t =
      std::get<Trajectory>(Trajectory::build(g, StartState{std::vector<double>(7, 0.0), {}, {}}, 10.0, 10.0));
  Sample desired(7);
  const std::vector<double> measured(7, 0.2);

  // Only allocations from here on count. The trajectory, the sample buffer and the measured state
  // are all made before this line, so each cycle must reuse them.
  const qor_test::CountingAllocations counting;
  long steps = 0;
  for (double at = 9.0; at < 16.0; at += 0.002, ++steps) {
    t.sample(at, desired);
    const Verdict v = judge(t, g.tolerances, at, desired.view(), StateView{measured, {}, {}});
    ASSERT_NE(static_cast<int>(v.progress), 99);  // keep the verdict alive
  }
  EXPECT_EQ(counting.allocations(), 0) << "over " << steps << " cycles";
}

TEST(SampleAllocation, SamplingTheSharedRecordAllocatesNothing) {
  // Each of the 7 joints gets position limits -0.2 to 0.2, while the goal's points reach 0.5.
  TrajectoryCommand record(std::vector<PositionLimit>(7, {-0.2, 0.2}));
  CheckedGoal g;
  for (int k = 1; k <= 50; ++k) g.points.push_back({std::vector<double>(7, 0.01 * k), {}, {}, 0.1 * k});
  record.engage(std::get<Trajectory>(
      Trajectory::build(g, StartState{std::vector<double>(7, 0.0), {}, {}}, 10.0, 10.0)));
  Sample desired(7);

  const qor_test::CountingAllocations counting;
  // The ASSERT stops the loop at the first cycle where the record's sample returns false.
  for (double at = 9.0; at < 16.0; at += 0.002) ASSERT_TRUE(record.sample(at, desired));
  EXPECT_EQ(counting.allocations(), 0);
}

}  // namespace
}  // namespace trajectory
