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
// (std_msgs/String), msg_conv::ArmJointParamList (qorpkg_arm_msgs/QormsgArmJointParamList),
// msg_conv::ArmStatusRecord (qorpkg_arm_msgs/QormsgArmStatus) or double (std_msgs/Float64).
template <class M>
class RosPublisher {
 public:
  // Advertises `topic` (full name, used as given) with queue size 5; `latch`: the last
  // message published is handed to every subscriber that connects later.
  static rt::awaitable<std::variant<RosPublisher, std::string>> create(std::string topic, bool latch = false);
  // The same, blocking (for the blocking pool and tests).
  static std::variant<RosPublisher, std::string> create_blocking(const std::string& topic,
                                                                 bool latch = false);

  // Publishes one record; an error text when the client refuses it. For joint states
  // the client fills a running header sequence number, and a stamp of 0 is replaced by
  // the current time; an arm status is stamped with the current time.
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
extern template class RosPublisher<msg_conv::ArmStatusRecord>;
extern template class RosPublisher<double>;

}  // namespace ros1
