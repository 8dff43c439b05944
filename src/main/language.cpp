/*
 * Chooses the console language from LANG, maps it to one of two tags for the console catalogue,
 * and announces the choice.
 */
#include "src/main/language.hpp"

#include <cstdlib>

#include "console/console.hpp"

namespace qor_main {

std::string language_tag(std::string_view lang_text) {
  // Only the first two bytes count: "zh_TW.UTF-8" gives "zh-CN", while "ZH" or "C.UTF-8" give
  // "en-US".
  return lang_text.size() >= 2 && lang_text.substr(0, 2) == "zh" ? "zh-CN" : "en-US";
}

std::string select_language() {
  std::string text = "en";
  std::string reason = " because LANG is not set";
  if (const char* lang = std::getenv("LANG"); lang != nullptr && console::is_valid_utf8(lang)) {
    text = lang;
    reason = " because LANG=" + text;
  }
  const std::string tag = language_tag(text);
  console::set_language(tag);
  console::print_line(console::colorize("Setting language to " + tag + reason, "green"));
  return text;
}

}  // namespace qor_main
