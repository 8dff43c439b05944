// Byte strings written as base-16 pairs separated by blanks ("1a 02 08 01").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hex {

// Parses blank-separated base-16 pairs, so "1a 02" gives {0x1a, 0x02}. Each token is read as
// exactly two characters, and an empty or all-blank string gives an empty vector.
inline std::vector<std::uint8_t> bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Renders bytes as lower-case two-digit pairs joined by single blanks, the form bytes() reads. An
// empty vector gives an empty string.
inline std::string text(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    // The high four bits pick the first digit and the low four the second, so 0x1a becomes "1a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace hex

// Test failures print records as their encoding.
#include <ostream>

#include "proto/codec.hpp"

namespace proto {
// GoogleTest finds PrintTo by argument-dependent lookup in the records' namespace, so failing
// expectations on ApiUp or ApiDown show their encoded bytes.
inline void PrintTo(const ApiUp& m, std::ostream* os) {
  *os << "ApiUp bytes [" << hex::text(encode(m)) << "]";
}
inline void PrintTo(const ApiDown& m, std::ostream* os) {
  *os << "ApiDown bytes [" << hex::text(encode(m)) << "]";
}
}  // namespace proto
