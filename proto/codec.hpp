// Binary protobuf codec of the arm controller's messages (standard wire format,
// proto3 rules). Decoding is strict: any malformed payload is rejected as a whole with
// an error text; encoding cannot fail.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/messages.hpp"

namespace proto {

// Why a payload was rejected. `text` is the whole message:
// "failed to decode Protobuf message: " + the path of the field being decoded, innermost
// first ("MotorStatus.speed: ArmStatus.motor_status: ApiUp.status: "), + the description
// ("invalid wire type: Varint (expected SixtyFourBit)").
struct DecodeError {
  std::string text;
  bool operator==(const DecodeError&) const = default;
};

// Decodes one whole payload (possibly empty) into a complete record, or rejects it.
// Pure: no state between calls; the record owns all of its data.
std::variant<ApiUp, DecodeError> decode_api_up(std::span<const std::uint8_t> payload);
std::variant<ApiDown, DecodeError> decode_api_down(std::span<const std::uint8_t> payload);

// Encodes in field-number order. A oneof case that is set is always written; scalars with
// implicit presence only when non-zero; every element of a repeated field.
std::vector<std::uint8_t> encode(const ApiDown& msg);
std::vector<std::uint8_t> encode(const ApiUp& msg);

// As encode(ApiDown), into `out` (replacing its content). Reuses the buffer's capacity:
// no allocation once the buffer has grown to the message size.
void encode_into(const ApiDown& msg, std::vector<std::uint8_t>& out);
void encode_into(const ApiUp& msg, std::vector<std::uint8_t>& out);

}  // namespace proto
