#pragma once
// What the updater's entries share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::files::internal {

// A NUL-terminated argument: "null argument", or the UTF-8 decoder's
// description of the first bad sequence.
Result<std::string> read_updater_text(const char* text);

// Dotted text taken apart at every "."; none unless every identifier is
// non-empty and made of ASCII letters, digits and "-".
std::optional<std::vector<std::string>> split_dot_identifiers(std::string_view text);

// Orders two dotted versions: identifiers of digits only compare as numbers
// (any length), others as ASCII text, a numeric identifier before a textual
// one, and a version that is a prefix of another comes first. <0, 0, >0.
int compare_versions(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The decision document for an input text (no error document: the entry
// answers the argument errors itself).
std::string decide_update(std::string_view input);

}  // namespace vx::files::internal
