// Catalogue lookup, colour decision and the console output channels.
#include "console/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "console/catalogue.hpp"
#include "console/output.hpp"
#include "console/text.hpp"

namespace console {

namespace {

// ANSI reset: colorize and ros_log_line end their output with it, and ros_log_line searches the
// text for it to put the line's colour back.
constexpr std::string_view kReset = "\x1b[0m";

// ---- language -------------------------------------------------------------

std::shared_mutex g_language_mutex;
// Read under a shared lock by every translate and replaced under the exclusive lock by
// set_language; callers get a copy, so no lock is held during lookup.
std::string g_language = "en";

// Both finds take string_view through std::less<>, so no temporary string is built; the result
// points into a static catalogue that never changes, and nullptr means the tag or the key is
// missing.
const std::string* find_in_one(const Catalogue& cat, std::string_view tag, std::string_view key) {
  auto lang = cat.find(tag);
  if (lang == cat.end()) {
    return nullptr;
  }
  auto text = lang->second.find(key);
  return text == lang->second.end() ? nullptr : &text->second;
}

// The catalogue first, then the node's added texts.
const std::string* find_in(std::string_view tag, std::string_view key) {
  const std::string* text = find_in_one(catalogue(), tag, key);
  return text != nullptr ? text : find_in_one(added_catalogue(), tag, key);
}

// Cuts a tag at its last '-' and strips every trailing single-letter subtag ("-x") from what
// remains: "zh-Hant-TW" -> "zh-Hant", "en-x-private" -> "en".
std::string shorter_tag(std::string_view tag) {
  // Without '-', rfind gives npos and the whole tag is kept. Trace "en-x-private": the cut leaves
  // "en-x"; rest[2] is '-', so two bytes go, leaving "en"; rest[0] is 'e', so the loop stops.
  std::string_view rest = tag.substr(0, tag.rfind('-'));
  while (rest.size() >= 2 && rest[rest.size() - 2] == '-') {
    rest.remove_suffix(2);
  }
  return std::string(rest);
}

// ---- colour and levels ----------------------------------------------------

// ANSI start sequence of a colour name; empty for an unknown name.
std::string_view colour_start(std::string_view colour) {
  if (colour == "red") return "\x1b[31m";
  if (colour == "green") return "\x1b[32m";
  if (colour == "yellow") return "\x1b[33m";
  if (colour == "cyan") return "\x1b[36m";
  if (colour == "white") return "\x1b[37m";
  return {};
}

// "INFO", "WARN", "ERROR".
const char* level_word(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// ---- general logging facility ---------------------------------------------

// Writes spdlog entries through the console's line lock:
// "[2026-01-31T12:00:00.123456Z INFO  qornode_arm::func::utility] text".
class ConsoleSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // sink_it_ uses only locals, so concurrent calls need no sink lock; lines stay whole because
  // emit_line queues each or writes it under the output lock. %-5s pads the level so "INFO" lines
  // up with "ERROR".
  void sink_it_(const spdlog::details::log_msg& msg) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const std::time_t secs = duration_cast<seconds>(since_epoch).count();
    // Microseconds since the epoch modulo one million: 12.000123456 s gives 123, printed as
    // "000123".
    const auto micros = duration_cast<microseconds>(since_epoch).count() % 1000000;
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros));
    const char* level = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: level = "TRACE"; break;
      case spdlog::level::debug: level = "DEBUG"; break;
      case spdlog::level::info: level = "INFO"; break;
      case spdlog::level::warn: level = "WARN"; break;
      case spdlog::level::err: level = "ERROR"; break;
      case spdlog::level::critical: level = "CRIT"; break;
      default: break;
    }
    char head[96];
    std::snprintf(head, sizeof head, "[%s %-5s ", stamp, level);
    std::string line(head);
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    line.append(msg.payload.data(), msg.payload.size());
    detail::emit_line(detail::Stream::Err, std::move(line));
  }
  void flush_() override {}
};

std::mutex g_loggers_mutex;
std::shared_ptr<ConsoleSink> g_log_sink;

// The lock makes look-up-then-create one step, so two first calls for the same target cannot both
// build and register a logger; all loggers share one ConsoleSink.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  std::lock_guard lock(g_loggers_mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  if (!g_log_sink) {
    g_log_sink = std::make_shared<ConsoleSink>();
  }
  auto logger = std::make_shared<spdlog::logger>(name, g_log_sink);
  // Registers the logger and applies the levels loaded from SPDLOG_LEVEL.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace

