#include "src/interface/arm/control_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "console/console.hpp"
#include "console/format.hpp"

namespace arm {

namespace {

// Node log sites of the extra parameters' reader.
constexpr console::LogSite kLogBadExtraParams{"arm", 243};
constexpr console::LogSite kLogGainsRefused{"arm", 245};
constexpr console::LogSite kLogGainsMismatch{"arm", 247};

}  // namespace

std::string_view mode_name(ControlMode::Kind kind) {
  switch (kind) {
    case ControlMode::Kind::Position: return "position_mode";
    case ControlMode::Kind::Speed: return "speed_mode";
    case ControlMode::Kind::Mit: return "mit_mode";
    case ControlMode::Kind::Torque: return "torque_mode";
    case ControlMode::Kind::Timeout: return "timeout";
    case ControlMode::Kind::Unlock: return "un_lock_mode";
    case ControlMode::Kind::Lock: return "lock_mode";
  }
  return "lock_mode";
}

std::optional<ControlMode> parse_mode(std::string_view s) {
  if (s == "position_mode") return ControlMode::position();
  if (s == "speed_mode") return ControlMode::speed();
  if (s == "mit_mode") return ControlMode::mit();
  if (s == "torque_mode") return ControlMode::torque();
  if (s == "timeout") return ControlMode::timeout();
  return std::nullopt;
}

std::string to_json_text(const ControlMode& mode) {
  std::string out;
  if (mode.kind == ControlMode::Kind::Mit) {
    out += R"({"mit_mode":{"mit_param":[)";
    out += console::fmt_json_double(mode.mit_param[0]);
    out += ',';
    out += console::fmt_json_double(mode.mit_param[1]);
    out += "]}}";
  } else {
    out += '"';
    out += mode_name(mode.kind);
    out += '"';
  }
  return out;
}

namespace {

using nlohmann::json;

// SAX reader of the extra parameter record. Accepts an object or an array of three
// elements at the top; only the values of ignored object keys may nest.
class ExtraParamsReader {
 public:
  enum class Field { BrakingState, MitKp, MitKd, Ignored };

  static std::string gain_out_of_range(const std::string& what, Field f) {
    return "invalid value: " + what + ", expected a gain within the 32-bit float range for `" +
           (f == Field::MitKp ? "mit_kp" : "mit_kd") + "`";
  }

  // A gain that overflowed a double: the number's text and where it ends in the input.
  struct Overflow {
    std::size_t end;
    std::string token;
    Field field;
  };

  JointCtlExtraParams params;
  std::string error;
  std::string refused_gain;  // why the gains were refused (empty: they were not)
  bool kp_given = false;     // a number was given for the gain, even a refused one
  bool kd_given = false;
  std::optional<Overflow> overflow;

