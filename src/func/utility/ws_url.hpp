// The device address from the ws_url parameter, free of the task runtime (unit tests, fuzzing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace utility {

/// The arm controller's address, read once from `ws_url`.
struct DeviceAddress {
  std::string host;        // as given, not checked (even empty)
  std::uint16_t port = 0;  // TCP port

  /// The device URL: "ws://" + host + ":" + port in decimal (no sign, no leading zeros).
  std::string url() const;

  bool operator==(const DeviceAddress&) const = default;
};

/// Why a `ws_url` text gives no device address: the whole crash text.
struct UrlError {
  std::string text;
  bool operator==(const UrlError&) const = default;
};

/// "host:port" -> the device address. The host is the text before the first colon, taken
/// as it is (even empty); the port is everything after it: an optional "+" and ASCII
/// digits, at most 65535. Errors: "Invalid IP address format." (no colon),
/// "Invalid port number: <why>".
std::variant<DeviceAddress, UrlError> parse_ws_url(std::string_view ws_url);

}  // namespace utility
