/*
 * Reads JSON text from front to back through one cursor, pos_, with no tree built unless a caller
 * asks for one. Typed reads begin at start_value, which takes the colon still due after a key;
 * next_key and next_element step through the containers recorded on stack_. parse_value builds a
 * whole tree and skip_walk passes over a value, both on those same steps and without recursion.
 * The first error is kept with its place, and reads after it fail, so a caller may check once at
 * the end. Results that view text need the source, or the reader's scratch, to stay as it was.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "common/byte_scan.h"
#include "common/json_dispose.h"
#include "common/utf8.h"

namespace vx::json {

// The numeric value of a code is its index into kMessages, so a code added, removed or moved here
// needs the same change at the same place there.
enum class JsonReader::Code : std::uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

namespace {

// The array takes its length from this list, so the compiler does not notice a code that has no
// text.
constexpr std::string_view kMessages[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Bytes that stop the plain scan of a string: quote, backslash, controls, non-ASCII.
constexpr auto kStringStop = [] {
  // Built at compile time. Bytes from 0x80 up stop the scan so that parse_string_view can check
  // them as UTF-8; controls stop it because a string may not hold them raw.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The first byte at or after `at` that stops the plain scan, or `n`.
std::size_t next_string_stop(const unsigned char* bytes, std::size_t at, std::size_t n) {
#if defined(__SSE2__)
  // Whole blocks of 16 bytes only, so no load reaches past the text; the table loop below takes
  // the rest, up to 15 bytes.
  for (; at + 16 <= n; at += 16) {
    const unsigned mask = string_stop_mask(reinterpret_cast<const char*>(bytes + at), true);
    // The lowest set bit stands for the first stopping byte: a mask of 0b1000 gives at + 3.
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (at < n && !kStringStop[bytes[at]]) ++at;
  return at;
}

// Past the end of the string whose text starts at `start`: its closing
// quote (one not escaped), or `n`. The string's value is never longer.
std::size_t string_end_bound(const unsigned char* bytes, std::size_t start, std::size_t n) {
  for (std::size_t at = start; at < n;) {
    const auto* quote = static_cast<const unsigned char*>(std::memchr(bytes + at, '"', n - at));
    if (quote == nullptr) break;
    const auto end = static_cast<std::size_t>(quote - bytes);
    // A quote is escaped when an odd number of backslashes stands right before it: \" goes on,
    // while \\" ends the string, as the two backslashes are one escaped backslash. The count does
    // not go back past `start`, which parse_string_view sets at the first backslash of the string.
    std::size_t slashes = 0;
    while (end - slashes > start && bytes[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end;
    at = end + 1;
  }
  return n;
}

// Takes an int so that the end marker -1 and bytes above 0x7F can be asked about as well; both
// answer false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// An integer past 64 bits has the float kind and is described as one: 18446744073709551616 gives
// floating point `18446744073709552000.0`. Callers that want the integer wording use `written`
// instead.
std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::kSigned: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::kFloat: break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

bool escaped_in_messages(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  struct Range {
    char32_t lo, hi;
  };
  // Messages escape code points that do not print (controls, format
  // characters, separators other than space, private use, noncharacters)
  // and combining marks; these are the common blocks of those.
  static constexpr Range kRanges[] = {
      {0xA0, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},     {0x591, 0x5BD},
      {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},     {0x600, 0x605},
      {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x670, 0x670},     {0x6D6, 0x6DD},
      {0x6DF, 0x6E4},     {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // The ranges must stay in ascending order without overlap: the search gives up at the first
  // range that starts above the code point.
  for (const auto& r : kRanges) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

std::string JsonError::text() const {
  if (line == 0) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Steps "a" and "b" with the last name "c" give "a.b.c". An empty `last` adds nothing, not even a
// dot, and with no steps the last name stands alone.
std::string JsonPath::dotted(std::string_view last) const {
  std::string out;
  for (const auto& step : steps_) {
    if (!out.empty()) out += '.';
    out += step;
  }
  if (!last.empty()) {
    if (!out.empty()) out += '.';
    out += last;
  }
  return out;
}

// Writes a double in plain decimal, without an exponent and with at least one digit after the
// point. to_chars supplies the shortest digits that read back to the same value, and the exponent
// then says where the point goes.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // The sign was taken from the sign bit above, so negative zero comes out as "-0.0".
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but not a plus, which to_chars writes before positive exponents.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Three cases follow. 1.5e-7 has digits "15" and point -6: six zeros after "0." give 0.00000015.
  // 1e21 has digit "1" and point 22: 21 zeros and ".0" are added. 12.5 has digits "125" and point
  // 2, so the point falls inside the digits.
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Judges the form alone: "-5" and "-0" pass, while "-", "-5.0" and "-1e3" do not.
bool is_negative_integer_text(std::string_view written) {
  return written.size() >= 2 && written.front() == '-' &&
         std::all_of(written.begin() + 1, written.end(), [](char c) { return is_digit(c); });
}

// A kept numeral is a number stored as its source text in a binary value, marked by this subtype;
// parse_value makes them when parse_number_in_value asks for it.
bool is_kept_numeral(const nlohmann::ordered_json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kKeptNumeralSubtype;
}

// Reads the stored text again with a reader of default options and requires that it be one number
// and nothing more. The result's `written` views the bytes inside `value`, so it lasts no longer
// than that value stays unchanged.
std::optional<JsonNumber> kept_numeral(const nlohmann::ordered_json& value) {
  if (!is_kept_numeral(value)) return std::nullopt;
  const auto& bytes = value.get_binary();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  JsonReader reader(text);
  JsonNumber number;
  if (!reader.read_number(number, "a number") || !reader.finish()) return std::nullopt;
  return number;
}

// Gives the number itself when it was stored as unsigned and the 64-bit maximum for a kept integer
// above that range. Negative numbers, floats and other types give nothing, and so does a signed
// integer, even a positive one built in code.
std::optional<std::uint64_t> saturating_unsigned_value(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const auto kept = kept_numeral(value);
  if (kept && kept->integer_past_64_bits && kept->written.front() != '-') return UINT64_MAX;
  return std::nullopt;
}

std::string quote_string(std::string_view value) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data()) + pos;
    char32_t cp;
    if (p[0] < 0x80) {
      cp = p[0];
      ++pos;
    } else if (std::size_t w = utf8_sequence_length(p, value.size() - pos); w != 0) {
      std::size_t at = pos;
      cp = decode_utf8_at(value, at);
      pos = at;
    } else {
      // A byte that starts no valid sequence becomes one replacement character, and reading goes
      // on at the next byte, so a broken sequence may give several.
      cp = 0xFFFD;
      ++pos;
    }
    switch (cp) {
      // The short escapes are tried before the range test, which would otherwise write tab and
      // newline in hex. `continue` here belongs to the outer loop and moves on to the next code
      // point.
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (escaped_in_messages(cp)) {
      char hex[16];
      auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(hex, r.ptr);
      out += '}';
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// leave the bare words "one of ", so the two callers below test for it first.
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// The key goes in as it is, without the escaping of quote_string: key x with fields a and b gives
// unknown field `x`, expected `a` or `b`.
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& fields) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  return out + (fields.empty() ? "there are no fields" : "expected " + one_of(fields));
}

std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  return out + (variants.empty() ? "there are no variants" : "expected " + one_of(variants));
}

// ---------------------------------------------------------------------------
// Reader basics

JsonReader::JsonReader(std::string_view text, JsonReaderOptions options) : text_(text), options_(options) {}

bool JsonReader::set_error(std::string description, std::size_t index) {
  // The first error stays. Callers further up may fail again on their way out, and the cause found
  // deepest must not be overwritten by theirs.
  if (error_) return false;
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  error_ = JsonError{std::move(description), line, index - line_start};
  return false;
}

// For a fault in a byte already consumed: pos_ stands just after it, so the column names that
// byte.
bool JsonReader::syntax_error(Code code) {
  return set_error(std::string(kMessages[static_cast<std::size_t>(code)]), pos_);
}

// For a fault in a byte only looked at: pos_ still stands on it, and the added 1 makes the column
// name it as syntax_error would. At the end of the text there is no such byte, and the place stays
// at the end.
bool JsonReader::syntax_peek_error(Code code) {
  return set_error(std::string(kMessages[static_cast<std::size_t>(code)]), std::min(pos_ + 1, text_.size()));
}

bool JsonReader::fail(std::string description) { return set_error(std::move(description), pos_); }

// For a fault of the key just returned by next_key. The colon has not been taken yet, so after the
// white space the place is right before it.
bool JsonReader::fail_at_key(std::string description) {
  skip_white_space();
  return set_error(std::move(description), pos_);
}

// Returns the next byte without consuming it, or -1 at the end of the text.
int JsonReader::skip_white_space() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
      continue;
    }
    // Without the cast a byte of 0xFF could come out as -1, where char is signed, and pass for the
    // end of the text.
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// Returns the first byte of the next value without consuming it, -1 at the end of the text, or -2
// when an error is set; callers test for -2 first. Calling it again before the value is read gives
// the same byte, which is why a typed read can hand over to invalid_type after its own call.
int JsonReader::start_value() {
  if (error_) return -2;
  // The colon is taken here and not in next_key, so that a caller can refuse a key with the place
  // still at the key, and next_key can tell that a value was left unread.
  if (colon_pending_) {
    const int c = skip_white_space();
    if (c == ':') {
      ++pos_;
      colon_pending_ = false;
    } else {
      syntax_peek_error(c < 0 ? Code::kEofWhileParsingObject : Code::kExpectedColon);
      return -2;
    }
  }
  return skip_white_space();
}

// The value stays unread, though white space and a pending colon are taken. kNone stands for the
// end of the text, an earlier error, a missing colon or a byte that starts no value; that last
// case sets no error, the read that follows does.
JsonKind JsonReader::peek() {
  switch (start_value()) {
    case 'n': return JsonKind::kNull;
    case 't': case 'f': return JsonKind::kBool;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      return JsonKind::kNumber;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    default: return JsonKind::kNone;
  }
}

// The caller has consumed the first letter. "nul" at the end of the text is an end-of-file error
// and "nulx" an ident error; "nullx" passes here, and its x fails at whatever step comes next.
bool JsonReader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (pos_ >= text_.size()) return syntax_error(Code::kEofWhileParsingValue);
    if (text_[pos_++] != *rest) return syntax_error(Code::kExpectedSomeIdent);
  }
  return true;
}

bool JsonReader::open_container() {
  // The new container counts too, so a budget of 4 allows 3 open levels: the fourth finds size 3,
  // and 3 + 1 reaches the budget.
  if (stack_.size() + 1 >= options_.depth_budget) {
    // Must come before the error is set: it records whether the nesting is the reader's first
    // error, and set_error fills error_.
    nesting_refused_ = !error_;
    // The channel's depth is no reader's own rule: its refusal says what it is.
    if (options_.depth_budget == kValueNestingBudget) {
      return set_error(std::string(kMessages[static_cast<std::size_t>(Code::kRecursionLimitExceeded)]) +
                           ": nesting deeper than " + std::to_string(kValueNestingLevels) + " levels",
                       std::min(pos_ + 1, text_.size()));
    }
    return syntax_peek_error(Code::kRecursionLimitExceeded);
  }
  // The bracket is consumed only once the depth is accepted, so a refusal points at the bracket
  // itself.
  ++pos_;
  // True means that no item has been taken yet; step_in_container uses it to know whether a comma
  // is due.
  stack_.push_back(true);
  return true;
}

// ---------------------------------------------------------------------------
// Strings

bool JsonReader::read_hex4(unsigned& out) {
  // With fewer than four bytes left the text ends inside the escape, whatever those bytes are, and
  // the error is placed at its end.
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return syntax_error(Code::kEofWhileParsingString);
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    unsigned v;
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else return syntax_error(Code::kInvalidEscape);
    // Each digit shifts in four bits: "00e9" gives 0xE9.
    n = (n << 4) | v;
  }
  out = n;
  return true;
}

// Called just after the backslash; appends the value of one escape to `out`. Errors leave what was
// appended before in place, which does no harm as the string read fails with them.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return syntax_error(Code::kEofWhileParsingString);
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return syntax_error(Code::kInvalidEscape);
  }
  unsigned n = 0;
  if (!read_hex4(n)) return false;
  // The second half of a surrogate pair cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax_error(Code::kLoneLeadingSurrogateInHexEscape);
  char32_t cp = n;
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return syntax_error(Code::kEofWhileParsingString);
      if (text_[pos_++] != want) return syntax_error(Code::kUnexpectedEndOfHexEscape);
    }
    unsigned n2 = 0;
    if (!read_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_error(Code::kLoneLeadingSurrogateInHexEscape);
    cp = 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00));
  }
  append_utf8(out, cp);
  return true;
}

// After the opening quote. `out` views the text when the string has no
// escapes, else `scratch`.
bool JsonReader::parse_string_view(std::string_view& out, std::string& scratch) {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  // `start` marks the beginning of the plain run not yet copied. Without escapes it stays at the
  // first byte and the result is a slice of the text.
  std::size_t start = pos_;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    pos_ = next_string_stop(bytes, pos_, n);
    if (pos_ >= n) return syntax_error(Code::kEofWhileParsingString);
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      if (escaped) {
        scratch.append(text_.data() + start, pos_ - start);
        out = scratch;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      // Malformed UTF-8 is reported only once the closing quote is found, so a missing quote, a
      // bad escape or a raw control character later in the string is the error given instead.
      if (bad_utf8) return syntax_error(Code::kInvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // Room for the whole value at once: a text of megabytes (a whole
        // file) with a line break every few dozen bytes is not grown and
        // copied over and over.
        scratch.clear();
        scratch.reserve(string_end_bound(bytes, pos_, n) - start);
        escaped = true;
      }
      // Copies the plain run before this escape; the next run starts after the escape.
      scratch.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!parse_escape(scratch)) return false;
      start = pos_;
    } else if (c < 0x20) {
      ++pos_;
      return syntax_error(Code::kControlCharacterWhileParsingString);
    } else {
      const std::size_t w = utf8_sequence_length(bytes + pos_, n - pos_);
      if (w == 0) {
        bad_utf8 = true;
        // Goes on one byte at a time after a malformed sequence, so a quote or backslash right
        // behind it is still seen.
        ++pos_;
      } else {
        pos_ += w;
      }
    }
  }
}

// Changes `out` only when the string is read whole.
bool JsonReader::parse_string_into(std::string& out) {
  std::string_view view;
  if (!parse_string_view(view, scratch_)) return false;
  // The view points into the scratch only when there were escapes. The swap leaves the old
  // contents of `out` in the scratch, which is cleared before its next use.
  if (view.data() == scratch_.data() && view.size() == scratch_.size()) {
    // An escaped value was gathered in the scratch: handed over, not copied.
    out.swap(scratch_);
  } else {
    out.assign(view.data(), view.size());
  }
  return true;
}

// Even a string that is passed over has its escapes and UTF-8 checked, at the cost of overwriting
// the scratch.
bool JsonReader::skip_string() {
  std::string_view view;
  return parse_string_view(view, scratch_);
}

// ---------------------------------------------------------------------------
// Numbers

bool JsonReader::parse_number(JsonNumber& out) {
  if (!parse_number_unchecked(out)) return false;
  if (out.past_double_range && options_.past_double_range == PastDoubleRange::kRefuse) {
    return set_error(std::string(kMessages[static_cast<std::size_t>(Code::kNumberOutOfRange)]), range_fault_at_);
  }
  return true;
}

// For numbers inside a whole value. `kept` tells parse_value to store the source text in place of
// a number.
bool JsonReader::parse_number_in_value(JsonNumber& out, bool& kept) {
  if (!parse_number_unchecked(out)) return false;
  switch (options_.numerals_in_values) {
    case NumeralsInValues::kNearest: kept = false; break;
    case NumeralsInValues::kAsWritten: kept = out.integer_past_64_bits || out.past_double_range; break;
    // An integer of 400 digits is kept here although it is past the double range as well; 1e400 is
    // no integer, is not kept, and falls to the range rule below.
    case NumeralsInValues::kIntegersAsWritten: kept = out.integer_past_64_bits; break;
  }
  // A kept numeral escapes the range rule, since its text loses nothing.
  if (!kept && out.past_double_range && options_.past_double_range == PastDoubleRange::kRefuse) {
    return set_error(std::string(kMessages[static_cast<std::size_t>(Code::kNumberOutOfRange)]), range_fault_at_);
  }
  return true;
}

bool JsonReader::parse_number_unchecked(JsonNumber& out) {
  const std::size_t start = pos_;
  if (!parse_number_value(out)) return false;
  // A slice of the source, sign included; callers use it to judge the form and to name the number
  // in errors.
  out.written = text_.substr(start, pos_ - start);
  return true;
}

// Parses one numeral into the narrowest of three kinds: unsigned, signed for negatives, or float.
// The caller has seen a minus sign or a digit at pos_. The grammar is checked by hand first, and
// the same text is then given to from_chars only when a float is needed.
bool JsonReader::parse_number_value(JsonNumber& out) {
  // Both flags are cleared first, as the caller may pass a number used before and some paths
  // return early.
  out.integer_past_64_bits = false;
  out.past_double_range = false;
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) return syntax_error(Code::kEofWhileParsingValue);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool is_float = false;
  bool overflowed = false;  // the integer digits went past 64 bits
  bool zero_digits = true;
  // Past the double range: an infinity of the numeral's sign, refused at
  // `at` by a reader that does not take it so.
  auto past_double_range = [&](std::size_t at) {
    range_fault_at_ = at;
    out.kind = JsonNumber::Kind::kFloat;
    out.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    out.past_double_range = true;
    return true;
  };
  if (first == '0') {
    // JSON has no leading zeros: "01" fails at the 1.
    if (pos_ < n && is_digit(text_[pos_])) return syntax_peek_error(Code::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    zero_digits = false;
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // The test is made before the multiplication, which would wrap. With 1844674407370955161
      // read so far, a digit 5 still fits (the maximum ends in 5) and a 6 does not. Once set, the
      // flags stay, and the significand no longer matters.
      if (significand > (UINT64_MAX - digit) / 10) is_float = overflowed = true;
      else significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return syntax_error(Code::kInvalidNumber);
  }
  bool integer_numeral = true;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    integer_numeral = false;
    if (pos_ >= n) return syntax_peek_error(Code::kEofWhileParsingValue);
    if (!is_digit(text_[pos_])) return syntax_peek_error(Code::kInvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) {
      // Notes whether any digit is other than zero, because zero stays zero under an exponent
      // however large.
      if (text_[pos_] != '0') zero_digits = false;
      ++pos_;
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    integer_numeral = false;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) positive_exp = text_[pos_++] == '+';
    if (pos_ >= n) return syntax_error(Code::kEofWhileParsingValue);
    if (!is_digit(text_[pos_++])) return syntax_error(Code::kInvalidNumber);
    std::int64_t exp = text_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      exp = exp * 10 + (text_[pos_++] - '0');
      // Tested after each digit, so `exp` stops at little more than ten times the 32-bit maximum
      // and cannot overflow its 64 bits. 1e99999999999 is past the range, while 0.0e99999999999
      // and 1e-99999999999 are zero.
      if (exp > INT32_MAX) {
        // An exponent beyond 32 bits: zero for a zero significand or a
        // negative exponent, past the double range otherwise.
        const std::size_t at = pos_;
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        if (!zero_digits && positive_exp) return past_double_range(at);
        out.kind = JsonNumber::Kind::kFloat;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
    }
  }
  if (!is_float) {
    if (!negative) {
      out.kind = JsonNumber::Kind::kUnsigned;
      out.u = significand;
      return true;
    }
    // Without this option "-0" falls through to the float path and becomes -0.0, which keeps its
    // sign.
    if (significand == 0 && options_.negative_zero_is_integer) {
      out.kind = JsonNumber::Kind::kUnsigned;
      out.u = 0;
      return true;
    }
    // Negatives reach down to 2^63 in magnitude. That last one is written as INT64_MIN because its
    // magnitude does not fit a signed 64-bit integer and could not be negated there.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1 && significand != 0) {
      out.kind = JsonNumber::Kind::kSigned;
      out.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                       : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  // Only an integer numeral past 64 bits reaches the float form unsigned or
  // below i64 ("-0" is a float of its own).
  out.integer_past_64_bits = integer_numeral && (overflowed || (negative && significand != 0));
  double value = 0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  auto res = std::from_chars(begin, end, value);
  // from_chars reports too large and too small alike and leaves `value` untouched, so the text has
  // to tell which it was.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::string_view num(begin, static_cast<std::size_t>(end - begin));
    if (negative) num.remove_prefix(1);
    const auto e_at = num.find_first_of("eE");
    const std::string_view mantissa = num.substr(0, e_at);
    long exp10 = 0;
    if (e_at != std::string_view::npos) {
      std::string_view e = num.substr(e_at + 1);
      if (!e.empty() && e.front() == '+') e.remove_prefix(1);
      std::from_chars(e.data(), e.data() + e.size(), exp10);
    }
    const auto dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const auto first_nonzero = int_part.find_first_not_of('0');
    long magnitude;
    if (first_nonzero != std::string_view::npos) {
      // Counts the digits before the point from the first that is not zero: 123e400 gives 3 + 400,
      // above zero, so it is too large. For 0.001e-400 the branch below gives -2, and -402 means
      // it is too small. The rough count is enough, as doubles run from about 1e-324 to 1e308 and
      // numbers out of range lie far from 1.
      magnitude = static_cast<long>(int_part.size() - first_nonzero);
    } else {
      const std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
      const auto nz = frac.find_first_not_of('0');
      magnitude = -static_cast<long>(nz == std::string_view::npos ? 0 : nz);
    }
    if (magnitude + exp10 > 0) return past_double_range(pos_);
    // Too small for a double is no error: it becomes a zero of the numeral's sign.
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(value)) {
    return syntax_error(Code::kNumberOutOfRange);
  }
  out.kind = JsonNumber::Kind::kFloat;
  out.f = value;
  return true;
}

// A skipped number is only checked against the grammar, as a value passed
// over is never used: every fault of it, its end included, is "invalid number".
bool JsonReader::scan_number() {
  const std::size_t n = text_.size();
  // Tells whether there was at least one digit, which a fraction needs: "1." fails.
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= n) return syntax_error(Code::kInvalidNumber);
  const char first = text_[pos_++];
  if (first == '0') {
    if (pos_ < n && is_digit(text_[pos_])) return syntax_peek_error(Code::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    digits();
  } else {
    return syntax_error(Code::kInvalidNumber);
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return syntax_peek_error(Code::kInvalidNumber);
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_++])) return syntax_error(Code::kInvalidNumber);
    digits();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Typed reads

bool JsonReader::invalid_type(std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  std::string found;
  switch (c) {
    case -1: return syntax_peek_error(Code::kEofWhileParsingValue);
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = std::string(options_.null_name);
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string_view(s, scratch_)) return false;
      found = "string " + quote_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        JsonNumber num;
        if (!parse_number(num)) return false;
        found = describe_number(num);
        break;
      }
      // A byte that starts no value at all is a syntax error and not a wrong type.
      return syntax_peek_error(Code::kExpectedSomeValue);
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Sets the pattern of the typed reads: an earlier error comes first, then the end of the text,
// then a value of another kind, which invalid_type reports.
bool JsonReader::read_null(std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != 'n') return invalid_type(expected);
  ++pos_;
  return parse_ident("ull");
}

// `out` is set before the rest of the word is checked, so it counts only when this returns true.
bool JsonReader::read_bool(bool& out, std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '"') return invalid_type(expected);
  ++pos_;
  return parse_string_into(out);
}

bool JsonReader::read_number(JsonNumber& out, std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  return parse_number(out);
}

// Accepts integers as well. Above 2^53 they round to the nearest double: 9007199254740993 becomes
// 9007199254740992. Where the options allow numbers past the double range, `out` is an infinity.
bool JsonReader::read_f64(double& out, std::string_view expected) {
  JsonNumber num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case JsonNumber::Kind::kUnsigned: out = static_cast<double>(num.u); break;
    case JsonNumber::Kind::kSigned: out = static_cast<double>(num.i); break;
    case JsonNumber::Kind::kFloat: out = num.f; break;
  }
  return true;
}

bool JsonReader::read(float& out) {
  double value = 0;
  if (!read_f64(value, "f32")) return false;
  out = static_cast<float>(value);
  return true;
}

// Tells a wrong value from a wrong type. With a maximum of 255, both 300 and -1 are an "invalid
// value: integer", while 1.5 is an "invalid type: floating point". `out` is untouched on failure.
bool JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  JsonNumber num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (num.u <= max) {
        out = num.u;
        return true;
      }
      [[fallthrough]];
    case JsonNumber::Kind::kSigned:
      return fail("invalid value: " + describe_number(num) + ", expected " + std::string(expected));
    case JsonNumber::Kind::kFloat:
      // Some integers arrive as floats: "-0", those below the signed range and those above the
      // unsigned one. The two options have them reported as the integers they were written as,
      // with their own digits and not the rounded ones.
      if ((options_.negative_integers_by_form && is_negative_integer_text(num.written)) ||
          (options_.integers_past_64_bits_by_form && num.integer_past_64_bits)) {
        return fail("invalid value: integer `" + std::string(num.written) + "`, expected " + std::string(expected));
      }
      break;
  }
  return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expected));
}

// Counts on min <= 0 <= max: parse_number_value gives the signed kind to negatives alone, so each
// kind is tested only against the bound on its own side.
bool JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  JsonNumber num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (num.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(num.u);
        return true;
      }
      break;
    case JsonNumber::Kind::kSigned:
      if (num.i >= min) {
        out = num.i;
        return true;
      }
      break;
    case JsonNumber::Kind::kFloat:
      if (options_.integers_past_64_bits_by_form && num.integer_past_64_bits) {
        return fail("invalid value: integer `" + std::string(num.written) + "`, expected " + std::string(expected));
      }
      return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expected));
  }
  return fail("invalid value: " + describe_number(num) + ", expected " + std::string(expected));
}

bool JsonReader::read_unbounded_unsigned(UnboundedCount& out, std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  JsonNumber num;
  // Read without the range rule, because an integer of 400 digits is a valid count here although
  // no double holds it.
  if (!parse_number_unchecked(num)) return false;
  const bool negative = num.written.front() == '-';
  if (num.kind == JsonNumber::Kind::kUnsigned || (num.integer_past_64_bits && !negative)) {
    // An integer past 64 bits gives 0 with the flag set; others give their value with the flag
    // clear.
    out = UnboundedCount{num.kind == JsonNumber::Kind::kUnsigned ? num.u : 0, num.kind != JsonNumber::Kind::kUnsigned};
    return true;
  }
  if (num.kind == JsonNumber::Kind::kSigned || num.integer_past_64_bits) {
    return fail("invalid value: integer `" + std::string(num.written) + "`, expected " + std::string(expected));
  }
  // The range rule that was put off above is made up for here, where only numerals that are not
  // integers, such as 1e999, can still meet it.
  if (num.past_double_range && options_.past_double_range == PastDoubleRange::kRefuse) {
    return set_error(std::string(kMessages[static_cast<std::size_t>(Code::kNumberOutOfRange)]), range_fault_at_);
  }
  return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// Containers

bool JsonReader::begin_object(std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '{') return invalid_type(expected);
  return open_container();
}

bool JsonReader::begin_array(std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '[') return invalid_type(expected);
  return open_container();
}

bool JsonReader::begin_object_or_array(JsonKind& kind, std::string_view expected) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c != '{' && c != '[') return invalid_type(expected);
  kind = c == '{' ? JsonKind::kObject : JsonKind::kArray;
  return open_container();
}

// Moves to the next item and leaves its first byte in `c`, unconsumed. False means either that the
// container closed or that an error was set; callers tell the two apart by the error. For [1,2]
// the first call clears the first-item mark, the second takes the comma, and the third finds the
// bracket and pops the stack.
bool JsonReader::step_in_container(char end, Code eof_code, Code expected_code, int& c) {
  c = skip_white_space();
  if (c == end) {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  // A comma before the first item is not taken here. It is left in `c` and fails as a bad key, or
  // as a bad value in an array.
  if (c == ',' && !stack_.back()) {
    ++pos_;
    // After a comma the end of the container or of the text may follow; next_key and next_element
    // turn these into their own errors.
    c = skip_white_space();
  } else if (c < 0) {
    return syntax_peek_error(eof_code);
  } else if (stack_.back()) {
    stack_.back() = false;
  } else {
    return syntax_peek_error(expected_code);
  }
  return true;
}

// Returns false at the end of the object as well as on an error. `key` may view a scratch buffer
// and lasts until another key is read, one inside the member's value included.
bool JsonReader::next_key(std::string_view& key) {
  if (error_) return false;
  if (stack_.empty()) return fail("no open array or object to continue");
  if (colon_pending_ && !skip_value()) return false;  // the previous member's value was left unread
  int c = 0;
  if (!step_in_container('}', Code::kEofWhileParsingObject, Code::kExpectedObjectCommaOrEnd, c)) return false;
  if (c != '"') {
    return syntax_peek_error(c == '}' ? Code::kTrailingComma
                             : c < 0  ? Code::kEofWhileParsingValue
                                      : Code::kKeyMustBeAString);
  }
  ++pos_;
  // Keys have a scratch of their own, so reading a string value does not overwrite the key it
  // belongs to.
  if (!parse_string_view(key, key_scratch_)) return false;
  colon_pending_ = true;
  return true;
}

// Unlike next_key, this does not pass over an item left unread: the caller must read or skip each
// element, or the next call fails for want of a comma.
bool JsonReader::next_element() {
  if (error_) return false;
  if (stack_.empty()) return fail("no open array or object to continue");
  int c = 0;
  if (!step_in_container(']', Code::kEofWhileParsingList, Code::kExpectedListCommaOrEnd, c)) return false;
  if (c == ']') return syntax_peek_error(Code::kTrailingComma);
  if (c < 0) return syntax_peek_error(Code::kEofWhileParsingValue);
  return true;
}

// Three answers: true when the container was closed, false on an error, and nothing when some
// other byte, left in `c`, stands there for the caller to explain. Callers test whether there is
// an answer first and then return the answer itself.
std::optional<bool> JsonReader::close_container(char end, int& c) {
  if (error_) return false;
  if (stack_.empty()) return fail("no open array or object to continue");
  c = skip_white_space();
  if (c != end) return std::nullopt;
  ++pos_;
  stack_.pop_back();
  return true;
}

// For a caller that reads a fixed number of elements and expects the bracket next.
bool JsonReader::end_array(std::size_t elements_read) {
  int c = 0;
  if (auto closed = close_container(']', c)) return *closed;
  // Counts the elements left over to name the full length: after 2 read from [1,2,3,4] the error
  // says length 4. The loop also ends on a syntax error, which then stands as the first error.
  if (c == ',' && options_.value_source) {
    std::size_t length = elements_read;
    while (next_element()) {
      ++length;
      if (!skip_value()) return false;
    }
    if (failed()) return false;
    return fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  }
  if (c == ',') {
    ++pos_;
    // Looks past the comma to choose the message: [1,] is a trailing comma, and [1,2] after one
    // element is trailing characters.
    return syntax_peek_error(skip_white_space() == ']' ? Code::kTrailingComma : Code::kTrailingCharacters);
  }
  return syntax_peek_error(c < 0 ? Code::kEofWhileParsingList : Code::kExpectedListCommaOrEnd);
}

bool JsonReader::end_object() {
  int c = 0;
  if (auto closed = close_container('}', c)) return *closed;
  return syntax_peek_error(c < 0 ? Code::kEofWhileParsingObject : Code::kTrailingCharacters);
}

// Reads the name of a variant from either form, "name" or {"name": payload}. The string form is
// complete at this point; in the object form the caller reads the payload and then calls
// end_variant.
bool JsonReader::begin_variant(std::string& name, bool& object_form) {
  const int c = start_value();
  if (c == -2) return false;
  if (c == -1) return syntax_peek_error(Code::kEofWhileParsingValue);
  if (c == '"') {
    ++pos_;
    object_form = false;
    return parse_string_into(name);
  }
  if (c != '{') {
    if (options_.value_source) return invalid_type("string or map");
    return syntax_peek_error(Code::kExpectedSomeValue);
  }
  if (!open_container()) return false;
  // The key is read by hand below and not through next_key, so the first-item mark has to be
  // cleared here.
  stack_.back() = false;
  const int k = skip_white_space();
  if (k == '}' && options_.value_source) {
    ++pos_;
    stack_.pop_back();
    return fail("invalid value: map, expected map with a single key");
  }
  // Any value may stand where the name belongs, and invalid_type names the one found.
  if (k != '"') return k < 0 ? syntax_peek_error(Code::kEofWhileParsingValue) : invalid_type("variant identifier");
  ++pos_;
  if (!parse_string_into(name)) return false;
  object_form = true;
  colon_pending_ = true;
  if (options_.value_source) {
    // A value's object shows its members all at once: one of several members
    // fails as the map it is before its name or payload is looked at.
    bool one = false;
    if (!variant_object_has_one_member(one)) return false;
    if (!one) return fail("invalid value: map, expected map with a single key");
  }
  return true;
}

// Looks ahead over the payload, then puts the cursor back and marks the colon as due again. A
// finished walk leaves stack_ as it was, and the scratch buffers it overwrites are free, as the
// name has been moved out. The walk ignores depth and number range, leaving those errors to the
// real read of the payload.
bool JsonReader::variant_object_has_one_member(bool& one) {
  const std::size_t at = pos_;
  if (!skip_walk(SkippedNumbers::kScanned, true)) return false;
  one = skip_white_space() == '}';
  pos_ = at;
  colon_pending_ = true;
  return true;
}

// Expects the closing brace right after the payload.
bool JsonReader::end_variant() {
  int c = 0;
  if (auto closed = close_container('}', c)) return *closed;
  if (c == ',' && options_.value_source) return fail("invalid value: map, expected map with a single key");
  return syntax_error(c < 0 ? Code::kEofWhileParsingObject : Code::kExpectedSomeValue);
}

// ---------------------------------------------------------------------------
// Whole values

bool JsonReader::skip_value(SkippedNumbers numbers) { return skip_walk(numbers, options_.skip_without_depth_limit); }

bool JsonReader::skip_walk(SkippedNumbers numbers, bool without_depth_limit) {
  // The kinds of the containers this walk is inside, innermost last; each
  // also stands on `stack_`, entered under the budget unless the skip has
  // no depth limit.
  std::vector<char> open;
  std::string_view key;
  for (;;) {
    const int c = start_value();
    switch (c) {
      case -2: return false;
      case -1: return syntax_peek_error(Code::kEofWhileParsingValue);
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '"': ++pos_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (without_depth_limit) {
          ++pos_;
          // next_key and next_element work from stack_, so the container must stand on it even
          // when its depth is not counted against the budget.
          stack_.push_back(true);
        } else if (!open_container()) {
          return false;
        }
        open.push_back(static_cast<char>(c));
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // A scanned number needs only the right form, so 1e999 passes. Otherwise it is parsed as
          // parse_value would parse it, and the range rule can still refuse it.
          if (numbers == SkippedNumbers::kScanned) {
            if (!scan_number()) return false;
            break;
          }
          JsonNumber num;
          bool kept = false;
          if (!parse_number_in_value(num, kept)) return false;
          break;
        }
        return syntax_peek_error(Code::kExpectedSomeValue);
    }
    // On to the next value to walk: the next item of the innermost open
    // container, or out of each container that ends here.
    while (!open.empty()) {
      // False without an error means that the container ended and was popped from stack_; popping
      // `open` keeps the two in step, and the loop asks the parent next.
      if (open.back() == '[' ? next_element() : next_key(key)) break;
      if (error_) return false;
      open.pop_back();
    }
    if (open.empty()) return true;
  }
}

bool JsonReader::read_value(nlohmann::ordered_json& out) { return read_value(out, options_.duplicates); }

bool JsonReader::read_value(nlohmann::ordered_json& out, DuplicateMembers duplicates) {
  return parse_value(out, duplicates);
}

namespace {

using Json = nlohmann::ordered_json;

// One array or object being filled by parse_value.
class OpenValue {
 public:
  // `value` must already be an array or object to match the flag, and must stay in place while it
  // is filled, since both pointers lead into it.
  OpenValue(Json& value, bool object)
      : value_(&value), items_(object ? nullptr : &value.get_ref<Json::array_t&>()), object_(object) {}

  bool object() const { return object_; }

  // Where the next element goes.
  Json* next_element() { return &items_->emplace_back(); }

  // Where the value of member `key` goes under the policy; null when the
  // policy refuses a repeated key.
  Json* member(std::string_view key, DuplicateMembers duplicates) {
    // The size of the list stands for "not found".
    std::size_t found = members_.size();
    const std::size_t hash = hasher_(key);
    if (members_.size() <= kLinearMembers) {
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].first == key && !(any_dead_ && dead_[i])) {
          found = i;
          break;
        }
      }
    } else {
      // Built on the first search that finds more than 16 members, from those not replaced;
      // members added later are entered as they come.
      if (index_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
          if (!(any_dead_ && dead_[i])) index_.emplace(hasher_(members_[i].first), i);
        }
      }
      auto [lo, hi] = index_.equal_range(hash);
      for (auto it = lo; it != hi; ++it) {
        // Different keys may share a hash, so the key itself is compared.
        if (members_[it->second].first == key) {
          found = it->second;
          // The replaced member leaves the index, and the new one enters below under the same
          // hash.
          if (duplicates == DuplicateMembers::kKeepLaterAtEnd) index_.erase(it);
          break;
        }
      }
    }
    if (found != members_.size()) {
      switch (duplicates) {
        case DuplicateMembers::kRefuse: return nullptr;
        // The later value overwrites the earlier slot: {"a":1,"b":2,"a":3} gives a = 3, then b =
        // 2. Under kKeepLaterAtEnd it gives b = 2, then a = 3.
        case DuplicateMembers::kKeepLaterInPlace: return &*members_[found].second;
        case DuplicateMembers::kKeepLaterAtEnd:
          if (!any_dead_) dead_.assign(members_.size(), false);
          any_dead_ = true;
          // Marked and not erased, as erasing would shift the members behind it and put the places
          // held in the index wrong.
          dead_[found] = true;
          break;
      }
    }
    members_.emplace_back(std::string(key), Json());
    // Keeps the marks as long as the member list once they are in use.
    if (any_dead_) dead_.push_back(false);
    if (!index_.empty()) index_.emplace(hash, members_.size() - 1);
    return &*members_.back().second;
  }

  // The members gathered become the object's; what was read stays, a failed
  // read included. `complete`: members replaced under kKeepLaterAtEnd go.
  void settle(bool complete) {
    // Arrays are filled in place and have nothing to move.
    if (!object_) return;
    Json::object_t::Container& object = value_->get_ref<Json::object_t&>();
    object.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (complete && any_dead_ && dead_[i]) continue;
      // Appends without a search for the key, since member() has already settled repeats. After a
      // failed read the replaced members stay too, so a key may then stand twice.
      object.emplace_back(std::move(members_[i].first), std::move(*members_[i].second));
    }
    members_.clear();
  }

 private:
  // Small objects are searched in order; large ones through a hash index
  // so that many members cannot make reading quadratic.
  static constexpr std::size_t kLinearMembers = 16;

  Json* value_;
  Json::array_t* items_;  // an array's elements
  bool object_;
  // Members are gathered with keys that can move and become the object
  // once: the object's own members have const keys, so each growth of its
  // list would copy every member read so far, nested values and all. Held,
  // as a read that runs out of memory drops them while memory is short.
  std::vector<std::pair<std::string, Holder<Json>>> members_;
  // From the hash of a key to its place in members_; empty while the object is small.
  std::unordered_multimap<std::size_t, std::size_t> index_;
  std::vector<bool> dead_;  // members replaced under kKeepLaterAtEnd
  // While this is false, dead_ is empty and must not be indexed.
  bool any_dead_ = false;
  std::hash<std::string_view> hasher_;
};

}  // namespace

// Built without recursion: the containers being filled stand on the heap,
// so the depth the budget allows never runs the thread's stack out. A value
// slot stays put while it is filled: it lives in its parent's element or
// member list, which grows only once the slot is done.
bool JsonReader::parse_value(nlohmann::ordered_json& root, DuplicateMembers duplicates) {
  // For [1,{"a":2}] the slot goes from the root to element 0, to element 1, to member a, and then
  // to null as both containers end.
  std::vector<OpenValue> open;
  Json* slot = &root;
  auto failed = [&open] {
    // Innermost first: an inner value lives in its parent's member list, and settling the parent
    // first would move it away before its own members had been put in.
    for (auto it = open.rbegin(); it != open.rend(); ++it) it->settle(false);
    return false;
  };
  std::string_view key;
  for (;;) {
    const int c = start_value();
    switch (c) {
      case -2: return failed();
      case -1: syntax_peek_error(Code::kEofWhileParsingValue); return failed();
      case 'n': ++pos_; *slot = nullptr; if (!parse_ident("ull")) return failed(); break;
      case 't': ++pos_; *slot = true; if (!parse_ident("rue")) return failed(); break;
      case 'f': ++pos_; *slot = false; if (!parse_ident("alse")) return failed(); break;
      case '"':
        ++pos_;
        *slot = Json::string_t();
        // Read straight into the slot's own string, so a long text is not copied a second time.
        if (!parse_string_into(slot->get_ref<Json::string_t&>())) return failed();
        break;
      case '[':
      case '{':
        // The depth is checked before the slot changes.
        if (!open_container()) return failed();
        *slot = c == '[' ? Json::array() : Json::object();
        // The slot must hold its array or object by now, as the constructor takes a reference into
        // it.
        open.emplace_back(*slot, c == '{');
        break;
      default: {
        if (c != '-' && !is_digit(c)) {
          syntax_peek_error(Code::kExpectedSomeValue);
          return failed();
        }
        JsonNumber num;
        bool kept = false;
        if (!parse_number_in_value(num, kept)) return failed();
        if (kept) {
          *slot = Json::binary(Json::binary_t::container_type(num.written.begin(), num.written.end()),
                               kKeptNumeralSubtype);
          break;
        }
        switch (num.kind) {
          case JsonNumber::Kind::kUnsigned: *slot = num.u; break;
          case JsonNumber::Kind::kSigned: *slot = num.i; break;
          case JsonNumber::Kind::kFloat: *slot = num.f; break;
        }
        break;
      }
    }
    // The next slot: the next item of the innermost open container, or out
    // of each container that ends here.
    slot = nullptr;
    // Ends with a slot to fill, or with `open` empty and no slot, which means the root is
    // complete.
    while (!open.empty() && slot == nullptr) {
      OpenValue& innermost = open.back();
      if (!innermost.object()) {
        if (next_element()) {
          slot = innermost.next_element();
          break;
        }
      } else if (next_key(key)) {
        slot = innermost.member(key, duplicates);
        // Null is the kRefuse answer. The colon is still pending, so fail_at_key can place the
        // error at the key.
        if (slot == nullptr) {
          fail_at_key("duplicate field `" + std::string(key) + "`");
          return failed();
        }
        break;
      }
      if (error_) return failed();
      // Settled before the pop, which destroys the gathered members, and before the parent's list
      // can grow and move the value.
      innermost.settle(true);
      open.pop_back();
    }
    if (slot == nullptr) return true;
  }
}

// For use after the outermost value: anything but white space left in the text is an error.
bool JsonReader::finish() {
  if (error_) return false;
  if (skip_white_space() >= 0) return syntax_peek_error(Code::kTrailingCharacters);
  return true;
}

vx::Result<nlohmann::ordered_json> parse_json_document(std::string_view text, JsonReaderOptions options,
                                                       std::string error_code) {
  JsonReader reader(text, options);
  // What a failed read built goes without asking for memory.
  Holder<nlohmann::ordered_json> value;
  if (!reader.read_value(*value) || !reader.finish()) return reader.error().to_error(std::move(error_code));
  // The move leaves null behind, so the holder has nothing left to take down.
  return std::move(*value);
}

// Checks the grammar alone: any depth, numbers past the double range and repeated keys pass, while
// bad escapes and malformed UTF-8 in strings do not.
bool is_json_text(std::string_view text) {
  JsonReader reader(text, JsonReaderOptions{.skip_without_depth_limit = true});
  return reader.skip_value(JsonReader::SkippedNumbers::kScanned) && reader.finish();
}

}  // namespace vx::json
