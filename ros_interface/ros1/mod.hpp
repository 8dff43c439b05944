#pragma once
// The ROS 1 client start and parameter access. Both block: run them on the runtime's
// blocking pool. Generic: which parameters a node reads is the node's own business
// (src/main/read_params).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ros_interface/ros1/command_line.hpp"

namespace ros1 {

// Three-way result of a parameter read.
template <class T>
struct Found {
  T value;
};
struct NotFound {
  std::string name;  // the short parameter name the caller passed
};
struct Error {
  std::string message;
};
template <class T>
using ParamResult = std::variant<Found<T>, NotFound, Error>;

// A parameter that holds a number, or a list of numbers (integers are taken as numbers).
struct Numbers {
  std::vector<double> values;  // the number alone, or the list's
  bool list = false;           // whether it was a list
};

// Reads the parameter "/{prefix}/{name}" from the master (hasParam, then getParam,
// never cached). T is std::int64_t (XML-RPC int, or a string of an optional sign and
// decimal digits), bool (XML-RPC boolean, or exactly "true" / "false"), std::string,
// double (XML-RPC double or int) or Numbers (a double, an int, or an array of them).
// An invalid composed name yields Error("Invalid parameter name format") without any
// request. Blocking: call it on the blocking pool.
template <class T>
ParamResult<T> get_param(const std::string& prefix, const std::string& name);

extern template ParamResult<std::int64_t> get_param<std::int64_t>(const std::string&, const std::string&);
extern template ParamResult<bool> get_param<bool>(const std::string&, const std::string&);
extern template ParamResult<std::string> get_param<std::string>(const std::string&, const std::string&);
extern template ParamResult<double> get_param<double>(const std::string&, const std::string&);
extern template ParamResult<Numbers> get_param<Numbers>(const std::string&, const std::string&);

// Whether "/{prefix}/{name}" is a name the parameter server can hold unchanged:
// a valid ROS graph name with no empty segment.
bool valid_param_name(const std::string& full_name);

// Where the node's parameters live, as the prefix get_param and set_private_params take.
// Inside a namespace (`__ns:=`, ROS_NAMESPACE, a launch file's <group ns="...">) it is
// the node's resolved name "NS/NAME" when the master holds parameters under /NS/NAME, as
// roslaunch sets them for a node in a group; otherwise "NAME", at the root. Outside a
// namespace it is always "NAME". Chosen once by init_blocking, once the master answers;
// empty before.
const std::string& param_prefix();

// Starts the ROS client under `node_name` (its own Ctrl-C handling off) with the
// remappings and settings of `args`, waits for the master, chooses param_prefix(), sets
// the private parameters of `args` under it, registers
// with the master, starts the threads that run subscription callbacks and routes the
// node log to /rosout. Returns the ROS client's error text, nothing on success.
// Blocking: call it on the blocking pool.
std::optional<std::string> init_blocking(const std::string& node_name, const CommandLine& args = {});

}  // namespace ros1
