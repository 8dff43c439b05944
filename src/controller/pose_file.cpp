/*
 * Turns pose file text into a vector of doubles and checks it against the joint limits. Each
 * failure comes back as text instead of a throw, so the caller chooses how to fail.
 */
#include "src/controller/pose_file.hpp"

#include <nlohmann/json.hpp>

#include "console/format.hpp"

namespace controller {

std::variant<std::vector<double>, std::string> parse_init_pose(const std::string& text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Every parse exception, including text left after the array, becomes the library's message.
    return std::string(e.what());
  }
  // Only numbers: the JSON library would also turn booleans into numbers.
  if (!json.is_array()) return std::string("expected an array of numbers, found ") + json.type_name();
  std::vector<double> pose;
  for (const auto& entry : json) {
    if (!entry.is_number()) {
      // pose.size() is the number of entries accepted so far, which is the failing entry's index.
      // For example, [1, "a"] reports index 1.
      return std::string("expected an array of numbers, found ") + entry.type_name() + " at index " +
             std::to_string(pose.size());
    }
    pose.push_back(entry.get<double>());
  }
  return pose;
}

std::optional<std::string> init_pose_limits_error(const std::vector<double>& pose,
                                                  const std::vector<arm_params::JointParam>& joints) {
  // The loop stops at the shorter list, so extra pose entries or extra joints are not checked.
  for (std::size_t i = 0; i < pose.size() && i < joints.size(); ++i) {
    const auto limits = arm_params::JointLimits::of(joints[i]);
    const double low = limits.min_pos;
    const double high = limits.max_pos;
    if (!(pose[i] >= low && pose[i] <= high)) {
      return "Initial pose joint " + std::to_string(i + 1) + ": " + console::fmt_number(pose[i]) +
             " is outside the joint limits [" + console::fmt_number(low) + ", " + console::fmt_number(high) +
             "]";
    }
  }
  return std::nullopt;
}

}  // namespace controller
