#include <gtest/gtest.h>

#include "proto/codec.hpp"

namespace {

TEST(DecodeApiUp, EmptyPayloadIsAnEmptyMessage) {
  const auto r = proto::decode_api_up({});
  ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(r));
  EXPECT_EQ(std::get<proto::ApiUp>(r), proto::ApiUp{});
}

}  // namespace

namespace {

TEST(DecodeApiUp, WrongWireTypeNamesThePathInnermostFirst) {
  // ApiUp.arm_status { motor_status { speed as a varint } }
  const std::vector<std::uint8_t> bytes = {0x22, 0x04, 0x22, 0x02, 0x18, 0x01};
  const auto r = proto::decode_api_up(bytes);
  ASSERT_TRUE(std::holds_alternative<proto::DecodeError>(r));
  EXPECT_EQ(std::get<proto::DecodeError>(r).text,
            "failed to decode Protobuf message: MotorStatus.speed: ArmStatus.motor_status: ApiUp.status: "
            "invalid wire type: Varint (expected SixtyFourBit)");
}

}  // namespace
