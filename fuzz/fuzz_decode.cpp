// libFuzzer target: decode_api_up (and decode_api_down) on arbitrary payloads.
//
// Properties checked on every input:
// - decoding never crashes, and a rejected payload carries the error prefix;
// - an accepted payload re-encodes to bytes that decode again, and the second round
//   gives the same record and the same bytes (the encoder writes each record in one
//   canonical form; NaN payloads are compared through the bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/codec.hpp"

namespace {

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

template <class M>
void check_round_trip(const std::variant<M, proto::DecodeError>& first,
                      std::variant<M, proto::DecodeError> (*decode)(std::span<const std::uint8_t>)) {
  if (const auto* e = std::get_if<proto::DecodeError>(&first)) {
    if (!e->text.starts_with(kPrefix) || e->text.size() == kPrefix.size()) violated("error text");
    return;
  }
  const M& record = std::get<M>(first);
  const std::vector<std::uint8_t> bytes = proto::encode(record);
  const auto second = decode(bytes);
  if (!std::holds_alternative<M>(second)) violated("re-encoded record does not decode");
  const M& again = std::get<M>(second);
  if (proto::encode(again) != bytes) violated("second encoding differs");
  // A record holding NaN never compares equal to itself; its bytes were compared above.
  if (record == record && !(again == record)) violated("second record differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  check_round_trip<proto::ApiUp>(proto::decode_api_up(payload), &proto::decode_api_up);
  check_round_trip<proto::ApiDown>(proto::decode_api_down(payload), &proto::decode_api_down);
  return 0;
}
