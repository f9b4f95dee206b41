#pragma once
// Compact JSON text written by hand: strings, doubles and whole values with
// one rule for numbers shared by every answer of the native side. Doubles are
// the shortest digits that read back to the same value, positional between
// 1e-5 and 1e16 with ".0" on whole values (70.0), otherwise 1.5e-7 / 1e16;
// zero of either sign is 0.0. Callers decide what a non-finite double is.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx::json {

// Worst case of a string's JSON form: every byte a \u00XX escape, plus quotes.
constexpr std::size_t json_string_bound(std::size_t bytes) { return bytes * 6 + 2; }
// Worst case of a finite double's text.
inline constexpr std::size_t kJsonDoubleBound = 32;

// Pointer writers for callers that size a buffer for the worst case first;
// each returns the end of what it wrote. Strings are bytes: control
// characters, '"' and '\\' are escaped, everything else is copied.
char* put_json_string(char* p, std::string_view text);
char* put_json_double(char* p, double finite_value);
// The characters of a JSON string of UTF-8 text, without its quotes, as
// put_json_string writes them (a NUL as a blank with `blank_nul`). With
// `check_utf8`, null at the first sequence that is not UTF-8, where a
// sequence cut at the end of `text` counts as one; without, the caller has
// checked. Room: json_string_bound(text.size()).
char* put_json_chars(char* p, std::string_view text, bool blank_nul, bool check_utf8);

// Long texts are written in pieces of about this many bytes, each into room
// for its own worst case, so that no room is made for a whole text's.
inline constexpr std::size_t kJsonPieceBytes = 4096;

// The characters of `text` as put_json_chars writes them, piece by piece
// where they go: each piece is cut before a byte that starts a character
// (so it holds whole characters) and written into the room `out.room(n)`
// gives at the end of what is written, n its worst case; `out.set_end(p)`
// takes where it stopped. False at the first sequence that is not UTF-8
// (with `check_utf8`), the pieces before it left written. The one way a long
// text is written, into a string or into a native string's block.
template <typename Out>
bool put_json_chars_in_pieces(Out& out, std::string_view text, bool blank_nul, bool check_utf8) {
  while (!text.empty()) {
    std::size_t cut = std::min(kJsonPieceBytes, text.size());
    for (int k = 0; k < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) ++cut;
    char* end = put_json_chars(out.room(json_string_bound(cut)), text.substr(0, cut), blank_nul, check_utf8);
    if (end == nullptr) return false;
    out.set_end(end);
    text.remove_prefix(cut);
  }
  return true;
}

// Runs `write` over room for `bound` more bytes of `out`, then trims to
// where it stopped: writers that size for the worst case first.
template <typename Write>
void append_bounded(std::string& out, std::size_t bound, Write&& write) {
  const std::size_t start = out.size();
  out.resize(start + bound);
  char* end = write(out.data() + start);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// The strings below are written the one way: a short text through room on
// the stack, a longer one in pieces (put_json_chars_in_pieces).
void append_json_string(std::string& out, std::string_view text);
// The same for UTF-8 text in one pass that checks it: false, with nothing
// written, at the first sequence that is not UTF-8 (one cut at the end of
// `text` among them).
[[nodiscard]] bool append_json_utf8_string(std::string& out, std::string_view text);
// UTF-8 text whose every sequence that is not UTF-8 (the decoder's maximal
// bad part, or a sequence cut at the end) is written as U+FFFD, as the JSON
// library's replacing writer writes it: the texts of the compiler's answers.
void append_json_text(std::string& out, std::string_view text);
// `"key":"value"`, each text as append_json_text writes it, led by a comma
// unless `first`: a member of short texts, nearly every one, is written into
// room on the stack and appended at once.
void append_json_text_member(std::string& out, std::string_view key, std::string_view value, bool first);
// The text, or null when absent.
void append_json_optional_string(std::string& out, const std::optional<std::string>& text);
// A finite double by the rule above; NaN and infinities as null.
void append_json_double(std::string& out, double value);
// The double, or null when absent.
void append_json_optional_double(std::string& out, const std::optional<double>& value);
// A value in compact form: floats by the double rule (non-finite as null),
// integers as written, members in their order.
void append_json_value(std::string& out, const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// The value as the library's replacing writer writes it (dump() with text
// that is no UTF-8 as U+FFFD), except an infinity, which that writer writes
// as null: here a numeral past the double range of its sign ("1e400",
// "-1e400"), so the value written out to be read again reads back as the
// number its document held. Without recursion.
std::string rereadable_json(const nlohmann::ordered_json& value);

// The value as the library's compact writer writes it (dump()): its number
// forms (1e+16, 1e-05, -0.0), members in the value's order, strings as
// above (for UTF-8 text the library's escapes), but without recursion.
std::string library_compact_json(const nlohmann::json& value);

// The value as the bundle's script writes it (JSON.stringify): floats in
// ECMAScript's Number-to-String form (1, 1.5, 1e+21, 1e-7), non-finite as
// null; integers, strings and member order as above.
void append_script_json_value(std::string& out, const nlohmann::ordered_json& value);
std::string script_json(const nlohmann::ordered_json& value);

}  // namespace vx::json
