// arm_urdf: writes the robot model of an arm driven by the node. See `arm_urdf --help`.
#include <iostream>
#include <string>
#include <vector>

#include "src/interface/arm_urdf/command_line.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = arm_urdf::parse_command_line(args);
  if (auto* stop = std::get_if<arm_urdf::ParseExit>(&parsed)) {
    (stop->status == 0 ? std::cout : std::cerr) << stop->text << std::flush;
    return stop->status;
  }
  return arm_urdf::run(std::get<arm_urdf::Request>(parsed), std::cout, std::cerr);
}
