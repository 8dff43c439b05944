#pragma once
// The multi-line dump form of records, lists, optional values and scalars (as the
// "Loaded param" log entry and the custom joint configuration entry show them).
// A value at depth d that spans lines indents its inner lines by 4 x (d + 1) blanks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arm_params::dump_form {

std::string indent(int depth);

// "Name {\n    field: value,\n}" with each field's value already rendered at depth + 1.
std::string record(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields,
                   int depth);
// "[\n    item,\n]" with each item rendered at depth + 1; "[]" when empty.
std::string list(const std::vector<std::string>& items, int depth);
// "None", or "Some(\n    value,\n)" with the value rendered at depth + 1.
std::string option(const std::optional<std::string>& inner, int depth);

std::string integer(std::int64_t v);
std::string boolean(bool v);
std::string floating(double v);  // 4.5, 0.0, -0.0, 1e-5, 1.5e16
// Between double quotes, with \\ \" \t \r \n \0 and \u{hex} for other non-printables.
std::string string(std::string_view v);

}  // namespace arm_params::dump_form
