// Strict decoder of ApiUp and ApiDown payloads.
//
// Reading rules:
// - A payload is a sequence of (key, value) records up to its exact end; a key is a
//   varint of at most 32 bits with field number >= 1 and wire type 0..5.
// - A known field must carry the wire type of its declaration (repeated int32 fields take
//   the packed form and single varints in any mix); anything else is an error, never
//   skipped. Unknown fields are skipped by wire type, groups up to their matching end.
// - Scalars: last value wins; messages merge; a oneof case replaces a different earlier
//   case and merges into the same one.
// - An embedded message is read field by field from its start; its fields may not run
//   past its declared end ("delimited length exceeded").
// - Embedded messages and groups nest at most kRecursionLimit levels.
// A failure unwinds as a Failure exception that collects, at every message on the way
// out, the field that was being decoded; the public functions turn it into DecodeError.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/text.hpp"
#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {
namespace {

using wire::Wire;

// One level of an error path; both pointers are string literals from the field macro, so storing
// them copies no text.
struct Step {
  const char* message;
  const char* field;
};

// Thrown on any decoding error; each enclosing QOR_FIELD appends its step while the exception
// unwinds, so the deepest field comes first.
struct Failure {
  std::string description;
  std::vector<Step> path;  // innermost first
};

// Starts with an empty path; the callers up the stack add the fields.
[[noreturn]] void fail(std::string description) { throw Failure{std::move(description), {}}; }

// A cursor p and an exclusive end over the whole payload; embedded messages keep their own limit
// beside it instead of narrowing end.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// tag is the field number (key >> 3); wire is the low three bits.
struct Key {
  std::uint32_t tag;
  Wire wire;
};

// Kept out of line and cold so that error text building stays off the fast read path.
[[noreturn, gnu::noinline, gnu::cold]] void fail_varint() { fail("invalid varint"); }

// The order of tests picks the message: a key over 32 bits first, then wire type 6 or 7, and
// otherwise the only cause left is field number 0 (key < 8). Key 0x0F gives "invalid wire type
// value: 7"; key 0x02 gives "invalid tag value: 0".
[[noreturn, gnu::noinline, gnu::cold]] void fail_key(std::uint64_t key) {
  if (key > 0xffffffffu) fail("invalid key value: " + std::to_string(key));
  if ((key & 7) > 5) fail("invalid wire type value: " + std::to_string(key & 7));
  fail("invalid tag value: 0");
}

// Varint near the end of the payload: byte by byte, never past the end.
[[gnu::noinline]] std::uint64_t read_varint_slow(Reader& r) {
  // Reads at most 10 bytes and never past the end; if no byte with a clear high bit appears in
  // that range, the varint is invalid (two bytes 0x80 0x80 at the end fail).
  const std::size_t n = r.remaining() < 10 ? r.remaining() : 10;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = r.p[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && b > 1) fail_varint();
      r.p += i + 1;
      return value;
    }
  }
  fail_varint();
}

[[gnu::always_inline]] inline std::uint64_t read_varint(Reader& r) {
  const std::uint8_t* p = r.p;
  // One byte below 0x80 is the whole value (0..127), which covers most keys and short lengths.
  if (p != r.end && *p < 0x80) {
    r.p = p + 1;
    return *p;
  }
  // With fewer than 10 bytes left the per-byte end check is needed, so the slow path takes over.
  if (r.remaining() < 10) return read_varint_slow(r);
  // At least 10 bytes left: no end check per byte.
  std::uint64_t value = p[0] & 0x7f;
  for (int i = 1; i < 10; ++i) {
    const std::uint8_t b = p[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) fail_varint();
      r.p = p + i + 1;
      return value;
    }
  }
  // Ten bytes that all carry the continuation bit are rejected.
  fail_varint();
}

