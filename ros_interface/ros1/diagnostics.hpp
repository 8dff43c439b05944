#pragma once
// Publication on /diagnostics through diagnostic_updater: a fixed list of statuses,
// each named "<node name>: <status name>" and carrying the hardware id given.
//
// This header is plain C++17 without ROS: diagnostic_updater's headers do not compile as
// C++20 against Debian's message headers, so the one source that includes them is built
// as C++17 behind it.
//
// @par Thread Safety
// `publish` may be called from any thread, one call at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ros1 {

// diagnostic_msgs/DiagnosticStatus levels.
enum class DiagnosticLevel : std::uint8_t { Ok = 0, Warn = 1, Error = 2, Stale = 3 };

struct DiagnosticStatusRecord {
  DiagnosticLevel level = DiagnosticLevel::Ok;
  std::string message;
  std::vector<std::pair<std::string, std::string>> values;  // key, value, in order
};

class DiagnosticsPublisher {
 public:
  // Advertises /diagnostics (through a node handle of the started ROS client, so
  // remapping applies) with one status per name, in that order. Blocking.
  static std::variant<DiagnosticsPublisher, std::string> create_blocking(std::string hardware_id,
                                                                         std::vector<std::string> names);

  // Publishes one DiagnosticArray: statuses[i] under names[i]; missing statuses are
  // published as errors without values.
  void publish(std::vector<DiagnosticStatusRecord> statuses);

  struct Impl;

 private:
  explicit DiagnosticsPublisher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros1
