/*
 * Edits compiled YAML as text lines and decides how single values are written into it. A text
 * loses its trailing white space and is cut into views at line feeds. The section helpers then
 * find line indexes from column 0 and indentation, and joining closes each line with a line feed
 * again. EditedLines mixes views into the source text with lines it stores itself, so an edit
 * moves views and the text is copied when the result is built. Both scalar writers fall back to
 * the same JSON-style quoting, and quoting and trimming share one UTF-8 decoder. The last
 * functions turn YAML values into JSON and read members, lists and numbers out of JSON.
 */
#include "config/compiler/yaml_lines.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decodes one code point at `pos`; bytes that do not form UTF-8 come back as
// nullopt with `pos` moved past one byte.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos) {
  // `pos` must be below the text's size: the first byte is read without a test, so callers check
  // the end before each call.
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return std::nullopt;
  }
  // The lead byte gives its low bits and each further byte adds six. E2 80 A8 starts as 2, becomes
  // 0x80 and ends as 0x2028.
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      // One byte is passed, not the whole expected length, so the byte that broke the sequence is
      // decoded on its own next. In C3 22 the quote is thus still seen and escaped by the literal
      // writer.
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte forms need no test here, since the leads C0 and C1, the ones that could spell ASCII
  // in two bytes, got no length above. E0 80 AF would give 0x2F, which is below 0x800 and refused.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_plain_scalar_byte(unsigned char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
}

// Moves `i` to the first byte that is not accepted and answers whether it moved at all. Callers
// compare `i` with the size themselves when the run has to reach the end.
bool digits(std::string_view s, std::size_t& i, bool (*accept)(unsigned char)) {
  std::size_t start = i;
  while (i < s.size() && accept(static_cast<unsigned char>(s[i]))) ++i;
  return i > start;
}

bool is_dec(unsigned char c) { return is_ascii_digit(c); }
bool is_hex(unsigned char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_oct(unsigned char c) { return c >= '0' && c <= '7'; }
bool is_bin(unsigned char c) { return c == '0' || c == '1'; }

// Nothing left counts as a match, so the exponent is optional. "1e5" and "1e-5" pass, while "1e"
// fails because a digit has to follow.
bool exponent_then_end(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return digits(s, i, is_dec) && i == s.size();
}

// The number-like test of the plain form, over the ASCII-lower-cased text:
// -?(\d+(\.\d*)?(e[+-]?\d+)?|\.\d+(e[+-]?\d+)?|0x[\da-f]+|0o[0-7]+|0b[01]+)
bool looks_numeric(std::string_view lower) {
  std::size_t i = 0;
  if (i < lower.size() && lower[i] == '-') ++i;
  std::string_view rest = lower.substr(i);
  auto prefixed = [&](std::string_view prefix, bool (*accept)(unsigned char)) {
    // Comparing a two-byte cut is fine for shorter texts too: the cut is then shorter and differs
    // from the prefix.
    if (rest.substr(0, 2) != prefix) return false;
    std::size_t j = 2;
    return digits(rest, j, accept) && j == rest.size();
  };
  if (prefixed("0x", is_hex) || prefixed("0o", is_oct) || prefixed("0b", is_bin)) return true;
  std::size_t j = 0;
  if (j < rest.size() && rest[j] == '.') {
    // Without digits before the point, at least one has to follow it: ".5" is numeric and "." is
    // not.
    ++j;
    return digits(rest, j, is_dec) && exponent_then_end(rest, j);
  }
  if (!digits(rest, j, is_dec)) return false;
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    digits(rest, j, is_dec);
  }
  return exponent_then_end(rest, j);
}

// YAML 1.1 readers take digit runs with "_" separators ("1_000", "0x_ff")
// as numbers; such texts are quoted so that every reader gets a string.
bool reads_as_underscored_number(std::string_view lower) {
  // The sign is removed so that "-1_000" is judged by its first digit. A name such as "node_1"
  // starts with a letter and is not caught.
  if (!lower.empty() && lower.front() == '-') lower.remove_prefix(1);
  return !lower.empty() && (is_ascii_digit(static_cast<unsigned char>(lower.front())) || lower.front() == '.') &&
         lower.find('_') != std::string_view::npos;
}

