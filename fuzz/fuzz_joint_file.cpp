// libFuzzer target: the reader of the custom joint configuration file.
//
// Properties checked on every input:
// - reading never crashes and a refused text carries a description;
// - an accepted text is a strict JSON document (checked with the library's own DOM
//   reader), every limit is a finite number, and the record written back as JSON
//   (object form) reads again into the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/interface/arm_params/joint_file.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool same(const arm_params::JointParams& a, const arm_params::JointParams& b) {
  if (a.joints.size() != b.joints.size()) return false;
  for (std::size_t i = 0; i < a.joints.size(); ++i) {
    if (a.joints[i].joint_name != b.joints[i].joint_name) return false;
    for (std::size_t k = 0; k < 6; ++k) {
      const double x = a.joints[i].joint_limit[k], y = b.joints[i].joint_limit[k];
      if (x != y || std::signbit(x) != std::signbit(y)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto got = arm_params::parse_joint_params(text);
  if (const auto* error = std::get_if<std::string>(&got)) {
    if (error->empty()) violated("refused text without a description");
    return 0;
  }
  const auto& params = std::get<arm_params::JointParams>(got);
  if (!json::accept(text)) violated("accepted text is not a JSON document");

  json joints = json::array();
  for (const auto& j : params.joints) {
    json limit = json::array();
    for (double v : j.joint_limit) {
      if (!std::isfinite(v)) violated("accepted a limit that is not finite");
      limit.push_back(v);
    }
    joints.push_back({{"joint_name", j.joint_name}, {"joint_limit", limit}});
  }
  const std::string again_text = json{{"joints", joints}}.dump();
  const auto again = arm_params::parse_joint_params(again_text);
  if (!std::holds_alternative<arm_params::JointParams>(again)) violated("written record does not read again");
  if (!same(params, std::get<arm_params::JointParams>(again)))
    violated("written record reads as another record");
  return 0;
}
