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

  std::chrono::nanoseconds period() const { return period_; }
  // When the next tick is due (Clock::time_point{} before the first tick).
  Clock::time_point next_deadline() const { return next_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  MissedTicks missed_;
  bool started_ = false;
  Clock::time_point next_{};
};

// A time limit on an operation that the caller cannot cancel directly (e.g. a
// WebSocket read): when the limit passes, `on_expiry` runs on the executor and
// typically closes the stream, which ends the pending operation with an error;
// `expired()` then tells a timeout from another failure.
//
//   rt::Deadline limit(ex, [&] { ws.next_layer().close(); });
//   limit.expires_after(3s);
//   co_await ws.async_read(buffer, redirect_error(use_awaitable, ec));
//   limit.cancel();
//   if (ec && limit.expired()) ... timed out ...
//
// @par Thread Safety
// Use one Deadline from one executor (the one given, ideally the stream's strand);
// on_expiry runs there. Destroying the Deadline cancels it; a pending expiry then
// never calls on_expiry.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // (Re)arms the limit; a previous arming is forgotten and expired() becomes false.
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_at(Clock::time_point t);
  // Disarms the limit without calling on_expiry.
  void cancel();
  // True once on_expiry ran for the current arming.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rt
