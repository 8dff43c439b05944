#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/codec.hpp"

namespace {

using proto::SingleMotorTarget;

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

struct EncodeCase {
  const char* name;
  proto::ApiDown message;
  std::string bytes;
};

TEST(EncodeApiDown, ArmCommandsGiveTheDocumentedBytes) {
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
      {"six empty targets", proto::make_motor_targets(std::vector<SingleMotorTarget>(6)),
       "1a 0e 1a 0c 0a 00 0a 00 0a 00 0a 00 0a 00 0a 00"},
      {"position zero", proto::make_motor_targets({SingleMotorTarget::make_position(0)}),
       "1a 06 1a 04 0a 02 18 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::encode(c.message), hex(c.bytes)) << c.name;
  }
}

}  // namespace
