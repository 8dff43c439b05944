/*
 * Finds the node name by scanning the arguments in order, then ROS_NODE_NAME; resolve_node_name
 * prints where the name came from, or stops the node when neither source gives one.
 */
#include "src/main/node_name.hpp"

#include <cstdlib>
#include <vector>

#include "console/console.hpp"
#include "korv-panic/lib.hpp"

namespace qor_main {

std::optional<NodeName> find_node_name(std::span<const std::string_view> args, const char* env_value) {
  for (std::string_view arg : args) {
    // The prefix check needs 8 bytes, so a bare "__node:=" still matches and yields an empty name.
    if (arg.size() < 8 || !console::is_valid_utf8(arg)) {
      continue;
    }
    // The first matching argument wins: {"__name:=a", "__node:=b"} gives "a".
    if (arg.substr(0, 8) == "__node:=") {
      std::string name(arg.substr(8));
      return NodeName{name, "Using node name from argument: " + name};
    }
    if (arg.substr(0, 8) == "__name:=") {
      std::string name(arg.substr(8));
      return NodeName{name, "Using node name from ROS1 argument: " + name};
    }
  }
  if (env_value != nullptr && console::is_valid_utf8(env_value)) {
    return NodeName{env_value, std::string("Using node name from environment: ") + env_value};
  }
  return std::nullopt;
}

std::string resolve_node_name(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (auto found = find_node_name(args, std::getenv("ROS_NODE_NAME"))) {
    console::print_line(console::colorize(found->notice, "cyan"));
    return std::move(found->name);
  }
  console::print_line(console::colorize("Debug: No __node:= or __name:= found in arguments", "red"));
  console::print_line(console::colorize("Debug: No ROS_NODE_NAME environment variable found", "red"));
  fatal("No node name found");
}

}  // namespace qor_main
