/*
 * Checks the ROS 1 message conversions: the type names, checksums and definitions the message
 * traits report, the exact serialized bytes of a joint parameter list, and a round trip of records
 * through serialization that compares doubles by their bits. It also checks the conversion between
 * ROS stamps and system_clock time points, including which instants a stamp can hold.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <ros/serialization.h>

#include "ros_interface/msg_conv/complex_type_ros.hpp"

namespace msg_conv {
namespace {

namespace traits = ros::message_traits;

TEST(MessageIdentity, TypesSumsAndDefinitions) {
  EXPECT_STREQ(traits::datatype<JointParamListMsg>(), "qorpkg_arm_msgs/QormsgArmJointParamList");
  EXPECT_STREQ(traits::md5sum<JointParamListMsg>(), "1b7f0b90addf8296e2daf69064e6bee7");
  // The definition gives the top-level field, then a line of 80 '=' and each nested type under a
  // MSG: heading, so any change to the nested field names or order shows up here.
  EXPECT_EQ(std::string(traits::definition<JointParamListMsg>()),
            "QormsgArmJointParam[] joints\n"
            "\n" +
                std::string(80, '=') +
                "\n"
                "MSG: qorpkg_arm_msgs/QormsgArmJointParam\n"
                "string mode\n"
                "float64 position\n"
                "float64 velocity\n"
                "float64 effort\n"
                "string extra_param\n");
  EXPECT_STREQ(traits::datatype<JointStateMsg>(), "sensor_msgs/JointState");
  EXPECT_STREQ(traits::md5sum<JointStateMsg>(), "3066dcd76a6cfaef579bd0f34173e9fd");
  EXPECT_TRUE(traits::hasHeader<JointStateMsg>());
  EXPECT_STREQ(traits::datatype<StringMsg>(), "std_msgs/String");
  EXPECT_STREQ(traits::md5sum<StringMsg>(), "992ce8a1687cec8c8bd883ec73ca41d1");
  EXPECT_STREQ(traits::definition<StringMsg>(), "string data\n");
}

// The buffer is sized from serializationLength before writing, so it holds exactly the message's
// wire bytes and nothing after them.
std::vector<std::uint8_t> serialize(const JointParamListMsg& m) {
  std::vector<std::uint8_t> buffer(ros::serialization::serializationLength(m));
  ros::serialization::OStream out(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  ros::serialization::serialize(out, m);
  return buffer;
}

TEST(JointParamList, WireFormOfOneEmptyElementIs36Bytes) {
  JointParamListMsg m;
  // to_ros reports success with an empty result and failure with a value, so ASSERT_FALSE here
  // means the conversion succeeded.
  ASSERT_FALSE(to_ros(ArmJointParamList{ArmJointParamRecord{}}, m));
  const auto bytes = serialize(m);
  // The 36 bytes are a 4-byte element count, a 4-byte length for the empty mode string, three zero
  // doubles of 8 bytes each and a 4-byte length for the empty extra_param; only the count's low
  // byte is nonzero.
  std::vector<std::uint8_t> expected(36, 0);
  expected[0] = 1;  // element count, little-endian
  EXPECT_EQ(bytes, expected);
}

TEST(JointParamList, WireFormOfAFilledElement) {
  JointParamListMsg m;
  ASSERT_FALSE(to_ros(ArmJointParamList{ArmJointParamRecord{"mit", 1.5, -2.0, 0.25, "{}"}}, m));
  const auto bytes = serialize(m);
  std::vector<std::uint8_t> expected = {1, 0, 0, 0, 3, 0, 0, 0, 'm', 'i', 't'};
  // Each double goes on the wire as its 8 raw bytes with no prefix, in the order position,
  // velocity, effort, between the two length-prefixed strings.
  for (double v : {1.5, -2.0, 0.25}) {
    std::uint8_t raw[8];
    std::memcpy(raw, &v, 8);
    expected.insert(expected.end(), raw, raw + 8);
  }
  expected.insert(expected.end(), {2, 0, 0, 0, '{', '}'});
  EXPECT_EQ(bytes, expected);
}

TEST(JointParamList, RecordsKeepEveryFieldBitForBit) {
  // Comparing bits instead of using == lets the test tell apart NaN bit patterns and the sign of
  // -0.0, which == would call unequal or equal.
  const double nan = std::bit_cast<double>(0x7ff8dead00000001ULL);
  // Covers an embedded NUL, which survives only because strings carry their length, the smallest
  // subnormal 5e-324, both infinities, and non-ASCII bytes.
  const ArmJointParamList in = {
      {"position", 1.0, 2.0, 3.0, R"({"braking_state":true})"},
      {"", nan, std::numeric_limits<double>::infinity(), -0.0, ""},
      {std::string("a\0b", 3), -std::numeric_limits<double>::infinity(), 1e-300, 5e-324, "\xc3\xa9"},
  };
  JointParamListMsg m;
  ASSERT_FALSE(to_ros(in, m));
  // Through the wire form and back.
  auto bytes = serialize(m);
  JointParamListMsg back;
  ros::serialization::IStream is(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ros::serialization::deserialize(is, back);
  const auto out = from_ros(back);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].mode, in[i].mode);
    EXPECT_EQ(out[i].extra_param, in[i].extra_param);
    for (auto [a, b] : {std::pair{out[i].position, in[i].position},
                        std::pair{out[i].velocity, in[i].velocity}, std::pair{out[i].effort, in[i].effort}}) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)) << i;
    }
  }
  // An empty message converts to an empty list.
  EXPECT_TRUE(from_ros(JointParamListMsg{}).empty());
}

TEST(JointStateRecord, StampConversions) {
  using namespace std::chrono;
  ros::Time t;
  t.sec = 10;
  t.nsec = 1'500'000'000;  // carried into the seconds
  // 10 s plus 1,500,000,000 ns gives 11.5 s, that is 11,500 ms after the epoch.
  EXPECT_EQ(from_ros_time(t), system_clock::time_point{} + milliseconds(11'500));
  EXPECT_EQ(to_ros_time(system_clock::time_point{} + nanoseconds(1'700'000'000'123'456'789LL)),
            ros::Time(1'700'000'000, 123'456'789));
  EXPECT_EQ(to_ros_time(system_clock::time_point{}), ros::Time(0, 0));
  // A stamp holds only non-negative seconds below 2^32: one second before the epoch and exactly
  // 2^32 seconds both fail, while 2^32 - 1 converts.
  EXPECT_FALSE(to_ros_time(system_clock::time_point{} - seconds(1)));
  EXPECT_FALSE(to_ros_time(system_clock::time_point{} + seconds(1LL << 32)));
  EXPECT_TRUE(to_ros_time(system_clock::time_point{} + seconds((1LL << 32) - 1)));
}

TEST(JointStateRecord, RoundTripThroughTheMessage) {
  JointStateRecord r;
  r.seq = 7;
  // 1,234,000,000,987 ns splits into 1234 s and 987 ns in the header stamp.
  r.stamp = std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(1'234'000'000'987LL);
  r.frame_id = "base";
  r.name = {"joint_1", "joint_2"};
  r.position = {0.5, -0.5};
  // Arrays shorter than name, including an empty one, come back unchanged.
  r.velocity = {1.0};
  r.effort = {};
  JointStateMsg m;
  ASSERT_FALSE(to_ros(r, m));
  EXPECT_EQ(m.header.stamp, ros::Time(1234, 987));
  EXPECT_EQ(from_ros(m), r);
  // A stamp before the epoch makes to_ros return an error.
  r.stamp = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
  EXPECT_TRUE(to_ros(r, m).has_value());
}

}  // namespace
}  // namespace msg_conv
