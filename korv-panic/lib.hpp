// korv-panic: the process-wide fatal-error handler (notice, report file, exit status 1).
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "korv-panic/report.hpp"

namespace korv_panic {

/// Makes the reporter the handler of every fatal error of the process: `fatal` from any
/// thread and uncaught exceptions (through std::set_terminate). Call once, early.
void install_crash_reporter(CrashMetadata meta);

/// The handler: writes the report, prints the notice on standard error and ends the process
/// with exit status 1. Never returns.
[[noreturn]] void handle_fatal(const std::optional<std::string>& message, std::string_view file,
                               unsigned line);

/// Registers a connected TCP socket that a fatal error resets before anything else (the
/// report, the notice, the console): its connection is ended with a reset and whatever it
/// still holds unsent or unacknowledged is discarded, so that nothing more reaches the
/// peer once the node has decided to end (an orderly close at exit would still deliver
/// it, for as long as the kernel keeps retrying). The descriptor stays open. At most four
/// at a time; `forget_on_fatal` takes one back (before its descriptor is closed).
void reset_on_fatal(int fd);
void forget_on_fatal(int fd);

/// Resets the registered sockets now (what a fatal error does first). Async-signal-safe.
void reset_registered_sockets() noexcept;

/// Writes every console line queued so far (console::flush_output) and flushes standard
/// output and standard error, then ends the process at once with
/// `status`: no destructors, no exit handlers, other threads not waited for. The way out
/// of every path that ends the node (fatal error, signal, the operator's "n").
[[noreturn]] void flush_and_exit(int status);

/// The notice text (without colour sequences) for a language text, reason and report path.
std::string notice_text(const CrashMetadata& meta, const std::optional<std::string>& message,
                        const std::optional<std::string>& path);

}  // namespace korv_panic

/// Raises a fatal error: the node cannot continue. With the crash reporter installed it
/// ends in its handler (exit status 1); before that the text is written on standard error
/// and the process ends with exit status 1. Never returns.
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());
