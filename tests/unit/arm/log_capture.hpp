/*
 * Records each rosout entry, under the mutex, while an instance lives, and error_texts copies the
 * texts of the Error-level entries in arrival order, also under that lock.
 */
#pragma once
// Collects the node log entries written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "console/console.hpp"

struct LogCapture {
  struct Entry {
    console::Level level;
    std::string text;
    std::string module;
  };
  LogCapture() {
    console::set_rosout_sink([this](console::Level l, const std::string& text, const std::string& module, int) {
      std::lock_guard lock(m);
      entries.push_back({l, text, module});
    });
  }
  // The sink lambda captures this, so it must be removed before the object goes away.
  ~LogCapture() { console::set_rosout_sink(nullptr); }
  std::vector<std::string> error_texts() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& e : entries) {
      if (e.level == console::Level::Error) out.push_back(e.text);
    }
    return out;
  }
  std::mutex m;
  std::vector<Entry> entries;
};
