#pragma once
// UTF-8 validation with the decoder's own description of the first bad sequence,
// and the Unicode White_Space trim the C entries use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; empty when the text ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string describe() const;
};

// The first fault of the text, or nothing when the whole text is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

// Decodes one code point of valid UTF-8 at `pos`, advancing it; a cut or
// broken sequence gives U+FFFD and advances one byte.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

}  // namespace vx
