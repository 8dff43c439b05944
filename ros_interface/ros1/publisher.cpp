/*
 * Turns the layer's records into ROS messages and publishes them through a ros::Publisher held in
 * a shared Impl, so copies of a RosPublisher share one advertisement. create runs create_blocking
 * on the blocking pool; send converts a record, stamps it where the type needs it, and publishes
 * it.
 */
#include "ros_interface/ros1/publisher.hpp"

#include <exception>

#include <ros/node_handle.h>
#include <ros/publisher.h>

#include "ros_interface/msg_conv/complex_type_ros.hpp"
#include "ros_interface/ros1/subscriber.hpp"

namespace ros1 {

template <class M>
struct RosPublisher<M>::Impl {
  // Kept for the error text once the publisher is no longer valid.
  std::string topic;
  ros::Publisher publisher;
};

template <class M>
std::variant<RosPublisher<M>, std::string> RosPublisher<M>::create_blocking(const std::string& topic,
                                                                            bool latch) {
  using Msg = msg_conv::RosTypeOf<M>;
  try {
    ros::NodeHandle node;
    auto impl = std::make_shared<Impl>();
    impl->topic = topic;
    impl->publisher = node.advertise<Msg>(topic, kQueueSize, latch);
    // A ros::Publisher that failed to advertise converts to false.
    if (!impl->publisher) return std::string("Failed to advertise ") + topic;
    return RosPublisher(std::move(impl));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

template <class M>
rt::awaitable<std::variant<RosPublisher<M>, std::string>> RosPublisher<M>::create(std::string topic,
                                                                                  bool latch) {
  // Named first (g++ 12, see runtime/awaitable.hpp).
  auto call = [topic = std::move(topic), latch] { return create_blocking(topic, latch); };
  co_return co_await rt::spawn_blocking(std::move(call));
}

template <class M>
std::optional<std::string> RosPublisher<M>::send(const M& record) {
  msg_conv::RosTypeOf<M> message;
  if (auto error = msg_conv::to_ros(record, message)) return error;
  if constexpr (std::is_same_v<M, msg_conv::JointStateRecord>) {
    // The client numbers the headers itself; a zero stamp means "now".
    if (message.header.stamp.isZero()) message.header.stamp = ros::Time::now();
  }
  // Every arm status gets the current time, whatever stamp its record gave.
  if constexpr (std::is_same_v<M, msg_conv::ArmStatusRecord>) message.header.stamp = ros::Time::now();
  try {
    if (!impl_->publisher) return "publisher of " + impl_->topic + " is no longer valid";
    impl_->publisher.publish(message);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

template <class M>
std::size_t RosPublisher<M>::subscriber_count() const {
  return impl_->publisher.getNumSubscribers();
}

// Only these five types exist, matching the header's extern declarations.
template class RosPublisher<msg_conv::JointStateRecord>;
template class RosPublisher<std::string>;
template class RosPublisher<msg_conv::ArmJointParamList>;
template class RosPublisher<msg_conv::ArmStatusRecord>;
template class RosPublisher<double>;

}  // namespace ros1