[[gnu::always_inline]] inline Key read_key(Reader& r) {
  const std::uint64_t key = read_varint(r);
  const auto wire_type = static_cast<std::uint32_t>(key & 7);
  // Group wire types 3 and 4 pass here; known fields reject them through check_wire and skip_field
  // handles them for unknown ones.
  if (key > 0xffffffffu || wire_type > 5 || key < 8) [[unlikely]]
    fail_key(key);
  // The key is at most 32 bits here, so field numbers range from 1 to 2^29 - 1.
  return Key{static_cast<std::uint32_t>(key) >> 3, static_cast<Wire>(wire_type)};
}

[[noreturn, gnu::noinline]] void fail_wire(Wire got, Wire expected) {
  std::string d = "invalid wire type: ";
  d += wire::wire_name(got);
  d += " (expected ";
  d += wire::wire_name(expected);
  d += ')';
  fail(std::move(d));
}

inline void check_wire(Wire got, Wire expected) {
  if (got != expected) fail_wire(got, expected);
}

// --- scalars -------------------------------------------------------------------------

inline std::int32_t read_int32(Reader& r, Wire w) {
  // Keeps the low 32 bits and reinterprets them: -1 arrives as a 10-byte varint of all ones and
  // comes back as -1, while larger values are truncated without error.
  check_wire(w, Wire::Varint);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_varint(r)));
}

inline std::uint32_t read_uint32(Reader& r, Wire w) {
  check_wire(w, Wire::Varint);
  return static_cast<std::uint32_t>(read_varint(r));
}

inline std::int64_t read_int64(Reader& r, Wire w) {
  check_wire(w, Wire::Varint);
  // Two's-complement reinterpretation of the full 64 bits.
  return static_cast<std::int64_t>(read_varint(r));
}

inline bool read_bool(Reader& r, Wire w) {
  check_wire(w, Wire::Varint);
  // Any non-zero varint, not only 1, reads as true.
  return read_varint(r) != 0;
}

inline double read_double(Reader& r, Wire w) {
  check_wire(w, Wire::SixtyFourBit);
  // The bounds test comes before the copy; memcpy is used because p need not be aligned for a
  // double.
  if (r.remaining() < 8) fail("buffer underflow");
  double v;
  std::memcpy(&v, r.p, 8);  // little-endian host
  r.p += 8;
  return v;
}

inline float read_float(Reader& r, Wire w) {
  check_wire(w, Wire::ThirtyTwoBit);
  if (r.remaining() < 4) fail("buffer underflow");
  float v;
  std::memcpy(&v, r.p, 4);
  r.p += 4;
  return v;
}

// Length of a length-delimited value that must fit in the rest of the payload.
inline std::size_t read_length(Reader& r) {
  // Rejects a length past the payload end before anything is read, so r.p + len stays inside the
  // buffer for every caller.
  const std::uint64_t len = read_varint(r);
  if (len > r.remaining()) fail("buffer underflow");
  return static_cast<std::size_t>(len);
}

void read_string(Reader& r, Wire w, std::string& out) {
  check_wire(w, Wire::LengthDelimited);
  const std::size_t len = read_length(r);
  const std::string_view text(reinterpret_cast<const char*>(r.p), len);
  // Validated before assign, so on failure `out` keeps its earlier value; a later occurrence
  // replaces an earlier one.
  if (!console::is_valid_utf8(text)) fail("invalid string value: data is not UTF-8 encoded");
  out.assign(text);
  r.p += len;
}

// repeated int32: packed runs and single varints in any mix, appended in order.
void read_repeated_int32(Reader& r, Wire w, std::vector<std::int32_t>& out) {
  // Varints inside a packed run are bounded by the payload end, not by `limit`, so one that
  // straddles the limit is caught by the test after the loop: length 1 with bytes 0x96 0x01 leaves
  // p one past limit and fails. A zero-length run appends nothing.
  if (w == Wire::LengthDelimited) {
    const std::size_t len = read_length(r);
    const std::uint8_t* limit = r.p + len;
    while (r.p < limit) out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(read_varint(r))));
    if (r.p != limit) fail("delimited length exceeded");
    return;
  }
  // Any wire type other than length-delimited must be a single varint; read_int32 rejects the rest
  // with "expected Varint".
  out.push_back(read_int32(r, w));
}

