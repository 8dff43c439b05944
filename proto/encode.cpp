// Encoder of ApiDown and ApiUp (standard protobuf binary rules, proto3).
//
// Every message is written in two passes: the size of each embedded message is computed
// first (body_size), so that the output buffer is sized once and written straight through
// (write_body). Fields go out in field-number order:
// - a oneof case that is set is always written, whatever its value;
// - scalars with implicit presence only when not zero (floating point: when the bit pattern
//   is not zero, as libprotobuf does; the base speed floats of a downstream command: when
//   not equal to 0.0, so -0.0 is omitted too); `optional` scalars whenever present;
// - repeated int32 packed; every element of a repeated message, even an empty one.
#include <cstring>
#include <type_traits>
#include <variant>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {
namespace {

using wire::key_size;
using wire::varint_size;
using wire::Wire;

// Cursor over a caller-supplied byte buffer. It advances with every write and never checks bounds,
// so the buffer must already hold exactly the bytes that the matching body_size reported.
// encode_top guarantees this by resizing the output vector first.
class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}

  // Base-128 varint, low 7 bits first. Every byte except the last has its high bit set. For
  // example, 300 goes out as 0xAC 0x02: the low seven bits 0x2C get 0x80 added, then 300 >> 7 = 2
  // ends the loop. A 64-bit value takes at most 10 bytes.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  // The field key is the tag shifted left by 3, with the wire type in the low three bits. Tags up
  // to 15 fit in one byte. Tag 16 gives 128, which needs a second varint byte, and this matches
  // the key_size figures used in sizing.
  void key(std::uint32_t tag, Wire w) { varint((std::uint64_t{tag} << 3) | static_cast<std::uint32_t>(w)); }
  void fixed64(double v) {
    std::memcpy(p_, &v, 8);  // little-endian host
    p_ += 8;
  }
  // Same host-byte-order copy as fixed64, so four bytes of the float's representation are emitted
  // unchanged.
  void fixed32(float v) {
    std::memcpy(p_, &v, 4);
    p_ += 4;
  }
  // Skips memcpy when n is zero, so an empty source never hands memcpy a pointer it would be
  // undefined to use. The cursor still advances by n, which is zero.
  void bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  // Current write cursor. Subtracting the buffer start from it gives the number of bytes written
  // so far.
  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

// Signed 32-bit values are sign-extended to 64 bits on the wire.
constexpr std::uint64_t int32_bits(std::int32_t v) { return static_cast<std::uint64_t>(std::int64_t{v}); }
// Reinterprets two's complement as unsigned, so any negative value becomes a 10-byte varint. For
// example, -1 becomes 0xFFFF'FFFF'FFFF'FFFF.
constexpr std::uint64_t int64_bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Tests the raw bit pattern rather than comparing with 0.0. So -0.0, whose sign bit is set, counts
// as nonzero and is encoded, and NaN is encoded as well.
bool nonzero_bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b != 0;
}
bool nonzero_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b != 0;
}

// ---- field helpers: sizes ----

constexpr std::size_t varint_field_size(std::uint32_t tag, std::uint64_t v) {
  // Total bytes for a varint field: its key plus the value's varint length.
  return key_size(tag) + varint_size(v);
}
constexpr std::size_t delimited_field_size(std::uint32_t tag, std::size_t body) {
  // Key, then the length prefix as a varint, then the body itself. For example, a 200-byte body
  // under tag 8 costs 1 + 2 + 200 = 203 bytes, because 200 is at least 0x80 and its varint needs
  // two bytes.
  return key_size(tag) + varint_size(body) + body;
}

// ---- per-message sizes ----

std::size_t body_size(const SingleMotorTarget& m) {
  using C = SingleMotorTarget::Case;
  // A set oneof case is counted whatever its value. Each tag here is below 16, so its key is one
  // byte.
  switch (m.which) {
    case C::None: return 0;
    case C::Torque:
    // One-byte key plus the eight fixed bytes that write_double emits.
    case C::Speed: return 1 + 8;
    case C::Position: return 1 + varint_size(int64_bits(m.position));
    // A bool varint is always one byte, so even a false brake costs 2.
    case C::Brake: return 1 + 1;
  }
  // Reached only when which holds a value outside the listed enumerators; nothing is written for
  // it either.
  return 0;
}

