#include "ros_interface/ros1/command_line.hpp"

#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <ros/master.h>
#include <ros/param.h>

#include "console/console.hpp"
#include "ros_interface/ros1/mod.hpp"

namespace ros1 {
namespace {

constexpr auto kMasterRetry = std::chrono::milliseconds(100);

// Left sides the node keeps away from the ROS client: the node name has a rule of its
// own (the first "__node:=" or "__name:=" wins, where the client would take the last
// "__name:=").
bool is_node_name_argument(const std::string& left) { return left == "__name" || left == "__node"; }

// "_name" but not "__name": a private parameter.
bool is_private_param(const std::string& left) {
  return left.size() >= 2 && left[0] == '_' && left[1] != '_';
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  for (std::string_view arg : args) {
    const auto at = arg.find(":=");
    if (at == std::string_view::npos) continue;
    std::string left(arg.substr(0, at));
    std::string right(arg.substr(at + 2));
    if (is_node_name_argument(left)) continue;
    if (is_private_param(left)) {
      line.private_params[left.substr(1)] = std::move(right);
    } else {
      line.remappings[std::move(left)] = std::move(right);
    }
  }
  return line;
}

CommandLine parse_command_line(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return parse_command_line(args);
}

PrivateParamValue private_param_value(const std::string& text) {
  // The same casts, in the same order, as the ROS client's own reading of "_name:=value".
  try {
    return boost::lexical_cast<std::int32_t>(text);
  } catch (const boost::bad_lexical_cast&) {
  }
  try {
    return boost::lexical_cast<double>(text);
  } catch (const boost::bad_lexical_cast&) {
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return text;
}

std::optional<std::string> set_private_params(const std::string& node_name,
                                              const std::map<std::string, std::string>& params) {
  for (const auto& [name, text] : params) {
    const std::string full_name = fmt::format("/{}/{}", node_name, name);
    if (!valid_param_name(full_name)) {
      return fmt::format("Invalid parameter name format: _{}:={}", name, text);
    }
    try {
      std::visit([&](const auto& value) { ros::param::set(full_name, value); }, private_param_value(text));
    } catch (const std::exception& e) {
      return fmt::format("Failed to set parameter {}: {}", full_name, e.what());
    }
  }
  return std::nullopt;
}

void wait_for_master() {
  if (ros::master::check()) return;
  console::print_line(console::colorize(
      console::translate("waiting-for-master", {{"uri", ros::master::getURI()}}), "yellow"));
  // Only this blocking-pool thread waits: the Ctrl-C thread can end the process meanwhile.
  while (!ros::master::check()) std::this_thread::sleep_for(kMasterRetry);
}

}  // namespace ros1