// --- unknown fields ------------------------------------------------------------------

void skip_field(Reader& r, Wire w, std::uint32_t tag, int depth) {
  // Each nested group level uses one unit of depth, so skipping deep groups stops at the same
  // limit as embedded messages.
  if (depth == 0) fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (w) {
    // The value is discarded but still has to be a well-formed varint.
    case Wire::Varint: read_varint(r); return;
    case Wire::SixtyFourBit: len = 8; break;
    case Wire::ThirtyTwoBit: len = 4; break;
    case Wire::LengthDelimited: len = read_varint(r); break;
    case Wire::StartGroup:
      // Reads keys until an end-group key with the same field number; a group left open reaches
      // the payload end, where read_key fails with "invalid varint".
      for (;;) {
        const Key k = read_key(r);
        if (k.wire == Wire::EndGroup) {
          if (k.tag != tag) fail("unexpected end group tag");
          return;
        }
        skip_field(r, k.wire, k.tag, depth - 1);
      }
    // An end-group key with no open group is an error, not a skip.
    case Wire::EndGroup: fail("unexpected end group tag");
  }
  // One bounds test serves the fixed-size and length-delimited cases before jumping over the
  // value.
  if (len > r.remaining()) fail("buffer underflow");
  r.p += len;
}

// --- messages ------------------------------------------------------------------------

// Lists of embedded messages that are records of their own only on the wire.
struct MotorTargetsRef {
  std::vector<SingleMotorTarget>& targets;
};

// Declared ahead because merge_message calls merge_field for nested types that are defined later
// and messages recurse into one another.
void merge_field(SingleMotorTarget& m, Key k, Reader& r, int depth);
void merge_field(ParkingStopDetail& m, Key k, Reader& r, int depth);
void merge_field(MotorStatus& m, Key k, Reader& r, int depth);
void merge_field(ArmStatus& m, Key k, Reader& r, int depth);
void merge_field(BaseEstimatedOdometry& m, Key k, Reader& r, int depth);
void merge_field(BaseStatus& m, Key k, Reader& r, int depth);
void merge_field(LinearLiftStatus& m, Key k, Reader& r, int depth);
void merge_field(RotateLiftStatus& m, Key k, Reader& r, int depth);
void merge_field(ImuAcceleration& m, Key k, Reader& r, int depth);
void merge_field(ImuAngularVelocity& m, Key k, Reader& r, int depth);
void merge_field(ImuQuaternion& m, Key k, Reader& r, int depth);
void merge_field(ImuData& m, Key k, Reader& r, int depth);
void merge_field(GamepadRead& m, Key k, Reader& r, int depth);
void merge_field(ApiUp& m, Key k, Reader& r, int depth);
void merge_field(MotorTargetsRef& m, Key k, Reader& r, int depth);
void merge_field(ArmCommand& m, Key k, Reader& r, int depth);
void merge_field(BaseSpeed& m, Key k, Reader& r, int depth);
void merge_field(BaseMotion& m, Key k, Reader& r, int depth);
void merge_field(BaseCommand& m, Key k, Reader& r, int depth);
void merge_field(LinearLiftCommand& m, Key k, Reader& r, int depth);
void merge_field(RotateLiftCommand& m, Key k, Reader& r, int depth);
void merge_field(ApiDown& m, Key k, Reader& r, int depth);

// Merges one embedded message (the value of a length-delimited field) into `m`.
template <class M>
void merge_message(Reader& r, Wire w, int depth, M& m) {
  // Depth is tested before the length is read, and fields get depth - 1, so each level of
  // embedding uses one unit. A field that crosses `limit` is caught after the loop, because reads
  // are bounded only by the payload end.
  check_wire(w, Wire::LengthDelimited);
  if (depth == 0) fail("recursion limit reached");
  const std::size_t len = read_length(r);
  const std::uint8_t* limit = r.p + len;
  while (r.p < limit) merge_field(m, read_key(r), r, depth - 1);
  if (r.p != limit) fail("delimited length exceeded");
}

