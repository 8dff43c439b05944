#pragma once
// The standard ROS arguments of the node's command line ("from:=to" remappings,
// "_name:=value" private parameters, "__ns:=", "__master:=", "__ip:=", "__hostname:=",
// "__log:="), split into what the ROS client takes at its start and what the node
// does itself once the master answers.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ros1 {

struct CommandLine {
  // Handed to the ROS client's start: topic remappings and its "__" settings. Leaves
  // out "__name" and "__node", since the node name follows the node's own rule (the
  // first of the two, see src/main/node_name), and the private parameters.
  std::map<std::string, std::string> remappings;
  // "_name:=value" arguments by parameter name (without the underscore), set on the
  // master once it answers, before the node reads its parameters.
  std::map<std::string, std::string> private_params;
};

// Splits the arguments the way the ROS client reads them: every argument holding
// ":=" is a pair; a later pair with the same left side replaces an earlier one.
// Other arguments (the program path among them) are not ROS arguments.
CommandLine parse_command_line(std::span<const std::string_view> args);
CommandLine parse_command_line(int argc, char** argv);

using PrivateParamValue = std::variant<std::int32_t, double, bool, std::string>;

// The value of a "_name:=value" argument, typed as the ROS client types it: a 32-bit
// integer if the text reads as one, else a double if it reads as one, else a boolean
// for true/True/TRUE and false/False/FALSE, else the text itself.
PrivateParamValue private_param_value(const std::string& text);

// Sets each private parameter, typed as above, under "/{node_name}/{name}": where the
// node reads its parameters (init_blocking passes param_prefix(); in the root namespace
// these are the node's private names). Returns the first failure's text. Blocking; needs the ROS client
// initialised and the master up.
std::optional<std::string> set_private_params(const std::string& node_name,
                                              const std::map<std::string, std::string>& params);

// Returns once the master answers. When it does not answer at the first try, prints
// one line saying that the node waits for it (catalogue key "waiting-for-master"),
// then asks again every 100 ms. A master that accepts the connection but never
// answers keeps the first try waiting. Blocking; needs the ROS client initialised.
void wait_for_master();

}  // namespace ros1
