#pragma once
// The quoted form in which a message shows a name or a text it quotes.

#include <string>
#include <string_view>

namespace vx::expr {

// The text between double quotes; a double quote and a backslash get a
// backslash before them, tab, carriage return, line feed and NUL are written
// \t, \r, \n and \0, and every other control character (U+0001 to U+001F,
// U+007F, and U+0080 to U+009F, the bytes C2 80 to C2 9F) as \u{hex}, so
// that none reaches a message as is. All other bytes are copied.
std::string quoted_debug_text(std::string_view text);

}  // namespace vx::expr
