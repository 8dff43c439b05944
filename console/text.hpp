// Text and terminal primitives shared by the console, the crash reporter, the device
// message codec and the simulator: UTF-8 and the colour conventions. No dependencies,
// so that even the codec (the lowest library) can use them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace console {

/// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`; 0 when `s` is
/// empty or starts with a byte that does not begin one (stray continuation byte, cut-short,
/// overlong or surrogate form, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s);

/// Whether `text` is well-formed UTF-8 as a whole.
bool is_valid_utf8(std::string_view text);

/// The code point at s[i], advancing i past it; a byte that does not begin a well-formed
/// sequence gives U+FFFD and advances i by one. Needs i < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

/// Appends `cp` (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// Whether CLICOLOR_FORCE forces colour on (set, and not "0").
bool colour_forced();

/// The usual colour conventions for output on file descriptor `fd`, read now: forced by
/// CLICOLOR_FORCE -> on; else NO_COLOR set -> off; else on when `fd` is a terminal and
/// CLICOLOR is not "0".
bool colour_wanted(int fd);

}  // namespace console
