// The node's parameter record from the ROS parameter server.
#pragma once

#include <string>
#include <variant>

#include "ros_interface/ros1/command_line.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm_params/params.hpp"

namespace qor_main {

/// Reads the node's parameter record under `node_name`, one get_param per field in
/// declaration order; the first Error, or a missing arm_series, ends the reading with its
/// text. Needs a started ROS client. Blocking.
std::variant<arm_params::Params, std::string> read_params(const std::string& node_name);

/// Starts the ROS client under `node_name` with the remappings and settings of `args`, then reads the
/// parameter record under ros1::param_prefix() (the node's resolved name in a namespace that holds its
/// parameters), both on the runtime's blocking pool. The ROS client's error text, or the reading's, on
/// failure.
rt::awaitable<std::variant<arm_params::Params, std::string>> start_ros(std::string node_name,
                                                                       ros1::CommandLine args = {});

}  // namespace qor_main
