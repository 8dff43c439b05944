#include "src/func/utility/ws_url.hpp"

#include <cstdint>

namespace utility {

namespace {

// Reads a port: an optional single "+", then one or more ASCII digits, value at most
// 65535. Returns the number or why the text is not one.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  std::uint32_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    if (!overflow) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      overflow = value > 65535;
    }
  }
  if (overflow) return std::string("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string DeviceAddress::url() const { return "ws://" + host + ":" + std::to_string(port); }

std::variant<DeviceAddress, UrlError> parse_ws_url(std::string_view ws_url) {
  const auto colon = ws_url.find(':');
  if (colon == std::string_view::npos) return UrlError{"Invalid IP address format."};
  auto port = parse_port(ws_url.substr(colon + 1));
  if (auto* why = std::get_if<std::string>(&port)) return UrlError{"Invalid port number: " + *why};
  return DeviceAddress{std::string(ws_url.substr(0, colon)), std::get<std::uint16_t>(port)};
}

}  // namespace utility
