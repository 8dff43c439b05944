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
#include "runtime/awaitable.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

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
    while (!state_->receivers.empty()) {
      auto r = std::move(state_->receivers.front());
      state_->receivers.pop_front();
      if (r->done) continue;
      r->done = true;
      if (r->timer) r->timer->cancel();
      lock.unlock();
      r->waiter->complete(std::optional<T>(std::move(v)));
      return true;
    }
    if (state_->items.size() >= state_->capacity) return false;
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

  std::size_t capacity() const { return state_->capacity; }
  std::size_t size() const {
    std::lock_guard lock(state_->m);
    return state_->items.size();
  }

 private:
  // Takes a queued value without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->m);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  using Waiter = detail::Waiter<std::optional<T>>;
  // A coroutine waiting in recv or recv_for; done once it was given a value or timed out.
  struct Receiver {
    std::unique_ptr<Waiter> waiter;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool done = false;  // guarded by State::m
  };
  struct State {
    explicit State(std::size_t c) : capacity(c) {}
    mutable std::mutex m;
    std::size_t capacity;
    std::deque<T> items;
    std::deque<std::shared_ptr<Receiver>> receivers;
  };

  boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<boost::asio::steady_timer> timer) {
    if (auto v = try_recv()) co_return v;
    // Named first (g++ 12, see runtime/awaitable.hpp): a shared_ptr capture.
    auto start = [state = state_, timer = std::move(timer)](std::unique_ptr<Waiter> waiter) mutable {
      std::unique_lock lock(state->m);
      if (!state->items.empty()) {
        std::optional<T> v(std::move(state->items.front()));
        state->items.pop_front();
        lock.unlock();
        waiter->complete(std::move(v));
        return;
      }
      auto r = std::make_shared<Receiver>(Receiver{std::move(waiter), timer});
      state->receivers.push_back(r);
      if (timer) {
        std::weak_ptr<State> weak = state;
        timer->async_wait([weak, r](const boost::system::error_code&) {
          auto s = weak.lock();
          if (!s) return;
          std::unique_lock lock(s->m);
          if (r->done) return;
          r->done = true;
          std::erase(s->receivers, r);
          lock.unlock();
          r->waiter->complete(std::nullopt);
        });
      }
    };
    auto v = co_await detail::suspend<std::optional<T>>(std::move(start));
    co_return v;
  }

  std::shared_ptr<State> state_;
};

}  // namespace rt
