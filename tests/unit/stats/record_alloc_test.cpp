// The command cycle and the device link count every cycle and frame: counting may not
// allocate. This test binary counts every operator new of the process.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "src/interface/stats/node_stats.hpp"

// The replacement pair below is malloc / free throughout; once g++ inlines it into
// vector code it no longer sees that and warns of a new / free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace stats {
namespace {

using namespace std::chrono_literals;

TEST(CountingAllocation, CyclesFramesAndListsAreCountedWithoutAllocating) {
  auto node = std::make_unique<NodeStats>();
  const auto t0 = Clock::time_point(10s);
  const long before = allocations.load();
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
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(node->cycle.read().cycles, 5000u);
}

}  // namespace
}  // namespace stats