// Each target is wrapped as field 1 of the enclosing targets message. A target with no case set
// still costs 2 bytes: its key and a zero length.
std::size_t targets_body_size(const std::vector<SingleMotorTarget>& targets) {
  std::size_t n = 0;
  for (const auto& t : targets) n += delimited_field_size(1, body_size(t));
  return n;
}

// Each condition mirrors the matching write in write_body, so the length prefix and the bytes
// actually written agree.
std::size_t body_size(const ParkingStopDetail& m) {
  std::size_t n = 0;
  if (!m.reason.empty()) n += delimited_field_size(1, m.reason.size());
  if (m.category != 0) n += varint_field_size(2, int32_bits(m.category));
  // Key plus a single byte holding 1.
  if (m.is_remotely_clearable) n += 2;
  return n;
}

// Only the element varints are counted. The caller adds the key and the length prefix once for the
// whole run, and each negative element adds 10 bytes.
std::size_t packed_body_size(const std::vector<std::int32_t>& v) {
  std::size_t n = 0;
  for (std::int32_t x : v) n += varint_size(int32_bits(x));
  return n;
}

std::size_t body_size(const MotorStatus& m) {
  std::size_t n = 0;
  // Nine is a one-byte key plus an eight-byte fixed64, matching what write_implicit emits for a
  // double.
  if (nonzero_bits(m.torque)) n += 9;
  if (nonzero_bits(m.speed)) n += 9;
  if (m.position != 0) n += varint_field_size(4, int64_bits(m.position));
  // The value is passed straight to varint_size, without int32_bits, exactly as write_body passes
  // it to write_varint.
  if (m.pulse_per_rotation != 0) n += varint_field_size(5, m.pulse_per_rotation);
  if (nonzero_bits(m.wheel_radius)) n += 9;
  // An empty list is skipped entirely; it does not produce a zero-length packed field.
  if (!m.error.empty()) n += delimited_field_size(7, packed_body_size(m.error));
  if (m.current_target) n += delimited_field_size(8, body_size(*m.current_target));
  // These optional floats count whenever present, even at 0.0: a key plus four bytes each.
  if (m.driver_temperature) n += 5;
  if (m.motor_temperature) n += 5;
  if (m.voltage) n += 5;
  return n;
}

// Every element is counted, so a default-valued status still costs its key plus a zero length
// byte.
std::size_t motors_size(std::uint32_t tag, const std::vector<MotorStatus>& motors) {
  std::size_t n = 0;
  for (const auto& s : motors) n += delimited_field_size(tag, body_size(s));
  return n;
}

// Field order in sizing doesn't affect the total, but it is kept parallel to write_body to make
// the two easy to compare.
std::size_t body_size(const ArmStatus& m) {
  std::size_t n = 0;
  if (m.state != 0) n += varint_field_size(1, int32_bits(m.state));
  if (m.api_control_initialized) n += 2;
  if (m.calibrated) n += 2;
  n += motors_size(4, m.motor_status);
  if (m.parking_stop_detail) n += delimited_field_size(5, body_size(*m.parking_stop_detail));
  return n;
}

// Floats take 5 bytes and doubles take 9. Fields 1 to 6 all have one-byte keys.
std::size_t body_size(const BaseEstimatedOdometry& m) {
  std::size_t n = 0;
  for (float f : {m.speed_x, m.speed_y, m.speed_z}) n += nonzero_bits(f) ? 5 : 0;
  for (double d : {m.pos_x, m.pos_y, m.pos_z}) n += nonzero_bits(d) ? 9 : 0;
  return n;
}

