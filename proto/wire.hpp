// Wire-level vocabulary shared by the decoder and the encoder (internal to qor_proto).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace proto::wire {

enum class Wire : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

constexpr std::string_view wire_name(Wire w) {
  switch (w) {
    case Wire::Varint: return "Varint";
    case Wire::SixtyFourBit: return "SixtyFourBit";
    case Wire::LengthDelimited: return "LengthDelimited";
    case Wire::StartGroup: return "StartGroup";
    case Wire::EndGroup: return "EndGroup";
    case Wire::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// Bytes taken by the varint of `v` (1..10).
constexpr std::size_t varint_size(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Bytes taken by the key of field `tag` (any wire type).
constexpr std::size_t key_size(std::uint32_t tag) { return varint_size(std::uint64_t{tag} << 3); }

// Nesting limit for embedded messages and skipped groups below the top-level message.
inline constexpr int kRecursionLimit = 100;

}  // namespace proto::wire
