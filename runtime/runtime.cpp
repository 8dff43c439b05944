#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "korv-panic/lib.hpp"

namespace rt {
namespace {

std::atomic<Runtime*> g_runtime{nullptr};

std::size_t default_workers() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

// Blocking work is short ROS client calls plus, at most, one operator prompt.
std::size_t default_blocking() { return std::max<std::size_t>(4, 2 * default_workers()); }

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : default_workers())),
      work_(boost::asio::make_work_guard(io_)),
      pool_(options.blocking_threads ? options.blocking_threads : default_blocking()) {
  const std::size_t n = options.worker_threads ? options.worker_threads : default_workers();
  workers_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      workers_.emplace_back([this] {
        // Named so that the worker threads can be told apart in top, perf and /proc.
        pthread_setname_np(pthread_self(), "qor-worker");
        // A handler that throws is a bug of ours: every task has a completion
        // handler of its own, so nothing should escape run().
        try {
          io_.run();
        } catch (const std::exception& e) {
          fatal(std::string("runtime worker failed: ") + e.what());
        }
      });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  workers_.clear();
  pool_.stop();
  pool_.join();
}

std::variant<Runtime*, std::string> Runtime::create(RuntimeOptions options) {
  try {
    // The process-wide runtime lives until the process ends.
    auto* rt = new Runtime(options);
    Runtime* expected = nullptr;
    if (!g_runtime.compare_exchange_strong(expected, rt)) {
      delete rt;
      return std::string("a runtime already exists");
    }
    return rt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

Runtime& runtime() {
  Runtime* rt = g_runtime.load();
  if (!rt) fatal("the task runtime was used before it was built");
  return *rt;
}

Executor executor() { return runtime().executor(); }

void FatalOnException::operator()(std::exception_ptr e) const {
  if (!e) return;
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
    what = "unknown exception";
  }
  fatal("task " + name + " failed: " + what);
}

void spawn(awaitable<void> task, const char* name) { spawn_on(executor(), std::move(task), name); }

awaitable<std::optional<std::string>> read_line() {
  auto read = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  co_return co_await spawn_blocking(read);
}

}  // namespace rt