std::size_t body_size(const BaseStatus& m) {
  std::size_t n = 0;
  if (m.state != 0) n += varint_field_size(1, int32_bits(m.state));
  if (m.api_control_initialized) n += 2;
  if (nonzero_bits(m.battery_voltage)) n += 5;
  if (m.battery_thousandth != 0) n += varint_field_size(4, int32_bits(m.battery_thousandth));
  n += motors_size(5, m.motor_status);
  // An optional bool counts whenever present, so a stored false still costs 2 bytes.
  if (m.battery_charging) n += 2;
  if (m.parking_stop_detail) n += delimited_field_size(11, body_size(*m.parking_stop_detail));
  // Optional enum or int32 value, counted whenever present, including zero. Negative values cost
  // 10 bytes after sign extension.
  if (m.warning) n += varint_field_size(12, int32_bits(*m.warning));
  if (m.estimated_odometry) n += delimited_field_size(13, body_size(*m.estimated_odometry));
  return n;
}

std::size_t body_size(const LinearLiftStatus& m) {
  std::size_t n = 0;
  if (m.calibrated) n += 2;
  if (m.state != 0) n += varint_field_size(2, int32_bits(m.state));
  if (m.max_pos != 0) n += varint_field_size(3, int64_bits(m.max_pos));
  if (m.current_pos != 0) n += varint_field_size(4, int64_bits(m.current_pos));
  if (m.pulse_per_rotation != 0) n += varint_field_size(5, int32_bits(m.pulse_per_rotation));
  if (m.max_speed != 0) n += varint_field_size(6, int32_bits(m.max_speed));
  if (m.speed != 0) n += varint_field_size(7, int32_bits(m.speed));
  if (m.parking_stop_detail) n += delimited_field_size(10, body_size(*m.parking_stop_detail));
  // Optional field 11: present means 2 bytes, whether the stored value is true or false.
  if (m.custom_button_pressed) n += 2;
  return n;
}

std::size_t body_size(const RotateLiftStatus& m) {
  std::size_t n = 0;
  if (m.calibrated) n += 2;
  if (m.state != 0) n += varint_field_size(2, int32_bits(m.state));
  n += motors_size(3, m.motor_status);
  // Packed like the motor error codes, and skipped when empty.
  if (!m.max_pos.empty()) n += delimited_field_size(4, packed_body_size(m.max_pos));
  if (m.parking_stop_detail) n += delimited_field_size(10, body_size(*m.parking_stop_detail));
  return n;
}

// Each component is a float field with a one-byte key, so a fully zero acceleration has an empty
// body.
std::size_t body_size(const ImuAcceleration& m) {
  return (nonzero_bits(m.ax) ? 5 : 0) + (nonzero_bits(m.ay) ? 5 : 0) + (nonzero_bits(m.az) ? 5 : 0);
}
std::size_t body_size(const ImuAngularVelocity& m) {
  return (nonzero_bits(m.wx) ? 5 : 0) + (nonzero_bits(m.wy) ? 5 : 0) + (nonzero_bits(m.wz) ? 5 : 0);
}
std::size_t body_size(const ImuQuaternion& m) {
  return (nonzero_bits(m.qx) ? 5 : 0) + (nonzero_bits(m.qy) ? 5 : 0) + (nonzero_bits(m.qz) ? 5 : 0) +
         (nonzero_bits(m.qw) ? 5 : 0);
}

// Absent sub-messages add nothing. A present one adds at least 2 bytes even when all its
// components are zero.
std::size_t body_size(const ImuData& m) {
  std::size_t n = 0;
  if (m.acceleration) n += delimited_field_size(1, body_size(*m.acceleration));
  if (m.angular_velocity) n += delimited_field_size(2, body_size(*m.angular_velocity));
  if (m.quaternion) n += delimited_field_size(3, body_size(*m.quaternion));
  return n;
}

// Sticks and triggers are floats at 5 bytes. Buttons and bumpers are bools at 2 bytes when true.
std::size_t body_size(const GamepadRead& m) {
  std::size_t n = 0;
  for (float f : {m.left_stick_x, m.left_stick_y, m.right_stick_x, m.right_stick_y})
    n += nonzero_bits(f) ? 5 : 0;
  n += m.left_bumper ? 2 : 0;
  n += m.right_bumper ? 2 : 0;
  for (float f : {m.left_trigger, m.right_trigger}) n += nonzero_bits(f) ? 5 : 0;
  for (bool b :
       {m.a_button, m.b_button, m.x_button, m.y_button, m.select_button, m.start_button, m.left_stick_button})
    n += b ? 2 : 0;
  // Fields 16..20 take a two-byte key.
  for (bool b : {m.right_stick_button, m.dpad_up, m.dpad_down, m.dpad_left, m.dpad_right}) n += b ? 3 : 0;
  // With every input set, the total is 6 × 5 + 9 × 2 + 5 × 3 = 63 bytes.
  return n;
}

