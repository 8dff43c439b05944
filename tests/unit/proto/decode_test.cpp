// Decoder tests on literal byte strings: what is accepted and how it reads, and what is
// rejected with which error text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "proto/codec.hpp"

namespace {

using proto::ApiDown;
using proto::ApiUp;
using proto::ArmStatus;
using proto::MotorStatus;
using proto::SingleMotorTarget;

// Payload of an ApiUp whose arm_status holds one MotorStatus with the given body.
std::string arm_with_motor(const std::string& motor_body) {
  // The body is measured in bytes, not hex characters, so that each length prefix is right: "20
  // 05" gives n = 2.
  const std::size_t n = hex::bytes(motor_body).size();
  // Writes a length as a base-128 varint: seven bits per byte, low group first, with 0x80 set on
  // every byte but the last. For example, 200 becomes "c8 01": 200 | 0x80 keeps the byte 0xc8, and
  // 200 >> 7 = 1 ends the loop.
  auto len = [](std::size_t v) {
    std::vector<std::uint8_t> b;
    while (v >= 0x80) {
      b.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
    return hex::text(b);
  };
  // Key 0x22 is field 4 with wire type 2 at both levels: the motor inside ArmStatus, then
  // ArmStatus inside ApiUp. An empty body still gives "22 00", a motor with no field set, and the
  // ternary avoids a trailing space. For "20 05", the inner part is "22 02 20 05" (4 bytes) and
  // the payload is "22 04 22 02 20 05".
  const std::string arm = "22 " + len(n) + (n ? " " + motor_body : "");
  return "22 " + len(hex::bytes(arm).size()) + " " + arm;
}

// The expected ApiUp carries only the ArmStatus alternative of status; every other field keeps its
// default, as the encoded payloads set nothing else.
ApiUp arm_up(std::function<void(ArmStatus&)> fill) {
  ArmStatus a;
  fill(a);
  ApiUp up;
  up.status = std::move(a);
  return up;
}

// Appends exactly one default MotorStatus before filling it, which matches the single motor that
// arm_with_motor writes.
ApiUp one_motor(std::function<void(MotorStatus&)> fill) {
  return arm_up([&](ArmStatus& a) { fill(a.motor_status.emplace_back()); });
}

// Joins n copies with single spaces; n = 0 gives an empty string. The tests use it for runs of
// "7b" (start of group 15) and "7c" (its end).
std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (s.empty() ? "" : " ") + piece;
  return s;
}

// The whole decoded ApiUp is compared with expected, so any field decoded that the case does not
// name fails it.
struct AcceptCase {
  const char* name;
  std::string bytes;
  ApiUp expected;
};

TEST(DecodeApiUp, AcceptedPayloadsReadAsExpected) {
  const std::vector<AcceptCase> cases = {
      {"empty payload", "", ApiUp{}},
      {"arm status without motors or stop", "22 00", arm_up([](ArmStatus&) {})},
      {"error codes as single varints", arm_with_motor("38 01 38 02 38 03"), one_motor([](MotorStatus& m) {
         // Key 0x38 is field 7 as a varint: three entries, each appended in order.
         m.error = {1, 2, 3};
       })},
      {"error codes packed", arm_with_motor("3a 03 01 02 03"), one_motor([](MotorStatus& m) {
         // Key 0x3a is the same field length-delimited: a packed run of 3 bytes holding 1, 2 and
         // 3.
         m.error = {1, 2, 3};
       })},
      {"error codes mixed", arm_with_motor("38 01 3a 01 02 3a 00 38 03"), one_motor([](MotorStatus& m) {
         // Singles and packed runs append in the order met. The empty run "3a 00" adds nothing, so
         // 1, 2 and 3 still result.
         m.error = {1, 2, 3};
       })},
      {"negative error code, 10-byte varint", arm_with_motor("38 ff ff ff ff ff ff ff ff ff 01"),
       one_motor([](MotorStatus& m) { m.error = {-1}; })},
      {"unknown field 9 as varint", arm_with_motor("48 96 01 20 05"),
       one_motor([](MotorStatus& m) { m.position = 5; })},
      {"unknown field 9 as 64-bit", arm_with_motor("49 01 02 03 04 05 06 07 08 20 05"),
       one_motor([](MotorStatus& m) { m.position = 5; })},
      {"unknown field 9 length-delimited", arm_with_motor("4a 02 ff ff 20 05"),
       one_motor([](MotorStatus& m) { m.position = 5; })},
      {"unknown field 9 as group", arm_with_motor("4b 08 01 13 0a 00 14 4c 20 05"),
       one_motor([](MotorStatus& m) { m.position = 5; })},
      {"unknown field 9 as 32-bit", arm_with_motor("4d 01 02 03 04 20 05"),
       one_motor([](MotorStatus& m) { m.position = 5; })},
      {"negative position, 10-byte varint", arm_with_motor("20 d1 fb ff ff ff ff ff ff ff 01"),
       one_motor([](MotorStatus& m) { m.position = -559; })},
      {"arm status then base status", "22 02 08 01 12 02 08 07",
       [] {
         // The arm status (field 4) comes first, then the base status (field 2, "12 02 08 07").
         // The later member of the same oneof replaces the earlier, so only the base with state 7
         // remains.
         ApiUp up;
         proto::BaseStatus b;
         b.state = 7;
         up.status = b;
         return up;
       }()},
      {"motor temperature absent", arm_with_motor("20 01"),
       one_motor([](MotorStatus& m) { m.position = 1; })},
      {"motor temperature zero", arm_with_motor("65 00 00 00 00"),
       one_motor([](MotorStatus& m) { m.motor_temperature = 0.0f; })},
      {"all motor fields",
       arm_with_motor("11 00 00 00 00 00 00 d0 3f 19 00 00 00 00 00 00 e0 bf 20 80 10 28 80 20 "
                      "31 00 00 00 00 00 00 f0 3f 3a 01 07 42 03 18 b4 10 5d 00 00 12 42 65 00 00 25 42 "
                      "6d cd cc c0 41"),
       one_motor([](MotorStatus& m) {
         // The doubles are little-endian IEEE (d0 3f is 0.25). Position "80 10" is 0 + (0x10 << 7)
         // = 2048, and pulse_per_rotation "80 20" is 32 << 7 = 4096. The target "18 b4 10" is a
         // position of 0x34 + 2048 = 2100.
         m.torque = 0.25;
         m.speed = -0.5;
         m.position = 2048;
         m.pulse_per_rotation = 4096;
         m.wheel_radius = 1.0;
         m.error = {7};
         m.current_target = SingleMotorTarget::make_position(2100);
         m.driver_temperature = 36.5f;
         m.motor_temperature = 41.25f;
         m.voltage = 24.1f;
       })},
      {"last scalar wins", "08 01 08 02",
       [] {
         // robot_type appears twice; the decoder keeps the last value, 2.
         ApiUp up;
         up.robot_type = 2;
         return up;
       }()},
      // A key is any varint of at most 32 bits, however many bytes it is written in.
      {"key written in six bytes", "88 80 80 80 80 00 15",
       [] {
         // The key bytes carry 0x08 in their lowest seven bits and zero in all the later groups,
         // so the key is 8 (field 1, varint). The value 0x15 is 21.
         ApiUp up;
         up.robot_type = 21;
         return up;
       }()},
      {"repeated arm status merges and appends", "22 04 08 05 22 00 22 04 10 01 22 00",
       arm_up([](ArmStatus& a) {
         // The two arm statuses merge. state = 5 comes from the first and api_control_initialized
         // from the second, and each contributes one empty motor, so two motors result.
         a.state = 5;
         a.api_control_initialized = true;
         a.motor_status.resize(2);
       })},
      {"stop detail merges", "22 06 2a 04 0a 02 68 69 22 04 2a 02 10 05", arm_up([](ArmStatus& a) {
         // The first stop detail sets the reason "hi" (68 69). The second sets only category 5 in
         // field 2, and the reason survives the merge.
         a.parking_stop_detail = proto::ParkingStopDetail{"hi", 5, false};
       })},
      {"same target case merges", arm_with_motor("42 02 18 05 42 00"),
       one_motor([](MotorStatus& m) { m.current_target = SingleMotorTarget::make_position(5); })},
      {"other target case replaces", arm_with_motor("42 02 18 05 42 02 20 00"),
       one_motor([](MotorStatus& m) { m.current_target = SingleMotorTarget::make_brake(false); })},
      {"empty current target is present", arm_with_motor("42 00"),
       one_motor([](MotorStatus& m) { m.current_target = SingleMotorTarget{}; })},
      {"int32 keeps the low 32 bits", "08 85 80 80 80 10",
       [] {
         // "85 80 80 80 10" is 5 + (0x10 << 28) = 5 + 2^32; keeping the low 32 bits leaves 5.
         ApiUp up;
         up.robot_type = 5;
         return up;
       }()},
      {"negative int32", "08 fe ff ff ff ff ff ff ff ff 01",
       [] {
         // A negative int32 is sign-extended to 64 bits on the wire, so it takes the full ten
         // bytes.
         ApiUp up;
         up.robot_type = -2;
         return up;
       }()},
      {"uint32 keeps the low 32 bits", arm_with_motor("28 ff ff ff ff 1f"),
       one_motor([](MotorStatus& m) { m.pulse_per_rotation = 0xffffffffu; })},
      {"bool is the whole varint", "22 06 10 80 80 80 80 10",
       arm_up([](ArmStatus& a) { a.api_control_initialized = true; })},
      {"bool from a value of 2", "22 02 18 02", arm_up([](ArmStatus& a) { a.calibrated = true; })},
      {"largest field number skipped", "f8 ff ff ff 0f 01", ApiUp{}},
      {"unknown fields at the top", "30 01 39 00 00 00 00 00 00 00 00 42 00 4d 00 00 00 00 08 03",
       [] {
         // Fields 6 (varint), 7 (64-bit), 8 (length-delimited) and 9 (32-bit) are unknown at the
         // top and are skipped. Field 1 after them still reads 3.
         ApiUp up;
         up.robot_type = 3;
         return up;
       }()},
      {"100 nested groups", repeat("7b", 100) + " " + repeat("7c", 100), ApiUp{}},
      {"99 nested groups inside the arm status", "22 c6 01 " + repeat("7b", 99) + " " + repeat("7c", 99),
       arm_up([](ArmStatus&) {})},
      {"multi-byte UTF-8 reason", "22 0d 2a 0b 0a 09 c3 a9 e4 b8 ad f0 9f 98 80", arm_up([](ArmStatus& a) {
         // Two-, three- and four-byte UTF-8 sequences are accepted and kept byte for byte.
         a.parking_stop_detail = proto::ParkingStopDetail{"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 0, false};
       })},
      {"imu and gamepad", "52 07 0a 05 0d 00 00 80 3f 5a 03 a0 01 01",
       [] {
         // Field 10 holds a nested acceleration whose float field 1 is 1.0 (00 00 80 3f). In the
         // gamepad (field 11), key "a0 01" is 0x20 + 128 = 160, which is field 20 as a varint,
         // here set to 1.
         ApiUp up;
         up.imu_data = proto::ImuData{proto::ImuAcceleration{1.0f, 0, 0}, std::nullopt, std::nullopt};
         up.gamepad_read = proto::GamepadRead{};
         up.gamepad_read->dpad_right = true;
         return up;
       }()},
      {"rotate lift max_pos mixed", "2a 06 20 01 22 02 02 03",
       [] {
         // Field 5 carries the rotating lift. Its max_pos (field 4) gets 1 as a single varint,
         // then 2 and 3 from a packed run of two bytes.
         ApiUp up;
         proto::RotateLiftStatus r;
         r.max_pos = {1, 2, 3};
         up.status = r;
         return up;
       }()},
  };
  // A refused case is reported with its name, and the loop goes on, so one failure does not hide
  // the rest.
  for (const auto& c : cases) {
    const auto r = proto::decode_api_up(hex::bytes(c.bytes));
    if (const auto* e = std::get_if<proto::DecodeError>(&r)) {
      ADD_FAILURE() << c.name << ": " << e->text;
      continue;
    }
    EXPECT_EQ(std::get<ApiUp>(r), c.expected) << c.name;
  }
}

// The same motor with and without a zero temperature must differ: optional presence, not the
// value, tells them apart.
TEST(DecodeApiUp, OptionalTemperatureZeroIsNotAbsent) {
  const auto absent = std::get<ApiUp>(proto::decode_api_up(hex::bytes(arm_with_motor(""))));
  const auto zero = std::get<ApiUp>(proto::decode_api_up(hex::bytes(arm_with_motor("65 00 00 00 00"))));
  EXPECT_FALSE(std::get<ArmStatus>(absent.status).motor_status.at(0).motor_temperature.has_value());
  EXPECT_EQ(std::get<ArmStatus>(zero.status).motor_status.at(0).motor_temperature, 0.0f);
}

// The error text is compared in full with the common prefix added, so both the path and the fault
// must match.
struct RejectCase {
  const char* name;
  std::string bytes;
  std::string error;  // after "failed to decode Protobuf message: "
};

const std::string kMotorPath = "MotorStatus.";
// Paths list the innermost field first; each enclosing field follows after ": ". This is the tail
// shared by every fault inside the one motor of arm_with_motor.
const std::string kArmPath = "ArmStatus.motor_status: ApiUp.status: ";

// Each case names the field where decoding stopped and the kind of fault, through every level of
// nesting.
TEST(DecodeApiUp, RejectedPayloadsNameTheFieldAndTheFault) {
  const std::vector<RejectCase> cases = {
      {"speed as varint", arm_with_motor("18 01"),
       "MotorStatus.speed: " + kArmPath + "invalid wire type: Varint (expected SixtyFourBit)"},
      {"truncated key", "80", "invalid varint"},
      {"truncated value varint", "08", "ApiUp.robot_type: invalid varint"},
      {"truncated varint inside a motor", arm_with_motor("20 80"),
       "MotorStatus.position: " + kArmPath + "invalid varint"},
      {"varint of 11 bytes", "08 ff ff ff ff ff ff ff ff ff ff 01", "ApiUp.robot_type: invalid varint"},
      {"varint wider than 64 bits", "08 ff ff ff ff ff ff ff ff ff 02", "ApiUp.robot_type: invalid varint"},
      {"field number 0", "00", "invalid tag value: 0"},
      {"field number 0, length-delimited", "02 00", "invalid tag value: 0"},
      {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"wire type 7 with field 0", "07", "invalid wire type value: 7"},
      {"robot_type as 32-bit", "0d 00 00 00 00",
       "ApiUp.robot_type: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"robot_type as group", "0b 0c", "ApiUp.robot_type: invalid wire type: StartGroup (expected Varint)"},
      {"robot_type as end group", "0c", "ApiUp.robot_type: invalid wire type: EndGroup (expected Varint)"},
      {"arm status as varint", "20 01", "ApiUp.status: invalid wire type: Varint (expected LengthDelimited)"},
      {"imu data as 64-bit", "51 00 00 00 00 00 00 00 00",
       "ApiUp.imu_data: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"motor list as varint", "22 02 20 01",
       "ArmStatus.motor_status: ApiUp.status: invalid wire type: Varint (expected LengthDelimited)"},
      {"error codes as 64-bit", arm_with_motor("39 00 00 00 00 00 00 00 00"),
       "MotorStatus.error: " + kArmPath + "invalid wire type: SixtyFourBit (expected Varint)"},
      {"temperature as 64-bit", arm_with_motor("61 00 00 00 00 00 00 00 00"),
       "MotorStatus.motor_temperature: " + kArmPath +
           "invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"torque target as varint", arm_with_motor("42 02 08 01"),
       "SingleMotorTarget.target: MotorStatus.current_target: " + kArmPath +
           "invalid wire type: Varint (expected SixtyFourBit)"},
      {"reason as varint", "22 04 2a 02 08 01",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"arm status longer than the payload", "22 05 08 01", "ApiUp.status: buffer underflow"},
      {"speed cut short", "22 05 22 03 19 00 00", "MotorStatus.speed: " + kArmPath + "buffer underflow"},
      {"temperature cut short", arm_with_motor("65 00 00"),
       "MotorStatus.motor_temperature: " + kArmPath + "buffer underflow"},
      {"unknown value longer than the payload", "7a 05 00", "buffer underflow"},
      {"unknown 64-bit cut short", "79 00 00", "buffer underflow"},
      {"arm field overruns the arm status", "22 02 08 96 01", "ApiUp.status: delimited length exceeded"},
      {"packed codes overrun their run", "22 07 22 05 3a 02 01 96 01",
       "MotorStatus.error: " + kArmPath + "delimited length exceeded"},
      {"packed codes longer than the payload", arm_with_motor("3a 05 01"),
       "MotorStatus.error: " + kArmPath + "buffer underflow"},
      {"end group outside a group", "7c", "unexpected end group tag"},
      {"end group of another field", "7b 84 01", "unexpected end group tag"},
      {"end group of another field inside a motor", arm_with_motor("4b 54"),
       kArmPath + "unexpected end group tag"},
      {"group never closed", "7b 08 01", "invalid varint"},
      {"101 nested groups", repeat("7b", 101) + " " + repeat("7c", 101), "recursion limit reached"},
      {"a field inside 100 nested groups", repeat("7b", 100) + " 08 01 " + repeat("7c", 100),
       "recursion limit reached"},
      {"100 nested groups inside the arm status", "22 c8 01 " + repeat("7b", 100) + " " + repeat("7c", 100),
       "ApiUp.status: recursion limit reached"},
      {"reason not UTF-8", "22 05 2a 03 0a 01 ff",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid string value: data is not UTF-8 encoded"},
      {"reason with a surrogate", "22 07 2a 05 0a 03 ed a0 80",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid string value: data is not UTF-8 encoded"},
      {"reason with an overlong form", "22 06 2a 04 0a 02 c0 80",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid string value: data is not UTF-8 encoded"},
      {"reason above U+10FFFF", "22 08 2a 06 0a 04 f4 90 80 80",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid string value: data is not UTF-8 encoded"},
      {"reason with a cut character", "22 06 2a 04 0a 02 e4 b8",
       "ParkingStopDetail.reason: ArmStatus.parking_stop_detail: ApiUp.status: "
       "invalid string value: data is not UTF-8 encoded"},
      {"field number 0 inside the arm status", "22 01 00", "ApiUp.status: invalid tag value: 0"},
      {"key cut inside a motor", "22 03 22 01 80", kArmPath + "invalid varint"},
      {"good fields, then a bad one", "08 07 22 02 08 01 0f", "invalid wire type value: 7"},
      {"gamepad button as 32-bit", "5a 06 85 01 00 00 00 00",
       "GamepadRead.right_stick_button: ApiUp.gamepad_read: invalid wire type: ThirtyTwoBit (expected "
       "Varint)"},
  };
  // Every DecodeError text begins with this prefix; the cases hold only the part after it.
  const std::string prefix = "failed to decode Protobuf message: ";
  for (const auto& c : cases) {
    const auto r = proto::decode_api_up(hex::bytes(c.bytes));
    // ASSERT stops the test at the first accepted case, since std::get on the next line would
    // throw otherwise.
    ASSERT_TRUE(std::holds_alternative<proto::DecodeError>(r)) << c.name << " was accepted";
    EXPECT_EQ(std::get<proto::DecodeError>(r).text, prefix + c.error) << c.name;
  }
}

// The frame is robot_type ("08 15") followed by one arm status holding one motor.
TEST(DecodeApiUp, EveryCutOfAValidPayloadIsRejected) {
  // A realistic frame cut at every length is either rejected or (cut between top-level
  // fields) a shorter valid message; never a crash and never garbage.
  const auto frame =
      hex::bytes("08 15 " + arm_with_motor("11 00 00 00 00 00 00 d0 3f 20 80 10 28 80 20 3a 01 07 "
                                           "42 03 18 b4 10 65 00 00 25 42"));
  const std::string prefix = "failed to decode Protobuf message: ";
  int rejected = 0;
  // n runs from 0 to size - 1, so every prefix except the whole frame is tried.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    const auto r = proto::decode_api_up(std::span(frame.data(), n));
    if (const auto* e = std::get_if<proto::DecodeError>(&r)) {
      ++rejected;
      EXPECT_TRUE(e->text.starts_with(prefix)) << e->text;
      EXPECT_TRUE(e->text.ends_with("buffer underflow") || e->text.ends_with("invalid varint")) << e->text;
    }
  }
  // Only the empty cut and the cut just after "08 15" end between top-level fields. Every other
  // cut falls inside a field and must be refused with one of the two texts checked above.
  EXPECT_EQ(rejected, static_cast<int>(frame.size()) - 2);  // the cuts after 0 and 2 bytes are whole
}

// Field 3 (command) holds the arm command, and its field 3 holds the motor targets. Each "0a"
// entry is one target: a position of 2048 (field 3, varint), a speed of 0.5 (field 2, double), a
// torque of 1.5 (field 1, double), and one with no case set.
TEST(DecodeApiDown, ReadsTheArmCommandsAndNamesItsPaths) {
  const auto targets = std::get<ApiDown>(proto::decode_api_down(hex::bytes(
      "1a 1f 1a 1d 0a 03 18 80 10 0a 09 11 00 00 00 00 00 00 e0 3f 0a 09 09 00 00 00 00 00 00 f8 3f 0a 00")));
  EXPECT_EQ(targets, proto::make_motor_targets({SingleMotorTarget::make_position(2048),
                                                SingleMotorTarget::make_speed(0.5),
                                                SingleMotorTarget::make_torque(1.5), SingleMotorTarget{}}));
  // Action field 1 set to 1 reads as the init request.
  EXPECT_EQ(std::get<ApiDown>(proto::decode_api_down(hex::bytes("1a 02 08 01"))), proto::make_init_request());
  // A later action of another case replaces the earlier one.
  EXPECT_EQ(std::get<ApiDown>(proto::decode_api_down(hex::bytes("1a 06 1a 02 0a 00 20 01"))),
            proto::make_calibrate());

  // Field 1 of the target is the torque, which must be 64-bit. A varint there is refused, and the
  // path names all four enclosing levels, innermost first.
  const auto bad = proto::decode_api_down(hex::bytes("1a 06 1a 04 0a 02 08 01"));
  ASSERT_TRUE(std::holds_alternative<proto::DecodeError>(bad));
  EXPECT_EQ(std::get<proto::DecodeError>(bad).text,
            "failed to decode Protobuf message: SingleMotorTarget.target: MotorTargets.targets: "
            "ArmCommand.action: ApiDown.command: invalid wire type: Varint (expected SixtyFourBit)");
}

}  // namespace
