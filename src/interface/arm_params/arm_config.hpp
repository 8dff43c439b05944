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

}  // namespace arm_params