// This mapping relies on the variant listing monostate first and the statuses in field order.
// write_body(ApiUp) uses an explicit switch instead, so the two must be kept in step. For example,
// index 1 is a BaseStatus and becomes field 2 in both.
std::size_t body_size(const ApiUp& m) {
  std::size_t n = 0;
  if (m.robot_type != 0) n += varint_field_size(1, int32_bits(m.robot_type));
  // Case k of the variant is field k + 1.
  const auto tag = static_cast<std::uint32_t>(m.status.index() + 1);
  // Overload resolution on body_size picks the status type held. The empty alternative contributes
  // nothing, and no field is emitted for it.
  std::visit(
      [&n, tag](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<T, std::monostate>) n += delimited_field_size(tag, body_size(s));
      },
      m.status);
  // Fields 10 and 11 sit after the status oneof, in field-number order.
  if (m.imu_data) n += delimited_field_size(10, body_size(*m.imu_data));
  if (m.gamepad_read) n += delimited_field_size(11, body_size(*m.gamepad_read));
  return n;
}

// Flag cases cost a key plus one bool byte, whatever the flag holds.
std::size_t body_size(const ArmCommand& m) {
  using C = ArmCommand::Case;
  switch (m.which) {
    case C::None: return 0;
    case C::InitRequest:
    case C::ClearStop:
    case C::Calibrate: return 2;
    // The targets list is always framed, so an empty list still costs 2 bytes: its key and a zero
    // length.
    case C::MotorTargets: return delimited_field_size(3, targets_body_size(m.targets));
  }
  return 0;
}

// Uses a value comparison, not nonzero_bits, so -0.0 is dropped while NaN, which never equals
// zero, is kept. write_body(BaseSpeed) applies the same test.
std::size_t body_size(const BaseSpeed& m) {
  return (m.speed_x != 0.0f ? 5 : 0) + (m.speed_y != 0.0f ? 5 : 0) + (m.speed_z != 0.0f ? 5 : 0);
}

std::size_t body_size(const BaseMotion& m) {
  using C = BaseMotion::Case;
  switch (m.which) {
    case C::None: return 0;
    // A speed of all zeros still produces a 2-byte empty sub-message, because the oneof case is
    // set.
    case C::Speed: return delimited_field_size(1, body_size(m.speed));
    case C::Stop:
    case C::Release: return 2;
  }
  return 0;
}

std::size_t body_size(const BaseCommand& m) {
  using C = BaseCommand::Case;
  switch (m.which) {
    case C::None: return 0;
    case C::InitRequest:
    case C::ClearStop: return 2;
    // Field 4 is not a case here; motion is field 5.
    case C::MotorTargets: return delimited_field_size(3, targets_body_size(m.targets));
    case C::Motion: return delimited_field_size(5, body_size(m.motion));
  }
  return 0;
}

std::size_t body_size(const LinearLiftCommand& m) {
  using C = LinearLiftCommand::Case;
  switch (m.which) {
    case C::None: return 0;
    case C::InitRequest:
    case C::Calibrate: return 2;
    // Target position is sign-extended as an int64, so a negative position takes 10 bytes.
    case C::TargetPosition: return varint_field_size(2, int64_bits(m.target_position));
    // max_speed goes in without int32_bits, exactly as write_body emits it.
    case C::MaxSpeed: return varint_field_size(4, m.max_speed);
  }
  return 0;
}

std::size_t body_size(const RotateLiftCommand& m) {
  using C = RotateLiftCommand::Case;
  switch (m.which) {
    case C::None: return 0;
    case C::InitRequest: return 2;
    case C::MotorTargets: return delimited_field_size(2, targets_body_size(m.targets));
  }
  return 0;
}

