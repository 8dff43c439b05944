// The bilingual message catalogue: language tag -> (key -> text).
#pragma once

#include <map>
#include <string>

namespace console {

using Messages = std::map<std::string, std::string, std::less<>>;
using Catalogue = std::map<std::string, Messages, std::less<>>;

/// The catalogue with the tags "en" and "zh-CN"; built on first use, read-only afterwards.
/// @par Thread Safety
/// Safe from any thread.
const Catalogue& catalogue();

}  // namespace console
