// libFuzzer target: the reader of the initial pose file.
//
// Properties checked on every input:
// - reading never crashes and a refused text carries a description;
// - an accepted text is a strict JSON document (checked with the library's own DOM
//   reader) holding an array of numbers, and the pose holds exactly those numbers, all
//   finite;
// - a text that the DOM reader sees as an array of numbers is accepted.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/controller/pose_file.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

bool array_of_numbers(const json& doc) {
  if (!doc.is_array()) return false;
  for (const auto& v : doc) {
    if (!v.is_number()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto got = controller::parse_init_pose(text);
  const json doc = json::parse(text, nullptr, false);  // discarded on error
  const bool dom_ok = !doc.is_discarded() && array_of_numbers(doc);
  if (const auto* error = std::get_if<std::string>(&got)) {
    if (error->empty()) violated("refused text without a description");
    if (dom_ok) violated("an array of numbers was refused");
    return 0;
  }
  if (!dom_ok) violated("accepted a text that is not an array of numbers");
  const auto& pose = std::get<std::vector<double>>(got);
  if (pose.size() != doc.size()) violated("pose length");
  for (std::size_t i = 0; i < pose.size(); ++i) {
    if (!std::isfinite(pose[i])) violated("accepted a position that is not finite");
    if (pose[i] != doc[i].get<double>()) violated("pose value differs from the document");
  }
  return 0;
}
