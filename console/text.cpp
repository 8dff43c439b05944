/*
 * Checks, decodes and encodes UTF-8 byte by byte, and reads the colour environment variables.
 * utf8_sequence_length is the one validity check that is_valid_utf8 and next_code_point build on,
 * and append_utf8 is the inverse of next_code_point for code points up to U+10FFFF.
 */
#include "console/text.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace console {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = b[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte; they rule out overlong forms, surrogates and values
  // beyond U+10FFFF without decoding.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so b[1] and later bytes are never read past the end of `s`.
  if (s.size() < len || b[1] < lo || b[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are stepped over here without building a substring.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t len = utf8_sequence_length(s.substr(i));
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (len == 0) {
    // Advancing by one on a bad byte means a loop over `s` always makes progress.
    ++i;
    return 0xFFFD;
  }
  i += len;
  if (len == 1) return b[0];
  // The mask keeps the lead byte's payload bits: for 0xC3 0xA9, len 2 gives 0x7F >> 2 = 0x1F, so
  // 0xC3 & 0x1F = 0x03, and (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[k] & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool colour_forced() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force != nullptr && std::string_view(force) != "0";
}

bool colour_wanted(int fd) {
  if (colour_forced()) return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  // isatty returns 1 only when `fd` is a terminal.
  return isatty(fd) == 1 && (clicolor == nullptr || std::string_view(clicolor) != "0");
}

}  // namespace console
