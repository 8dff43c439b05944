/*
 * Each DedicatedContext starts one thread that names itself, optionally raises itself to
 * SCHED_FIFO, then runs the io_context. The work guard keeps run() from returning while no work is
 * queued. Shutdown drops the guard, stops the context and joins the thread.
 */
#include "runtime/dedicated.hpp"

#include <pthread.h>
#include <sched.h>

#include <exception>

#include "korv-panic/lib.hpp"

namespace rt {
namespace {

// Asks for SCHED_FIFO at `priority` for the calling thread; false (scheduling unchanged)
// when the system refuses.
bool raise_to_realtime(int priority) {
  const int lo = sched_get_priority_min(SCHED_FIFO);
  const int hi = sched_get_priority_max(SCHED_FIFO);
  if (lo < 0 || hi < 0) return false;
  sched_param param{};
  // The requested priority is clamped into the allowed range, so with a range of 1..99 a request
  // of 120 becomes 99.
  param.sched_priority = priority < lo ? lo : priority > hi ? hi : priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

DedicatedContext::DedicatedContext(std::string name, int realtime_priority)
    : work_(boost::asio::make_work_guard(io_)) {
  thread_ = std::thread([this, name = std::move(name), realtime_priority] {
    // Linux thread names hold at most 15 characters plus the terminator, and a longer name would
    // make the call fail.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if (realtime_priority > 0) realtime_.store(raise_to_realtime(realtime_priority));
    try {
      io_.run();
    } catch (const std::exception& e) {
      fatal(std::string("dedicated worker failed: ") + e.what());
    }
  });
}

DedicatedContext::~DedicatedContext() { shutdown(); }

void DedicatedContext::shutdown() {
  work_.reset();
  io_.stop();
  // A thread cannot join itself, so shutdown run from the worker's own handler skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace rt