// Unlike ApiUp, the command index equals the field number. For example, index 3 holds an
// ArmCommand and becomes field 3. An empty command encodes to zero bytes.
std::size_t body_size(const ApiDown& m) {
  // Case k of the variant is field k.
  const auto tag = static_cast<std::uint32_t>(m.command.index());
  return std::visit(
      [tag](const auto& c) -> std::size_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else {
          return delimited_field_size(tag, body_size(c));
        }
      },
      m.command);
}

// ---- writing ----

void write_body(Writer& w, const SingleMotorTarget& m);
// Declared ahead so that write_message and the bodies defined before a given overload can already
// call it.
void write_body(Writer& w, const ParkingStopDetail& m);
void write_body(Writer& w, const MotorStatus& m);
void write_body(Writer& w, const ArmStatus& m);
void write_body(Writer& w, const BaseEstimatedOdometry& m);
void write_body(Writer& w, const BaseStatus& m);
void write_body(Writer& w, const LinearLiftStatus& m);
void write_body(Writer& w, const RotateLiftStatus& m);
void write_body(Writer& w, const ImuAcceleration& m);
void write_body(Writer& w, const ImuAngularVelocity& m);
void write_body(Writer& w, const ImuQuaternion& m);
void write_body(Writer& w, const ImuData& m);
void write_body(Writer& w, const GamepadRead& m);
void write_body(Writer& w, const BaseSpeed& m);
void write_body(Writer& w, const BaseMotion& m);

// Frames a nested message by recomputing its body size for the length prefix and then writing the
// body. Deeper nesting therefore repeats sizing at each level. Any disagreement between body_size
// and write_body shifts the cursor past or short of the buffer that encode_top sized.
template <class M>
void write_message(Writer& w, std::uint32_t tag, const M& m) {
  w.key(tag, Wire::LengthDelimited);
  w.varint(body_size(m));
  write_body(w, m);
}

// Writes the key and one byte, 0 or 1. It is used for oneof cases and optional fields, where a
// false value must still appear.
void write_bool(Writer& w, std::uint32_t tag, bool v) {
  w.key(tag, Wire::Varint);
  w.varint(v ? 1 : 0);
}
void write_varint(Writer& w, std::uint32_t tag, std::uint64_t v) {
  w.key(tag, Wire::Varint);
  w.varint(v);
}
void write_double(Writer& w, std::uint32_t tag, double v) {
  w.key(tag, Wire::SixtyFourBit);
  w.fixed64(v);
}
void write_float(Writer& w, std::uint32_t tag, float v) {
  w.key(tag, Wire::ThirtyTwoBit);
  w.fixed32(v);
}
// Implicit presence: only when not zero.
void write_implicit(Writer& w, std::uint32_t tag, bool v) {
  if (v) write_bool(w, tag, v);
}
void write_implicit_int32(Writer& w, std::uint32_t tag, std::int32_t v) {
  if (v != 0) write_varint(w, tag, int32_bits(v));
}
void write_implicit_int64(Writer& w, std::uint32_t tag, std::int64_t v) {
  if (v != 0) write_varint(w, tag, int64_bits(v));
}
void write_implicit(Writer& w, std::uint32_t tag, double v) {
  if (nonzero_bits(v)) write_double(w, tag, v);
}
void write_implicit(Writer& w, std::uint32_t tag, float v) {
  if (nonzero_bits(v)) write_float(w, tag, v);
}
// Length prefix is the sum of element varints, computed by the same function the sizing pass used.
void write_packed(Writer& w, std::uint32_t tag, const std::vector<std::int32_t>& v) {
  if (v.empty()) return;
  w.key(tag, Wire::LengthDelimited);
  w.varint(packed_body_size(v));
  for (std::int32_t x : v) w.varint(int32_bits(x));
}

// Always writes the key and length, even for an empty list, matching the 2 bytes counted by
// delimited_field_size in sizing.
void write_targets(Writer& w, std::uint32_t tag, const std::vector<SingleMotorTarget>& targets) {
  w.key(tag, Wire::LengthDelimited);
  w.varint(targets_body_size(targets));
  for (const auto& t : targets) write_message(w, 1, t);
}

