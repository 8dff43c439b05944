#pragma once
// A bounded queue between a foreign thread (e.g. a ROS subscription callback) and
// coroutines: putting never waits (a full queue drops the value), receiving is
// awaitable, optionally with a time limit.
//
// @par Thread Safety
// `try_send` may be called from any thread, including threads that run no
// io_context. `recv`/`recv_for` may be awaited by any number of coroutines on any
// executors; values are handed out in the order they were sent, receivers are served
// in the order they started waiting.
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  BoundedChannel(BoundedChannel&&) = default;
  BoundedChannel& operator=(BoundedChannel&&) = default;

  // Queues `v` or hands it to a waiting receiver. Returns false (and drops `v`) when
  // `capacity` values are already queued. Never waits.
  bool try_send(T v) {
    std::unique_lock lock(state_->m);
    while (!state_->waiters.empty()) {
      auto w = std::move(state_->waiters.front());
      state_->waiters.pop_front();
      if (w->done) continue;
      w->done = true;
      if (w->timer) w->timer->cancel();
      lock.unlock();
      w->complete(std::optional<T>(std::move(v)));
      return true;
    }
    if (state_->items.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->items.push_back(std::move(v));
    return true;
  }

  // Waits for the next value.
  boost::asio::awaitable<T> recv() {
    auto v = co_await receive(nullptr);
    co_return std::move(*v);
  }

  // Waits at most `d` for the next value; nullopt when the time is up first.
  boost::asio::awaitable<std::optional<T>> recv_for(std::chrono::steady_clock::duration d) {
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, d);
    co_return co_await receive(std::move(timer));
  }

  // Takes a queued value without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->m);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  std::size_t capacity() const { return state_->capacity; }
  // Values try_send dropped so far because the queue was full.
  std::uint64_t dropped() const {
    std::lock_guard lock(state_->m);
    return state_->dropped;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->items.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> v) = 0;
    bool done = false;  // guarded by State::m
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void complete(std::optional<T> v) override {
      auto ex = work.get_executor();
      boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
      work.reset();
    }
    Handler handler;
    // A waiting receiver counts as work of its executor (an io_context does not run out).
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  };
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    mutable std::mutex m;
    std::size_t capacity;
    std::uint64_t dropped = 0;
    std::deque<T> items;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<boost::asio::steady_timer> timer) {
    if (auto v = try_recv()) co_return v;
    // The initiation is a named object: g++ 12 destroys some temporaries inside a
    // co_await expression twice, which a shared_ptr capture does not survive.
    auto initiation = [state = state_, timer = std::move(timer)](auto handler) mutable {
          using H = decltype(handler);
          std::unique_lock lock(state->m);
          if (!state->items.empty()) {
            std::optional<T> v(std::move(state->items.front()));
            state->items.pop_front();
            lock.unlock();
            WaiterFor<H>(std::move(handler)).complete(std::move(v));
            return;
          }
          auto w = std::make_shared<WaiterFor<H>>(std::move(handler));
          w->timer = timer;
          state->waiters.push_back(w);
          if (timer) {
            std::weak_ptr<State> weak = state;
            timer->async_wait([weak, w](const boost::system::error_code&) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock lock(s->m);
              if (w->done) return;
              w->done = true;
              std::erase(s->waiters, std::static_pointer_cast<Waiter>(w));
              lock.unlock();
              w->complete(std::nullopt);
            });
          }
        };
    auto v = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return v;
  }

  std::shared_ptr<State> state_;
};

}  // namespace rt
