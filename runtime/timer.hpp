#pragma once
// Periodic ticks on steady_timer, with absolute deadlines so that the schedule does not
// drift.
#include "runtime/awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace rt {

// What a periodic timer does with expiries it missed (e.g. after a stall).
enum class MissedTicks {
  CatchUp,  // the missed ticks follow one after another, without waiting, until the schedule is met
  Skip,     // one late tick, then the next multiple of the period counted from the first tick
};

// Ticks at start, start + period, start + 2 period, ...; the first tick() returns at
// once and fixes `start`.
//
// @par Thread Safety
// One coroutine awaits tick(); cancel() from the timer's executor.
class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;
  PeriodicTimer(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds period, MissedTicks missed);

  // Waits for the next tick. Throws boost::system::system_error (operation_aborted)
  // when cancel() is called while waiting.
  boost::asio::awaitable<void> tick();
  void cancel() { timer_.cancel(); }

  // When the next tick is due (Clock::time_point{} before the first tick).
  Clock::time_point next_deadline() const { return next_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  MissedTicks missed_;
  bool started_ = false;
  Clock::time_point next_{};
};

}  // namespace rt