// Compared with lower-cased text, so "Yes" and "NULL" match as well. "~" needs no entry because it
// is not among the bytes a plain scalar may hold.
constexpr std::array<std::string_view, 11> kPlainKeywords = {"-",    "no",   "on",   "yes",  "off",  "true",
                                                             "null", ".inf", ".nan", "false", "-.inf"};

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

bool is_white(char32_t cp) { return vx::is_unicode_white_space(cp); }

// ASCII is answered here: compiled lines are ASCII but for their values, and
// the Unicode table is asked about the rest only.
bool is_ascii_white(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Cut as split_yaml_lines documents it.
std::vector<std::string_view> cut_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const std::string_view extent = yaml_lines_extent(text);
  // Room for lines of 16 bytes on average: compiled lines are longer, and
  // counting the line feeds first would cost a second pass.
  if (!extent.empty()) lines.reserve(extent.size() / 16 + 1);
  // The views borrow from `text`, so a caller that keeps the lines longer than the text has to
  // copy them.
  for_each_yaml_line(extent, [&lines](std::string_view line) { lines.push_back(line); });
  return lines;
}

template <typename LineList>
std::string join_lines(const LineList& lines) {
  // Sized first, then appended into room made once. The room is not filled
  // first: a large document's answer would be written twice, out of cache.
  std::size_t size = lines.empty() ? 1 : 0;
  // Each line counts its line feed: "a" and "bc" need 2 + 3 = 5 bytes.
  for (const auto& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  if (lines.empty()) out.push_back('\n');
  for (const auto& line : lines) {
    out.append(std::string_view(line));
    out.push_back('\n');
  }
  return out;
}

}  // namespace

