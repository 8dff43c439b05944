// Encoder tests: the bytes of the commands the node sends, and the encoding rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hex.hpp"
#include "proto/codec.hpp"

namespace {

using proto::SingleMotorTarget;

// One table row: the name labels a failing expectation, message is the record to encode, and bytes
// is the expected output written as blank-separated base-16 pairs for hex::bytes.
struct EncodeCase {
  const char* name;
  proto::ApiDown message;
  std::string bytes;
};

// Joins n copies of piece with single blanks and no blank at either end, so repeat("0a 00", 2)
// gives "0a 00 0a 00". An n of zero or less gives an empty string, and callers put the separating
// blank at the end of their own prefix.
std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (s.empty() ? "" : " ") + piece;
  return s;
}

// Wraps a base command in ApiDown so the table rows below stay short.
proto::ApiDown down(proto::BaseCommand c) { return proto::ApiDown{std::move(c)}; }

TEST(EncodeApiDown, ArmCommandsGiveTheirBytes) {
  // Each row is checked twice below, once through encode and once through encode_into into a
  // shared buffer.
  const std::vector<EncodeCase> cases = {
      {"init request", proto::make_init_request(), "1a 02 08 01"},
      {"clear stop", proto::make_clear_stop(), "1a 02 10 01"},
      {"calibrate", proto::make_calibrate(), "1a 02 20 01"},
      {"brake on joint 1 only",
       proto::make_motor_targets({SingleMotorTarget::make_brake(true), SingleMotorTarget::make_brake(false)}),
       "1a 0a 1a 08 0a 02 20 01 0a 02 20 00"},
      {"position, speed, torque, none",
       proto::make_motor_targets({SingleMotorTarget::make_position(2048), SingleMotorTarget::make_speed(0.5),
                                  SingleMotorTarget::make_torque(1.5), SingleMotorTarget{}}),
       "1a 1f 1a 1d 0a 03 18 80 10 0a 09 11 00 00 00 00 00 00 e0 3f 0a 09 09 00 00 00 00 00 00 f8 3f 0a 00"},
      {"negative position", proto::make_motor_targets({SingleMotorTarget::make_position(-559)}),
       "1a 0f 1a 0d 0a 0b 18 d1 fb ff ff ff ff ff ff ff 01"},
      {"six joints without target", proto::make_motor_targets(std::vector<SingleMotorTarget>(6)),
       "1a 0e 1a 0c " + repeat("0a 00", 6)},
      {"all brakes released", proto::make_motor_targets(std::vector(3, SingleMotorTarget::make_brake(false))),
       "1a 0e 1a 0c " + repeat("0a 02 20 00", 3)},
      {"position zero is written", proto::make_motor_targets({SingleMotorTarget::make_position(0)}),
       "1a 06 1a 04 0a 02 18 00"},
      {"torque zero is written", proto::make_motor_targets({SingleMotorTarget::make_torque(0.0)}),
       "1a 0d 1a 0b 0a 09 09 00 00 00 00 00 00 00 00"},
      {"12 joints in speed mode: two-byte lengths",
       proto::make_motor_targets(std::vector(12, SingleMotorTarget::make_speed(0.5))),
       "1a 87 01 1a 84 01 " + repeat("0a 09 11 00 00 00 00 00 00 e0 3f", 12)},
      {"no targets", proto::make_motor_targets({}), "1a 02 1a 00"},
      {"a false request is still written",
       [] {
         // The action is chosen but its flag is left as constructed. The expected "08 00" shows
         // the chosen field is written even when its value is zero, unlike plain fields.
         proto::ArmCommand c;
         c.which = proto::ArmCommand::Case::InitRequest;
         return proto::ApiDown{c};
       }(),
       "1a 02 08 00"},
      {"arm command without action", proto::ApiDown{proto::ArmCommand{}}, "1a 00"},
      {"no command", proto::ApiDown{}, ""},
  };
  // One buffer is shared by all rows, so a row passes only if encode_into replaces what the
  // previous row left. Appended or leftover bytes show up as a mismatch.
  std::vector<std::uint8_t> reused;
  for (const auto& c : cases) {
    // Comparing the hex text rather than the raw vectors makes a failure print readable byte
    // strings.
    EXPECT_EQ(hex::text(proto::encode(c.message)), hex::text(hex::bytes(c.bytes))) << c.name;
    proto::encode_into(c.message, reused);
    EXPECT_EQ(hex::text(reused), hex::text(hex::bytes(c.bytes))) << c.name << " (encode_into)";
  }
}

