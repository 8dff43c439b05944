// Reading the custom joint configuration file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <string>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/format.hpp"
#include "src/interface/arm_params/joint_file.hpp"

namespace arm_params {
namespace {

using nlohmann::json;

// Thrown for each schema or format refusal; as a std::runtime_error it reaches the same catch as
// the JSON reader's own errors.
struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names a value's type for error messages, with the text of scalars: 3 gives integer `3`, true
// gives boolean `true`; arrays and objects give only sequence or map.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Never returns, which field relies on after its last branch.
[[noreturn]] void invalid_type(const std::string& where, const json& v, const char* expected) {
  throw Invalid(fmt::format("{}: invalid type: {}, expected {}", where, describe(v), expected));
}

// A record is an object (by field name; other keys ignored) or an array of its field
// values in declaration order.
const json& field(const std::string& where, const json& record, std::size_t index, const char* name,
                  std::size_t field_count, const char* record_name) {
  if (record.is_object()) {
    auto it = record.find(name);
    if (it == record.end()) throw Invalid(fmt::format("{}: missing field `{}`", where, name));
    return *it;
  }
  // The array form must have exactly field_count entries: a JointParam given as ["joint_1"] fails
  // with invalid length 1, expected struct JointParam with 2 elements.
  if (record.is_array()) {
    if (record.size() != field_count) {
      throw Invalid(fmt::format("{}: invalid length {}, expected struct {} with {} element{}", where,
                                record.size(), record_name, field_count, field_count == 1 ? "" : "s"));
    }
    return record[index];
  }
  invalid_type(where, record, fmt::format("struct {}", record_name).c_str());
}

JointParam joint_from(const json& v, const std::string& where) {
  JointParam j;
  const json& name = field(where, v, 0, "joint_name", 2, "JointParam");
  if (!name.is_string()) invalid_type(where + ".joint_name", name, "a string");
  j.joint_name = name.get<std::string>();
  const json& limit = field(where, v, 1, "joint_limit", 2, "JointParam");
  const std::string at = where + ".joint_limit";
  if (!limit.is_array()) invalid_type(at, limit, "an array of 6 numbers");
  // Exactly as many limits as joint_limit holds; integers are accepted below and read as doubles,
  // while booleans and strings are not numbers.
  if (limit.size() != j.joint_limit.size()) {
    throw Invalid(fmt::format("{}: invalid length {}, expected an array of 6 numbers", at, limit.size()));
  }
  for (std::size_t k = 0; k < limit.size(); ++k) {
    if (!limit[k].is_number()) invalid_type(fmt::format("{}[{}]", at, k), limit[k], "a number");
    j.joint_limit[k] = limit[k].get<double>();
  }
  return j;
}

// The root is an object with a joints key or a one-element array holding the joints; an empty
// joints array gives no joints and no error here.
JointParams params_from(const json& doc) {
  const json& joints = field("document", doc, 0, "joints", 1, "JointParams");
  if (!joints.is_array()) invalid_type("joints", joints, "a sequence");
  JointParams out;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    out.joints.push_back(joint_from(joints[i], fmt::format("joints[{}]", i)));
  }
  return out;
}

}  // namespace

// Any std::exception from the byte order mark test, the parse, the duplicate-key callback or the
// schema checks becomes the returned description.
std::variant<JointParams, std::string> parse_joint_params(const std::string& text) {
  try {
    if (text.starts_with("\xEF\xBB\xBF"))
      throw Invalid("expected value at line 1 column 1 (byte order mark)");
    // Refuse a key given twice in one object (the plain reader keeps the last one).
    std::vector<std::set<std::string>> keys;
    // One key set per open object, pushed and popped with nesting, so the same key in two
    // different objects is allowed.
    auto on_event = [&keys](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (event == json::parse_event_t::object_end) {
        keys.pop_back();
      } else if (event == json::parse_event_t::key) {
        const auto& key = parsed.get_ref<const std::string&>();
        // Throwing here stops the parse at once.
        if (!keys.back().insert(key).second) throw Invalid(fmt::format("duplicate field `{}`", key));
      }
      return true;
    };
    // Strict: nothing but white space may follow the document.
    const json doc = json::parse(text, on_event, true, false);
    return params_from(doc);
  } catch (const std::exception& e) {
    return console::shorten_description(e.what());
  }
}

std::variant<JointParams, std::string> load_joint_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, before strerror and formatting run; e.g. a missing file gives No
    // such file or directory (os error 2).
    const int err = errno;
    return fmt::format("{} (os error {})", std::strerror(err), err);
  }
  std::string text;
  char buffer[65536];
  while (true) {
    // Reads 64 KiB at a time until end of file, holding the whole file in memory; a read
    // interrupted by a signal is retried.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fmt::format("{} (os error {})", std::strerror(err), err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_joint_params(text);
}

}  // namespace arm_params
