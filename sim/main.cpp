// qorsim_arm: the arm controller simulator. See `qorsim_arm --help`.
#include <iostream>
#include <string>
#include <vector>

#include "sim/options.hpp"
#include "sim/server.hpp"

// Parses the arguments after the program name; help goes to standard output with status 0, parse
// errors to standard error with their status, otherwise it runs the server with the options.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = sim::parse_options(args);
  if (auto* stop = std::get_if<sim::ParseExit>(&parsed)) {
    (stop->status == 0 ? std::cout : std::cerr) << stop->text << std::flush;
    return stop->status;
  }
  return sim::run_server(std::get<sim::SimOptions>(parsed));
}
