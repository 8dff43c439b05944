/*
 * Renders values in the multi-line dump form and applies it to the node's parameter record. The
 * composite helpers take their children already rendered and only add brackets, commas and
 * indentation, so a caller renders inner values first, for the depth they will sit at. string
 * escapes quotes, backslashes, line breaks and invisible characters, which keeps a string on one
 * line. dump builds the Params record in field declaration order.
 */
#include "src/interface/arm_params/params.hpp"

#include <fmt/format.h>

#include "console/format.hpp"
#include "console/text.hpp"
#include "src/interface/arm_params/dump.hpp"

namespace arm_params {
namespace dump_form {
namespace {

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;  // C0, DEL, C1 controls
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;  // format characters and separators
  }
  // (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane, e.g. 0x1FFFE and
  // 0x1FFFF.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE)
    return false;  // private use, non-characters
  return true;
}

}  // namespace

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 4, ' '); }

std::string record(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields,
                   int depth) {
  // With no fields the record still spans two lines, Name {\n}, while an empty list is written [].
  std::string out = std::string(name) + " {";
  for (const auto& [field, value] : fields) {
    out += "\n" + indent(depth + 1) + field + ": " + value + ",";
  }
  out += "\n" + indent(depth) + "}";
  return out;
}

std::string list(const std::vector<std::string>& items, int depth) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (const auto& item : items) out += "\n" + indent(depth + 1) + item + ",";
  out += "\n" + indent(depth) + "]";
  return out;
}

std::string option(const std::optional<std::string>& inner, int depth) {
  if (!inner) return "None";
  // E.g. inner 5 at depth 1 gives Some(, then 5 indented 8 blanks with a comma, then ) indented 4.
  return "Some(\n" + indent(depth + 1) + *inner + ",\n" + indent(depth) + ")";
}

std::string integer(std::int64_t v) { return std::to_string(v); }
std::string boolean(bool v) { return v ? "true" : "false"; }
std::string floating(double v) { return console::fmt_float(v); }

std::string string(std::string_view v) {
  std::string out = "\"";
  for (std::size_t i = 0; i < v.size();) {
    // next_code_point moves i past the code point it reads, which the continue statements below
    // rely on to advance.
    const char32_t c = console::next_code_point(v, i);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (!printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      continue;
    }
    console::append_utf8(out, c);
  }
  return out + "\"";
}

}  // namespace dump_form

std::string dump(const Params& p) {
  using namespace dump_form;
  const int d = 1;  // fields of the outermost record
  auto opt_string = [&](const std::optional<std::string>& v) {
    return option(v ? std::optional(string(*v)) : std::nullopt, d);
  };
  auto opt_int = [&](const std::optional<std::int64_t>& v) {
    return option(v ? std::optional(integer(*v)) : std::nullopt, d);
  };
  auto opt_bool = [&](const std::optional<bool>& v) {
    return option(v ? std::optional(boolean(*v)) : std::nullopt, d);
  };
  // Depth 0 for the outermost record; arm_series is required and so is written bare, without Some.
  return record("Params",
                {{"ws_url", opt_string(p.ws_url)},
                 {"arm_series", integer(p.arm_series)},
                 {"ros_rate", opt_int(p.ros_rate)},
                 {"auto_celebrate", opt_bool(p.auto_celebrate)},
                 {"init_pose_path", opt_string(p.init_pose_path)},
                 {"param_overwrite", opt_string(p.param_overwrite)},
                 {"simulate_mode", opt_bool(p.simulate_mode)}},
                0);
}

}  // namespace arm_params
