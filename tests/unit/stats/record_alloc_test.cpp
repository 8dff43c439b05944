// The command cycle and the device link count every cycle and frame: counting may not
// allocate. This test binary counts every operator new.
#include <chrono>

#include <gtest/gtest.h>

#include "src/interface/stats/node_stats.hpp"
#include "tests/unit/support/counting_new.hpp"

namespace stats {
namespace {

using namespace std::chrono_literals;

TEST(CountingAllocation, CyclesFramesAndListsAreCountedWithoutAllocating) {
  auto node = std::make_unique<NodeStats>();
  const auto t0 = Clock::time_point(10s);
  const qor_test::CountingAllocations counting;
  for (int k = 0; k < 5000; ++k) {
    const auto due = k == 0 ? Clock::time_point{} : t0 + k * 2ms;
    const auto woke = t0 + k * 2ms + std::chrono::microseconds(k % 700);
    const int skip = k % 97 == 0 ? 2 : 0;
    node->cycle.record({due, woke, woke + 5us, woke + std::chrono::microseconds(20 + k % 3000),
                        t0 + (k + 1 + skip) * 2ms, 2ms, static_cast<std::size_t>(k % 3)});
    node->link.count_status_frame();
    if (k % 50 == 0) node->link.count_wrong_motor_count(5);
    node->intake.count_list();
    node->intake.count_limited(1);
  }
  EXPECT_EQ(counting.allocations(), 0);
  EXPECT_EQ(node->cycle.read().cycles, 5000u);
}

}  // namespace
}  // namespace stats
