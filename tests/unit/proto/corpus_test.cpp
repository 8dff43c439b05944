// The fuzz seeds (and any input a fuzz run found worth keeping there) replayed through the
// round-trip property of the fuzz target, so that CI guards them with the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hex.hpp"
#include "proto/codec.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class M>
void expect_round_trip(const std::variant<M, proto::DecodeError>& first,
                       std::variant<M, proto::DecodeError> (*decode)(std::span<const std::uint8_t>),
                       const std::string& name) {
  if (const auto* e = std::get_if<proto::DecodeError>(&first)) {
    EXPECT_TRUE(e->text.starts_with("failed to decode Protobuf message: ")) << name;
    return;
  }
  const auto bytes = proto::encode(std::get<M>(first));
  const auto second = decode(bytes);
  ASSERT_TRUE(std::holds_alternative<M>(second)) << name;
  EXPECT_EQ(proto::encode(std::get<M>(second)), bytes) << name;
}

TEST(FuzzSeeds, KeepTheRoundTripProperty) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QOR_FUZZ_SEEDS)) {
    const auto payload = read_file(entry.path());
    const std::string name = entry.path().filename().string();
    expect_round_trip<proto::ApiUp>(proto::decode_api_up(payload), &proto::decode_api_up, name);
    expect_round_trip<proto::ApiDown>(proto::decode_api_down(payload), &proto::decode_api_down, name);
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(FuzzSeeds, TheArmFrameSeedIsAValidSevenJointFrame) {
  const auto r = proto::decode_api_up(read_file(std::filesystem::path(QOR_FUZZ_SEEDS) / "arm_7_motors"));
  ASSERT_TRUE(std::holds_alternative<proto::ApiUp>(r));
  const auto& up = std::get<proto::ApiUp>(r);
  EXPECT_EQ(up.robot_type, 21);
  const auto& arm = std::get<proto::ArmStatus>(up.status);
  ASSERT_EQ(arm.motor_status.size(), 7u);
  EXPECT_EQ(arm.motor_status[1].position, -559);
  EXPECT_EQ(arm.motor_status[1].error, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(arm.motor_status[2].motor_temperature, 0.0f);
  EXPECT_FALSE(arm.motor_status[2].voltage.has_value());
  EXPECT_EQ(arm.motor_status[4].position, 9000000000);
  EXPECT_EQ(arm.parking_stop_detail->category, 5);
  EXPECT_EQ(arm.parking_stop_detail->reason, "emergency stop \xe4\xb8\xad");
}

}  // namespace