namespace {

void append_json_string_literal(std::string& out, std::string_view text, bool quoted_scalar) {
  // Enough for the text and its two quotes when nothing is escaped; escapes make the string grow
  // beyond it.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::optional<char32_t> cp = decode_at(text, pos);
    if (!cp) {
      // Not UTF-8: copied as it is, the document reader then refuses the text
      // as a whole instead of reading another value.
      out.append(text.substr(start, pos - start));
      continue;
    }
    // Each `continue` goes on with the outer loop, so a character with a short escape skips the
    // tests below the switch.
    switch (*cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (quoted_scalar && *cp == 0xFEFF) {
      out += "\\uFEFF";  // as the remote document's writer writes it
    } else if (*cp < 0x20 || (quoted_scalar && yaml::needs_yaml_escape(*cp))) {
      append_u_escape(out, static_cast<unsigned>(*cp));
    } else {
      // The source bytes are copied instead of encoding the code point again, so the character
      // keeps its exact bytes.
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

}  // namespace

std::string json_string_literal(std::string_view text, bool quoted_scalar) {
  std::string out;
  append_json_string_literal(out, text, quoted_scalar);
  return out;
}

std::string yaml_scalar(std::string_view text) {
  bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_plain_scalar_byte(static_cast<unsigned char>(c));
  });
  if (plain) {
    // The lower-cased copy serves the tests alone; the text is written in its own case. Folding it
    // lets "0X1F" and "1E5" match patterns that are spelled in lower case.
    std::string lower = ascii_lower(text);
    plain = std::find(kPlainKeywords.begin(), kPlainKeywords.end(), lower) == kPlainKeywords.end() &&
            !looks_numeric(lower) && !reads_as_underscored_number(lower);
  }
  return plain ? std::string(text) : json_string_literal(text);
}

void yaml_rule_item(std::string& out, std::string_view rule) {
  // A leading letter rules out list dashes, quotes, comment signs and numbers in one test. The end
  // matters too: a last ":" would make the item a mapping key, and a YAML reader would drop a last
  // space from a plain scalar.
  bool plain = !rule.empty() && is_ascii_letter(static_cast<unsigned char>(rule.front())) &&
               rule.find(": ") == std::string_view::npos && rule.find(" #") == std::string_view::npos &&
               rule.back() != ':' && rule.back() != ' ';
  // Bytes from 0x80 up fail this test whether `char` is signed or not: they are either negative or
  // above 0x7E.
  const auto printable_ascii = [](char c) { return c >= 0x20 && c < 0x7F; };
  for (std::size_t pos = 0; plain && pos < rule.size();) {
    // Rules are ASCII but for their values: a run of printable ASCII is
    // passed at once, any other byte is answered on its own.
    pos = static_cast<std::size_t>(std::find_if_not(rule.begin() + static_cast<std::ptrdiff_t>(pos), rule.end(),
                                                    printable_ascii) -
                                   rule.begin());
    // The rest was printable ASCII, so `plain` keeps its value.
    if (pos == rule.size()) break;
    const auto byte = static_cast<unsigned char>(rule[pos]);
    if (byte < 0x80) {
      // The scan stops at ASCII bytes that are controls or DEL, so `plain` turns false here and
      // the loop ends. A tab or line feed therefore leads to the quoted form.
      plain = byte >= 0x20 && byte != 0x7F;
      ++pos;
      continue;
    }
    // Bytes that do not decode also end the plain form, as does a character that the quoted form
    // would have to escape.
    std::optional<char32_t> cp = decode_at(rule, pos);
    plain = cp && !escaped_when_quoted(*cp);
  }
  // The longest word in the list has five letters, so longer rules skip the lower-cased copy.
  // Numbers need no entry because the first byte is already known to be a letter.
  if (plain && rule.size() <= 5) {
    static constexpr std::array<std::string_view, 9> kWords = {"y",   "n",    "yes",   "no",  "on",
                                                               "off", "true", "false", "null"};
    std::string lower = ascii_lower(rule);
    plain = std::find(kWords.begin(), kWords.end(), lower) == kWords.end();
  }
  if (plain) {
    out += rule;
  } else {
    append_json_string_literal(out, rule, true);
  }
}

std::string yaml_rule_item(std::string_view rule) {
  std::string out;
  yaml_rule_item(out, rule);
  return out;
}

std::string_view trim_white_start(std::string_view text) {
  // Compiled lines are indented with spaces: those go first, without the general test.
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (!is_ascii_white(b)) break;
      ++pos;
      continue;
    }
    // A copy of the position is decoded from because `decode_at` moves it even on failure; `pos`
    // has to stay on the first byte that is kept.
    std::size_t next = pos;
    std::optional<char32_t> cp = decode_at(text, next);
    if (!cp || !is_white(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white(std::string_view text) {
  // The result still points into the caller's text, even when it is empty. `yaml_lines_extent`
  // relies on that to work out an offset.
  text = trim_white_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white(last)) break;
      --end;
      continue;
    }
    // Steps back over continuation bytes to a possible lead byte, four bytes at most. For U+3000,
    // stored as E3 80 80, it stops at E3 and the decode ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    std::optional<char32_t> cp = decode_at(text, probe);
    // The decoded character has to end at `end`. In E3 80 80 80 it ends one byte early, so the
    // last byte is a stray one and trimming stops.
    if (!cp || probe != end || !is_white(*cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_white(text).empty(); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Lines split_yaml_lines(std::string_view text) {
  std::vector<std::string_view> views = cut_lines(text);
  // Copies each view into a string of its own, so the result does not depend on `text` staying
  // alive.
  return Lines(views.begin(), views.end());
}

std::string join_yaml_lines(const Lines& lines) { return join_lines(lines); }

std::string_view yaml_lines_extent(std::string_view text) {
  std::string_view rest = trim_white(text);
  // Only trailing white space goes: restore what the trim took from the start.
  rest = text.substr(0, static_cast<std::size_t>(rest.data() - text.data()) + rest.size());
  // For white text the trim leaves an empty view at the end and the cut above gives the whole text
  // back, so it is turned into "no lines" here.
  return is_blank(rest) ? std::string_view() : rest;
}

// `text_` stays empty because the lines are separate strings, so `join` has no text in which to
// find neighbouring lines.
EditedLines::EditedLines(const Lines& lines) : lines_(lines.begin(), lines.end()) {}

// A deque does not move its elements when it grows at the end. In a vector, short strings that
// keep their characters inside the object would move and leave earlier views dangling.
std::string_view EditedLines::keep(std::string line) { return written_.emplace_back(std::move(line)); }

// `at` may equal the line count, which appends. Views at and after it move up by one, so indexes a
// caller holds from there on are stale.
void EditedLines::insert(std::size_t at, std::string line) {
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), keep(std::move(line)));
}

void EditedLines::insert(std::size_t at, const Lines& more) {
  std::vector<std::string_view> kept;
  kept.reserve(more.size());
  // The lines are stored first and their views inserted together, so the views after `at` are
  // moved once rather than once per line.
  for (const std::string& line : more) kept.push_back(keep(line));
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), kept.begin(), kept.end());
}

