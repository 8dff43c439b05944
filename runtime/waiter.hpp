// How a coroutine of the runtime waits for something that another thread hands over (the
// async mutex's lock, a channel's next value): suspend() keeps the coroutine's completion
// handler as a Waiter; whoever hands over calls complete() once, which resumes the
// coroutine on its own executor, never inside the caller.
#pragma once

#include "runtime/awaitable.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace rt::detail {

// A suspended coroutine that resumes with values of types Args.
//
// @par Thread Safety
// complete() may be called from any thread, including threads that run no io_context.
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the coroutine with `args` by posting to its executor. Call at most once.
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class WaiterFor final : public Waiter<Args...> {
 public:
  explicit WaiterFor(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void complete(Args... args) override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
    work_.reset();
  }

 private:
  Handler handler_;
  // A waiting coroutine counts as work of its executor (an io_context does not run out).
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Suspends the calling coroutine and hands its Waiter (std::unique_ptr<Waiter<Args...>>)
// to `start`, which keeps it for whoever hands over later, or completes it at once. The
// awaited value is what complete() is given (nothing for Waiter<>). `start` runs once the
// coroutine is suspended, on the coroutine's thread.
template <class... Args, class Start>
auto suspend(Start&& start) {
  auto initiation = [start = std::forward<Start>(start)](auto handler) mutable {
    using H = decltype(handler);
    start(std::unique_ptr<Waiter<Args...>>(std::make_unique<WaiterFor<H, Args...>>(std::move(handler))));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Args...)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace rt::detail
