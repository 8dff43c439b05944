#pragma once
// The custom joint configuration file: reading and parsing, free of the runtime so that
// it can be driven on its own (unit tests, fuzzing).
#include <string>
#include <variant>

#include "src/interface/arm_params/arm_config.hpp"

namespace arm_params {

// Reads a custom joint configuration file (JSON form of JointParams, records also
// accepted in their array form). The error carries the file system's or the JSON
// reader's description.
std::variant<JointParams, std::string> load_joint_file(const std::string& path);
// The same for a text already read.
std::variant<JointParams, std::string> parse_joint_params(const std::string& text);

}  // namespace arm_params