void EditedLines::erase(std::size_t first, std::size_t last) {
  // Drops views from the half-open range and leaves the stored strings alone, so a view that
  // `keep` returned stays valid after its line is erased.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first), lines_.begin() + static_cast<std::ptrdiff_t>(last));
}

std::string EditedLines::join(std::span<const Splice> splices) const {
  // Most lines an editor leaves stand in the text as they were cut, each
  // after the last and its line feed: such a run is copied as one piece,
  // line feeds and all. The runs are found and the answer sized in one walk
  // over the lines, then copied, so a large document's lines are read once.
  const auto from = reinterpret_cast<std::uintptr_t>(text_.data());
  const auto to = from + text_.size();
  auto in_text = [&](std::string_view line) {
    const auto at = reinterpret_cast<std::uintptr_t>(line.data());
    return at >= from && at + line.size() <= to;
  };
  std::vector<std::string_view> runs;
  std::size_t size = 0;
  // The run being gathered, and whether it stands in the text.
  bool open = false;
  // Stays false for stored lines and lines from elsewhere, so the byte after them is not read and
  // they are not merged.
  bool open_in_text = false;
  const char* run_start = nullptr;
  const char* run_end = nullptr;
  auto close = [&] {
    // The run's inner line feeds are already part of its length; the added one is the line feed
    // written after it.
    runs.emplace_back(run_start, static_cast<std::size_t>(run_end - run_start));
    size += runs.back().size() + 1;
  };
  auto take = [&](std::string_view line) {
    const auto at = reinterpret_cast<std::uintptr_t>(line.data());
    // The byte between two lines of the text is read only inside it.
    if (open_in_text && at == reinterpret_cast<std::uintptr_t>(run_end) + 1 && at + line.size() <= to &&
        *run_end == '\n') {
      // In "a: 1\nb: 2\nc: 3" the lines start at 0, 5 and 10, so each begins one byte after the
      // last and all three make one run. With "b: 2" erased, 10 is not 4 + 1 and a new run starts.
      // After "\r\n" the gap is two bytes, so such lines are copied singly and the carriage return
      // stays out.
      run_end = line.data() + line.size();
      return;
    }
    if (open) close();
    open = true;
    open_in_text = in_text(line);
    run_start = line.data();
    run_end = line.data() + line.size();
  };
  auto take_lines = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) take(lines_[i]);
  };
  std::size_t at = 0;
  for (const Splice& splice : splices) {
    take_lines(at, splice.first);
    for (std::string_view line : splice.views) take(line);
    // Continues behind the replaced lines. A splice whose `first` equals its `last` replaces
    // nothing and inserts its views there.
    at = splice.last;
  }
  take_lines(at, lines_.size());
  // The last run is still open after the walk. `open` is tested rather than its length, since a
  // run may be a single empty line that still needs its line feed.
  if (open) close();
  std::string out;
  if (runs.empty()) {
    out.push_back('\n');
    return out;
  }
  out.reserve(size);
  for (std::string_view run : runs) out.append(run).push_back('\n');
  return out;
}

