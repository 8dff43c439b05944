// The Ctrl-C handler: the three shutdown signals are blocked in every thread and taken
// synchronously by one dedicated thread, so the handler may log like any other code.
#include "src/main/shutdown.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "console/console.hpp"

namespace qor_main {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_installed{false};

sigset_t shutdown_set()
{
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) {
    sigaddset(&set, sig);
  }
  return set;
}

const char* signal_name(int sig)
{
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

[[noreturn]] void on_shutdown_signal()
{
  const std::string text = console::colorize(console::translate("Ctrl-C received, exiting..."), "green");
  console::ros_log(console::Level::Info, text, "main", 246);
  // Nothing else on the way out: tasks and connections end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

void block_shutdown_signals()
{
  const sigset_t set = shutdown_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<std::string> set_ctrl_c_handler()
{
  if (g_installed.load()) {
    return std::string("Ctrl-C signal handler already registered");
  }
  for (int sig : kSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) {
      return std::string("cannot read the disposition of ") + signal_name(sig) + ": " + std::strerror(errno);
    }
    const bool has_handler = (current.sa_flags & SA_SIGINFO) != 0 ? current.sa_sigaction != nullptr
                                                                   : current.sa_handler != SIG_DFL;
    if (has_handler) {
      const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
      return std::string(signal_name(sig)) + (ignored ? " is ignored" : " already has a handler") +
             " (Ctrl-C signal handler already registered)";
    }
  }
  const sigset_t set = shutdown_set();
  // The entry blocked the signals before any thread existed; make sure of it here too.
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return std::string("cannot block the shutdown signals: ") + std::strerror(err);
  }
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      on_shutdown_signal();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string("cannot start the signal thread: ") + e.what();
  }
  g_installed.store(true);
  return std::nullopt;
}

}  // namespace qor_main