TEST(EncodeApiDown, OtherCommandsGiveTheirBytes) {
  using B = proto::BaseCommand::Case;
  using M = proto::BaseMotion::Case;
  // Only speed_x is nonzero. As the row name says, both the -0.0f in y and the 0.0f in z are
  // expected to be left out of the command.
  proto::BaseCommand speed{B::Motion, false, {}, proto::BaseMotion{M::Speed, {1.0f, -0.0f, 0.0f}, false}};
  proto::BaseCommand zero_speed{
      B::Motion, false, {}, proto::BaseMotion{M::Speed, {-0.0f, 0.0f, -0.0f}, false}};
  proto::BaseCommand stop{B::Motion, false, {}, proto::BaseMotion{M::Stop, {}, true}};
  proto::BaseCommand targets{B::MotorTargets, false, {SingleMotorTarget::make_brake(true)}, {}};
  // -1 written as a varint fills ten bytes, nine with the continuation bit and a final 01, which
  // is the long run expected in the lift position row.
  proto::LinearLiftCommand lift{proto::LinearLiftCommand::Case::TargetPosition, false, -1, 0};
  // 300 is written as the varint ac 02. Its low seven bits are 0x2c, and adding the continuation
  // bit gives 0xac; then 300 >> 7 leaves 2.
  proto::LinearLiftCommand lift_speed{proto::LinearLiftCommand::Case::MaxSpeed, false, 0, 300};
  proto::RotateLiftCommand rotate{proto::RotateLiftCommand::Case::MotorTargets, false, {SingleMotorTarget{}}};
  const std::vector<EncodeCase> cases = {
      {"base speed: zero and minus zero left out", down(speed), "0a 09 2a 07 0a 05 0d 00 00 80 3f"},
      {"base speed all zero", down(zero_speed), "0a 04 2a 02 0a 00"},
      {"base stop", down(stop), "0a 04 2a 02 10 01"},
      {"base targets", down(targets), "0a 06 1a 04 0a 02 20 01"},
      {"lift position", proto::ApiDown{lift}, "12 0b 10 ff ff ff ff ff ff ff ff ff 01"},
      {"lift speed", proto::ApiDown{lift_speed}, "12 03 20 ac 02"},
      {"rotate lift targets", proto::ApiDown{rotate}, "22 04 12 02 0a 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::text(proto::encode(c.message)), hex::text(hex::bytes(c.bytes))) << c.name;
  }
}

// The big message is encoded first so the buffer reaches its largest size. Alternating 100 times
// with a smaller message then checks that encode_into neither reallocates nor shrinks the storage
// when the output fits.
TEST(EncodeApiDown, EncodeIntoReusesTheBuffer) {
  // Seven large negative positions, each a ten-byte varint, make this message much longer than the
  // init request.
  const auto big = proto::make_motor_targets(std::vector(7, SingleMotorTarget::make_position(-123456789)));
  const auto small = proto::make_init_request();
  std::vector<std::uint8_t> out;
  proto::encode_into(big, out);
  const auto* data = out.data();
  const auto capacity = out.capacity();
  for (int i = 0; i < 100; ++i) {
    proto::encode_into(i % 2 ? small : big, out);
    // Each round must still give exactly the bytes encode gives, so reuse never leaks bytes from
    // the longer message into the shorter one.
    EXPECT_EQ(out, proto::encode(i % 2 ? small : big));
  }
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.capacity(), capacity);
}

TEST(EncodeApiUp, FollowsTheImplicitPresenceRules) {
  proto::MotorStatus m;
  m.speed = -0.0;                          // bit pattern not zero: written
  m.error = {0, -1};                       // packed
  m.current_target = SingleMotorTarget{};  // present though empty
  m.motor_temperature = 0.0f;              // optional: written when present
  proto::ArmStatus a;
  a.motor_status = {m, proto::MotorStatus{}};
  // The stop detail is engaged but empty, and an engaged optional submessage is expected in the
  // output even with nothing inside it.
  a.parking_stop_detail = proto::ParkingStopDetail{};
  proto::ApiUp up;
  up.status = a;
  EXPECT_EQ(hex::text(proto::encode(up)),
            "22 23 22 1d 19 00 00 00 00 00 00 00 80 3a 0b 00 ff ff ff ff ff ff ff ff ff 01 "
            "42 00 65 00 00 00 00 22 00 2a 00");
  // An ApiUp with nothing set encodes to zero bytes.
  EXPECT_EQ(hex::text(proto::encode(proto::ApiUp{})), "");
}

// NaN never compares equal, so the checks are on isnan and on re-encoding to the same bytes rather
// than on == between records.
TEST(EncodeApiUp, NanSurvivesTheRoundTrip) {
  proto::MotorStatus m;
  m.torque = std::numeric_limits<double>::quiet_NaN();
  m.voltage = std::numeric_limits<float>::quiet_NaN();
  proto::ApiUp up;
  up.status = proto::ArmStatus{0, false, false, {m}, std::nullopt};
  const auto bytes = proto::encode(up);
  const auto back = std::get<proto::ApiUp>(proto::decode_api_up(bytes));
  const auto& motor = std::get<proto::ArmStatus>(back.status).motor_status.at(0);
  EXPECT_TRUE(std::isnan(motor.torque));
  EXPECT_TRUE(std::isnan(*motor.voltage));
  // Equal bytes after decoding and re-encoding show that the NaN bit patterns themselves were
  // kept, not merely some NaN.
  EXPECT_EQ(proto::encode(back), bytes);
}

}  // namespace
