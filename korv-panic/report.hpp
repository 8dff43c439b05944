// The crash report: its record, its TOML text, the stack trace text and the report file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv_panic {

/// What the program tells the reporter about itself at installation.
struct CrashMetadata {
  std::string name;     // program name, e.g. "qornode_arm"
  std::string version;  // program version, e.g. "1.0.0"
  std::string lang;     // language text (value of LANG, or "en")
};

/// The content of a report file; written as TOML with the keys in this order.
struct Report {
  std::string name;
  std::string operating_system;
  std::string crate_version;
  std::string explanation;
  std::string cause;
  std::string method = "Panic";
  std::string backtrace;
};

/// One symbol of a stack frame (a frame has several when calls were inlined).
struct BacktraceEntry {
  std::uintptr_t address = 0;
  std::optional<std::string> name;  // nullopt: frame without symbol information
  std::string file;                 // empty when unknown
  unsigned line = 0;
};

/// The TOML document of a report (top-level string keys, in record order).
std::string to_toml(const Report& report);
/// A TOML string value for `text`: a basic string, or a multi-line literal string for
/// text with line breaks. Bytes that are not UTF-8 become U+FFFD.
std::string toml_string(std::string_view text);

/// One-line description of the running operating system, e.g. "Debian GNU/Linux 12 (bookworm) [64-bit]".
std::string operating_system();

/// The current call stack of this thread, innermost symbol first, starting at the first
/// entry of the fatal-error entry point (`fatal` or the terminate hook) when there is one.
std::vector<BacktraceEntry> capture_backtrace();
/// Stack trace text: per entry "%4u: %18s - name" and, when known, "<24 spaces>at file:line".
std::string format_backtrace(const std::vector<BacktraceEntry>& entries);

/// The temporary directory: $TMPDIR, or "/tmp" when it is unset or empty.
std::string temp_dir();
/// A random RFC 4122 version 4 UUID, lower case 8-4-4-4-12.
std::string new_uuid_v4();

/// Writes a new report file "report-<uuid>.toml" into the temporary directory for a fatal
/// error raised at `file`:`line` with the captured `stack`, and returns its path; when the
/// file cannot be written, writes the TOML text and a newline on standard error and
/// returns nothing.
std::optional<std::string> write_crash_report(const CrashMetadata& meta,
                                              const std::optional<std::string>& message,
                                              std::string_view file, unsigned line,
                                              const std::vector<BacktraceEntry>& stack);

}  // namespace korv_panic
