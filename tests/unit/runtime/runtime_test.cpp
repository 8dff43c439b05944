#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <iostream>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rt.hpp"

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a coroutine on `io` and fails the test if it does not finish within `limit`.
template <class F>
void run_task(boost::asio::io_context& io, F f, std::chrono::milliseconds limit = 5000ms) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "task did not finish in time";
  if (error) std::rethrow_exception(error);
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(rt::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------- AsyncMutex

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
  boost::asio::io_context io;
  rt::AsyncMutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(mutex.try_lock());
  for (int i = 0; i < 6; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          // Stagger arrival: waiter i starts waiting in the i-th turn of the loop.
          for (int k = 0; k < i; ++k) co_await boost::asio::post(io, use_awaitable);
          co_await mutex.lock();
          order.push_back(i);
          co_await boost::asio::post(io, use_awaitable);  // hold across a turn of the loop
          mutex.unlock();
        },
        boost::asio::detached);
  }
  // Everybody queues behind the initial owner; nobody can barge in with try_lock.
  for (int i = 0; i < 20; ++i) io.poll_one();
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  io.run_for(2s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaiterDoesNotBlockItsThread) {
  // One worker thread: if the waiter blocked it, the timer task could not run and the
  // holder would never release the lock.
  boost::asio::io_context io(1);
  rt::AsyncMutex mutex;
  std::atomic<int> ticks{0};
  bool waiter_got_lock = false;
  int ticks_when_locked = -1;
  ASSERT_TRUE(mutex.try_lock());
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await mutex.lock();
        waiter_got_lock = true;
        ticks_when_locked = ticks;
        mutex.unlock();
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, 5ms, rt::MissedTicks::Skip);
        while (ticks < 5) {
          co_await timer.tick();
          ++ticks;
        }
        mutex.unlock();
      },
      boost::asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(waiter_got_lock);
  EXPECT_EQ(ticks_when_locked, 5);
}

TEST(AsyncMutex, GuardsACounterAcrossThreadsAndContexts) {
  // Two io_contexts with two threads each; the waiters are resumed on their own
  // context.
  boost::asio::io_context a, b;
  rt::AsyncMutex mutex;
  long counter = 0;  // deliberately not atomic
  constexpr int kTasks = 8, kRounds = 500;
  std::atomic<int> finished{0};
  auto worker = [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await mutex.lock();
      long v = counter;
      if (i % 7 == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
      counter = v + 1;
      mutex.unlock();
    }
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) boost::asio::co_spawn(t % 2 ? a : b, worker(), boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { a.run_for(20s); });
    threads.emplace_back([&] { b.run_for(20s); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

TEST(Shared, GuardUnlocksOnDestructionAndCopyTakesASnapshot) {
  boost::asio::io_context io;
  rt::Shared<std::vector<int>> shared(std::vector<int>{1, 2});
  run_task(io, [&]() -> awaitable<void> {
    {
      auto guard = co_await shared.lock();
      guard->push_back(3);
      (*guard)[0] = 10;
    }
    auto snapshot = co_await shared.copy();
    EXPECT_EQ(snapshot, (std::vector<int>{10, 2, 3}));
    auto guard = co_await shared.lock();
    guard->clear();
    guard.release();
    EXPECT_EQ(snapshot.size(), 3u);
    EXPECT_TRUE((co_await shared.copy()).empty());
  });
}

TEST(Shared, TryCopyNeverWaits) {
  boost::asio::io_context io;
  rt::Shared<int> shared(5);
  run_task(io, [&]() -> awaitable<void> {
    EXPECT_EQ(shared.try_copy(), 5);
    auto guard = co_await shared.lock();
    *guard = 6;
    // Held (e.g. through the series prompt): nothing, at once.
    EXPECT_EQ(shared.try_copy(), std::nullopt);
    guard.release();
    EXPECT_EQ(shared.try_copy(), 6);
    // The lock is free again after a try_copy.
    EXPECT_EQ(co_await shared.copy(), 6);
  });
}

// ---------------------------------------------------------------- BoundedChannel

TEST(BoundedChannel, DropsWhenFullAndKeepsOrder) {
  boost::asio::io_context io;
  rt::BoundedChannel<int> channel(5);
  std::vector<bool> accepted;
  // The sender is a plain thread that runs no io_context.
  std::thread sender([&] {
    for (int i = 1; i <= 7; ++i) accepted.push_back(channel.try_send(i));
  });
  sender.join();
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, false, false}));
  EXPECT_EQ(channel.dropped(), 2u);
  std::vector<int> got;
  run_task(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) got.push_back(co_await channel.recv());
    // Room again after receiving.
    EXPECT_TRUE(channel.try_send(8));
    got.push_back(co_await channel.recv());
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 8}));
}

