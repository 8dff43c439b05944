#include "runtime/async_mutex.hpp"

namespace rt {

boost::asio::awaitable<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  // The initiation is a named object, like every lambda handed to a co_await in this
  // code base (g++ 12 destroys some temporaries inside a co_await expression twice).
  auto initiation = [this](auto handler) {
    using H = decltype(handler);
    std::unique_lock guard(m_);
    // The lock may have been released between try_lock and here.
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      guard.unlock();
      WaiterFor<H>(std::move(handler)).resume();
      return;
    }
    waiters_.push_back(std::make_unique<WaiterFor<H>>(std::move(handler)));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(m_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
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
  next->resume();
}

}  // namespace rt
