#pragma once
// UTF-8 validation with the decoder's own description of the first bad sequence,
// the Unicode White_Space trim the C entries use, and lenient UTF-16 conversions.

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

// The length of the valid UTF-8 sequence of two to four bytes at p[0..n),
// or 0 when none starts there. Inline: scanners call it for each character
// past ASCII.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    const bool ok = (b0 == 0xE0) ? (b1 >= 0xA0 && b1 <= 0xBF) : (b0 == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F) : cont(1);
    return ok && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return 0;
    const unsigned char b1 = p[1];
    const bool ok = (b0 == 0xF0) ? (b1 >= 0x90 && b1 <= 0xBF) : (b0 == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F) : cont(1);
    return ok && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// How many bytes at the start of the text are ASCII.
std::size_t ascii_prefix_length(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

// Removes the code points `trimmed` accepts at both ends of valid UTF-8 text.
std::string_view trim_code_points(std::string_view text, bool (*trimmed)(char32_t));

// Decodes one code point of valid UTF-8 at `pos`, advancing it; a cut or
// broken sequence gives U+FFFD and advances one byte.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);
// ASCII letters compared without case, every other byte as it is.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Characters at or above U+0080 become \u{hex} (a stray byte of text that is
// not UTF-8 shows its value); all-ASCII text comes back as is.
std::string escape_non_ascii(std::string_view text);

// True when valid UTF-8 text holds a control character: U+0000 to U+001F or
// U+007F to U+009F.
bool has_control_character(std::string_view text);

// The text with every invalid sequence (the decoder's maximal bad part, or a
// cut sequence at the end) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 of UTF-8 text, the way the platform's conversion without flags
// makes it: every byte that starts no valid sequence becomes U+FFFD.
std::u16string utf8_to_utf16_lenient(std::string_view text);
// The UTF-16 of valid UTF-8 text written at `out`, which has room for
// text.size() units; the count of units written, or nothing (and `out`
// written in part) when the text is not UTF-8.
std::optional<std::size_t> utf8_to_utf16_valid(std::string_view text, char16_t* out);
// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lenient(std::u16string_view text);
// The same, but nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);
// The UTF-16 units of little-endian bytes (a registry text, the clipboard's
// text) up to the first NUL unit; an odd last byte is left out.
std::u16string utf16le_units_to_nul(std::string_view bytes);

}  // namespace vx
