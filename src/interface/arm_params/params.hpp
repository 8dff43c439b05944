#pragma once
// The node's parameter record, read once at start from the ROS parameter server.
#include <cstdint>
#include <optional>
#include <string>

namespace arm_params {

// Fields in declaration order: the order in which they are read and dumped.
struct Params {
  std::optional<std::string> ws_url;           // arm controller "host:port"
  std::int64_t arm_series = 0;                 // required: series code of the arm
  std::optional<std::int64_t> ros_rate;        // joint state rate, Hz (absent: 100)
  std::optional<bool> auto_celebrate;          // request calibration automatically (absent: false)
  std::optional<std::string> init_pose_path;   // initial pose file (absent: no move)
  std::optional<std::string> param_overwrite;  // custom joint configuration file
  std::optional<bool> simulate_mode;           // run without an arm controller (absent: false)
};

// Multi-line dump form, as logged after "Loaded param ".
std::string dump(const Params& params);

}  // namespace arm_params
