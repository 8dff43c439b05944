#pragma once
// The ROS 1 client start and parameter access of the node. Blocking calls into the
// ROS client run on the runtime's blocking pool; the asynchronous entry points here
// are what the start-up sequence awaits.
#include <cstdint>
#include <string>
#include <variant>

#include "ros_interface/ros1/command_line.hpp"
#include "runtime/runtime.hpp"
#include "src/interface/arm_params/params.hpp"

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

// Reads the parameter "/{prefix}/{name}" from the master (hasParam, then getParam,
// never cached). T is std::int64_t (XML-RPC int, or a string of an optional sign and
// decimal digits), bool (XML-RPC boolean, or exactly "true" / "false") or std::string.
// An invalid composed name yields Error("Invalid parameter name format") without any
// request. Blocking: call it on the blocking pool.
template <class T>
ParamResult<T> get_param(const std::string& prefix, const std::string& name);

extern template ParamResult<std::int64_t> get_param<std::int64_t>(const std::string&, const std::string&);
extern template ParamResult<bool> get_param<bool>(const std::string&, const std::string&);
extern template ParamResult<std::string> get_param<std::string>(const std::string&, const std::string&);

// Whether "/{prefix}/{name}" is a name the parameter server can hold unchanged:
// a valid ROS graph name with no empty segment.
bool valid_param_name(const std::string& full_name);

// Reads the node's parameter record under `node_name`, field by field in declaration
// order; the first Error, or a missing arm_series, ends the reading with its text.
// Blocking.
std::variant<arm_params::Params, std::string> read_params(const std::string& node_name);

// Starts the ROS client under `node_name` (its own Ctrl-C handling off) with the
// remappings and settings of `args`, waits for the master, sets the private parameters
// of `args`, registers with the master, starts the threads that run subscription
// callbacks, routes the node log to /rosout, then reads the parameter record. Blocking.
std::variant<arm_params::Params, std::string> init_blocking(const std::string& node_name,
                                                            const CommandLine& args = {});

// init_blocking on the runtime's blocking pool.
rt::awaitable<std::variant<arm_params::Params, std::string>> init(std::string node_name, CommandLine args = {});

}  // namespace ros1
