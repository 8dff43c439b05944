#include "src/controller/pose_file.hpp"

#include <nlohmann/json.hpp>

namespace controller {

std::variant<std::vector<double>, std::string> parse_init_pose(const std::string& text)
{
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  // Only numbers: the JSON library would also turn booleans into numbers.
  if (!json.is_array()) return std::string("expected an array of numbers, found ") + json.type_name();
  std::vector<double> pose;
  for (const auto& entry : json) {
    if (!entry.is_number()) {
      return std::string("expected an array of numbers, found ") + entry.type_name() + " at index " +
             std::to_string(pose.size());
    }
    pose.push_back(entry.get<double>());
  }
  return pose;
}

}  // namespace controller
