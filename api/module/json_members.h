#pragma once
// One member of a JSON object text, read by the system's one reader without
// building the value: the other members are passed over however deep they
// nest, so a text too deep to be held as a value still shows its top-level
// members, as it is still a JSON value.

#include <optional>
#include <string>
#include <string_view>

namespace vx::api::module {

// The string value of the top-level member `name` when the whole text is one
// JSON object (white space around it allowed) whose last `name` holds a
// string; nothing for any other text.
std::optional<std::string> object_string_member(std::string_view text, std::string_view name);

}  // namespace vx::api::module
