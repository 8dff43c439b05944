// Small helpers of the device link: the device address and the operator's yes/no prompt.
#pragma once

#include "runtime/awaitable.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/func/utility/ws_url.hpp"

namespace utility {

/// parse_ws_url, or a fatal error with its text.
DeviceAddress build_ws_url(std::string_view ws_url);

/// What an operator's answer line means.
enum class Answer { Yes, No, Invalid };

/// "y"/"Y" -> Yes, "n"/"N" -> No, anything else (blanks, "yes", empty) -> Invalid.
/// `line` comes without its line ending.
Answer classify_answer(std::string_view line);

/// Strips one trailing "\r" (the rest of a "\r\n" line ending).
std::string_view strip_line_end(std::string_view line);

/// Reads standard input line by line until the operator answers. "y" returns; "n" ends the
/// process at once with status 0; any other line is answered with the Invalid-input log
/// entry. Standard input ending or failing before an answer, or a line that is not UTF-8,
/// is a fatal error (no answer can ever come, and the caller must not go on unconfirmed).
boost::asio::awaitable<void> confirm_continue();

}  // namespace utility
