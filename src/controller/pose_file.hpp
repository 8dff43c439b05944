// Reading the initial pose file's text, free of the task runtime (unit tests, fuzzing).
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace controller {

/// The pose in a pose file's text: a JSON array of numbers (radians, joint order), nothing
/// but white space after it. The error is the JSON reader's description, or what was
/// found instead of an array of numbers.
std::variant<std::vector<double>, std::string> parse_init_pose(const std::string& text);

}  // namespace controller
