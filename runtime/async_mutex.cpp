#include "runtime/async_mutex.hpp"

namespace rt {

boost::asio::awaitable<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  auto start = [this](std::unique_ptr<detail::Waiter<>> waiter) {
    std::unique_lock guard(m_);
    // The lock may have been released between try_lock and here.
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      guard.unlock();
      waiter->complete();
      return;
    }
    waiters_.push_back(std::move(waiter));
  };
  co_await detail::suspend<>(std::move(start));
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(m_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_ptr<detail::Waiter<>> next;
  {
    std::lock_guard guard(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter: the lock stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete();
}

}  // namespace rt
