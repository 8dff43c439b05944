// libFuzzer target: differential check of the decoders against libprotobuf.
//
// The codec is stricter than libprotobuf (a known field with a wrong wire type, a varint
// wider than 64 bits and unknown end-group keys are rejected here, libprotobuf skips or
// accepts some of them), so the check runs one way: whatever the codec accepts,
// libprotobuf accepts too, and reads as the same message (compared through the
// codec's canonical encoding, so that NaN and -0.0 compare by their bits).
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

template <class Pb, class M>
void compare(const std::variant<M, proto::DecodeError>& ours, const std::uint8_t* data, std::size_t size) {
  if (!std::holds_alternative<M>(ours)) return;
  Pb theirs;
  if (!theirs.ParseFromArray(data, static_cast<int>(size)))
    violated("libprotobuf rejects an accepted payload");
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
