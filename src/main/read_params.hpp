// The node's parameter record from the ROS parameter server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ros_interface/ros1/command_line.hpp"
#include "ros_interface/ros1/mod.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm_params/params.hpp"

namespace qor_main {

/// Reads the node's parameter record under `node_name`, one get_param per field in
/// declaration order; the first Error, or a missing arm_series, ends the reading with its
/// text. Needs a started ROS client. Blocking.
std::variant<arm_params::Params, std::string> read_params(const std::string& node_name);

/// The trajectory action's settings, private parameters under ~trajectory/ and ~limits/
/// (absent: not set; every value a finite number, 0 or more; the acceleration limits
/// above 0; the last two a number for every joint or a list with one per joint).
struct TrajectoryParams {
  std::optional<double> stop_duration;               // s, the stop ramp's length
  std::optional<double> stopped_velocity_tolerance;  // rad/s, at rest below this
  std::optional<double> goal_time_tolerance;         // s, default goal_time_tolerance
  std::optional<ros1::Numbers> goal_tolerance;       // rad, default position goal tolerance
  std::optional<ros1::Numbers> max_acceleration;     // rad/s^2, ~limits/max_acceleration
};

/// Reads them under `node_name`; the first error (a value that is not a number, is
/// negative, or for the acceleration limits not above 0) ends the reading with its text.
/// Needs a started ROS client. Blocking.
std::variant<TrajectoryParams, std::string> read_trajectory_params(const std::string& node_name);

/// One value per joint from a number-or-list parameter: `fallback` for every joint when
/// absent, the number for every joint, or the list when it holds one value per joint
/// (else the start-up error's text, naming /{node_name}/{name}).
std::variant<std::vector<double>, std::string> per_joint(const std::string& node_name, const char* name,
                                                         const std::optional<ros1::Numbers>& value,
                                                         std::size_t joints, double fallback);

/// ~output_guard/topic_commands (absent: not set); a value that is not a boolean ends
/// the reading with its text. Needs a started ROS client. Blocking.
std::variant<std::optional<bool>, std::string> read_topic_guard_param(const std::string& node_name);

/// Starts the ROS client under `node_name` with the remappings and settings of `args`, then reads the
/// parameter record under ros1::param_prefix() (the node's resolved name in a namespace that holds its
/// parameters), both on the runtime's blocking pool. The ROS client's error text, or the reading's, on
/// failure.
rt::awaitable<std::variant<arm_params::Params, std::string>> start_ros(std::string node_name,
                                                                       ros1::CommandLine args = {});

}  // namespace qor_main
