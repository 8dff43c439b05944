// The Ctrl-C handler: the signal handler writes one byte into a pipe (the only thing it
// does, async-signal-safe); a dedicated thread waits on the pipe and does the logging.
// The three signals are blocked in every other thread, so the kernel always hands them
// to that thread, which sits in read() and is interrupted at once.
#include "src/main/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"

namespace qor_main {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Node log site of the shutdown notice.
constexpr console::LogSite kLogCtrlC{"main", 246};

std::atomic<bool> g_installed{false};
int g_wake_fd = -1;  // write end of the pipe, set before any handler is installed

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

extern "C" void on_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(g_wake_fd, &byte, 1);
  errno = saved;
}

std::mutex g_work_mutex;
std::function<void()> g_work;

[[noreturn]] void on_shutdown_signal() {
  std::function<void()> work;
  {
    std::lock_guard lock(g_work_mutex);
    work = g_work;
  }
  if (work) work();
  const std::string text = console::colorize(console::translate("Ctrl-C received, exiting..."), "green");
  console::ros_log(console::Level::Info, text, kLogCtrlC);
  // Nothing else on the way out: tasks and connections end with the process.
  korv_panic::flush_and_exit(0);
}

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

std::string describe(int sig, const struct sigaction& action) {
  const bool ignored = (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
  return std::string(signal_name(sig)) + (ignored ? " is ignored" : " already has a handler") +
         " (Ctrl-C signal handler already registered)";
}

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void set_shutdown_work(std::function<void()> work) {
  std::lock_guard lock(g_work_mutex);
  g_work = std::move(work);
}

void block_shutdown_signals() {
  const sigset_t set = shutdown_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<std::string> set_ctrl_c_handler() {
  if (g_installed.exchange(true)) {
    return std::string("Ctrl-C signal handler already registered");
  }
  const auto refuse = [](std::string reason) {
    g_installed.store(false);
    return std::optional<std::string>(std::move(reason));
  };
  // Check first, so that a refusal changes nothing.
  for (int sig : kSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) {
      return refuse(std::string("cannot read the disposition of ") + signal_name(sig) + ": " +
                    std::strerror(errno));
    }
    if (!is_default(current)) {
      return refuse(describe(sig, current));
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return refuse(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  }
  // The handler must never block: a full pipe already holds a wake-up.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_wake_fd = fds[1];
  const int read_fd = fds[0];
  // The thread takes the signals once the handler is in place (a pending one is then
  // handled, not left to the default action); if installing fails it just ends.
  std::promise<bool> installed;
  auto go = installed.get_future();
  try {
    std::thread([read_fd, go = std::move(go)]() mutable {
      if (!go.get()) {
        ::close(read_fd);
        return;
      }
      const sigset_t set = shutdown_signals();
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      char byte = 0;
      while (::read(read_fd, &byte, 1) != 1) {
        // EINTR or a spurious failure: keep waiting.
      }
      on_shutdown_signal();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return refuse(std::string("cannot start the signal thread: ") + e.what());
  }

  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the signal thread's read() must return EINTR. Only that thread takes
  // the signals, and a runtime that runs handlers late (as sanitizers do, on the way out
  // of the interrupted call) needs the call to end for the handler to run at all.
  action.sa_flags = 0;
  struct sigaction previous[3]{};
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    const int sig = kSignals[i];
    if (::sigaction(sig, &action, &previous[i]) != 0 || !is_default(previous[i])) {
      // Refused, or someone installed a disposition since the check: put everything back.
      const std::string reason = !is_default(previous[i])
                                     ? describe(sig, previous[i])
                                     : std::string("cannot install the handler for ") + signal_name(sig) +
                                           ": " + std::strerror(errno);
      for (std::size_t k = 0; k <= i; ++k) {
        ::sigaction(kSignals[k], &previous[k], nullptr);
      }
      installed.set_value(false);
      return refuse(reason);
    }
  }
  installed.set_value(true);
  return std::nullopt;
}

}  // namespace qor_main
