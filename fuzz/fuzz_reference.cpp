// libFuzzer target: differential check of the decoders against libprotobuf.
//
// The codec is stricter than libprotobuf (a known field with a wrong wire type, a varint
// wider than 64 bits and unknown end-group keys are rejected here, libprotobuf skips or
// accepts some of them), so the check runs one way: whatever the codec accepts,
// libprotobuf accepts too, and reads as the same message (compared through the
// codec's canonical encoding, so that NaN and -0.0 compare by their bits).
// One way the codec is the more lenient: a key is any varint of at most 32 bits here,
// while libprotobuf reads a tag in five bytes at most. A payload that libprotobuf rejects
// and that holds a 32-bit value written in more than five bytes is left out of the check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "proto/codec.hpp"
#include "tests/unit/proto/reference.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// A varint of more than five bytes whose value fits in 32 bits: four bytes with the
// continuation bit, a fifth with it and at most the value's top four bits, then bytes
// that carry no value bits (0x80 ..., ending in 0x00).
bool has_long_32_bit_varint(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 5 < size; ++i) {
    const std::uint8_t* p = data + i;
    if (p[0] < 0x80 || p[1] < 0x80 || p[2] < 0x80 || p[3] < 0x80 || p[4] < 0x80 || (p[4] & 0x7f) > 0x0f)
      continue;
    std::size_t j = i + 5;
    while (j < size && data[j] == 0x80) ++j;
    if (j < size && data[j] == 0x00) return true;
  }
  return false;
}

template <class Pb, class M>
void compare(const std::variant<M, proto::DecodeError>& ours, const std::uint8_t* data, std::size_t size) {
  if (!std::holds_alternative<M>(ours)) return;
  Pb theirs;
  if (!theirs.ParseFromArray(data, static_cast<int>(size))) {
    if (has_long_32_bit_varint(data, size)) return;
    violated("libprotobuf rejects an accepted payload");
  }
  if (proto::encode(reference::from_pb(theirs)) != proto::encode(std::get<M>(ours)))
    violated("libprotobuf reads another message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  compare<qor::arm::ApiUp>(proto::decode_api_up(payload), data, size);
  compare<qor::arm::ApiDown>(proto::decode_api_down(payload), data, size);
  return 0;
}