// ---- catalogue lookup -----------------------------------------------------

void set_language(std::string tag) {
  std::unique_lock lock(g_language_mutex);
  g_language = std::move(tag);
}

std::string current_language() {
  std::shared_lock lock(g_language_mutex);
  return g_language;
}

std::string fill_placeholders(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A placeholder needs "%{", a later '}' and a name present in args; args is searched in order,
    // so a repeated name uses its first text. Example: "%{a}%{b}" with a=1 gives "1%{b}".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        const std::string_view name = text.substr(i + 2, close - i - 2);
        const auto arg =
            std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
        if (arg != args.end()) {
          out += arg->second;
          i = close + 1;
          continue;
        }
      }
      // Not a known placeholder: keep "%{" and go on scanning after it.
      out += "%{";
      // After the kept "%{", the name and '}' are copied byte by byte, so an unclosed or unknown
      // placeholder appears unchanged.
      i += 2;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string translate(std::string_view key, const Args& args) {
  // The tag is copied once, so a concurrent set_language cannot switch it halfway through the
  // fallback chain.
  const std::string language = current_language();
  const std::string* text = find_in(language, key);
  // Each round drops at least the last subtag, so the loop ends: "zh-Hant-TW" tries "zh-Hant-TW",
  // "zh-Hant", then "zh", and stops once the tag has no '-'.
  for (std::string tag = language; text == nullptr && tag.find('-') != std::string::npos;) {
    tag = shorter_tag(tag);
    text = find_in(tag, key);
  }
  if (text == nullptr) {
    text = find_in("en", key);
  }
  // With no text even in "en", the key itself is filled, so translate("no-such-key") returns
  // "no-such-key".
  return fill_placeholders(text != nullptr ? std::string_view(*text) : key, args);
}

// ---- colour ---------------------------------------------------------------

bool colour_enabled() {
  // Decided from standard output alone, and only once, even for lines written to standard error.
  static const bool enabled = colour_wanted(STDOUT_FILENO);
  return enabled;
}

std::string colorize(std::string_view text, std::string_view colour) {
  const std::string_view start = colour_start(colour);
  // An unknown colour name gives the text back plain even when colour is on.
  if (!colour_enabled() || start.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + start.size() + kReset.size());
  out += start;
  out += text;
  out += kReset;
  return out;
}

// ---- ROS node log ---------------------------------------------------------

std::string ros_log_line(Level level, std::string_view text, std::string_view module, int line) {
  std::string body = "[";
  body += level_word(level);
  body += " @ ";
  body += module;
  body += ':';
  body += std::to_string(line);
  body += "]: ";
  if (!colour_enabled()) {
    body += text;
    return body;
  }
  // Any level other than Info and Warn takes red.
  const std::string_view outer = colour_start(level == Level::Info   ? "white"
                                              : level == Level::Warn ? "yellow"
                                                                     : "red");
  std::string out(outer);
  out += body;
  // Every reset inside the text is followed by the line's colour again.
  for (std::size_t pos = 0;;) {
    const std::size_t hit = text.find(kReset, pos);
    if (hit == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, hit + kReset.size() - pos);
    out += outer;
    pos = hit + kReset.size();
  }
  out += kReset;
  return out;
}

void ros_log(Level level, std::string_view text, std::string_view module, int line) {
  // The text is copied because the entry may wait in the output queue after the caller's view is
  // gone.
  detail::emit_ros_log(level, std::string(text), module, line);
}

void print_line(std::string_view text) { detail::emit_line(detail::Stream::Out, std::string(text)); }

void eprint_line(std::string_view text) { detail::emit_line(detail::Stream::Err, std::string(text)); }

// ---- general logging facility ---------------------------------------------

void init_logging() {
  // The operator's filter is replaced: the facility always shows info and above.
  ::setenv("SPDLOG_LEVEL", "info", 1);
  // SPDLOG_LEVEL is read here; loggers made later by logger_for take its levels when
  // initialize_logger registers them.
  spdlog::cfg::load_env_levels();
}

// The text goes in as a "{}" argument, so braces in it are printed, not taken as format fields.
void log_info(std::string_view target, std::string_view text) { logger_for(target)->info("{}", text); }

void log_warn(std::string_view target, std::string_view text) { logger_for(target)->warn("{}", text); }

}  // namespace console