  bool null() { return scalar("null", Value::Null); }
  bool boolean(bool v) {
    bool_value_ = v;
    return scalar(v ? "boolean `true`" : "boolean `false`", Value::Bool);
  }
  bool number_integer(json::number_integer_t v) {
    number_ = static_cast<double>(v);
    return scalar("integer `" + std::to_string(v) + "`", Value::Number);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    number_ = static_cast<double>(v);
    return scalar("integer `" + std::to_string(v) + "`", Value::Number);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    number_ = v;
    return scalar("floating point `" + text + "`", Value::Number);
  }
  bool string(json::string_t& v) {
    return scalar("string \"" + console::shorten_description(v, 64) + "\"", Value::Other);
  }
  bool binary(json::binary_t&) { return scalar("binary", Value::Other); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      top_ = Top::Object;
    } else if (!enter_nested("object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ != 1) return true;  // inside a skipped value
    if (k == "braking_state") {
      field_ = Field::BrakingState;
    } else if (k == "mit_kp") {
      field_ = Field::MitKp;
    } else if (k == "mit_kd") {
      field_ = Field::MitKd;
    } else {
      field_ = Field::Ignored;
      return true;
    }
    auto& seen = seen_[static_cast<int>(field_)];
    if (seen) return fail("duplicate field `" + k + "`");
    seen = true;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      top_ = Top::Array;
    } else if (!enter_nested("array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 0 && top_ == Top::Array && index_ != 3) {
      return fail("invalid length " + std::to_string(index_) + ", expected an array of three elements");
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // A gain too large even for a double: the reader cannot go on, but the caller reads
    // the text again with that number replaced (see read_extra_params).
    Field f;
    if (ex.id == 406 && depth_ == 1 && peek_field(f) && (f == Field::MitKp || f == Field::MitKd)) {
      overflow = Overflow{position, last_token, f};
    }
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    error = what;
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Value { Null, Bool, Number, Other };

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // The field a value at depth 1 belongs to; false (with the error set) for a fourth
  // array element.
  bool current_field(Field& f) {
    if (top_ == Top::Object) {
      f = field_;
      return true;
    }
    if (index_ >= 3) return fail("trailing element, expected an array of three elements");
    f = static_cast<Field>(index_++);
    return true;
  }

  // The field the next value at depth 1 belongs to, without taking it.
  bool peek_field(Field& f) const {
    if (top_ == Top::Object) {
      f = field_;
      return true;
    }
    if (index_ >= 3) return false;
    f = static_cast<Field>(index_);
    return true;
  }

  bool enter_nested(const char* what) {
    if (depth_ > 1) return true;  // deeper inside a skipped value
    Field f;
    if (!current_field(f)) return false;
    if (f == Field::Ignored) return true;
    return type_error(what, f);
  }

  bool type_error(const std::string& got, Field f) {
    const char* expected = f == Field::BrakingState ? "a boolean or null" : "a number or null";
    const char* name = f == Field::BrakingState ? "braking_state" : (f == Field::MitKp ? "mit_kp" : "mit_kd");
    return fail("invalid type: " + got + ", expected " + expected + " for `" + name + "`");
  }

  bool scalar(const std::string& what, Value v) {
    if (depth_ == 0)
      return fail("invalid type: " + what + ", expected an object or an array of three elements");
    if (depth_ > 1) return true;  // inside a skipped value
    Field f;
    if (!current_field(f)) return false;
    switch (f) {
      case Field::Ignored: return true;
      case Field::BrakingState:
        if (v == Value::Null) return true;
        if (v != Value::Bool) return type_error(what, f);
        params.braking_state = bool_value_;
        return true;
      case Field::MitKp:
      case Field::MitKd:
        if (v == Value::Null) return true;
        if (v != Value::Number) return type_error(what, f);
        (f == Field::MitKp ? kp_given : kd_given) = true;
        // The command set keeps gains as 32-bit floats: a gain beyond their range would
        // become an infinite gain (and an infinite or NaN torque target). It costs the
        // record its gains, not the rest of it.
        if (!(std::fabs(number_) <= static_cast<double>(std::numeric_limits<float>::max()))) {
          if (refused_gain.empty()) refused_gain = gain_out_of_range(what, f);
          return true;
        }
        (f == Field::MitKp ? params.mit_kp : params.mit_kd) = number_;
        return true;
    }
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  int index_ = 0;  // next array element
  Field field_ = Field::Ignored;
  bool seen_[3] = {false, false, false};
  bool bool_value_ = false;
  double number_ = 0;
};

}  // namespace

ExtraParamsResult read_extra_params(std::string_view text) {
  ExtraParamsResult result;
  // A gain too large for a double stops the JSON reader. Such a number is read again as
  // 0 (a gain that is there, then refused with the others): the rest of the record,
  // the brake flag above all, is kept. Each round replaces one of at most two gains.
  using Field = ExtraParamsReader::Field;
  std::string patched;
  std::string overflow_refusal;         // the first overflowing gain's description
  bool overflowed[2] = {false, false};  // mit_kp, mit_kd
  for (;;) {
    ExtraParamsReader reader;
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &reader);
    if (!ok && reader.overflow) {
      const auto& o = *reader.overflow;
      bool& done = overflowed[o.field == Field::MitKp ? 0 : 1];
      const std::size_t start = o.end - std::min(o.end, o.token.size());
      if (!done && text.substr(start, o.end - start) == o.token) {
        done = true;
        // Only the first refusal in the text is described.
        if (overflow_refusal.empty() && reader.refused_gain.empty()) {
          overflow_refusal = ExtraParamsReader::gain_out_of_range(
              "floating point `" + console::shorten_description(o.token, 64) + "`", o.field);
        }
        patched = std::string(text.substr(0, start)) + "0" + std::string(text.substr(o.end));
        text = patched;
        continue;
      }
    }
    if (!ok) {
      result.error =
          reader.error.empty() ? std::string("invalid JSON") : console::shorten_description(reader.error);
      return result;
    }
    auto params = reader.params;
    result.gains_mismatch = reader.kp_given != reader.kd_given;
    result.gains_refused = overflow_refusal.empty() ? reader.refused_gain : overflow_refusal;
    if (result.gains_mismatch || !result.gains_refused.empty() || overflowed[0] || overflowed[1]) {
      params.mit_kp.reset();
      params.mit_kd.reset();
    }
    result.params = params;
    return result;
  }
}

std::optional<JointCtlExtraParams> parse_extra_params(std::string_view text) {
  auto result = read_extra_params(text);
  if (!result.params) {
    console::ros_log(console::Level::Error, "Failed to parse joint_params: " + result.error,
                     kLogBadExtraParams);
    return std::nullopt;
  }
  if (!result.gains_refused.empty()) {
    console::ros_log(console::Level::Error, "MIT gains ignored: " + result.gains_refused, kLogGainsRefused);
  }
  if (result.gains_mismatch) {
    console::ros_log(console::Level::Error, console::translate("mit-params-not-match"), kLogGainsMismatch);
  }
  return result.params;
}

}  // namespace arm
