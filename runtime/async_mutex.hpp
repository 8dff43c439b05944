#pragma once
// Asynchronous mutual exclusion for coroutines: a task waiting for the lock yields
// its worker thread instead of blocking it.
//
// @par Thread Safety
// All members may be called from any thread. Waiters are served first come, first
// served; a waiter is resumed by posting to its own associated executor, so tasks on
// different executors (or io_contexts) may share one mutex.
#include "runtime/awaitable.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace rt {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until the lock is held by the caller.
  boost::asio::awaitable<void> lock();
  // Takes the lock if it is free and nobody waits; never waits.
  bool try_lock();
  // Releases the lock; the oldest waiter, if any, becomes the owner.
  void unlock();

 private:
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::unique_ptr<detail::Waiter<>>> waiters_;
};

// A record guarded by an AsyncMutex.
template <class T>
class Shared {
 public:
  // Holds the lock; gives access to the record; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }
    // Unlocks before the guard goes out of scope.
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    friend class Shared;
    explicit Guard(Shared* owner) : owner_(owner) {}
    Shared* owner_;
  };

  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    co_await mutex_.lock();
    co_return Guard(this);
  }
  // Lock, copy the whole record, unlock.
  boost::asio::awaitable<T> copy() {
    auto guard = co_await lock();
    T value = *guard;
    co_return value;
  }
  // Copies the record when the lock is free and nobody waits for it; never waits.
  std::optional<T> try_copy() {
    if (!mutex_.try_lock()) return std::nullopt;
    Guard guard(this);
    return std::optional<T>(*guard);
  }
  // The lock when it is free at once, else nothing. Never waits.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // Lock, copy the whole record into `out` by assignment, unlock: `out` keeps its
  // storage wherever the record's lists fit in it, so a copy taken again and again into
  // the same `out` allocates nothing once the sizes have settled.
  boost::asio::awaitable<void> copy_into(T& out) {
    if (try_copy_into(out)) co_return;
    auto guard = co_await lock();
    out = *guard;
  }
  // The same when the lock is free at once; returns false, copying nothing, when it is
  // not. Never waits.
  bool try_copy_into(T& out) {
    if (!mutex_.try_lock()) return false;
    Guard guard(this);
    out = value_;
    return true;
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace rt