TEST(BoundedChannel, WaitingReceiverGetsValuesFromAnotherThread) {
  boost::asio::io_context io;
  rt::BoundedChannel<std::string> channel(5);
  std::vector<std::string> got;
  std::thread sender;
  run_task(io, [&]() -> awaitable<void> {
    sender = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      for (int i = 0; i < 3; ++i) channel.try_send("m" + std::to_string(i));
    });
    for (int i = 0; i < 3; ++i) {
      auto m = co_await channel.recv();
      got.push_back(std::move(m));
    }
  });
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2"}));
}

TEST(BoundedChannel, RecvForGivesUpAfterTheLimit) {
  boost::asio::io_context io;
  rt::BoundedChannel<int> channel(5);
  run_task(io, [&]() -> awaitable<void> {
    auto start = Clock::now();
    auto v = co_await channel.recv_for(100ms);
    auto waited = Clock::now() - start;
    EXPECT_FALSE(v.has_value());
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2s);
    // A value that arrives within the limit is returned, and the expired wait left
    // nothing behind that could swallow it.
    std::thread sender([&] {
      std::this_thread::sleep_for(30ms);
      channel.try_send(42);
    });
    start = Clock::now();
    v = co_await channel.recv_for(1000ms);
    waited = Clock::now() - start;
    sender.join();
    EXPECT_EQ(v, std::optional<int>(42));
    EXPECT_LT(waited, 900ms);
    // A queued value comes at once.
    channel.try_send(7);
    EXPECT_EQ(co_await channel.recv_for(0ms), std::optional<int>(7));
  });
}

// ---------------------------------------------------------------- PeriodicTimer

struct MissedCase {
  rt::MissedTicks policy;
  bool catches_up;  // every deadline passed during the stall is ticked (else only one)
};

class PeriodicTimerMissed : public ::testing::TestWithParam<MissedCase> {};

TEST_P(PeriodicTimerMissed, AfterAStall) {
  const auto [policy, catches_up] = GetParam();
  constexpr auto period = 50ms;
  boost::asio::io_context io;
  run_task(io, [&]() -> awaitable<void> {
    rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, period, policy);
    const auto before = Clock::now();
    co_await timer.tick();  // at once
    EXPECT_LT(Clock::now() - before, period);
    const auto start = timer.next_deadline() - period;
    // Stall the thread for five and a half periods (or longer, on a loaded machine: the
    // counts below are taken from the clock, not from the sleep).
    std::this_thread::sleep_for(275ms);
    const auto woke = Clock::now();
    const auto missed = (woke - start) / period;  // deadlines that passed during the stall
    EXPECT_GE(missed, 5);
    int immediate = 0;
    while (timer.next_deadline() <= Clock::now()) {
      co_await timer.tick();
      ++immediate;
    }
    const auto burst = Clock::now() - woke;
    // Deadlines that passed by the end of the burst (more than `missed` only if the
    // burst itself was delayed past one).
    const auto due = (Clock::now() - start) / period;
    if (catches_up) {
      EXPECT_GE(immediate, missed);
      EXPECT_LE(immediate, due);
    } else {
      EXPECT_GE(immediate, 1);
      EXPECT_LE(immediate, 1 + (due - missed));
    }
    EXPECT_LT(burst, immediate * period) << "missed ticks must not wait";
    // Either way the schedule stays on multiples of the period from the first tick.
    EXPECT_EQ((timer.next_deadline() - start) % period, Clock::duration::zero());
    EXPECT_GT(timer.next_deadline(), Clock::now() - period);
    co_await timer.tick();
    EXPECT_GE(Clock::now(), start + 6 * period);
  });
}

INSTANTIATE_TEST_SUITE_P(Policies, PeriodicTimerMissed,
                         ::testing::Values(MissedCase{rt::MissedTicks::CatchUp, true},
                                           MissedCase{rt::MissedTicks::Skip, false}));

