#include "src/func/utility/utility.hpp"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "console/console.hpp"
#include "console/output.hpp"
#include "korv-panic/lib.hpp"
#include "runtime/runtime.hpp"

namespace utility {

namespace {

constexpr const char* kLogTarget = "qornode_arm::func::utility";

bool equals_ignoring_ascii_case(std::string_view line, char lower) {
  return line.size() == 1 && (line[0] == lower || line[0] == lower - 'a' + 'A');
}

}  // namespace

DeviceAddress build_ws_url(std::string_view ws_url) {
  auto address = parse_ws_url(ws_url);
  if (auto* error = std::get_if<UrlError>(&address)) fatal(error->text);
  return std::get<DeviceAddress>(std::move(address));
}

Answer classify_answer(std::string_view line) {
  if (equals_ignoring_ascii_case(line, 'y')) return Answer::Yes;
  if (equals_ignoring_ascii_case(line, 'n')) return Answer::No;
  return Answer::Invalid;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

boost::asio::awaitable<void> confirm_continue() {
  for (;;) {
    std::optional<std::string> line = co_await rt::read_line();
    if (!line) {
      // End of input (or a read error): no answer can ever arrive, and waiting on would
      // keep the arm state locked for nothing. Reading again would return at once.
      fatal("No answer can be read: standard input ended before 'y' or 'n' was entered");
    }
    if (!console::is_valid_utf8(*line)) {
      fatal("Failed to read the answer from standard input: stream did not contain valid UTF-8");
    }
    switch (classify_answer(strip_line_end(*line))) {
      case Answer::Yes: co_return;
      case Answer::No:
        // The operator ends the run: no further output, no crash report.
        korv_panic::flush_and_exit(0);
      case Answer::Invalid:
        console::log_info(kLogTarget, console::translate("Invalid-input"));
        // Shown before the next answer is read.
        console::flush_output();
        break;
    }
  }
}

}  // namespace utility
