/*
 * Starts the ROS 1 client and reads parameters from the master over XML-RPC. init_blocking works
 * in a fixed order: client init, a wait for the master, the choice of the parameter prefix kept in
 * chosen_param_prefix, the private parameters, then registration, the spinner and the /rosout
 * sink. get_param builds "/{prefix}/{name}", checks it with valid_param_name, asks hasParam and
 * then getParam through ask_master, and passes the answer to the convert specialisation for T,
 * which turns a type mismatch into a printable error.
 */
#include "ros_interface/ros1/mod.hpp"

#include <charconv>
#include <exception>
#include <fmt/format.h>
#include <optional>

#include <ros/init.h>
#include <ros/master.h>
#include <ros/names.h>
#include <ros/node_handle.h>
#include <ros/spinner.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include "ros_interface/ros1/rosout.hpp"

namespace ros1 {
namespace {

using XmlRpc::XmlRpcValue;

// Names of the XML-RPC types for error texts; any other type, such as an unset value, reads as
// "invalid".
const char* type_name(const XmlRpcValue& v) {
  switch (v.getType()) {
    case XmlRpcValue::TypeBoolean: return "boolean";
    case XmlRpcValue::TypeInt: return "integer";
    case XmlRpcValue::TypeDouble: return "double";
    case XmlRpcValue::TypeString: return "string";
    case XmlRpcValue::TypeDateTime: return "date-time";
    case XmlRpcValue::TypeBase64: return "base64";
    case XmlRpcValue::TypeArray: return "array";
    case XmlRpcValue::TypeStruct: return "struct";
    default: return "invalid";
  }
}

// One request to the master; the payload on success, or a printable error.
std::variant<XmlRpcValue, std::string> ask_master(const char* method, const std::string& full_name) {
  // The master's parameter methods take [caller id, key]; the caller id is the node's resolved
  // name.
  XmlRpcValue request, response, payload;
  request[0] = ros::this_node::getName();
  request[1] = full_name;
  // The final false tells execute not to wait for a master that is down, so an unreachable master
  // gives an error at once instead of blocking.
  if (ros::master::execute(method, request, response, payload, false)) return payload;
  // A reachable master answers [code, status message, value].
  if (response.getType() == XmlRpcValue::TypeArray && response.size() >= 2 &&
      response[1].getType() == XmlRpcValue::TypeString) {
    return fmt::format("{} {} failed: {}", method, full_name, static_cast<std::string&>(response[1]));
  }
  return fmt::format("{} {} failed: cannot reach the ROS master at {}", method, full_name,
                     ros::master::getURI());
}

std::string conversion_error(const std::string& full_name, const char* wanted, XmlRpcValue& v) {
  std::string shown;
  if (v.getType() == XmlRpcValue::TypeString) {
    // Only a string's text is quoted, e.g. "Parameter /arm/flag: cannot read a string "yes" as a
    // boolean (true, false)".
    shown = fmt::format(" \"{}\"", static_cast<std::string&>(v));
  }
  return fmt::format("Parameter {}: cannot read a {}{} as {}", full_name, type_name(v), shown, wanted);
}

// An optional sign and one or more decimal digits, within the 64-bit range.
std::optional<std::int64_t> parse_integer(const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign ("+" or "-") or an empty string is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that INT64_MIN is representable.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  // from_chars reports result_out_of_range beyond 64 bits: "9223372036854775807" parses,
  // "9223372036854775808" gives nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::variant<T, std::string> convert(const std::string& full_name, XmlRpcValue& v);

template <>
std::variant<std::int64_t, std::string> convert<std::int64_t>(const std::string& full_name, XmlRpcValue& v) {
  // An XML-RPC int holds only 32 bits, so only a string can carry a value beyond that range.
  if (v.getType() == XmlRpcValue::TypeInt) return static_cast<std::int64_t>(static_cast<int&>(v));
  if (v.getType() == XmlRpcValue::TypeString) {
    if (auto n = parse_integer(static_cast<std::string&>(v))) return *n;
  }
  return conversion_error(full_name, "a 64-bit integer", v);
}

template <>
std::variant<bool, std::string> convert<bool>(const std::string& full_name, XmlRpcValue& v) {
  if (v.getType() == XmlRpcValue::TypeBoolean) return static_cast<bool&>(v);
  if (v.getType() == XmlRpcValue::TypeString) {
    const auto& s = static_cast<std::string&>(v);
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return conversion_error(full_name, "a boolean (true, false)", v);
}

template <>
std::variant<std::string, std::string> convert<std::string>(const std::string& full_name, XmlRpcValue& v) {
  if (v.getType() == XmlRpcValue::TypeString) {
    // Both alternatives are std::string, so the index is named explicitly: 0 for the value, 1 for
    // the error, as get_param reads them.
    return std::variant<std::string, std::string>(std::in_place_index<0>, static_cast<std::string&>(v));
  }
  return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                conversion_error(full_name, "a string", v));
}

template <>
std::variant<double, std::string> convert<double>(const std::string& full_name, XmlRpcValue& v) {
  if (v.getType() == XmlRpcValue::TypeDouble) return static_cast<double&>(v);
  if (v.getType() == XmlRpcValue::TypeInt) return static_cast<double>(static_cast<int&>(v));
  return conversion_error(full_name, "a number", v);
}

template <>
std::variant<Numbers, std::string> convert<Numbers>(const std::string& full_name, XmlRpcValue& v) {
  if (v.getType() != XmlRpcValue::TypeArray) {
    auto one = convert<double>(full_name, v);
    // A single number: values holds it alone and list stays false, e.g. 2 gives {{2.0}, false}.
    if (auto* d = std::get_if<double>(&one)) return Numbers{{*d}, false};
    return conversion_error(full_name, "a number or a list of numbers", v);
  }
  Numbers out;
  out.list = true;
  // The first entry that is not a number ends the read; e.g. [1, "a"] fails at entry 1.
  for (int i = 0; i < v.size(); ++i) {
    auto one = convert<double>(full_name, v[i]);
    if (auto* d = std::get_if<double>(&one)) {
      out.values.push_back(*d);
    } else {
      return fmt::format("Parameter {}: entry {} of the list is a {}, not a number", full_name, i,
                         type_name(v[i]));
    }
  }
  return out;
}

// Written by init_blocking after the master answers; param_prefix returns it, empty until then.
std::string chosen_param_prefix;

std::string choose_param_prefix(const std::string& node_name) {
  if (ros::this_node::getNamespace() == "/") return node_name;
  const std::string& resolved = ros::this_node::getName();
  // Inside a namespace, e.g. node arm under /ns: if the master holds anything under /ns/arm, the
  // prefix is "ns/arm"; a false or failed answer falls back to "arm".
  auto has = ask_master("hasParam", resolved);
  if (auto* v = std::get_if<XmlRpcValue>(&has);
      v && v->getType() == XmlRpcValue::TypeBoolean && static_cast<bool&>(*v)) {
    // Drops the leading slash, since get_param and set_private_params add one when they build
    // "/{prefix}/{name}".
    return resolved.substr(1);
  }
  return node_name;
}

}  // namespace

const std::string& param_prefix() { return chosen_param_prefix; }

bool valid_param_name(const std::string& full_name) {
  std::string error;
  if (!ros::names::validate(full_name, error)) return false;
  if (full_name.empty() || full_name.front() != '/') return false;
  // "/a//b" or "/a/" would be cleaned into another name by the client: refuse them.
  if (full_name.find("//") != std::string::npos || full_name.back() == '/') return false;
  return true;
}

template <class T>
ParamResult<T> get_param(const std::string& prefix, const std::string& name) {
  const std::string full_name = fmt::format("/{}/{}", prefix, name);
  if (!valid_param_name(full_name)) return Error{"Invalid parameter name format"};

  auto has = ask_master("hasParam", full_name);
  // An unreachable master or a refusal ends the read as Error, never as NotFound.
  if (auto* e = std::get_if<std::string>(&has)) return Error{std::move(*e)};
  auto& exists = std::get<XmlRpcValue>(has);
  // hasParam must answer a boolean; anything else is reported with its type name.
  if (exists.getType() != XmlRpcValue::TypeBoolean) {
    return Error{
        fmt::format("hasParam {} failed: unexpected answer of type {}", full_name, type_name(exists))};
  }
  if (!static_cast<bool&>(exists)) return NotFound{name};

  auto got = ask_master("getParam", full_name);
  if (auto* e = std::get_if<std::string>(&got)) return Error{std::move(*e)};
  // getParam's value goes to the convert specialisation for T.
  auto converted = convert<T>(full_name, std::get<XmlRpcValue>(got));
  // Index 1 is the error for every T, including std::string, where both alternatives share a type.
  if (converted.index() == 1) return Error{std::move(std::get<1>(converted))};
  return Found<T>{std::move(std::get<0>(converted))};
}

// Explicit instantiations matching the header's extern declarations; get_param with any other T
// does not link.
template ParamResult<std::int64_t> get_param<std::int64_t>(const std::string&, const std::string&);
template ParamResult<bool> get_param<bool>(const std::string&, const std::string&);
template ParamResult<std::string> get_param<std::string>(const std::string&, const std::string&);
template ParamResult<double> get_param<double>(const std::string&, const std::string&);
template ParamResult<Numbers> get_param<Numbers>(const std::string&, const std::string&);

std::optional<std::string> init_blocking(const std::string& node_name, const CommandLine& args) {
  try {
    // Besides topic remappings, the map carries the "__" settings such as __ns, which decide the
    // namespace that choose_param_prefix reads.
    ros::init(args.remappings, node_name, ros::init_options::NoSigintHandler);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Both the prefix choice and the private parameters ask the master, so it must answer first.
  wait_for_master();
  chosen_param_prefix = choose_param_prefix(node_name);
  // Set before ros::start, so the values are on the master before the node reads them; the first
  // failure stops the start.
  if (auto error = set_private_params(chosen_param_prefix, args.private_params)) return *error;
  try {
    ros::start();
    // Kept for the life of the process (never destroyed, so nothing races the exit):
    // the node handle holds the client started, the spinner runs the callbacks of the
    // global queue (the action server's; the subscribers' callbacks run at once on the
    // client's receiving thread, see subscriber.cpp). They only queue work for a task,
    // so one thread is enough, and an idle spinner thread wakes ten times a second.
    static auto* node = new ros::NodeHandle();
    static auto* spinner = new ros::AsyncSpinner(1);
    (void)node;
    spinner->start();
    // Only after ros::start, since the sink advertises /rosout through a node handle of the
    // started client.
    install_rosout_sink();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace ros1
