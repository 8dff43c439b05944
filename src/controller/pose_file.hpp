// Reading the initial pose file's text, free of the task runtime (unit tests, fuzzing).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/interface/arm_params/arm_config.hpp"

namespace controller {

/// The pose in a pose file's text: a JSON array of numbers (radians, joint order), nothing
/// but white space after it. The error is the JSON reader's description, or what was
/// found instead of an array of numbers.
std::variant<std::vector<double>, std::string> parse_init_pose(const std::string& text);

/// Checks the pose against the joints' position limits (joint_limit[0] to [1], bounds
/// included): the text of the first joint outside them, "Initial pose joint 3: 4.5 is
/// outside the joint limits [-1.047, 3.14159265359]" (joints counted from 1), or nullopt.
/// A value that is not a number is outside; joints without a configuration are not checked.
std::optional<std::string> init_pose_limits_error(const std::vector<double>& pose,
                                                  const std::vector<arm_params::JointParam>& joints);

}  // namespace controller
