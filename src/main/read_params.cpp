#include "src/main/read_params.hpp"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "ros_interface/ros1/mod.hpp"

namespace qor_main {
namespace {

// Reads one optional field: NotFound leaves it absent, an Error ends the reading.
template <class T>
std::optional<std::string> read_optional(const std::string& node, const char* name, std::optional<T>& field) {
  auto r = ros1::get_param<T>(node, name);
  if (auto* f = std::get_if<ros1::Found<T>>(&r)) {
    field = std::move(f->value);
  } else if (auto* e = std::get_if<ros1::Error>(&r)) {
    return e->message;
  }
  return std::nullopt;
}

}  // namespace

std::variant<arm_params::Params, std::string> read_params(const std::string& node) {
  arm_params::Params p;
  // Address of the arm controller; checked later, after the arm configuration is settled.
  if (auto e = read_optional(node, "ws_url", p.ws_url)) return *e;
  // Series code: selects the joint table and is what the controller must report. Required.
  auto series = ros1::get_param<std::int64_t>(node, "arm_series");
  if (auto* f = std::get_if<ros1::Found<std::int64_t>>(&series)) {
    p.arm_series = f->value;
  } else if (auto* n = std::get_if<ros1::NotFound>(&series)) {
    return fmt::format("Required parameter {} not found (/{}/{})", n->name, node, n->name);
  } else {
    return std::get<ros1::Error>(series).message;
  }
  // Joint state rate, Hz.
  if (auto e = read_optional(node, "ros_rate", p.ros_rate)) return *e;
  // Whether the command cycle asks for calibration by itself.
  if (auto e = read_optional(node, "auto_celebrate", p.auto_celebrate)) return *e;
  // Initial pose file.
  if (auto e = read_optional(node, "init_pose_path", p.init_pose_path)) return *e;
  // Custom joint configuration file.
  if (auto e = read_optional(node, "param_overwrite", p.param_overwrite)) return *e;
  // Run without an arm controller, taking joint positions from /joint_states.
  if (auto e = read_optional(node, "simulate_mode", p.simulate_mode)) return *e;
  return p;
}

std::variant<TrajectoryParams, std::string> read_trajectory_params(const std::string& node) {
  TrajectoryParams p;
  const std::pair<const char*, std::optional<double>*> fields[] = {
      {"trajectory/stop_duration", &p.stop_duration},
      {"trajectory/stopped_velocity_tolerance", &p.stopped_velocity_tolerance},
      {"trajectory/goal_time_tolerance", &p.goal_time_tolerance},
  };
  for (const auto& [name, field] : fields) {
    if (auto e = read_optional(node, name, *field)) return *e;
    if (*field && !(**field >= 0.0 && std::isfinite(**field))) {
      return fmt::format("Parameter /{}/{} must be a finite number, 0 or more (got {})", node, name, **field);
    }
  }
  // A number for every joint, or a list with one per joint (its length is checked once the
  // joints are known: per_joint).
  const auto read_numbers = [&](const char* name, std::optional<ros1::Numbers>& field,
                                bool above_zero) -> std::optional<std::string> {
    if (auto e = read_optional(node, name, field)) return e;
    if (!field) return std::nullopt;
    for (double v : field->values) {
      if (std::isfinite(v) && (above_zero ? v > 0.0 : v >= 0.0)) continue;
      return fmt::format(
          "Parameter /{}/{} must be a finite number{}, or a list of them with one per joint (got {})", node,
          name, above_zero ? " above 0" : ", 0 or more", v);
    }
    return std::nullopt;
  };
  if (auto e = read_numbers("trajectory/goal_tolerance", p.goal_tolerance, false)) return *e;
  if (auto e = read_numbers("limits/max_acceleration", p.max_acceleration, true)) return *e;
  return p;
}

std::variant<std::vector<double>, std::string> per_joint(const std::string& node, const char* name,
                                                         const std::optional<ros1::Numbers>& value,
                                                         std::size_t joints, double fallback) {
  if (!value) return std::vector<double>(joints, fallback);
  if (!value->list) return std::vector<double>(joints, value->values.empty() ? fallback : value->values[0]);
  if (value->values.size() != joints) {
    return fmt::format(
        "Parameter /{}/{} must be a number, or a list with one value per joint ({} joints, {} values)", node,
        name, joints, value->values.size());
  }
  return value->values;
}

std::variant<std::optional<bool>, std::string> read_topic_guard_param(const std::string& node) {
  std::optional<bool> on;
  if (auto e = read_optional(node, "output_guard/topic_commands", on)) return *e;
  return on;
}

rt::awaitable<std::variant<arm_params::Params, std::string>> start_ros(std::string node_name,
                                                                       ros1::CommandLine args) {
  // Named first (g++ 12, see runtime/awaitable.hpp).
  auto call = [name = std::move(node_name),
               args = std::move(args)]() -> std::variant<arm_params::Params, std::string> {
    if (auto error = ros1::init_blocking(name, args)) return std::move(*error);
    // Under the node's resolved name when it runs in a namespace that holds its parameters.
    return read_params(ros1::param_prefix());
  };
  co_return co_await rt::spawn_blocking(std::move(call));
}

}  // namespace qor_main
