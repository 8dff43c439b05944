// libFuzzer target: the device address read from the ws_url parameter.
//
// Properties checked on every input (relations between input and output, and between
// two readings; no second parser):
// - the result is an address exactly when the text has a colon and the port text after
//   the first colon is an optional "+", then ASCII digits only, at least one; otherwise
//   the text is "Invalid IP address format." when there is no colon at all, else an
//   error starting "Invalid port number: " with a description after it;
// - an address's host is the text before the first colon; its URL is
//   "ws://" + host + ":" + the port in decimal;
// - the port text, without its "+" and its leading zeros, is the port in decimal
//   ("0" for zero): the digits were read as the number they spell;
// - an address reads back from "host:port" as the same address;
// - a port text of digits refused is one that spells a number beyond 65535: it has more
//   than five significant digits, or five that compare above "65535".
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

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The digits without their leading zeros ("0" for zero).
std::string_view significant(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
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
  const std::string_view host = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool port_form = !digits.empty() && all_digits(digits);

  if (const auto* e = std::get_if<utility::UrlError>(&got)) {
    const std::string_view prefix = "Invalid port number: ";
    if (!e->text.starts_with(prefix) || e->text.size() == prefix.size()) violated("port error text");
    if (port_form) {
      const auto sig = significant(digits);
      if (sig.size() < 5 || (sig.size() == 5 && sig <= "65535"))
        violated("a port within 0..65535 was refused");
    }
    return 0;
  }
  if (!port_form) violated("a port text that is not digits was accepted");
  const auto& address = std::get<utility::DeviceAddress>(got);
  const std::string decimal = std::to_string(address.port);
  if (address.host != host) violated("host is not the text before the first colon");
  if (significant(digits) != decimal) violated("port is not the number the digits spell");
  if (address.url() != "ws://" + std::string(host) + ":" + decimal) violated("URL text");
  const auto again = utility::parse_ws_url(std::string(host) + ":" + decimal);
  if (again != decltype(again)(address)) violated("the address does not read back from host:port");
  return 0;
}
