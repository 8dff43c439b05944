// libFuzzer target: the device address read from the ws_url parameter.
//
// Properties checked on every input, against a second, plain reading of the rules:
// - no colon: the error "Invalid IP address format.";
// - host = the text before the first colon, port text = everything after it; a port text
//   of an optional "+" and one or more ASCII digits with a value up to 65535 gives that
//   host and port, whose URL is "ws://" + host + ":" + the value in decimal; any other
//   port text gives an error starting "Invalid port number: " with a description after it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "src/func/utility/ws_url.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// The port value, or -1 when the text is not a valid port.
long expected_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = utility::parse_ws_url(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    const auto* e = std::get_if<utility::UrlError>(&got);
    if (!e || e->text != "Invalid IP address format.") violated("no colon must be the address format error");
    return 0;
  }
  const long port = expected_port(text.substr(colon + 1));
  if (port < 0) {
    const auto* e = std::get_if<utility::UrlError>(&got);
    const std::string_view prefix = "Invalid port number: ";
    if (!e) violated("a bad port was accepted");
    if (!e->text.starts_with(prefix) || e->text.size() == prefix.size()) violated("port error text");
    return 0;
  }
  const auto* address = std::get_if<utility::DeviceAddress>(&got);
  if (!address) violated("a good port was refused");
  if (address->host != text.substr(0, colon) || address->port != port) violated("host and port");
  if (address->url() != "ws://" + std::string(text.substr(0, colon)) + ":" + std::to_string(port)) violated("URL text");
  return 0;
}
