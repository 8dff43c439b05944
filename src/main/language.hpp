// The console language, chosen from LANG.
#pragma once

#include <string>
#include <string_view>

namespace qor_main {

/// "zh-CN" when `lang_text` begins with "zh" (lower case), "en-US" otherwise.
std::string language_tag(std::string_view lang_text);

/// Reads LANG (when set and valid text; "en" otherwise), sets the catalogue language to its
/// tag, prints "Setting language to <tag> because ..." in green and returns the language text.
std::string select_language();

}  // namespace qor_main