template <class M>
void merge_optional(Reader& r, Wire w, int depth, std::optional<M>& m) {
  // The optional is set on the first occurrence, even when the embedded message is empty (length
  // 0).
  if (!m) m.emplace();
  merge_message(r, w, depth, *m);
}

template <class M>
void merge_repeated(Reader& r, Wire w, int depth, std::vector<M>& list) {
  // The wire type is checked before emplace_back, so a wrong wire type fails without adding an
  // element; each valid occurrence appends a new element.
  check_wire(w, Wire::LengthDelimited);
  // Room for a whole arm at the first element: one allocation for the usual list.
  if (list.capacity() == 0) list.reserve(8);
  merge_message(r, w, depth, list.emplace_back());
}

// A message case of a oneof held in a variant: merges into the same case, replaces another.
template <class M, class V>
void merge_variant_case(Reader& r, Wire w, int depth, V& v) {
  // emplace resets the variant to an empty M only when another case was held; the same case keeps
  // its data and merges.
  if (!std::holds_alternative<M>(v)) v.template emplace<M>();
  merge_message(r, w, depth, std::get<M>(v));
}

// A oneof kept as a `which` tag beside its members: switching to another case starts
// from an empty record.
template <class M>
void select_case(M& m, typename M::Case c) {
  // Clearing the whole record drops members of the earlier case: ArmCommand with targets (field 3)
  // followed by field 1 ends with which = InitRequest and no targets.
  if (m.which != c) {
    m = M{};
    m.which = c;
  }
}

// Runs the decoding of one field of message `M`; on failure adds the field to the path.
#define QOR_FIELD(message_name, field_name, ...)      \
  try {                                               \
    __VA_ARGS__;                                      \
  } catch (Failure & f) {                             \
    f.path.push_back(Step{message_name, field_name}); \
    throw;                                            \
  }                                                   \
  return

