// Stand-in task runtime for the entry, with the interface of rt::Runtime: an io_context
// run by one worker thread per core and a pool for blocking work. Used only until the
// runtime library is part of the build.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qor_main {

class EntryRuntime {
 public:
  static std::variant<EntryRuntime*, std::string> create()
  {
    try {
      return new EntryRuntime();  // lives until the process ends
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> task)
  {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(io_.get_executor(), std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value)...);
      }
    });
    return result.get();
  }

 private:
  static unsigned cores() { return std::max(1U, std::thread::hardware_concurrency()); }

  EntryRuntime() : io_(static_cast<int>(cores())), work_(boost::asio::make_work_guard(io_)), pool_(2 * cores())
  {
    for (unsigned i = 0; i < cores(); ++i) {
      workers_.emplace_back([this] { io_.run(); });
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace qor_main
