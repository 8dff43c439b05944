#pragma once
// Collects the node log entries (level, text, module, line) written while it lives, as the
// /rosout sink receives them.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "console/console.hpp"

struct LogSink {
  struct Entry {
    console::Level level;
    std::string text;
    std::string module;
    int line;
    bool operator==(const Entry&) const = default;
  };
  LogSink() {
    console::set_rosout_sink(
        [this](console::Level l, const std::string& text, const std::string& module, int line) {
          std::lock_guard lock(m);
          entries.push_back({l, text, module, line});
        });
  }
  ~LogSink() { console::set_rosout_sink(nullptr); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  /// The entries so far, which are then forgotten.
  std::vector<Entry> take() {
    std::lock_guard lock(m);
    return std::exchange(entries, {});
  }
  /// The texts of the ERROR entries so far.
  std::vector<std::string> error_texts() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.level == console::Level::Error) out.push_back(e.text);
    }
    return out;
  }

  std::mutex m;
  std::vector<Entry> entries;
};
