// Cross-checks of the codec with libprotobuf (protoc-generated classes of the same schema)
// over a deterministic set of varied messages, in both directions.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <string>
#include <vector>

#include "proto/codec.hpp"
#include "hex.hpp"
#include "reference.hpp"

namespace {

using reference::Generator;

// Each test runs this many messages from its own fixed seed, so a failing message index names the
// same message on every run.
constexpr int kMessages = 2000;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string string_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Reports a decode error as a test failure and returns a default-built M, so the caller's
// comparison still runs and fails visibly.
template <class M>
M decoded(const std::variant<M, proto::DecodeError>& r) {
  if (auto* e = std::get_if<proto::DecodeError>(&r)) ADD_FAILURE() << e->text;
  return std::holds_alternative<M>(r) ? std::get<M>(r) : M{};
}

std::string serialized(const google::protobuf::MessageLite& m) {
  std::string s;
  google::protobuf::io::StringOutputStream stream(&s);
  google::protobuf::io::CodedOutputStream out(&stream);
  // Deterministic mode keeps libprotobuf's bytes stable, so the byte-for-byte comparisons below
  // have one expected result.
  out.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&out);
  // Trims the string down to the bytes actually written before s is returned.
  out.Trim();
  return s;
}

// Checks three ways: libprotobuf parses our bytes, the parsed message converts back to an equal
// record, and our bytes equal libprotobuf's deterministic serialization of the same record.
TEST(ReferenceApiUp, OurBytesAreLibprotobufBytesAndParseBack) {
  Generator gen(20261211);
  for (int i = 0; i < kMessages; ++i) {
    const proto::ApiUp record = gen.api_up();
    const std::vector<std::uint8_t> ours = proto::encode(record);
    qor::arm::ApiUp parsed;
    ASSERT_TRUE(parsed.ParseFromString(string_of(ours))) << "message " << i;
    EXPECT_EQ(reference::from_pb(parsed), record) << "message " << i;
    EXPECT_EQ(string_of(ours), serialized(reference::to_pb(record))) << "message " << i;
  }
}

TEST(ReferenceApiUp, LibprotobufBytesDecodeToTheSameRecord) {
  Generator gen(7);
  for (int i = 0; i < kMessages; ++i) {
    const proto::ApiUp record = gen.api_up();
    const std::string theirs = serialized(reference::to_pb(record));
    EXPECT_EQ(decoded(proto::decode_api_up(bytes_of(theirs))), record) << "message " << i;
  }
}

// Two payloads one after the other are one payload whose later fields merge into the
// earlier ones: last scalar wins, messages merge, lists append, a oneof case replaces
// another case. libprotobuf's parse gives the expected record.
TEST(ReferenceApiUp, ConcatenatedPayloadsMergeAsLibprotobufMerges) {
  Generator gen(99);
  for (int i = 0; i < kMessages; ++i) {
    std::string joined;
    // At least two payloads are joined per message, and gen.count(2) may add more.
    const int parts = 2 + static_cast<int>(gen.count(2));
    for (int k = 0; k < parts; ++k) joined += serialized(reference::to_pb(gen.api_up()));
    qor::arm::ApiUp expected;
    // libprotobuf's own parse of the joined bytes is the reference for how repeated fields merge.
    ASSERT_TRUE(expected.ParseFromString(joined));
    EXPECT_EQ(decoded(proto::decode_api_up(bytes_of(joined))), reference::from_pb(expected))
        << "message " << i;
  }
}

TEST(ReferenceApiDown, OurBytesAreLibprotobufBytesAndParseBack) {
  Generator gen(4242);
  // This buffer is kept across iterations, so encode_into must give the same bytes as encode even
  // when the buffer still holds an earlier, possibly longer, message.
  std::vector<std::uint8_t> reused;
  for (int i = 0; i < kMessages; ++i) {
    const proto::ApiDown record = gen.api_down();
    const std::vector<std::uint8_t> ours = proto::encode(record);
    proto::encode_into(record, reused);
    EXPECT_EQ(reused, ours) << "message " << i;
    qor::arm::ApiDown parsed;
    ASSERT_TRUE(parsed.ParseFromString(string_of(ours))) << "message " << i;
    EXPECT_EQ(reference::from_pb(parsed), record) << "message " << i;
    EXPECT_EQ(string_of(ours), serialized(reference::to_pb(record))) << "message " << i;
  }
}

TEST(ReferenceApiDown, LibprotobufBytesDecodeToTheSameRecord) {
  Generator gen(31337);
  for (int i = 0; i < kMessages; ++i) {
    const proto::ApiDown record = gen.api_down();
    const std::string theirs = serialized(reference::to_pb(record));
    EXPECT_EQ(decoded(proto::decode_api_down(bytes_of(theirs))), record) << "message " << i;
  }
}

TEST(ReferenceApiDown, ConcatenatedPayloadsMergeAsLibprotobufMerges) {
  Generator gen(5);
  for (int i = 0; i < kMessages; ++i) {
    std::string joined;
    // The same merge check as for ApiUp, with exactly three payloads each time.
    for (int k = 0; k < 3; ++k) joined += serialized(reference::to_pb(gen.api_down()));
    qor::arm::ApiDown expected;
    ASSERT_TRUE(expected.ParseFromString(joined));
    EXPECT_EQ(decoded(proto::decode_api_down(bytes_of(joined))), reference::from_pb(expected))
        << "message " << i;
  }
}

}  // namespace
