#pragma once
// An io_context driven by one thread of its own, for a task whose timing must not wait
// behind the shared workers (the 2 ms command cycle). The thread asks for real-time
// scheduling (SCHED_FIFO) when a priority is given and keeps the normal scheduling,
// without a message, when the process is not allowed to raise itself.
//
// @par Thread Safety
// executor() and realtime() may be called from any thread. Tasks on the dedicated
// context may share AsyncMutex/Shared records with tasks on other contexts.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <string>
#include <thread>

namespace rt {

class DedicatedContext {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts the thread, named `name` (at most 15 characters are kept), and asks for
  // SCHED_FIFO at `realtime_priority` when it is above 0. Throws std::system_error when
  // the thread cannot be created.
  DedicatedContext(std::string name, int realtime_priority);
  ~DedicatedContext();
  DedicatedContext(const DedicatedContext&) = delete;
  DedicatedContext& operator=(const DedicatedContext&) = delete;

  Executor executor() { return io_.get_executor(); }
  // True once the thread runs with real-time scheduling; false while it starts and
  // when the raise was refused.
  bool realtime() const { return realtime_.load(); }

  // Stops the context and joins the thread (also done by the destructor).
  void shutdown();

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<Executor> work_;
  std::atomic<bool> realtime_{false};
  std::thread thread_;
};

}  // namespace rt
