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

/// Texts of what the node adds to the operator's messages, with the same two tags and the
/// same keys in both; no key is also in catalogue(). Looked up like the catalogue, after it.
/// @par Thread Safety
/// Safe from any thread.
const Catalogue& added_catalogue();

}  // namespace console
