// The node name, from the command line ("__node:=", "__name:=") or ROS_NODE_NAME.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_main {

struct NodeName {
  std::string name;
  std::string notice;  // "Using node name from ...: <name>"
};

/// The first argument (program path included) of at least 8 bytes that begins with
/// "__node:=" or "__name:=" gives the name; otherwise `env_value` (ROS_NODE_NAME) when set.
/// Arguments that are not valid text are not examined.
std::optional<NodeName> find_node_name(std::span<const std::string_view> args, const char* env_value);

/// Resolves the node name from the process arguments and the environment and prints its
/// source in cyan; with no name anywhere prints two red lines and stops the node with the
/// fatal error "No node name found".
std::string resolve_node_name(int argc, char** argv);

}  // namespace qor_main
