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

struct Deadline::State {
  explicit State(const boost::asio::any_io_executor& ex, std::function<void()> f)
      : timer(ex), on_expiry(std::move(f)) {}
  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  mutable std::mutex m;
  std::uint64_t generation = 0;  // bumped by every arming and cancel
  bool expired = false;
};

Deadline::Deadline(const boost::asio::any_io_executor& ex, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex, std::move(on_expiry))) {}

Deadline::~Deadline() { cancel(); }

void Deadline::expires_at(Clock::time_point t) {
  std::uint64_t gen;
  {
    std::lock_guard lock(state_->m);
    gen = ++state_->generation;
    state_->expired = false;
  }
  state_->timer.expires_at(t);
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait([weak, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    {
      // An expiry already queued when the limit was re-armed or cancelled is stale.
      std::lock_guard lock(s->m);
      if (s->generation != gen) return;
      s->expired = true;
    }
    if (s->on_expiry) s->on_expiry();
  });
}

void Deadline::cancel() {
  {
    std::lock_guard lock(state_->m);
    ++state_->generation;
  }
  state_->timer.cancel();
}

bool Deadline::expired() const {
  std::lock_guard lock(state_->m);
  return state_->expired;
}

}  // namespace rt
