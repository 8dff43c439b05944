// The record file of qorsim_arm: one JSON object per line for every message received
// (the format is in the --help text). Lines are collected in memory and written out by
// flush(), which the server calls from a timer, so the receive path never waits for the
// file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/messages.hpp"

namespace sim {

// Appends a JSON string literal (with quotes) of `text` to `out`; invalid UTF-8 bytes
// become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Record lines (each ends with a newline). `t_ns` is CLOCK_MONOTONIC in nanoseconds.
std::string record_command(std::int64_t t_ns, int conn, const proto::ApiDown& command);
std::string record_event(std::int64_t t_ns, int conn, std::string_view kind, std::string_view key,
                         std::string_view value);
std::string record_undecodable(std::int64_t t_ns, int conn, std::string_view error, std::size_t size);

class Recorder {
 public:
  // Opens (truncates) `path`; throws std::system_error when it cannot.
  explicit Recorder(const std::string& path);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void add(std::string_view line) { pending_.append(line); }
  // Writes what has been collected. Returns false (and keeps nothing) on a write error.
  bool flush();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace sim
