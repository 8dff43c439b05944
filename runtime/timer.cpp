#include "runtime/timer.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace rt {

PeriodicTimer::PeriodicTimer(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds period,
                             MissedTicks missed)
    : timer_(ex), period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), missed_(missed) {}

boost::asio::awaitable<void> PeriodicTimer::tick() {
  if (!started_) {
    // The first tick is at once and fixes the schedule.
    started_ = true;
    next_ = Clock::now() + period_;
    co_return;
  }
  const auto due = next_;
  timer_.expires_at(due);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  if (missed_ == MissedTicks::CatchUp) {
    next_ = due + period_;
    co_return;
  }
  // Skip: the next tick falls on the first multiple of the period after now.
  const auto now = Clock::now();
  if (now < due + period_) {
    next_ = due + period_;
  } else {
    const auto late = now - due;
    next_ = due + (late / period_ + 1) * period_;
  }
}

}  // namespace rt
