#pragma once
// Command line of arm_urdf, the robot model writer. See `arm_urdf --help`.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/interface/arm_urdf/urdf.hpp"

namespace arm_urdf {

struct Request {
  std::optional<std::int64_t> series;  // series code, looked up in the node's series table
  std::string joint_file;              // custom joint configuration file; empty: none
  std::optional<std::string> name;     // robot name; absent: the series' name, or "custom_arm"
  ModelOptions model;                  // prefix, parent and origin (robot_name set by run)
  std::string output;                  // file to write; empty: standard output
};

// What the command line asks for instead of a model: a text to print and an exit status
// (0 for --help, 2 for a usage error).
struct ParseExit {
  int status = 0;
  std::string text;
};

std::variant<Request, ParseExit> parse_command_line(const std::vector<std::string>& args);

// Settles the joints as the node does (the series' joints, or those of the joint file,
// which the node takes in their place) and writes the model. Returns the exit status:
// 0, or 1 after writing the reason to `err`.
int run(const Request& request, std::ostream& out, std::ostream& err);

}  // namespace arm_urdf
