#pragma once
// ROS services of the std_srvs types (Trigger, SetBool) whose answer may take a while.
//
// Each service has a callback queue and a thread of its own, so that a call that waits
// for the arm (seconds, for a calibration) holds up neither the node's subscriptions nor
// the other services. The handler runs on that thread and may block; calls to one
// service are answered one after the other.
//
// This header is plain C++17 without ROS: the std_srvs headers do not compile as C++20
// against Debian's message headers, so the one source that includes them is built as
// C++17 behind it.
//
// @par Thread Safety
// A handler is called on its service's thread only.
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace ros1 {

// The response of both types: std_srvs/Trigger and std_srvs/SetBool answer success and
// a message.
struct ServiceAnswer {
  bool success = false;
  std::string message;
};

using TriggerHandler = std::function<ServiceAnswer()>;
using SetBoolHandler = std::function<ServiceAnswer(bool data)>;

class ServiceServer {
 public:
  // Advertises `name` (full name, used as given, remapping applies) as a
  // std_srvs/Trigger or std_srvs/SetBool service answered by `handler`. Blocking
  // (registers with the master): call it on the blocking pool. The server stops when the
  // last copy goes.
  static std::variant<ServiceServer, std::string> trigger_blocking(const std::string& name,
                                                                   TriggerHandler handler);
  static std::variant<ServiceServer, std::string> set_bool_blocking(const std::string& name,
                                                                    SetBoolHandler handler);

  struct Impl;

 private:
  explicit ServiceServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ros1
