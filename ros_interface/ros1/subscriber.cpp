#include "ros_interface/ros1/subscriber.hpp"

#include <atomic>
#include <cstdint>
#include <exception>

#include <ros/callback_queue_interface.h>
#include <ros/node_handle.h>
#include <ros/subscribe_options.h>
#include <ros/subscriber.h>

#include "ros_interface/msg_conv/complex_type_ros.hpp"

namespace ros1 {

namespace {

// Runs each subscription callback at once, on the client's thread that received the
// message, instead of queueing it for a spinner thread: the callback only converts the
// message and puts the record into the channel without waiting, so a second thread woken
// for every message (the spinner's) would add a hand-off and nothing else. The client
// calls a subscription's callbacks one at a time.
class ImmediateQueue final : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t) override { (void)callback->call(); }
  void removeByID(uint64_t) override {}
};

ros::CallbackQueueInterface& immediate_queue() {
  // Never destroyed: the client may hand it a callback until the process ends.
  static auto* queue = new ImmediateQueue();
  return *queue;
}

}  // namespace

template <class M>
struct RosSubscriber<M>::Impl {
  std::shared_ptr<rt::BoundedChannel<M>> channel;
  std::shared_ptr<std::atomic<std::uint64_t>> arrived = std::make_shared<std::atomic<std::uint64_t>>(0);
  ros::Subscriber subscriber;
  ~Impl() { subscriber.shutdown(); }
};

template <class M>
std::variant<RosSubscriber<M>, std::string> RosSubscriber<M>::create_blocking(const std::string& topic) {
  using Msg = msg_conv::RosTypeOf<M>;
  try {
    auto impl = std::make_shared<Impl>();
    impl->channel = std::make_shared<rt::BoundedChannel<M>>(kQueueSize);
    // The callback holds the sending end weakly: once the subscriber is gone its
    // records are discarded.
    std::weak_ptr<rt::BoundedChannel<M>> sender = impl->channel;
    ros::NodeHandle node;
    boost::function<void(const typename Msg::ConstPtr&)> callback =
        [sender, arrived = impl->arrived](const typename Msg::ConstPtr& message) {
          if (auto channel = sender.lock()) {
            // Non-waiting put: a full channel drops the record.
            (void)channel->try_send(msg_conv::from_ros(*message));
          }
          arrived->fetch_add(1, std::memory_order_release);
        };
    auto options = ros::SubscribeOptions::create<Msg>(topic, kClientSubscriptionQueue, callback,
                                                      ros::VoidPtr(), &immediate_queue());
    impl->subscriber = node.subscribe(options);
    if (!impl->subscriber) return std::string("Failed to subscribe to ") + topic;
    return RosSubscriber(std::move(impl));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

template <class M>
rt::awaitable<std::variant<RosSubscriber<M>, std::string>> RosSubscriber<M>::create(std::string topic) {
  // Named first (g++ 12, see runtime/awaitable.hpp).
  auto call = [topic = std::move(topic)] { return create_blocking(topic); };
  co_return co_await rt::spawn_blocking(std::move(call));
}

template <class M>
std::uint64_t RosSubscriber<M>::arrived() const {
  return impl_->arrived->load(std::memory_order_acquire);
}

template <class M>
rt::awaitable<M> RosSubscriber<M>::recv() {
  // Keep the channel alive across the wait.
  auto channel = impl_->channel;
  co_return co_await channel->recv();
}

template <class M>
rt::awaitable<std::optional<M>> RosSubscriber<M>::recv_for(std::chrono::milliseconds d) {
  auto channel = impl_->channel;
  co_return co_await channel->recv_for(d);
}

template <class M>
std::uint64_t RosSubscriber<M>::dropped() const {
  return impl_->channel->dropped();
}

template class RosSubscriber<msg_conv::JointStateRecord>;
template class RosSubscriber<std::string>;
template class RosSubscriber<msg_conv::ArmJointParamList>;

}  // namespace ros1