// Only the active case's field is written. The value is emitted even when it is zero or false.
void write_body(Writer& w, const SingleMotorTarget& m) {
  using C = SingleMotorTarget::Case;
  switch (m.which) {
    case C::None: break;
    case C::Torque: write_double(w, 1, m.torque); break;
    case C::Speed: write_double(w, 2, m.speed); break;
    case C::Position: write_varint(w, 3, int64_bits(m.position)); break;
    case C::Brake: write_bool(w, 4, m.brake); break;
  }
}

// The reason string is copied as raw bytes with its length prefix. No UTF-8 check is done here.
void write_body(Writer& w, const ParkingStopDetail& m) {
  if (!m.reason.empty()) {
    w.key(1, Wire::LengthDelimited);
    w.varint(m.reason.size());
    w.bytes(m.reason.data(), m.reason.size());
  }
  write_implicit_int32(w, 2, m.category);
  write_implicit(w, 3, m.is_remotely_clearable);
}

// Numbering starts at field 2. The three optional floats at fields 11 to 13 are written whenever
// present, including 0.0.
void write_body(Writer& w, const MotorStatus& m) {
  write_implicit(w, 2, m.torque);
  write_implicit(w, 3, m.speed);
  write_implicit_int64(w, 4, m.position);
  if (m.pulse_per_rotation != 0) write_varint(w, 5, m.pulse_per_rotation);
  write_implicit(w, 6, m.wheel_radius);
  write_packed(w, 7, m.error);
  if (m.current_target) write_message(w, 8, *m.current_target);
  if (m.driver_temperature) write_float(w, 11, *m.driver_temperature);
  if (m.motor_temperature) write_float(w, 12, *m.motor_temperature);
  if (m.voltage) write_float(w, 13, *m.voltage);
}

// Repeated field 4 is written between fields 3 and 5 to keep field-number order.
void write_body(Writer& w, const ArmStatus& m) {
  write_implicit_int32(w, 1, m.state);
  write_implicit(w, 2, m.api_control_initialized);
  write_implicit(w, 3, m.calibrated);
  for (const auto& s : m.motor_status) write_message(w, 4, s);
  if (m.parking_stop_detail) write_message(w, 5, *m.parking_stop_detail);
}

void write_body(Writer& w, const BaseEstimatedOdometry& m) {
  write_implicit(w, 1, m.speed_x);
  write_implicit(w, 2, m.speed_y);
  write_implicit(w, 3, m.speed_z);
  write_implicit(w, 4, m.pos_x);
  write_implicit(w, 5, m.pos_y);
  write_implicit(w, 6, m.pos_z);
}

// The repeated field 5 sits before the optionals numbered 10 to 13.
void write_body(Writer& w, const BaseStatus& m) {
  write_implicit_int32(w, 1, m.state);
  write_implicit(w, 2, m.api_control_initialized);
  write_implicit(w, 3, m.battery_voltage);
  write_implicit_int32(w, 4, m.battery_thousandth);
  for (const auto& s : m.motor_status) write_message(w, 5, s);
  // Writes the stored bool value, which can be false, because the field is present.
  if (m.battery_charging) write_bool(w, 10, *m.battery_charging);
  if (m.parking_stop_detail) write_message(w, 11, *m.parking_stop_detail);
  if (m.warning) write_varint(w, 12, int32_bits(*m.warning));
  if (m.estimated_odometry) write_message(w, 13, *m.estimated_odometry);
}

// Integer fields go through the int32 or int64 helpers according to their width, matching the
// widths used in sizing.
void write_body(Writer& w, const LinearLiftStatus& m) {
  write_implicit(w, 1, m.calibrated);
  write_implicit_int32(w, 2, m.state);
  write_implicit_int64(w, 3, m.max_pos);
  write_implicit_int64(w, 4, m.current_pos);
  write_implicit_int32(w, 5, m.pulse_per_rotation);
  write_implicit_int32(w, 6, m.max_speed);
  write_implicit_int32(w, 7, m.speed);
  if (m.parking_stop_detail) write_message(w, 10, *m.parking_stop_detail);
  if (m.custom_button_pressed) write_bool(w, 11, *m.custom_button_pressed);
}

