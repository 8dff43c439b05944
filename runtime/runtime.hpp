#pragma once
// The node's task runtime: one io_context driven by one worker thread per core,
// plus a thread pool for blocking calls (ROS client start, parameter look-ups).
//
// @par Thread Safety
// `runtime()`, `executor()`, `spawn()` and `spawn_blocking()` may be called from any
// thread once the process-wide instance exists.
#include "runtime/awaitable.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rt {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Executor = boost::asio::io_context::executor_type;

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per processor core
  std::size_t blocking_threads = 0;  // 0: a default sized for the ROS client calls
};

class Runtime {
 public:
  // Builds and starts a runtime (threads running). Throws std::system_error when
  // threads cannot be created.
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds the process-wide runtime that `runtime()` returns. On failure returns the
  // reason as text (the caller reports it; no crash reporter exists yet).
  static std::variant<Runtime*, std::string> create(RuntimeOptions options = {});

  boost::asio::io_context& io_context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return pool_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the runtime and blocks the calling (non-worker) thread until it
  // finishes; returns its value or rethrows its exception.
  template <class T>
  T block_on(awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value)...);
      }
    });
    return result.get();
  }

  // Stops the workers and joins every thread (also done by the destructor).
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<Executor> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

// The process-wide runtime built by Runtime::create(). Fatal if there is none.
Runtime& runtime();
// Executor of the process-wide runtime's io_context.
Executor executor();

// Completion handler for co_spawn that turns an escaping exception into the fatal
// error "task <name> failed: <what>".
struct FatalOnException {
  std::string name;
  void operator()(std::exception_ptr e) const;
};

// Starts `task` on `ex` as a detached task; an exception escaping it is fatal.
template <class Ex>
void spawn_on(const Ex& ex, awaitable<void> task, std::string name) {
  boost::asio::co_spawn(ex, std::move(task), FatalOnException{std::move(name)});
}

// Starts `task` on the process-wide runtime; an exception escaping it is fatal.
void spawn(awaitable<void> task, const char* name);

namespace detail {
template <class R>
struct BlockingResult {
  std::optional<R> value;
  R take() { return std::move(*value); }
};
template <>
struct BlockingResult<void> {
  void take() {}
};
}  // namespace detail

// Runs `f` on `pool` (a thread pool for blocking work) and resumes the awaiting
// coroutine on its own executor with f's result; an exception thrown by f is
// rethrown in the coroutine. A lambda with captures that have destructors is named
// first and moved in (g++ 12, see runtime/awaitable.hpp).
template <class Pool, class F>
awaitable<std::invoke_result_t<F>> spawn_blocking_on(Pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Box = std::shared_ptr<detail::BlockingResult<R>>;
  // Named first (g++ 12, see runtime/awaitable.hpp).
  auto initiation = [&pool, f = std::move(f)](auto handler) mutable {
    auto resume_ex = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(resume_ex);
    boost::asio::post(
        pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          auto box = std::make_shared<detail::BlockingResult<R>>();
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              box->value.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          boost::asio::post(ex, [handler = std::move(handler), error, box = std::move(box)]() mutable {
            std::move(handler)(error, std::move(box));
          });
          work.reset();
        });
  };
  Box box = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Box)>(std::move(initiation),
                                                                                use_awaitable);
  co_return box->take();
}

// spawn_blocking_on with the process-wide runtime's blocking pool.
template <class F>
awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  return spawn_blocking_on(runtime().blocking_pool(), std::move(f));
}

// Reads one line from standard input on the blocking pool (without the line break);
// nullopt at end of input or on a read error.
awaitable<std::optional<std::string>> read_line();

}  // namespace rt
