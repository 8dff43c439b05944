// libFuzzer target: the reader of a joint command's `extra_param` text.
//
// Properties checked on every input:
// - reading never crashes and a refused text carries a description;
// - an accepted text is a strict JSON document (checked with the library's own DOM
//   reader) whose top level is an object or an array of three elements, and the record
//   holds exactly the values of the three fields found there (null = absent, a single
//   gain or one beyond the 32-bit float range drops both); the only text accepted
//   beyond strict JSON holds a gain too large for a double, which drops both gains;
// - an accepted gain fits a 32-bit float, which is how the command set stores it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/interface/arm/control_mode.hpp"

namespace {

using nlohmann::json;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

std::optional<bool> as_bool(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) violated("accepted braking_state is not a boolean");
  return v.get<bool>();
}

std::optional<double> as_number(const json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) violated("accepted gain is not a number");
  return v.get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const arm::ExtraParamsResult got = arm::read_extra_params(text);
  if (!got.params) {
    if (got.error.empty()) violated("refused text without a description");
    return 0;
  }
  if (!json::accept(text)) {
    if (got.gains_refused.empty()) violated("accepted text is not a JSON document");
    if (got.params->mit_kp || got.params->mit_kd) violated("gain kept beside a refused one");
    return 0;
  }
  const json doc = json::parse(text);

  arm::JointCtlExtraParams want;
  if (doc.is_object()) {
    if (auto it = doc.find("braking_state"); it != doc.end()) want.braking_state = as_bool(*it);
    if (auto it = doc.find("mit_kp"); it != doc.end()) want.mit_kp = as_number(*it);
    if (auto it = doc.find("mit_kd"); it != doc.end()) want.mit_kd = as_number(*it);
  } else if (doc.is_array()) {
    if (doc.size() != 3) violated("accepted array without three elements");
    want.braking_state = as_bool(doc[0]);
    want.mit_kp = as_number(doc[1]);
    want.mit_kd = as_number(doc[2]);
  } else {
    violated("accepted a scalar document");
  }
  const bool mismatch = want.mit_kp.has_value() != want.mit_kd.has_value();
  const auto too_large = [](const std::optional<double>& g) {
    return g && !(std::fabs(*g) <= static_cast<double>(std::numeric_limits<float>::max()));
  };
  const bool refused = too_large(want.mit_kp) || too_large(want.mit_kd);
  if (mismatch || refused) {
    want.mit_kp.reset();
    want.mit_kd.reset();
  }
  if (got.gains_mismatch != mismatch) violated("gain mismatch flag");
  if (got.gains_refused.empty() == refused) violated("gain refusal");
  if (!(*got.params == want)) violated("record differs from the document");
  for (const auto& gain : {got.params->mit_kp, got.params->mit_kd}) {
    if (gain && !(std::isfinite(*gain) && std::fabs(*gain) <= std::numeric_limits<float>::max())) {
      violated("accepted gain outside the 32-bit float range");
    }
  }
  return 0;
}
