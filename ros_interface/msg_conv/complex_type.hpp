#pragma once
// The ROS interface layer's own message records. The rest of the node handles only
// these; conversion to and from the ROS message types stays inside ros_interface.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace msg_conv {

// Copy of sensor_msgs/JointState.
struct JointStateRecord {
  std::uint32_t seq = 0;                          // header sequence number (0: the publisher's next)
  std::chrono::system_clock::time_point stamp{};  // header stamp, wall clock (epoch: the publisher's now)
  std::string frame_id;                           // header frame id
  std::vector<std::string> name;                  // joint names
  std::vector<double> position;                   // rad
  std::vector<double> velocity;                   // rad/s
  std::vector<double> effort;
  bool operator==(const JointStateRecord&) const = default;
};

// Copy of one qorpkg_arm_msgs/QormsgArmJointParam, all fields unchanged.
struct ArmJointParamRecord {
  std::string mode;         // control mode name
  double position = 0.0;    // target position
  double velocity = 0.0;    // velocity
  double effort = 0.0;      // effort
  std::string extra_param;  // mode-specific parameters, JSON text, may be empty
  bool operator==(const ArmJointParamRecord&) const = default;
};

// A received qorpkg_arm_msgs/QormsgArmJointParamList: one record per joint, in order.
using ArmJointParamList = std::vector<ArmJointParamRecord>;

// Copy of qorpkg_arm_msgs/QormsgArmStatus (the message file documents each field). The
// header's stamp is the publisher's now; its sequence number the publisher's own.
struct ArmStatusRecord {
  bool simulate_mode = false;
  bool connected = false;
  bool api_control_initialized = false;
  bool calibrated = false;
  bool emergency_stop = false;
  std::int32_t stop_category = 0;
  std::string stop_reason;
  bool motion_possible = false;
  std::string motion_blocked_reason;
  std::string command_source;  // none | initial_pose | topic | trajectory | hold
  std::uint64_t active_goal_id = 0;
  double speed_scaling = 1.0;
  bool realtime_priority = false;
  std::vector<std::string> joint_names;
  std::vector<std::string> modes;
  std::vector<bool> brakes;
  std::vector<std::string> errors;
  std::vector<float> temperatures;  // deg C
  bool operator==(const ArmStatusRecord&) const = default;
};

}  // namespace msg_conv