TEST(PeriodicTimer, KeepsItsScheduleWithoutDrift) {
  // Each tick is followed by 3 ms of work: a timer that counted its period from the
  // moment it was waited on would fall 3 ms further behind at every tick. Here every
  // deadline stays on the grid of the first tick, and no tick comes before its deadline.
  constexpr auto period = 10ms;
  boost::asio::io_context io;
  run_task(io, [&]() -> awaitable<void> {
    rt::PeriodicTimer timer(co_await boost::asio::this_coro::executor, period, rt::MissedTicks::CatchUp);
    co_await timer.tick();
    const auto first = timer.next_deadline() - period;
    for (int i = 1; i <= 20; ++i) {
      const auto due = timer.next_deadline();
      EXPECT_EQ(due, first + i * period) << "tick " << i;
      co_await timer.tick();
      EXPECT_GE(Clock::now(), due) << "tick " << i << " came early";
      std::this_thread::sleep_for(3ms);
    }
    EXPECT_EQ(timer.next_deadline(), first + 21 * period);
  });
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheContext) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto result = runtime.block_on([&]() -> awaitable<std::string> {
    std::thread::id task_thread = std::this_thread::get_id();
    std::thread::id pool_thread;
    auto v = co_await rt::spawn_blocking_on(runtime.blocking_pool(), [&] {
      pool_thread = std::this_thread::get_id();
      std::this_thread::sleep_for(20ms);
      return std::string("done");
    });
    EXPECT_NE(pool_thread, task_thread);
    EXPECT_EQ(std::this_thread::get_id(), task_thread);  // one worker: back on it
    co_await rt::spawn_blocking_on(runtime.blocking_pool(), [] {});
    try {
      co_await rt::spawn_blocking_on(runtime.blocking_pool(),
                                     []() -> int { throw std::runtime_error("bad"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad");
    }
    co_return v;
  }());
  EXPECT_EQ(result, "done");
}

TEST(Runtime, BlockingWorkDoesNotStallOtherTasks) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  std::atomic<int> ticks{0};
  // A coroutine lambda must outlive its coroutine: keep it in a named object.
  auto ticker = [&]() -> awaitable<void> {
    rt::PeriodicTimer t(co_await boost::asio::this_coro::executor, 5ms, rt::MissedTicks::Skip);
    for (;;) {
      co_await t.tick();
      ++ticks;
    }
  };
  runtime.block_on([&]() -> awaitable<void> {
    rt::spawn_on(runtime.executor(), ticker(), "ticker");
    co_await rt::spawn_blocking_on(runtime.blocking_pool(), [] { std::this_thread::sleep_for(100ms); });
  }());
  EXPECT_GE(ticks.load(), 5);
}

TEST(RuntimeDeathTest, AnExceptionEscapingATaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
        rt::spawn_on(
            runtime.executor(),
            []() -> awaitable<void> {
              co_await sleep(1ms);
              throw std::runtime_error("kaboom");
            }(),
            "status_task");
        std::this_thread::sleep_for(5s);
      },
      "task status_task failed: kaboom");
}

TEST(Runtime, CreateMakesTheProcessWideInstance) {
  auto made = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(std::holds_alternative<rt::Runtime*>(made));
  EXPECT_EQ(&rt::runtime(), std::get<rt::Runtime*>(made));
  EXPECT_EQ(rt::runtime().worker_count(), 2u);
  // A second one is refused with a reason.
  auto again = rt::Runtime::create();
  ASSERT_TRUE(std::holds_alternative<std::string>(again));
  auto n = rt::runtime().block_on(rt::spawn_blocking([] { return 7; }));
  EXPECT_EQ(n, 7);

  // read_line takes lines from standard input on the blocking pool.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_stdin = dup(0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);
  const std::string input = "y\nno thanks\nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  auto lines = rt::runtime().block_on([]() -> awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> got;
    for (int i = 0; i < 4; ++i) got.push_back(co_await rt::read_line());
    co_return got;
  }());
  dup2(saved_stdin, 0);
  close(saved_stdin);
  std::cin.clear();
  EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"y", "no thanks", "last", std::nullopt}));
}

// ---------------------------------------------------------------- DedicatedContext

TEST(DedicatedContext, RunsTasksOnItsOwnThreadSharingALockWithOtherContexts) {
  rt::DedicatedContext dedicated("qor-test-ded", 0);
  boost::asio::io_context io;
  rt::Shared<int> counter;
  std::atomic<int> finished{0};
  std::thread::id dedicated_thread;
  constexpr int kRounds = 200;
  auto bump = [&](bool note_thread) -> awaitable<void> {
    if (note_thread) dedicated_thread = std::this_thread::get_id();
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await counter.lock();
      ++*guard;
      guard.release();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
    }
    ++finished;
  };
  boost::asio::co_spawn(dedicated.executor(), bump(true), boost::asio::detached);
  boost::asio::co_spawn(io, bump(false), boost::asio::detached);
  const auto deadline = Clock::now() + 10s;
  while (finished.load() < 2 && Clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_EQ(finished.load(), 2);
  EXPECT_NE(dedicated_thread, std::this_thread::get_id());
  int total = 0;
  io.restart();
  run_task(io, [&]() -> awaitable<void> { total = co_await counter.copy(); });
  EXPECT_EQ(total, 2 * kRounds);
}

// Whether the raise is allowed depends on the machine; what realtime() says must match
// the scheduling the thread really got.
TEST(DedicatedContext, ReportsTheSchedulingItGot) {
  rt::DedicatedContext dedicated("qor-test-rt", 10);
  std::promise<int> policy;
  auto got = policy.get_future();
  boost::asio::post(dedicated.executor(), [&] {
    int p = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &p, &param);
    policy.set_value(p);
  });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dedicated.realtime(), got.get() == SCHED_FIFO);
}
