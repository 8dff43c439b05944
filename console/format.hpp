// Number formats of the node's messages, dumps and JSON documents.
#pragma once

#include <string>

namespace console {

/// Message form: shortest decimal that reads back to the same value, never an exponent,
/// no trailing ".0": 4.5, -2.967, 2, 0.0001, 100000000000000000000. NaN, inf, -inf.
std::string fmt_number(double v);

/// Dump form: shortest round-trip with at least one digit after the point (4.5, 2.0,
/// -0.0); exponent form below 1e-4 or from 1e16 on in magnitude (1e-5, 1.5e16).
std::string fmt_float(double v);

/// Compact JSON number of a 64-bit float: shortest round-trip, integral values keep ".0"
/// (2.0), decimal form for 1e-5 <= |v| < 1e16, exponent form otherwise (1e-7, 1.5e16).
/// Not finite -> "null".
std::string fmt_json_double(double v);

/// Compact JSON number of a 32-bit float, shortest for 32 bits (31.5, 36.7): decimal for
/// 1e-6 <= |v| < 1e13, exponent otherwise. Not finite -> "null".
std::string fmt_json_float(float v);

// The JSON reader quotes the token it stopped in, and a token can be as long as the text
// (an unterminated string of a megabyte): a description is kept to its first `keep` bytes
// (cut at a character boundary), with "..." and the full length after the cut.
inline std::string shorten_description(std::string what, std::size_t keep = 256) {
  if (what.size() <= keep + 32) return what;
  std::size_t cut = keep;
  while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t total = what.size();
  what.resize(cut);
  what += "... (" + std::to_string(total) + " bytes in all)";
  return what;
}

}  // namespace console
