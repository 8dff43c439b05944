// The fuzz seeds (and any input a fuzz run found worth keeping there) replayed through the
// round-trip property of the fuzz target, so that CI guards them with the normal build.
// The seeds named in kSeeds must also decode, or be refused, as they were made to: a
// decoder that refused every input would otherwise keep the property.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "hex.hpp"
#include "proto/codec.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a seed was made for, as an upstream (ApiUp) and as a downstream (ApiDown) frame.
enum class Want { Decode, Refuse, Either };

struct Seed {
  const char* name;
  Want up;
  Want down;
};

// Every seed of fuzz/seeds that was written by hand, with what it must do. Inputs a fuzz
// run adds keep the round-trip property only.
constexpr Seed kSeeds[] = {
    {"arm_7_motors", Want::Decode, Want::Either},               // an arm's status, seven motors
    {"base_imu_gamepad", Want::Decode, Want::Either},           // a base's status with IMU and gamepad
    {"linear_lift", Want::Decode, Want::Either},                // a linear lift's status
    {"rotate_lift", Want::Decode, Want::Either},                // a rotating lift's status
    {"down_base", Want::Either, Want::Decode},                  // a base command
    {"down_lift", Want::Either, Want::Decode},                  // a linear lift command
    {"down_rotate", Want::Either, Want::Decode},                // a rotating lift command
    {"down_targets", Want::Either, Want::Decode},               // motor targets
    {"empty", Want::Decode, Want::Decode},                      // no field at all
    {"group_unknown", Want::Decode, Want::Decode},              // an unknown field as a group: skipped
    {"long_key", Want::Decode, Want::Decode},                   // an unknown field's key in six bytes
    {"refuse_truncated", Want::Refuse, Want::Refuse},           // a length beyond the end
    {"refuse_up_wrong_wire_type", Want::Refuse, Want::Either},  // robot_type as bytes
};

template <class M>
void expect_want(const std::variant<M, proto::DecodeError>& r, Want want, const std::string& what) {
  if (want == Want::Either) return;
  if (want == Want::Decode) {
    EXPECT_TRUE(std::holds_alternative<M>(r))
        << what << " is refused: " << std::get<proto::DecodeError>(r).text;
  } else {
    EXPECT_TRUE(std::holds_alternative<proto::DecodeError>(r)) << what << " decodes";
  }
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

TEST(FuzzSeeds, DecodeOrAreRefusedAsTheyWereMadeTo) {
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(QOR_FUZZ_SEEDS)) {
    present.insert(entry.path().filename().string());
  }
  for (const auto& seed : kSeeds) {
    ASSERT_TRUE(present.count(seed.name)) << seed.name << " is missing from " << QOR_FUZZ_SEEDS;
    const auto payload = read_file(std::filesystem::path(QOR_FUZZ_SEEDS) / seed.name);
    expect_want<proto::ApiUp>(proto::decode_api_up(payload), seed.up, std::string(seed.name) + " as ApiUp");
    expect_want<proto::ApiDown>(proto::decode_api_down(payload), seed.down,
                                std::string(seed.name) + " as ApiDown");
  }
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
