#pragma once
// A ROS publisher the node's tasks can use: created on the blocking pool, `send`
// converts the layer's record into the ROS message and hands it to the client.
//
// @par Thread Safety
// `send` may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/runtime.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"

namespace ros1 {

// M is msg_conv::JointStateRecord (sensor_msgs/JointState), std::string
// (std_msgs/String) or msg_conv::ArmJointParamList (qorpkg_arm_msgs/QormsgArmJointParamList).
template <class M>
class RosPublisher {
 public:
  // Advertises `topic` (full name, used as given) with queue size 5.
  static rt::awaitable<std::variant<RosPublisher, std::string>> create(std::string topic);
  // The same, blocking (for the blocking pool and tests).
  static std::variant<RosPublisher, std::string> create_blocking(const std::string& topic);

  // Publishes one record; an error text when the client refuses it. For joint states
  // the client fills a running header sequence number, and a stamp of 0 is replaced by
  // the current time.
  std::optional<std::string> send(const M& record);

  // Number of subscribers currently connected.
  std::size_t subscriber_count() const;

  struct Impl;

 private:
  explicit RosPublisher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

extern template class RosPublisher<msg_conv::JointStateRecord>;
extern template class RosPublisher<std::string>;
extern template class RosPublisher<msg_conv::ArmJointParamList>;

}  // namespace ros1
