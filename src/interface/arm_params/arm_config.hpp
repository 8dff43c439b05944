#pragma once
// Arm series configuration: joints with their limits, settled once at start.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace arm_params {

struct JointParam {
  std::string joint_name;
  // [0] lowest / [1] highest position (rad), [2] lowest / [3] highest velocity,
  // [4], [5] carried along unused.
  std::array<double, 6> joint_limit{};
};

// The limits of one joint, read from its joint_limit; every user of the limits takes them
// from here.
struct JointLimits {
  double min_pos = 0.0;  // lowest position, rad (joint_limit[0])
  double max_pos = 0.0;  // highest position, rad (joint_limit[1])
  double min_vel = 0.0;  // lowest velocity, rad/s (joint_limit[2])
  double max_vel = 0.0;  // highest velocity, rad/s (joint_limit[3])

  static JointLimits of(const JointParam& joint) {
    const auto& l = joint.joint_limit;
    return {l[0], l[1], l[2], l[3]};
  }
  // (Spelled out: this header is also read as C++17, by the action server.)
  bool operator==(const JointLimits& o) const {
    return min_pos == o.min_pos && max_pos == o.max_pos && min_vel == o.min_vel && max_vel == o.max_vel;
  }
};

// The limits of every joint in `joints`, in order.
inline std::vector<JointLimits> joint_limits(const std::vector<JointParam>& joints) {
  std::vector<JointLimits> out;
  out.reserve(joints.size());
  for (const auto& j : joints) out.push_back(JointLimits::of(j));
  return out;
}

struct JointParams {
  std::vector<JointParam> joints;
};

struct ArmConfig {
  std::string name;                       // series name, or "custom_arm"
  std::vector<std::uint8_t> motor_bytes;  // one byte per joint of the table entry (stored only)
  std::vector<JointParam> joints;         // in joint order
  std::int32_t series_code = 0;           // what the controller must report as robot_type
  std::uint8_t kind = 0;                  // 0: 6-joint series, 2: 7-joint, 4: custom file (stored only)
  std::uint8_t motor_cnt = 0;             // number of joints the node drives
};

// The limits of the joints the node drives (the first motor_cnt), in joint order.
inline std::vector<JointLimits> driven_joint_limits(const ArmConfig& config) {
  std::vector<JointLimits> out = joint_limits(config.joints);
  if (out.size() > config.motor_cnt) out.resize(config.motor_cnt);
  return out;
}

}  // namespace arm_params
