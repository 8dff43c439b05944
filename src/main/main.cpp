// Program entry of qornode_arm: builds the task runtime and runs the start-up sequence on it.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include "console/output.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/runtime.hpp"
#include "src/main/shutdown.hpp"
#include "src/main/startup.hpp"

int main(int argc, char** argv) {
  // A console reader that went away is not a reason to stop driving the arm: writes to a
  // closed pipe fail with EPIPE instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: SIGINT, SIGTERM and SIGHUP go to the Ctrl-C thread only.
  qor_main::block_shutdown_signals();

  // 1. The task runtime, with one worker: the shared tasks wait for I/O and timers nearly
  // all the time (a few per cent of a core together), and with two workers every event
  // woke both, one to run the handler and the other to take over the wait for the next
  // event, about five times the wake-ups for the same work. The command cycle has a
  // thread of its own and blocking calls have their pool, so nothing waits behind them.
  auto built = rt::Runtime::create({.worker_threads = 1});
  if (const auto* reason = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", reason->c_str());
    return 1;
  }
  // Console lines are written by a thread of their own from here on, so that no thread
  // (least of all the command cycle's) ever waits on a slow or stalled terminal. Without
  // one they are written at once, as before.
  console::start_output_thread();

  // 2. Run the start-up sequence and wait for it (it parks for ever).
  try {
    std::get<rt::Runtime*>(built)->block_on(qor_main::startup(argc, argv));
  } catch (const std::exception& e) {
    fatal(std::string("start-up failed: ") + e.what());
  }
  return 0;
}