// max_pos is a packed int32 list. It is omitted when empty, just like MotorStatus errors.
void write_body(Writer& w, const RotateLiftStatus& m) {
  write_implicit(w, 1, m.calibrated);
  write_implicit_int32(w, 2, m.state);
  for (const auto& s : m.motor_status) write_message(w, 3, s);
  write_packed(w, 4, m.max_pos);
  if (m.parking_stop_detail) write_message(w, 10, *m.parking_stop_detail);
}

void write_body(Writer& w, const ImuAcceleration& m) {
  write_implicit(w, 1, m.ax);
  write_implicit(w, 2, m.ay);
  write_implicit(w, 3, m.az);
}

void write_body(Writer& w, const ImuAngularVelocity& m) {
  write_implicit(w, 1, m.wx);
  write_implicit(w, 2, m.wy);
  write_implicit(w, 3, m.wz);
}

void write_body(Writer& w, const ImuQuaternion& m) {
  write_implicit(w, 1, m.qx);
  write_implicit(w, 2, m.qy);
  write_implicit(w, 3, m.qz);
  write_implicit(w, 4, m.qw);
}

// Each present sub-message is framed through write_message even if all of its components are zero.
void write_body(Writer& w, const ImuData& m) {
  if (m.acceleration) write_message(w, 1, *m.acceleration);
  if (m.angular_velocity) write_message(w, 2, *m.angular_velocity);
  if (m.quaternion) write_message(w, 3, *m.quaternion);
}

// Fields 16 to 20 take two-byte keys through key(), which is why sizing counts 3 bytes for each of
// them.
void write_body(Writer& w, const GamepadRead& m) {
  write_implicit(w, 1, m.left_stick_x);
  write_implicit(w, 2, m.left_stick_y);
  write_implicit(w, 3, m.right_stick_x);
  write_implicit(w, 4, m.right_stick_y);
  write_implicit(w, 5, m.left_bumper);
  write_implicit(w, 6, m.right_bumper);
  write_implicit(w, 7, m.left_trigger);
  write_implicit(w, 8, m.right_trigger);
  write_implicit(w, 9, m.a_button);
  write_implicit(w, 10, m.b_button);
  write_implicit(w, 11, m.x_button);
  write_implicit(w, 12, m.y_button);
  write_implicit(w, 13, m.select_button);
  write_implicit(w, 14, m.start_button);
  write_implicit(w, 15, m.left_stick_button);
  write_implicit(w, 16, m.right_stick_button);
  write_implicit(w, 17, m.dpad_up);
  write_implicit(w, 18, m.dpad_down);
  write_implicit(w, 19, m.dpad_left);
  write_implicit(w, 20, m.dpad_right);
}

// If this switch and the index + 1 rule in body_size(ApiUp) disagree, the length prefix and bytes
// diverge. An unknown index, including the empty monostate, writes nothing, which matches the zero
// counted in sizing.
void write_body(Writer& w, const ApiUp& m) {
  write_implicit_int32(w, 1, m.robot_type);
  switch (m.status.index()) {
    case 1: write_message(w, 2, std::get<BaseStatus>(m.status)); break;
    case 2: write_message(w, 3, std::get<LinearLiftStatus>(m.status)); break;
    case 3: write_message(w, 4, std::get<ArmStatus>(m.status)); break;
    case 4: write_message(w, 5, std::get<RotateLiftStatus>(m.status)); break;
    default: break;
  }
  if (m.imu_data) write_message(w, 10, *m.imu_data);
  if (m.gamepad_read) write_message(w, 11, *m.gamepad_read);
}

// Field numbers follow the proto, not the enumerator order: Calibrate is field 4, after
// MotorTargets at field 3.
void write_body(Writer& w, const ArmCommand& m) {
  using C = ArmCommand::Case;
  switch (m.which) {
    case C::None: break;
    case C::InitRequest: write_bool(w, 1, m.flag); break;
    case C::ClearStop: write_bool(w, 2, m.flag); break;
    case C::MotorTargets: write_targets(w, 3, m.targets); break;
    case C::Calibrate: write_bool(w, 4, m.flag); break;
  }
}

