// The device URL from the ws_url parameter, free of the task runtime (unit tests, fuzzing).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace utility {

/// Why a `ws_url` text gives no device URL: the whole crash text.
struct UrlError {
  std::string text;
  bool operator==(const UrlError&) const = default;
};

/// "host:port" -> "ws://host:port". The host is the text before the first colon, taken as
/// it is (even empty); the port is everything after it: an optional "+" and ASCII digits,
/// at most 65535, written back without sign or leading zeros. Errors:
/// "Invalid IP address format." (no colon), "Invalid port number: <why>".
std::variant<std::string, UrlError> parse_ws_url(std::string_view ws_url);

}  // namespace utility
