// Where console lines go: written at once by the calling thread, or, once the output
// thread runs, handed to it through a bounded queue that never makes the caller wait.
//
// Every channel of console.hpp (the ROS node log with its /rosout publication, plain
// standard output and standard error, the general logging facility) goes through here,
// so there is one order for all lines of the process: the order in which they entered
// the queue. A line that finds the queue full is dropped and counted; from then on every
// line is dropped until the output thread has written all that was queued before, and
// then one WARN line ("console-lines-dropped") says how many were lost. The lines that
// come out are thus always whole and in order up to that notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.hpp"

namespace console {

/// Lines the queue holds: far more than a burst of normal operation produces.
inline constexpr std::size_t kOutputQueueLines = 8192;

/// Where the drop notice comes from, as its node log line shows it.
inline constexpr std::string_view kDropNoticeModule = "console";
inline constexpr int kDropNoticeLine = 1;

/// Starts the output thread ("qor-console"). From then on no channel writes on the
/// caller's thread. It inherits the caller's signal mask. Calling it again while it runs
/// does nothing. Returns false, and lines go on being written at once, when no thread
/// can be started.
bool start_output_thread(std::size_t capacity = kOutputQueueLines);

/// Writes what is queued and ends the output thread; lines are written at once again
/// afterwards. For tests.
void stop_output_thread();

bool output_thread_running();

/// Waits until every line queued before the call (and the drop notice they may owe) is
/// written and handed to the rosout sink. Called before the process ends on purpose
/// (crash reporter, shutdown, the operator's "n") and before a prompt. Without the
/// output thread it only flushes the standard streams. On the output thread itself it
/// writes the queued lines there and then, without the rosout sink.
void flush_output();

/// Lines dropped because the queue was full, since the process started.
std::uint64_t dropped_line_count();

/// One ROS node log entry, written before this returns, after everything queued before
/// it: for the series prompt, which the operator must see before answering.
void ros_log_now(Level level, std::string_view text, std::string_view module, int line);
inline void ros_log_now(Level level, std::string_view text, LogSite site) {
  ros_log_now(level, text, site.module, site.line);
}

namespace detail {

enum class Stream { Out, Err };

/// The channels of console.cpp hand their lines here.
void emit_line(Stream stream, std::string text);
void emit_ros_log(Level level, std::string text, std::string_view module, int line);

}  // namespace detail

}  // namespace console
