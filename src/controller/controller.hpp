// Motion start-up: waiting for the arm controller's first feedback, and driving the arm
// to an initial pose before the node takes ROS joint commands.
#pragma once

#include "runtime/awaitable.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "src/interface/arm/arm_state.hpp"
#include "src/interface/arm/joint_command_set.hpp"
#include "src/interface/arm_params/arm_config.hpp"

namespace controller {

/// Arrival tolerance of every joint, rad.
inline constexpr double kPoseTolerance = 0.1;

/// Largest step per tick of joint i (from 0), rad: 0.1 for joints 1 and 2, 0.125 for
/// joint 3, 0.05 for joint 4 and every later joint.
double step_limit(std::size_t joint_index);

/// The commanded positions of one motion tick: for each joint the measured position plus
/// the distance to the target, clamped to the joint's step limit. Joints missing in
/// `measured` count as 0.
std::vector<double> init_pose_step(const std::vector<double>& measured, const std::vector<double>& target);

/// Whether every joint is closer than the tolerance to its target.
bool init_pose_reached(const std::vector<double>& measured, const std::vector<double>& target);

/// Reads the pose file: a JSON array of numbers (radians, joint order). Fatal when the
/// file cannot be read, is not such an array, or has not `motor_cnt` entries.
std::vector<double> read_init_pose(const std::string& path, std::size_t motor_cnt);

/// "[0.0, 0.5, -0.3]": the pose as it is logged.
std::string pose_text(const std::vector<double>& pose);

/// Returns once `arm_state` holds a first feedback (checked every 50 ms, no time limit).
boost::asio::awaitable<void> wait_for_init(arm::SharedArmState arm_state);

/// Drives the arm to the pose in the file at `path` (one position per joint of `config`,
/// within the joints' limits) through position commands in `command_set` every 6 ms, from
/// the positions in `arm_state`; returns once every joint is within the tolerance.
boost::asio::awaitable<void> move_to_init_pose(std::string path, arm_params::ArmConfig config,
                                               arm::SharedArmState arm_state,
                                               arm::SharedCommandSet command_set);

}  // namespace controller