namespace {

// ends_section, its common answer in line: a line that opens with ASCII.
inline bool line_ends_section(std::string_view line) {
  // The first byte settles it for ASCII: list dashes and comments at column 0 end a section as
  // keys do.
  if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x80) {
    return !is_ascii_white(static_cast<unsigned char>(line[0]));  // else white first, so blank or indented
  }
  if (is_blank(line)) return false;
  std::size_t probe = 0;
  std::optional<char32_t> first = decode_at(line, probe);
  // A first byte that does not decode is not white space, so the line counts as text at column 0.
  return !first || !is_white(*first);
}

// One reading of both line forms: views, and lines held as strings.
template <typename LineList>
std::size_t section_end_in(const LineList& lines, std::size_t header) {
  // The header is skipped because it stands at column 0 itself and would end its own section.
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    if (line_ends_section(lines[i])) return i;
  }
  return lines.size();
}

template <typename LineList>
std::optional<std::string> field_value_in(const LineList& lines, std::size_t begin, std::size_t end,
                                          std::string_view key) {
  // `end` must not exceed the line count. Indentation is not compared, so the first match at any
  // depth wins and the caller's range has to bound the item.
  for (std::size_t i = begin; i < end; ++i) {
    std::string_view rest = trim_white_start(lines[i]);
    if (rest.substr(0, 2) == "- ") rest.remove_prefix(2);
    // The colon has to follow the key directly, so "name" does not match "name-x: 1". "  - name:
    // a" yields "a", and "name:" yields an empty string, which differs from not found.
    if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == ':') {
      return std::string(trim_white(rest.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

bool ends_section(std::string_view line) { return line_ends_section(line); }

std::size_t find_section_end(std::span<const std::string_view> lines, std::size_t header) {
  return section_end_in(lines, header);
}

std::size_t find_section_end(const Lines& lines, std::size_t header) { return section_end_in(lines, header); }

bool is_top_level_key_line(std::string_view line, std::string_view key) {
  if (line.empty()) return false;
  auto b0 = static_cast<unsigned char>(line[0]);
  if (b0 < 0x80) {
    if (is_ascii_white(b0)) return false;
  } else {
    std::size_t probe = 0;
    std::optional<char32_t> first = decode_at(line, probe);
    if (first && is_white(*first)) return false;
  }
  // The key bare, double- or single-quoted.
  for (char quote : {'\0', '"', '\''}) {
    // Each form starts again from the whole line, with '\0' standing for no quotes. `"rules" : x`
    // fails the bare form and matches the double-quoted one.
    std::string_view rest = line;
    if (quote != '\0') {
      if (rest.front() != quote) continue;
      rest.remove_prefix(1);
    }
    if (rest.substr(0, key.size()) != key) continue;
    rest.remove_prefix(key.size());
    if (quote != '\0') {
      if (rest.empty() || rest.front() != quote) continue;
      rest.remove_prefix(1);
    }
    rest = trim_white_start(rest);
    if (!rest.empty() && rest.front() == ':') return true;
  }
  return false;
}

bool is_empty_section_line(std::string_view line, std::string_view key) {
  // The key must not be empty, as its first byte is read below. The value is compared whole, so a
  // comment after "{}" keeps the line from matching.
  static constexpr std::array<std::string_view, 6> kEmpty = {"null", "Null", "NULL", "~", "{}", "[]"};
  // Told by the first byte before the key is compared: a whole document is walked.
  if (line.size() <= key.size() + 1 || line[0] != key[0] || !line.starts_with(key) || line[key.size()] != ':') {
    return false;
  }
  std::string_view value = line.substr(key.size() + 1);
  const std::size_t first = value.find_first_not_of(' ');
  // At least one space has to follow the colon, so "key:{}" is not taken, and neither is a value
  // made of spaces alone.
  if (first == 0 || first == std::string_view::npos) return false;
  value.remove_prefix(first);
  value = value.substr(0, value.find_last_not_of(' ') + 1);
  return std::find(kEmpty.begin(), kEmpty.end(), value) != kEmpty.end();
}

std::optional<std::size_t> find_empty_section_line(std::span<const std::string_view> lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_empty_section_line(lines[i], key)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> item_field_value(std::span<const std::string_view> lines, std::size_t begin,
                                            std::size_t end, std::string_view key) {
  return field_value_in(lines, begin, end, key);
}

std::optional<std::string> item_field_value(const Lines& lines, std::size_t begin, std::size_t end,
                                            std::string_view key) {
  return field_value_in(lines, begin, end, key);
}

std::optional<std::string> item_field_value(const std::vector<std::string_view>& item, std::string_view key) {
  return item_field_value(std::span<const std::string_view>(item), 0, item.size(), key);
}

std::string unquote_scalar(std::string_view text) {
  // The length test keeps a lone quote from counting as both ends. Escapes inside are left as
  // written, so `"a\"b"` becomes `a\"b`.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

void set_section_flag_true(EditedLines& lines, std::size_t header, std::size_t end, std::string_view key) {
  for (std::size_t i = header + 1; i < end && i < lines.size(); ++i) {
    std::string_view rest = trim_white_start(lines[i]);
    if (rest.size() > key.size() && rest.substr(0, key.size()) == key && rest[key.size()] == ':') {
      // White space before the key is counted in bytes and written back as spaces. "    on: false
      // # x" becomes "    on: true", without its comment.
      std::size_t indent = lines[i].size() - rest.size();
      lines.set(i, std::string(indent, ' ') + std::string(key) + ": true");
      return;
    }
  }
  // Reached when no line matched; the limit keeps the insert position inside the list if `end`
  // lies past it.
  lines.insert(std::min(end, lines.size()), "  " + std::string(key) + ": true");
}

void set_section_flag_true(Lines& lines, std::size_t header, std::size_t end, std::string_view key) {
  EditedLines edited(lines);
  set_section_flag_true(edited, header, end, key);
  // `to_lines` builds its copy before the assignment, which matters because the views in `edited`
  // point into the strings being replaced.
  lines = edited.to_lines();
}

void replace_section_block(Lines& lines, std::size_t header, std::string_view key, const Lines& replacement) {
  std::size_t end = find_section_end(lines, header);
  std::string prefix = "  " + std::string(key) + ":";
  // `end` doubles as "not found": the block below is then empty, nothing is erased, and the
  // replacement goes in at the end of the section.
  std::size_t found = end;
  for (std::size_t i = header + 1; i < end; ++i) {
    if (std::string_view(lines[i]).substr(0, prefix.size()) == prefix) {
      found = i;
      break;
    }
  }
  std::size_t block_end = found;
  if (found < end) {
    block_end = end;
    for (std::size_t i = found + 1; i < end; ++i) {
      // Members sit at two spaces and their contents at four or more, so the first non-blank line
      // with less than four ends the block. Blank lines do not end it and are replaced along with
      // it.
      if (!is_blank(lines[i]) && std::string_view(lines[i]).substr(0, 4) != "    ") {
        block_end = i;
        break;
      }
    }
  }
  auto first = lines.begin() + static_cast<std::ptrdiff_t>(found);
  // Erasing invalidates iterators from that point on, so the returned one is used for the insert.
  // `replacement` has to be a different list from `lines`.
  first = lines.erase(first, lines.begin() + static_cast<std::ptrdiff_t>(block_end));
  lines.insert(first, replacement.begin(), replacement.end());
}

Lines two_item_list_block(std::string_view key, std::string_view first, std::string_view second) {
  return {"  " + std::string(key) + ":", "    - " + yaml_scalar(first), "    - " + yaml_scalar(second)};
}

// Goes at the very end of the lines, so the section it belongs to has to be the last one at that
// moment.
void push_two_item_list_block(Lines& lines, std::string_view key, std::string_view first, std::string_view second) {
  Lines block = two_item_list_block(key, first, second);
  lines.insert(lines.end(), block.begin(), block.end());
}

std::optional<std::uint64_t> json_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A JSON value built from a signed C++ integer is held as signed even when positive, so 5 may
  // arrive in either form. A float such as 5.0 gives no value.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

Json yaml_to_json(const yaml::YamlValue& value) {
  using yaml::YamlKind;
  const yaml::YamlValue& v = yaml::drop_tags(value);
  switch (v.kind()) {
    case YamlKind::kBool: return v.as_bool();
    case YamlKind::kUnsigned: return v.as_unsigned();
    case YamlKind::kNegative: return v.as_negative();
    case YamlKind::kBigInteger: {
      const std::string& written = v.text();
      // An "x" occurs in the hex prefix and not in decimal digits, so it tells the two forms
      // apart. The characters are stored unchanged, as neither 64-bit type can hold the number.
      const bool hex = written.find('x') != std::string::npos;
      return Json::binary(Json::binary_t::container_type(written.begin(), written.end()),
                          hex ? kYamlHexIntegerSubtype : json::kKeptNumeralSubtype);
    }
    case YamlKind::kFloat: return v.as_float();
    case YamlKind::kString: return v.text();
    case YamlKind::kSequence: {
      Json array = Json::array();
      for (const auto& item : v.items()) array.push_back(yaml_to_json(item));
      return array;
    }
    case YamlKind::kMapping: {
      Json object = Json::object();
      for (const auto& [key, item] : v.pairs()) {
        const yaml::YamlValue& k = yaml::drop_tags(key);
        // A later entry with the same key text replaces the earlier one.
        if (k.is_string()) object[k.text()] = yaml_to_json(item);
      }
      return object;
    }
    // Null and kinds without a case above become JSON null.
    default: return nullptr;
  }
}

std::optional<std::string> yaml_big_integer_text(const Json& value) {
  // The order counts: `get_binary` throws on values of other types, and the subtype means
  // something once one is known to be set.
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  const auto subtype = value.get_binary().subtype();
  if (subtype != json::kKeptNumeralSubtype && subtype != kYamlHexIntegerSubtype) return std::nullopt;
  return std::string(value.get_binary().begin(), value.get_binary().end());
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into `object`, so it lasts no longer than the member it points to.
  return it == object.end() ? nullptr : &*it;
}

CompileResult<std::vector<Json>> read_object_list(const Json& array) {
  std::vector<Json> out;
  if (!array.is_array()) return compile_message("Invalid object list: the value is not an array");
  for (std::size_t i = 0; i < array.size(); ++i) {
    // One element of another type fails the whole list, and the message names its zero-based
    // index. The two readers below skip such elements instead.
    if (!array[i].is_object()) {
      return compile_message("Invalid object list: element " + std::to_string(i) + " is not an object");
    }
    out.push_back(array[i]);
  }
  return out;
}

std::vector<std::string> read_text_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::vector<std::uint16_t> read_port_list(const Json* value) {
  std::vector<std::uint16_t> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& element : *value) {
    auto port = json_unsigned(&element);
    // Checked before narrowing, since 65536 cast to 16 bits would become 0. Port 0, negative
    // numbers and texts are left out.
    if (port && *port >= 1 && *port <= 65535) out.push_back(static_cast<std::uint16_t>(*port));
  }
  // `unique` drops equal neighbours, so the list is sorted first: 443, 80, 443 becomes 80, 443.
  // The order of the request is lost.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vx::compiler