void merge_field(SingleMotorTarget& m, Key k, Reader& r, int depth) {
  using C = SingleMotorTarget::Case;
  constexpr const char* name = "SingleMotorTarget";
  // All four cases report the oneof name "target". The value is read before select_case, so a
  // wrong wire type fails without resetting the record.
  switch (k.tag) {
    case 1:
      QOR_FIELD(name, "target", const double v = read_double(r, k.wire); select_case(m, C::Torque);
                m.torque = v);
    case 2:
      QOR_FIELD(name, "target", const double v = read_double(r, k.wire); select_case(m, C::Speed);
                m.speed = v);
    case 3:
      QOR_FIELD(name, "target", const std::int64_t v = read_int64(r, k.wire); select_case(m, C::Position);
                m.position = v);
    case 4:
      QOR_FIELD(name, "target", const bool v = read_bool(r, k.wire); select_case(m, C::Brake); m.brake = v);
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ParkingStopDetail& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ParkingStopDetail";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "reason", read_string(r, k.wire, m.reason));
    case 2: QOR_FIELD(name, "category", m.category = read_int32(r, k.wire));
    case 3: QOR_FIELD(name, "is_remotely_clearable", m.is_remotely_clearable = read_bool(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(MotorStatus& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "MotorStatus";
  // Numbers not listed, such as 1, 9 and 10, go to skip_field like any unknown field.
  switch (k.tag) {
    case 2: QOR_FIELD(name, "torque", m.torque = read_double(r, k.wire));
    case 3: QOR_FIELD(name, "speed", m.speed = read_double(r, k.wire));
    case 4: QOR_FIELD(name, "position", m.position = read_int64(r, k.wire));
    case 5: QOR_FIELD(name, "pulse_per_rotation", m.pulse_per_rotation = read_uint32(r, k.wire));
    case 6: QOR_FIELD(name, "wheel_radius", m.wheel_radius = read_double(r, k.wire));
    // Packed and unpacked occurrences both append to the same list.
    case 7: QOR_FIELD(name, "error", read_repeated_int32(r, k.wire, m.error));
    case 8: QOR_FIELD(name, "current_target", merge_optional(r, k.wire, depth, m.current_target));
    case 11: QOR_FIELD(name, "driver_temperature", m.driver_temperature = read_float(r, k.wire));
    case 12: QOR_FIELD(name, "motor_temperature", m.motor_temperature = read_float(r, k.wire));
    case 13: QOR_FIELD(name, "voltage", m.voltage = read_float(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ArmStatus& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ArmStatus";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "state", m.state = read_int32(r, k.wire));
    case 2: QOR_FIELD(name, "api_control_initialized", m.api_control_initialized = read_bool(r, k.wire));
    case 3: QOR_FIELD(name, "calibrated", m.calibrated = read_bool(r, k.wire));
    // Each occurrence appends one more motor.
    case 4: QOR_FIELD(name, "motor_status", merge_repeated(r, k.wire, depth, m.motor_status));
    case 5: QOR_FIELD(name, "parking_stop_detail", merge_optional(r, k.wire, depth, m.parking_stop_detail));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(BaseEstimatedOdometry& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "BaseEstimatedOdometry";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "speed_x", m.speed_x = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "speed_y", m.speed_y = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "speed_z", m.speed_z = read_float(r, k.wire));
    case 4: QOR_FIELD(name, "pos_x", m.pos_x = read_double(r, k.wire));
    case 5: QOR_FIELD(name, "pos_y", m.pos_y = read_double(r, k.wire));
    case 6: QOR_FIELD(name, "pos_z", m.pos_z = read_double(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(BaseStatus& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "BaseStatus";
  // Numbers 6 to 9 are not listed and are skipped as unknown.
  switch (k.tag) {
    case 1: QOR_FIELD(name, "state", m.state = read_int32(r, k.wire));
    case 2: QOR_FIELD(name, "api_control_initialized", m.api_control_initialized = read_bool(r, k.wire));
    case 3: QOR_FIELD(name, "battery_voltage", m.battery_voltage = read_float(r, k.wire));
    case 4: QOR_FIELD(name, "battery_thousandth", m.battery_thousandth = read_int32(r, k.wire));
    case 5: QOR_FIELD(name, "motor_status", merge_repeated(r, k.wire, depth, m.motor_status));
    case 10: QOR_FIELD(name, "battery_charging", m.battery_charging = read_bool(r, k.wire));
    case 11: QOR_FIELD(name, "parking_stop_detail", merge_optional(r, k.wire, depth, m.parking_stop_detail));
    case 12: QOR_FIELD(name, "warning", m.warning = read_int32(r, k.wire));
    case 13: QOR_FIELD(name, "estimated_odometry", merge_optional(r, k.wire, depth, m.estimated_odometry));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(LinearLiftStatus& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "LinearLiftStatus";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "calibrated", m.calibrated = read_bool(r, k.wire));
    case 2: QOR_FIELD(name, "state", m.state = read_int32(r, k.wire));
    case 3: QOR_FIELD(name, "max_pos", m.max_pos = read_int64(r, k.wire));
    case 4: QOR_FIELD(name, "current_pos", m.current_pos = read_int64(r, k.wire));
    case 5: QOR_FIELD(name, "pulse_per_rotation", m.pulse_per_rotation = read_int32(r, k.wire));
    case 6: QOR_FIELD(name, "max_speed", m.max_speed = read_int32(r, k.wire));
    case 7: QOR_FIELD(name, "speed", m.speed = read_int32(r, k.wire));
    case 10: QOR_FIELD(name, "parking_stop_detail", merge_optional(r, k.wire, depth, m.parking_stop_detail));
    case 11: QOR_FIELD(name, "custom_button_pressed", m.custom_button_pressed = read_bool(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(RotateLiftStatus& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "RotateLiftStatus";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "calibrated", m.calibrated = read_bool(r, k.wire));
    case 2: QOR_FIELD(name, "state", m.state = read_int32(r, k.wire));
    case 3: QOR_FIELD(name, "motor_status", merge_repeated(r, k.wire, depth, m.motor_status));
    // Packed and single values mix and append in order.
    case 4: QOR_FIELD(name, "max_pos", read_repeated_int32(r, k.wire, m.max_pos));
    case 10: QOR_FIELD(name, "parking_stop_detail", merge_optional(r, k.wire, depth, m.parking_stop_detail));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ImuAcceleration& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ImuAcceleration";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "ax", m.ax = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "ay", m.ay = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "az", m.az = read_float(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ImuAngularVelocity& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ImuAngularVelocity";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "wx", m.wx = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "wy", m.wy = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "wz", m.wz = read_float(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ImuQuaternion& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ImuQuaternion";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "qx", m.qx = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "qy", m.qy = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "qz", m.qz = read_float(r, k.wire));
    case 4: QOR_FIELD(name, "qw", m.qw = read_float(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ImuData& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ImuData";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "acceleration", merge_optional(r, k.wire, depth, m.acceleration));
    case 2: QOR_FIELD(name, "angular_velocity", merge_optional(r, k.wire, depth, m.angular_velocity));
    case 3: QOR_FIELD(name, "quaternion", merge_optional(r, k.wire, depth, m.quaternion));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(GamepadRead& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "GamepadRead";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "left_stick_x", m.left_stick_x = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "left_stick_y", m.left_stick_y = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "right_stick_x", m.right_stick_x = read_float(r, k.wire));
    case 4: QOR_FIELD(name, "right_stick_y", m.right_stick_y = read_float(r, k.wire));
    case 5: QOR_FIELD(name, "left_bumper", m.left_bumper = read_bool(r, k.wire));
    case 6: QOR_FIELD(name, "right_bumper", m.right_bumper = read_bool(r, k.wire));
    case 7: QOR_FIELD(name, "left_trigger", m.left_trigger = read_float(r, k.wire));
    case 8: QOR_FIELD(name, "right_trigger", m.right_trigger = read_float(r, k.wire));
    case 9: QOR_FIELD(name, "a_button", m.a_button = read_bool(r, k.wire));
    case 10: QOR_FIELD(name, "b_button", m.b_button = read_bool(r, k.wire));
    case 11: QOR_FIELD(name, "x_button", m.x_button = read_bool(r, k.wire));
    case 12: QOR_FIELD(name, "y_button", m.y_button = read_bool(r, k.wire));
    case 13: QOR_FIELD(name, "select_button", m.select_button = read_bool(r, k.wire));
    case 14: QOR_FIELD(name, "start_button", m.start_button = read_bool(r, k.wire));
    case 15: QOR_FIELD(name, "left_stick_button", m.left_stick_button = read_bool(r, k.wire));
    case 16: QOR_FIELD(name, "right_stick_button", m.right_stick_button = read_bool(r, k.wire));
    case 17: QOR_FIELD(name, "dpad_up", m.dpad_up = read_bool(r, k.wire));
    case 18: QOR_FIELD(name, "dpad_down", m.dpad_down = read_bool(r, k.wire));
    case 19: QOR_FIELD(name, "dpad_left", m.dpad_left = read_bool(r, k.wire));
    case 20: QOR_FIELD(name, "dpad_right", m.dpad_right = read_bool(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ApiUp& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ApiUp";
  // Fields 2 to 5 are the cases of one variant; all report as "status", and a later case replaces
  // an earlier one.
  switch (k.tag) {
    case 1: QOR_FIELD(name, "robot_type", m.robot_type = read_int32(r, k.wire));
    case 2: QOR_FIELD(name, "status", merge_variant_case<BaseStatus>(r, k.wire, depth, m.status));
    case 3: QOR_FIELD(name, "status", merge_variant_case<LinearLiftStatus>(r, k.wire, depth, m.status));
    case 4: QOR_FIELD(name, "status", merge_variant_case<ArmStatus>(r, k.wire, depth, m.status));
    case 5: QOR_FIELD(name, "status", merge_variant_case<RotateLiftStatus>(r, k.wire, depth, m.status));
    case 10: QOR_FIELD(name, "imu_data", merge_optional(r, k.wire, depth, m.imu_data));
    case 11: QOR_FIELD(name, "gamepad_read", merge_optional(r, k.wire, depth, m.gamepad_read));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(MotorTargetsRef& m, Key k, Reader& r, int depth) {
  // The path names "MotorTargets" here because the wire message has no record of its own.
  switch (k.tag) {
    case 1: QOR_FIELD("MotorTargets", "targets", merge_repeated(r, k.wire, depth, m.targets));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

// Merges a MotorTargets message into the target list of a oneof case.
void merge_targets(Reader& r, Wire w, int depth, std::vector<SingleMotorTarget>& targets) {
  // A second MotorTargets for the same case appends to the same list, since select_case keeps a
  // matching case.
  MotorTargetsRef ref{targets};
  merge_message(r, w, depth, ref);
}

void merge_field(ArmCommand& m, Key k, Reader& r, int depth) {
  using C = ArmCommand::Case;
  constexpr const char* name = "ArmCommand";
  switch (k.tag) {
    case 1:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::InitRequest);
                m.flag = v);
    case 2:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::ClearStop);
                m.flag = v);
    case 3:
      // The wire type is checked before select_case so a wrong one fails without clearing the
      // record; merge_targets checks it again.
      QOR_FIELD(name, "action", check_wire(k.wire, Wire::LengthDelimited); select_case(m, C::MotorTargets);
                merge_targets(r, k.wire, depth, m.targets));
    case 4:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::Calibrate);
                m.flag = v);
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(BaseSpeed& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "BaseSpeed";
  switch (k.tag) {
    case 1: QOR_FIELD(name, "speed_x", m.speed_x = read_float(r, k.wire));
    case 2: QOR_FIELD(name, "speed_y", m.speed_y = read_float(r, k.wire));
    case 3: QOR_FIELD(name, "speed_z", m.speed_z = read_float(r, k.wire));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(BaseMotion& m, Key k, Reader& r, int depth) {
  using C = BaseMotion::Case;
  constexpr const char* name = "BaseMotion";
  switch (k.tag) {
    case 1:
      // Speed is a plain member, so occurrences of this case merge into it directly.
      QOR_FIELD(name, "motion", check_wire(k.wire, Wire::LengthDelimited); select_case(m, C::Speed);
                merge_message(r, k.wire, depth, m.speed));
    case 2:
      QOR_FIELD(name, "motion", const bool v = read_bool(r, k.wire); select_case(m, C::Stop); m.flag = v);
    case 3:
      QOR_FIELD(name, "motion", const bool v = read_bool(r, k.wire); select_case(m, C::Release); m.flag = v);
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(BaseCommand& m, Key k, Reader& r, int depth) {
  using C = BaseCommand::Case;
  constexpr const char* name = "BaseCommand";
  switch (k.tag) {
    case 1:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::InitRequest);
                m.flag = v);
    case 2:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::ClearStop);
                m.flag = v);
    case 3:
      QOR_FIELD(name, "action", check_wire(k.wire, Wire::LengthDelimited); select_case(m, C::MotorTargets);
                merge_targets(r, k.wire, depth, m.targets));
    // Number 4 is not listed and is skipped as unknown.
    case 5:
      QOR_FIELD(name, "action", check_wire(k.wire, Wire::LengthDelimited); select_case(m, C::Motion);
                merge_message(r, k.wire, depth, m.motion));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(LinearLiftCommand& m, Key k, Reader& r, int depth) {
  using C = LinearLiftCommand::Case;
  constexpr const char* name = "LinearLiftCommand";
  switch (k.tag) {
    case 1:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::InitRequest);
                m.flag = v);
    case 2:
      QOR_FIELD(name, "action", const std::int64_t v = read_int64(r, k.wire);
                select_case(m, C::TargetPosition); m.target_position = v);
    case 3:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::Calibrate);
                m.flag = v);
    case 4:
      // MaxSpeed is read as uint32, so the upper 32 bits of the varint are dropped.
      QOR_FIELD(name, "action", const std::uint32_t v = read_uint32(r, k.wire); select_case(m, C::MaxSpeed);
                m.max_speed = v);
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(RotateLiftCommand& m, Key k, Reader& r, int depth) {
  using C = RotateLiftCommand::Case;
  constexpr const char* name = "RotateLiftCommand";
  switch (k.tag) {
    case 1:
      QOR_FIELD(name, "action", const bool v = read_bool(r, k.wire); select_case(m, C::InitRequest);
                m.flag = v);
    case 2:
      QOR_FIELD(name, "action", check_wire(k.wire, Wire::LengthDelimited); select_case(m, C::MotorTargets);
                merge_targets(r, k.wire, depth, m.targets));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

void merge_field(ApiDown& m, Key k, Reader& r, int depth) {
  constexpr const char* name = "ApiDown";
  switch (k.tag) {
    // The four cases share the "command" variant; a different later case replaces the earlier one.
    case 1: QOR_FIELD(name, "command", merge_variant_case<BaseCommand>(r, k.wire, depth, m.command));
    case 2: QOR_FIELD(name, "command", merge_variant_case<LinearLiftCommand>(r, k.wire, depth, m.command));
    case 3: QOR_FIELD(name, "command", merge_variant_case<ArmCommand>(r, k.wire, depth, m.command));
    case 4: QOR_FIELD(name, "command", merge_variant_case<RotateLiftCommand>(r, k.wire, depth, m.command));
    default: skip_field(r, k.wire, k.tag, depth);
  }
}

#undef QOR_FIELD

// Example path [MotorStatus.speed, ArmStatus.motor_status, ApiUp.status] gives "failed to decode
// Protobuf message: MotorStatus.speed: ArmStatus.motor_status: ApiUp.status: invalid wire type:
// Varint (expected SixtyFourBit)". Failures while skipping unknown fields add no step, so their
// path ends at the enclosing known field.
std::string error_text(const Failure& f) {
  std::string text = "failed to decode Protobuf message: ";
  for (const Step& s : f.path) {
    text += s.message;
    text += '.';
    text += s.field;
    text += ": ";
  }
  text += f.description;
  return text;
}

template <class M>
std::variant<M, DecodeError> decode_top(std::span<const std::uint8_t> payload) {
  // The record is emplaced first, so an empty payload yields a default record. The top level has
  // no length prefix: keys are read to the exact end, starting at the full recursion limit. On
  // failure the partly filled record is replaced by the error, so partial data never leaves.
  std::variant<M, DecodeError> result;
  M& m = result.template emplace<M>();
  Reader r{payload.data(), payload.data() + payload.size()};
  try {
    while (r.p != r.end) merge_field(m, read_key(r), r, wire::kRecursionLimit);
  } catch (const Failure& f) {
    result.template emplace<DecodeError>(DecodeError{error_text(f)});
  }
  return result;
}

}  // namespace

// Decodes a whole ApiUp payload; see decode_top.
std::variant<ApiUp, DecodeError> decode_api_up(std::span<const std::uint8_t> payload) {
  return decode_top<ApiUp>(payload);
}

// Decodes a whole ApiDown payload the same way.
std::variant<ApiDown, DecodeError> decode_api_down(std::span<const std::uint8_t> payload) {
  return decode_top<ApiDown>(payload);
}

}  // namespace proto
