// Built as C++17: std_srvs' headers use Debian's message headers, whose
// std::allocator<void>::rebind is gone in C++20.
#include "ros_interface/ros1/services.hpp"

#include <exception>
#include <optional>

#include <ros/callback_queue.h>
#include <ros/node_handle.h>
#include <ros/spinner.h>
#include <std_srvs/SetBool.h>
#include <std_srvs/Trigger.h>

namespace ros1 {

struct ServiceServer::Impl {
  ros::CallbackQueue queue;
  ros::ServiceServer server;
  std::unique_ptr<ros::AsyncSpinner> spinner;
  ~Impl() {
    // No call starts after this; the one running (if any) is waited for.
    server.shutdown();
    if (spinner) spinner->stop();
  }
};

namespace {

// The service on a node handle whose callbacks go to `impl->queue`, served by one thread.
// Returns the ROS client's error text, nothing on success.
template <class Service, class Callback>
std::optional<std::string> advertise(const std::string& name, ServiceServer::Impl& impl, Callback callback) {
  using Request = typename Service::Request;
  using Response = typename Service::Response;
  ros::NodeHandle node;
  node.setCallbackQueue(&impl.queue);
  impl.server = node.advertiseService<Request, Response>(name, callback);
  if (!impl.server) return std::string("Failed to advertise the service ") + name;
  impl.spinner = std::make_unique<ros::AsyncSpinner>(1, &impl.queue);
  impl.spinner->start();
  return std::nullopt;
}

}  // namespace

std::variant<ServiceServer, std::string> ServiceServer::trigger_blocking(const std::string& name,
                                                                         TriggerHandler handler) {
  try {
    auto impl = std::make_shared<Impl>();
    boost::function<bool(std_srvs::Trigger::Request&, std_srvs::Trigger::Response&)> callback =
        [handler](std_srvs::Trigger::Request&, std_srvs::Trigger::Response& response) {
          const ServiceAnswer answer = handler();
          response.success = answer.success;
          response.message = answer.message;
          return true;
        };
    if (auto error = advertise<std_srvs::Trigger>(name, *impl, callback)) return *error;
    return ServiceServer(std::move(impl));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::variant<ServiceServer, std::string> ServiceServer::set_bool_blocking(const std::string& name,
                                                                          SetBoolHandler handler) {
  try {
    auto impl = std::make_shared<Impl>();
    boost::function<bool(std_srvs::SetBool::Request&, std_srvs::SetBool::Response&)> callback =
        [handler](std_srvs::SetBool::Request& request, std_srvs::SetBool::Response& response) {
          const ServiceAnswer answer = handler(request.data);
          response.success = answer.success;
          response.message = answer.message;
          return true;
        };
    if (auto error = advertise<std_srvs::SetBool>(name, *impl, callback)) return *error;
    return ServiceServer(std::move(impl));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace ros1
