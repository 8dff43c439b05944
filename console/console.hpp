// Operator-facing console output: catalogue lookup, colour and the three output
// channels (ROS node log, plain standard output, general logging facility).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/text.hpp"  // is_valid_utf8 and the colour conventions

namespace console {

/// Named arguments of a message: (placeholder name, text).
using Args = std::vector<std::pair<std::string, std::string>>;

/// The text of `key` in the current language with its `%{name}` placeholders filled.
/// Falls back through shorter language tags, then "en", then the key itself. Never fails.
std::string translate(std::string_view key, const Args& args = {});

/// Sets the process-wide console language tag ("en-US", "zh-CN", ...). Initially "en".
void set_language(std::string tag);
std::string current_language();

/// Fills `%{name}` placeholders of `text` (one left-to-right pass; replaced text is not
/// scanned again; unknown names stay as they are).
std::string fill_placeholders(std::string_view text, const Args& args);

/// Whether colour sequences are written: colour_wanted for standard output, decided once
/// per process on first use.
bool colour_enabled();

/// `text` wrapped in the colour's start sequence and ESC[0m, or unchanged when colour is off
/// or the colour name is unknown.
std::string colorize(std::string_view text, std::string_view colour);

enum class Level { Info, Warn, Error };

/// Receives every ros_log entry (publication on /rosout), installed by the ROS layer.
using RosoutSink = std::function<void(Level, const std::string& text, const std::string& module, int line)>;
void set_rosout_sink(RosoutSink sink);

/// The ROS node log: writes one line "[LEVEL @ module:line]: text" (INFO on stdout in
/// white, WARN on stderr in yellow, ERROR on stderr in red) and hands the entry to the
/// rosout sink when one is installed. Inner colour resets keep the line's colour.
void ros_log(Level level, std::string_view text, std::string_view module, int line);

/// Where a node log entry comes from, as its line shows it ("module:line"). Every call
/// site names one as a constant beside its code: the line is a fixed number, never the
/// source line of the call, so it does not move when the file is edited.
struct LogSite {
  std::string_view module;
  int line;
};

/// ros_log for a named site.
inline void ros_log(Level level, std::string_view text, LogSite site) {
  ros_log(level, text, site.module, site.line);
}

/// The line ros_log writes for an entry (without the newline), coloured if colour is on.
std::string ros_log_line(Level level, std::string_view text, std::string_view module, int line);

/// One plain line on standard output (text + newline), written whole under the output lock.
void print_line(std::string_view text);
/// One line on standard error, written whole under the output lock.
void eprint_line(std::string_view text);

/// Sets SPDLOG_LEVEL to "info" in the environment (replacing any value) and initialises the
/// general logging facility from it. Its lines go to standard error:
/// "<UTC time stamp> <LEVEL> <target>: <text>".
void init_logging();
/// General logging facility entries; `target` is the writer's module path, e.g.
/// "qornode_arm::func::utility".
void log_info(std::string_view target, std::string_view text);
void log_warn(std::string_view target, std::string_view text);

}  // namespace console
