/*
 * While alive, routes every rosout log call into a mutex-guarded list through
 * console::set_rosout_sink, and clears that sink again on destruction; take returns the collected
 * entries and empties the list.
 */
#pragma once
// Collects the node log entries (level, text, module, line) written while it lives.
#include <mutex>
#include <string>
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
    console::set_rosout_sink([this](console::Level l, const std::string& text, const std::string& module, int line) {
      std::lock_guard lock(m);
      entries.push_back({l, text, module, line});
    });
  }
  ~LogSink() { console::set_rosout_sink(nullptr); }
  std::vector<Entry> take() {
    std::lock_guard lock(m);
    return std::exchange(entries, {});
  }
  std::mutex m;
  std::vector<Entry> entries;
};
