// UTF-8 and colour conventions shared by the console, the crash reporter, the codec and
// the simulator.
#include "console/text.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// utf8_sequence_length gives the byte length of the first sequence only, or 0 when it is empty or
// malformed. That covers overlong forms, surrogates, values past the top, a stray continuation,
// and sequences cut short or with a bad trailing byte. NUL counts as a valid one-byte sequence.
TEST(Utf8, SequenceLengthAtTheBoundariesOfEachForm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "a", 1},
      {"NUL", std::string(1, '\0'), 1},
      {"smallest two-byte", "\xc2\x80", 2},
      {"overlong two-byte", "\xc1\xbf", 0},
      {"largest two-byte", "\xdf\xbf", 2},
      {"smallest three-byte", "\xe0\xa0\x80", 3},
      {"overlong three-byte", "\xe0\x9f\xbf", 0},
      {"before the surrogates", "\xed\x9f\xbf", 3},
      {"first surrogate", "\xed\xa0\x80", 0},
      {"last surrogate", "\xed\xbf\xbf", 0},
      {"after the surrogates", "\xee\x80\x80", 3},
      {"smallest four-byte", "\xf0\x90\x80\x80", 4},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead F5", "\xf5\x80\x80\x80", 0},
      {"stray continuation", "\x80", 0},
      {"cut short", "\xe8\xae", 0},
      {"bad third byte", "\xe8\xae\x41", 0},
      {"only the first sequence counts", "\xc3\xa9\xff", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console::utf8_sequence_length(c.bytes), c.length) << c.name;
  }
}

// Exhaustive over every scalar value except the surrogates. The encoded length must follow the
// thresholds 0x80, 0x800 and 0x10000 (0x7FF gives 2 bytes, 0x800 gives 3), and decoding must
// return the value and advance exactly to the end.
TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    console::append_utf8(bytes, cp);
    const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(console::utf8_sequence_length(bytes), expected) << std::hex << static_cast<std::uint32_t>(cp);
    std::size_t i = 0;
    ASSERT_EQ(static_cast<std::uint32_t>(console::next_code_point(bytes, i)), static_cast<std::uint32_t>(cp))
        << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(i, bytes.size());
  }
}

TEST(Utf8, MalformedBytesDecodeOneByOneAsReplacement) {
  // Split into two literals so the hex escape ends before the letter b instead of absorbing it.
  const std::string text =
      "a\xc0\xaf\xe8\xae"
      "b\xed\xa0\x80\xc3\xa9";
  std::u32string decoded;
  for (std::size_t i = 0; i < text.size();) decoded += console::next_code_point(text, i);
  // Each byte of a malformed sequence decodes to its own U+FFFD and decoding resumes at the next
  // byte. The four bad bytes after "a" give four replacements, and the valid two-byte sequence at
  // the end is still found.
  EXPECT_EQ(decoded, U"a\uFFFD\uFFFD\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD\u00E9");
  EXPECT_FALSE(console::is_valid_utf8(text));
  EXPECT_TRUE(console::is_valid_utf8("a\xc3\xa9 \xe8\xae\xbe \xf0\x9f\x98\x80"));
}

// Sets or unsets environment variables for the lifetime of the scope.
class EnvScope {
 public:
  // Records the previous value, or its absence, before applying the new one. The destructor
  // restores in reverse order, so a name set twice ends at its first saved value.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Colour, ConventionsOnATerminalAndOnAPipe) {
  // A pseudo terminal stands for the operator's terminal.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    std::optional<std::string> force, no_color, clicolor;
    bool on_terminal, on_pipe;
  };
  // Per the table, any NO_COLOR, even empty, turns colour off on a terminal, and so does
  // CLICOLOR=0. A CLICOLOR_FORCE other than "0" turns it on even on a pipe and wins over both.
  // CLICOLOR_FORCE=0 behaves as if unset.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, false},
      {std::nullopt, "", std::nullopt, false, false},
      {std::nullopt, "1", std::nullopt, false, false},
      {"1", "1", std::nullopt, true, true},
      {"0", std::nullopt, std::nullopt, true, false},
      {"0", "1", std::nullopt, false, false},
      {std::nullopt, std::nullopt, "0", false, false},
      {std::nullopt, std::nullopt, "1", true, false},
      {"1", std::nullopt, "0", true, true},
  };
  for (const auto& c : cases) {
    EnvScope env;
    env.set("CLICOLOR_FORCE", c.force);
    env.set("NO_COLOR", c.no_color);
    env.set("CLICOLOR", c.clicolor);
    const std::string what = "CLICOLOR_FORCE=" + c.force.value_or("-") +
                             " NO_COLOR=" + c.no_color.value_or("-") +
                             " CLICOLOR=" + c.clicolor.value_or("-");
    // colour_forced must be true exactly when CLICOLOR_FORCE is set and not "0".
    EXPECT_EQ(console::colour_forced(), c.force && *c.force != "0") << what;
    EXPECT_EQ(console::colour_wanted(terminal), c.on_terminal) << what;
    EXPECT_EQ(console::colour_wanted(pipe_fds[1]), c.on_pipe) << what;
  }
  ::close(terminal);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
