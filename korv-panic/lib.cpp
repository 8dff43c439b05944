// The fatal-error handler: report file, bilingual notice on standard error, exit status 1.
#include "korv-panic/lib.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "console/output.hpp"
#include "console/text.hpp"

namespace korv_panic {

namespace {

std::atomic<const CrashMetadata*> g_meta{nullptr};
std::atomic<bool> g_handling{false};
thread_local bool t_in_handler = false;
// Sockets reset by a fatal error; -1 for a free place.
std::atomic<int> g_reset_fds[4] = {-1, -1, -1, -1};

// Colour on standard error: the console's conventions, and in addition none on a terminal
// that says it takes no colour (TERM=dumb) unless colour is forced.
bool stderr_colour() {
  if (console::colour_forced()) {
    return true;
  }
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return !dumb && console::colour_wanted(STDERR_FILENO);
}

void write_stderr_or_abort(std::string_view text) {
  flockfile(stderr);
  const std::size_t n = fwrite_unlocked(text.data(), 1, text.size(), stderr);
  const bool ok = n == text.size() && fflush_unlocked(stderr) == 0;
  funlockfile(stderr);
  if (!ok) {
    // The notice cannot be shown: end abnormally at once.
    std::abort();
  }
}

// Source location of an uncaught exception: the first frame of the program's own code
// below the terminate hook (library frames and this file skipped).
std::pair<std::string, unsigned> location_from(const std::vector<BacktraceEntry>& stack) {
  for (std::size_t i = 1; i < stack.size(); ++i) {
    const BacktraceEntry& e = stack[i];
    if (e.file.empty() || e.line == 0 || e.file.rfind("/usr/", 0) == 0 || e.file == __FILE__) {
      continue;
    }
    return {e.file, e.line};
  }
  return {"<unknown>", 0};
}

}  // namespace

namespace detail {

// std::terminate handler: an uncaught exception (any thread) is a fatal error whose text is
// the exception's what().
[[noreturn]] __attribute__((noinline)) void terminate_hook() noexcept {
  std::optional<std::string> message;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  std::vector<BacktraceEntry> stack;
  try {
    stack = capture_backtrace();
  } catch (...) {
  }
  const auto [file, line] = location_from(stack);
  handle_fatal(message, file, line);
}

}  // namespace detail

void reset_on_fatal(int fd) {
  for (auto& slot : g_reset_fds) {
    int free = -1;
    if (slot.compare_exchange_strong(free, fd)) return;
  }
}

void forget_on_fatal(int fd) {
  for (auto& slot : g_reset_fds) {
    int mine = fd;
    slot.compare_exchange_strong(mine, -1);
  }
}

void reset_registered_sockets() noexcept {
  for (auto& slot : g_reset_fds) {
    const int fd = slot.load();
    if (fd < 0) continue;
    // connect() to AF_UNSPEC disconnects a TCP socket abortively: a reset goes out, the
    // send queue is dropped, and the descriptor stays valid (a thread still using it gets
    // errors, never another file that took its number).
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspec, sizeof unspec);
  }
}

void flush_and_exit(int status) {
  // Every console line queued so far is written first.
  console::flush_output();
  ::_exit(status);
}

void install_crash_reporter(CrashMetadata meta) {
  const CrashMetadata* installed = new CrashMetadata(std::move(meta));  // lives until the process ends
  g_meta.store(installed);
  std::set_terminate(&detail::terminate_hook);
}

std::string notice_text(const CrashMetadata& meta, const std::optional<std::string>& message,
                        const std::optional<std::string>& path) {
  const std::string reason = message ? *message : std::string("Unknown panic");
  const std::string shown_path = path ? *path : std::string("<Failed to store file to disk>");
  const bool chinese = meta.lang.size() >= 2 && meta.lang.compare(0, 2, "zh") == 0;
  std::string text;
  if (chinese) {
    text =
        meta.name + " 因为下列原因意外退出: \n\n" + reason + "\n请检查崩溃原因，确保您正确使用本程序。\n\n";
    text += "您可以前往 KORVANE 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n";
    text += "生成报告文件于 \"" + shown_path + "\". \n\n";
  } else {
    text = meta.name + " had a problem and crashed with reason: \n\n" + reason +
           "\nPlease check the crash reason to make sure you are using this program correctly.\n\n";
    text +=
        "You can check the FAQ section on the KORVANE official documentation site for potential causes.\n\n";
    text += "Generated report file at \"" + shown_path + "\". \n\n";
  }
  return text;
}

[[noreturn]] void handle_fatal(const std::optional<std::string>& message, std::string_view file,
                               unsigned line) {
  if (t_in_handler) {
    // A failure inside the handler itself: no second report.
    static constexpr char text[] = "fatal error while handling a fatal error\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    ::_exit(1);
  }
  t_in_handler = true;
  if (g_handling.exchange(true)) {
    // Another thread is already ending the process: wait for it.
    for (;;) {
      ::pause();
    }
  }
  // Nothing more may reach the arm, whatever the report and the notice take. (Only now:
  // a thread that fails on the reset connection then finds the handler taken.)
  reset_registered_sockets();
  // The console lines written before the error come first, all of them.
  console::flush_output();
  const CrashMetadata* meta = g_meta.load();
  if (meta == nullptr) {
    std::string text = message ? *message : std::string("Unknown panic");
    text += '\n';
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    flush_and_exit(1);
  }
  try {
    std::vector<BacktraceEntry> stack;
    try {
      stack = capture_backtrace();
    } catch (...) {
    }
    const std::optional<std::string> path = write_crash_report(*meta, message, file, line, stack);
    const bool colour = stderr_colour();
    std::string notice = colour ? "\x1b[31m" : "";
    if (std::getenv("KORV_PANIC_DEBUG") != nullptr) {
      std::string body;
      if (!path) {
        body = "Failed to store file to disk";
      } else {
        std::ifstream in(*path, std::ios::binary);
        if (in) {
          body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (!in && !in.eof()) {
          body = "Failed to read file";
        }
      }
      notice += "Debug panic: " + body + "\n";
    } else {
      notice += notice_text(*meta, message, path);
    }
    if (colour) {
      notice += "\x1b[0m";
    }
    write_stderr_or_abort(notice);
  } catch (const std::exception& e) {
    std::string text = "crash report failed: ";
    text += e.what();
    text += '\n';
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  flush_and_exit(1);
}

}  // namespace korv_panic

[[noreturn]] __attribute__((noinline)) void fatal(std::string message, std::source_location where) {
  korv_panic::reset_registered_sockets();
  if (korv_panic::g_meta.load() == nullptr) {
    // Before the reporter is installed: the text on standard error, then a failure status.
    message += '\n';
    console::flush_output();
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    korv_panic::flush_and_exit(1);
  }
  korv_panic::handle_fatal(message, where.file_name(), where.line());
}
