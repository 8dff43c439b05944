#include <gtest/gtest.h>

#include "src/func/utility/utility.hpp"

namespace {

using utility::Answer;
using utility::DeviceAddress;
using utility::UrlError;

struct UrlCase {
  const char* ws_url;
  std::variant<DeviceAddress, UrlError> expected;
  // This is nullptr for rows whose parse should fail.
  const char* url;  // the device URL of a good address
};

TEST(BuildWsUrl, TableOfAddresses) {
  // The host is split at the first colon and not checked, so an empty host is accepted. The port
  // takes one optional '+' and leading zeros, from 0 to 65535. Beyond that, or with any space,
  // '-', a second colon, a letter or a non-ASCII digit, it fails with the message shown.
  const UrlCase cases[] = {
      {"192.0.2.10:8080", DeviceAddress{"192.0.2.10", 8080}, "ws://192.0.2.10:8080"},
      {"192.0.2.10:+80", DeviceAddress{"192.0.2.10", 80}, "ws://192.0.2.10:80"},
      {"192.0.2.10:0080", DeviceAddress{"192.0.2.10", 80}, "ws://192.0.2.10:80"},
      {"192.0.2.10:0", DeviceAddress{"192.0.2.10", 0}, "ws://192.0.2.10:0"},
      {"192.0.2.10:65535", DeviceAddress{"192.0.2.10", 65535}, "ws://192.0.2.10:65535"},
      {":8080", DeviceAddress{"", 8080}, "ws://:8080"},
      {"arm.local:9000", DeviceAddress{"arm.local", 9000}, "ws://arm.local:9000"},
      {"192.0.2.10", UrlError{"Invalid IP address format."}, nullptr},
      {"", UrlError{"Invalid IP address format."}, nullptr},
      {"192.0.2.10:65536", UrlError{"Invalid port number: number too large to fit in target type"}, nullptr},
      {"192.0.2.10:99999999999999999999",
       UrlError{"Invalid port number: number too large to fit in target type"}, nullptr},
      {"192.0.2.10:", UrlError{"Invalid port number: cannot parse integer from empty string"}, nullptr},
      {"192.0.2.10:80 ", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10: 80", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:8:0", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:-80", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:+", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:++80", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:80a", UrlError{"Invalid port number: invalid digit found in string"}, nullptr},
      {"192.0.2.10:\xd9\xa3", UrlError{"Invalid port number: invalid digit found in string"},
       nullptr},  // Arabic-Indic 3
  };
  for (const auto& c : cases) {
    const auto parsed = utility::parse_ws_url(c.ws_url);
    EXPECT_EQ(parsed, c.expected) << "ws_url: '" << c.ws_url << "'";
    // The URL is only compared when parsing succeeded and the row gives one.
    if (const auto* address = std::get_if<DeviceAddress>(&parsed); address && c.url) {
      EXPECT_EQ(address->url(), c.url) << "ws_url: '" << c.ws_url << "'";
    }
  }
}

TEST(BuildWsUrlDeathTest, BadAddressIsFatalWithItsText) {
  // The expected text is a regular expression, so its period is escaped.
  EXPECT_EXIT(utility::build_ws_url("192.0.2.10"), testing::ExitedWithCode(1),
              "Invalid IP address format\\.");
  EXPECT_EXIT(utility::build_ws_url("192.0.2.10:8:0"), testing::ExitedWithCode(1),
              "Invalid port number: invalid digit found in string");
  // On a good address build_ws_url returns it. "+0080" becomes port 80 in the URL.
  EXPECT_EQ(utility::build_ws_url("127.0.0.1:+0080").url(), "ws://127.0.0.1:80");
}

TEST(ConfirmContinue, AnswerLines) {
  // Only a single y, Y, n or N is an answer. Any whitespace, extra character or whole word is
  // Invalid.
  const std::pair<const char*, Answer> cases[] = {
      {"y", Answer::Yes},         {"Y", Answer::Yes},      {"n", Answer::No},       {"N", Answer::No},
      {"", Answer::Invalid},      {" y", Answer::Invalid}, {"y ", Answer::Invalid}, {"yes", Answer::Invalid},
      {"maybe", Answer::Invalid}, {"no", Answer::Invalid}, {"yy", Answer::Invalid}, {"\ty", Answer::Invalid},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(utility::classify_answer(line), expected) << "line: '" << line << "'";
  }
}

TEST(ConfirmContinue, CarriageReturnOfCrLfLineEndingIsDropped) {
  EXPECT_EQ(utility::classify_answer(utility::strip_line_end("Y\r")), Answer::Yes);
  EXPECT_EQ(utility::classify_answer(utility::strip_line_end("n\r")), Answer::No);
  // Only the one carriage return of the line ending goes.
  EXPECT_EQ(utility::classify_answer(utility::strip_line_end("y\r\r")), Answer::Invalid);
}

}  // namespace
