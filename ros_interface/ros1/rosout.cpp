/*
 * Routes console log entries to /rosout: install_rosout_sink advertises a Log publisher once and
 * registers a console callback that builds and publishes one message per entry.
 */
#include "ros_interface/ros1/rosout.hpp"

#include <ros/node_handle.h>
#include <ros/this_node.h>

#include "console/console.hpp"
#include "ros_interface/msg_conv/complex_type_ros.hpp"

namespace ros1 {
namespace {

std::uint8_t ros_level(console::Level level) {
  switch (level) {
    case console::Level::Info: return msg_conv::LogMsg::INFO;
    case console::Level::Warn: return msg_conv::LogMsg::WARN;
    case console::Level::Error: return msg_conv::LogMsg::ERROR;
  }
  // Reached only for a level outside the three enumerators, which is published as info.
  return msg_conv::LogMsg::INFO;
}

}  // namespace

void install_rosout_sink() {
  // A second handle on the client's own /rosout publication (same type); kept for the
  // life of the process.
  static auto* publisher = new ros::Publisher(ros::NodeHandle().advertise<msg_conv::LogMsg>("/rosout", 100));
  console::set_rosout_sink(
      [](console::Level level, const std::string& text, const std::string& module, int line) {
        msg_conv::LogMsg entry;
        entry.header.stamp = ros::Time::now();
        entry.level = ros_level(level);
        entry.name.assign(ros::this_node::getName().begin(), ros::this_node::getName().end());
        entry.msg.assign(text.begin(), text.end());
        entry.file.assign(module.begin(), module.end());
        entry.line = static_cast<std::uint32_t>(line);
        std::vector<std::string> topics;
        // Each entry lists the topics the node advertises at the moment it is logged.
        ros::this_node::getAdvertisedTopics(topics);
        for (const auto& t : topics) entry.topics.emplace_back(t.begin(), t.end());
        publisher->publish(entry);
      });
}

}  // namespace ros1