void write_body(Writer& w, const BaseSpeed& m) {
  // Implicit floats of a command: 0.0 and -0.0 are both left out.
  if (m.speed_x != 0.0f) write_float(w, 1, m.speed_x);
  // Same value test as body_size(BaseSpeed), so the counted and written bytes match for -0.0 and
  // NaN.
  if (m.speed_y != 0.0f) write_float(w, 2, m.speed_y);
  if (m.speed_z != 0.0f) write_float(w, 3, m.speed_z);
}

// Stop and Release emit the shared flag under their own tag. Speed embeds the BaseSpeed
// sub-message.
void write_body(Writer& w, const BaseMotion& m) {
  using C = BaseMotion::Case;
  switch (m.which) {
    case C::None: break;
    case C::Speed: write_message(w, 1, m.speed); break;
    case C::Stop: write_bool(w, 2, m.flag); break;
    case C::Release: write_bool(w, 3, m.flag); break;
  }
}

// The Motion case embeds a BaseMotion, which itself holds a oneof, so sizing is recomputed at two
// nested levels.
void write_body(Writer& w, const BaseCommand& m) {
  using C = BaseCommand::Case;
  switch (m.which) {
    case C::None: break;
    case C::InitRequest: write_bool(w, 1, m.flag); break;
    case C::ClearStop: write_bool(w, 2, m.flag); break;
    case C::MotorTargets: write_targets(w, 3, m.targets); break;
    case C::Motion: write_message(w, 5, m.motion); break;
  }
}

// Calibrate is field 3 here even though sizing lists it beside InitRequest; both cost 2 bytes, so
// the order doesn't change the totals.
void write_body(Writer& w, const LinearLiftCommand& m) {
  using C = LinearLiftCommand::Case;
  switch (m.which) {
    case C::None: break;
    case C::InitRequest: write_bool(w, 1, m.flag); break;
    case C::TargetPosition: write_varint(w, 2, int64_bits(m.target_position)); break;
    case C::Calibrate: write_bool(w, 3, m.flag); break;
    case C::MaxSpeed: write_varint(w, 4, m.max_speed); break;
  }
}

void write_body(Writer& w, const RotateLiftCommand& m) {
  using C = RotateLiftCommand::Case;
  switch (m.which) {
    case C::None: break;
    case C::InitRequest: write_bool(w, 1, m.flag); break;
    case C::MotorTargets: write_targets(w, 2, m.targets); break;
  }
}

// Explicit mapping from variant index to field, kept equal to the index rule used by
// body_size(ApiDown).
void write_body(Writer& w, const ApiDown& m) {
  switch (m.command.index()) {
    case 1: write_message(w, 1, std::get<BaseCommand>(m.command)); break;
    case 2: write_message(w, 2, std::get<LinearLiftCommand>(m.command)); break;
    case 3: write_message(w, 3, std::get<ArmCommand>(m.command)); break;
    case 4: write_message(w, 4, std::get<RotateLiftCommand>(m.command)); break;
    default: break;
  }
}

// Top-level messages get no key or length prefix: the output holds only the body. resize sets the
// exact length, and the writer then fills every byte. For an empty message n is 0, and nothing is
// written.
template <class M>
void encode_top(const M& m, std::vector<std::uint8_t>& out) {
  const std::size_t n = body_size(m);
  out.resize(n);
  Writer w(out.data());
  write_body(w, m);
}

}  // namespace

// Reuses the caller's vector. resize keeps its existing capacity, so repeated encodes into the
// same vector avoid reallocating once it is large enough.
void encode_into(const ApiDown& msg, std::vector<std::uint8_t>& out) { encode_top(msg, out); }

void encode_into(const ApiUp& msg, std::vector<std::uint8_t>& out) { encode_top(msg, out); }

// Returns a freshly allocated vector holding exactly the encoded bytes.
std::vector<std::uint8_t> encode(const ApiDown& msg) {
  std::vector<std::uint8_t> out;
  encode_top(msg, out);
  return out;
}

std::vector<std::uint8_t> encode(const ApiUp& msg) {
  std::vector<std::uint8_t> out;
  encode_top(msg, out);
  return out;
}

}  // namespace proto
