#pragma once
// A ROS subscription the node's tasks can await: the client's callback converts each
// message into the layer's record and puts it into a channel of capacity 5 without
// waiting (a record that finds the channel full is dropped silently); `recv` takes
// the oldest one.
//
// @par Thread Safety
// The callback runs on the client's threads; `recv` / `recv_for` are awaited by the
// owning task. Dropping the last copy ends the subscription.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "ros_interface/msg_conv/complex_type.hpp"

namespace ros1 {

inline constexpr std::size_t kQueueSize = 5;  // publisher queue size and subscriber channel capacity
// The client's own subscription queue drops its oldest message when full, which would
// let a burst push out the first commands before the callback runs. It is made deep
// enough never to fill, so that the channel alone decides: the first 5 waiting records
// stay, later ones are dropped.
inline constexpr std::size_t kClientSubscriptionQueue = 1000;

// M is msg_conv::JointStateRecord, std::string, msg_conv::ArmJointParamList,
// msg_conv::ArmStatusRecord or double (std_msgs/Float64).
template <class M>
class RosSubscriber {
 public:
  // Subscribes to `topic` (full name, used as given) with queue size 5.
  static rt::awaitable<std::variant<RosSubscriber, std::string>> create(std::string topic);
  static std::variant<RosSubscriber, std::string> create_blocking(const std::string& topic);

  // The oldest record waiting (waits for one).
  rt::awaitable<M> recv();
  // The oldest record, or nullopt when none arrives within `d`.
  rt::awaitable<std::optional<M>> recv_for(std::chrono::milliseconds d);
  // Messages the client has handed to this subscription so far, kept or dropped: the
  // callback for each of them has run.
  std::uint64_t arrived() const;

  // Records dropped so far because the channel was full.
  std::uint64_t dropped() const;

  struct Impl;

 private:
  explicit RosSubscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

extern template class RosSubscriber<msg_conv::JointStateRecord>;
extern template class RosSubscriber<std::string>;
extern template class RosSubscriber<msg_conv::ArmJointParamList>;
extern template class RosSubscriber<msg_conv::ArmStatusRecord>;
extern template class RosSubscriber<double>;

}  // namespace ros1
