/*
 * Orders values, gives scalars a text form and writes whole values as block-style YAML. Sorting
 * goes through ranks and then the plain comparison; mapping keys use a separate natural order in
 * which runs of digits compare as numbers. The writer first asks for a one-line form and lays out
 * a block only when there is none, recursing with the child's indentation. String quoting is
 * cautious: text that a YAML 1.1 or 1.2 reader could take for another type is quoted. Errors
 * travel back as results, and output collected up to then is dropped.
 */
#include "config/expr/yaml_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>
#include <cstdio>
#include <cstdlib>

#include "config/expr/internal.h"
#include "config/expr/literal_patterns.h"
#include "config/expr_syntax/numbers.h"
#include "config/expr_syntax/unicode.h"
#include "yaml/yaml_value.h"

namespace vx::expr {

// ---------------------------------------------------------------- orderings

vx::Result<Ordering> compare_override_values(const YamlValue& a0, const YamlValue& b0) {
  // Tags are looked through, so a tagged string compares like a plain one.
  const YamlValue& a = unwrap_tags(a0);
  const YamlValue& b = unwrap_tags(b0);
  if (a.is_string() && b.is_string()) {
    // The comparison is by unsigned bytes, which for UTF-8 is the same as code point order.
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
  }
  if (a.is_number() && b.is_number()) {
    // Numbers meet as doubles, so integers beyond 2^53 that round to the same double are equal:
    // 9007199254740993 and 9007199254740992 are one example.
    double x = *number_as_double(a);
    double y = *number_as_double(b);
    // NaN counts as equal to any number.
    if (std::isnan(x) || std::isnan(y) || x == y) return Ordering::Equal;
    return x < y ? Ordering::Less : Ordering::Greater;
  }
  return expr_error("override-expr incompatible comparison");
}

namespace {

// Ranks run null, booleans, numbers, strings, then everything else. A tagged value falls in the
// last rank whatever it holds, so a tagged string sorts after a plain one.
int sort_rank(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return 0;
    case YamlValue::Kind::Bool:
      return 1;
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::BigInt:
    case YamlValue::Kind::Float:
      return 2;
    case YamlValue::Kind::String:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

vx::Result<Ordering> override_sort_order(const YamlValue& a, const YamlValue& b) {
  int ra = sort_rank(a);
  int rb = sort_rank(b);
  // Values of different rank are settled here and never reach the comparison that can fail. Two
  // sequences or two mappings share a rank, go on to it, and are refused.
  if (ra != rb) return ra < rb ? Ordering::Less : Ordering::Greater;
  if (ra == 0) return Ordering::Equal;
  if (ra == 1) {
    if (a.as_bool() == b.as_bool()) return Ordering::Equal;
    return a.as_bool() ? Ordering::Greater : Ordering::Less;
  }
  return compare_override_values(a, b);
}

vx::Status sort_override_values(std::vector<YamlValue>& values) {
  // The sort's comparator can answer only yes or no, so an error is kept here and returned after
  // the sort ends. Callers must not rely on the order of the values when this fails.
  std::optional<vx::Error> failure;
  stable_sort_by(values, [&](const YamlValue& a, const YamlValue& b) {
    auto o = override_sort_order(a, b);
    if (!o.ok()) {
      failure = o.error();
      return false;
    }
    return *o == Ordering::Less;
  });
  if (failure) return *failure;
  return vx::ok_status();
}

// Compares from the first position where the keys differ. Letters go by code point, digit runs by
// value, and the character before the difference decides how a letter ranks against anything else.
// With it "a2" comes before "a10".
Ordering natural_key_order(std::string_view a_text, std::string_view b_text) {
  std::u32string a = text_to_code_points(a_text);
  std::u32string b = text_to_code_points(b_text);
  auto letter = [](char32_t c) { return has_unicode_property(c, "L"); };
  auto digit = [](char32_t c) { return has_unicode_property(c, "Nd"); };
  std::size_t j = 0;
  bool last_digit = false;
  while (j < a.size() && j < b.size() && a[j] == b[j]) {
    // Remembers whether the shared part ends in a digit, that is, whether the difference may lie
    // inside a number.
    last_digit = digit(a[j]);
    ++j;
  }
  // One key is the beginning of the other, so the shorter comes first.
  if (j == a.size() || j == b.size()) {
    if (a.size() == b.size()) return Ordering::Equal;
    return a.size() < b.size() ? Ordering::Less : Ordering::Greater;
  }
  bool la = letter(a[j]);
  bool lb = letter(b[j]);
  if (la && lb) return a[j] < b[j] ? Ordering::Less : Ordering::Greater;
  if (la != lb) {
    // After a digit the letter comes first, since the number has ended there: "a1b" goes before
    // "a12". Elsewhere the letter comes last, and "a1" goes before "ab".
    bool a_less = last_digit ? la : lb;
    return a_less ? Ordering::Less : Ordering::Greater;
  }
  std::int64_t start = 0;
  // When the difference starts with a zero inside a longer number, the digits already passed must
  // count. For "a100" and "a15" the shared part ends in 1, so both runs start from 1 and give 100
  // and 15. Starting from 0 would compare 0 with 5 and put "a100" first. The look back reads one
  // key only, because the two are equal up to this point.
  if (a[j] == '0' || b[j] == '0') {
    std::size_t k = j;
    while (k > 0 && a[k - 1] == '0') --k;
    if (k > 0 && digit(a[k - 1])) start = 1;
  }
  auto run = [&](const std::u32string& s, std::size_t& len) {
    // The sum is unsigned so that a very long run of digits wraps instead of overflowing a signed
    // integer.
    auto v = static_cast<std::uint64_t>(start);
    len = 0;
    for (std::size_t k = j; k < s.size() && digit(s[k]); ++k, ++len) {
      v = v * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(s[k]) - 48);
    }
    return static_cast<std::int64_t>(v);
  };
  std::size_t len_a = 0;
  std::size_t len_b = 0;
  std::int64_t va = run(a, len_a);
  std::int64_t vb = run(b, len_b);
  if (va != vb) return va < vb ? Ordering::Less : Ordering::Greater;
  // Equal values with different lengths differ in leading zeros, and the shorter run goes first:
  // "a1" before "a01".
  if (len_a != len_b) return len_a < len_b ? Ordering::Less : Ordering::Greater;
  // Reached by two characters that start no digit run, such as "-" and "_", which both gave the
  // same start value and length 0.
  return a[j] < b[j] ? Ordering::Less : Ordering::Greater;
}

// ---------------------------------------------------------------- value text

vx::Result<std::string> scalar_text(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return std::string("null");
    case YamlValue::Kind::Bool:
      return std::string(v.as_bool() ? "true" : "false");
    case YamlValue::Kind::UInt:
      return std::to_string(v.as_uint());
    case YamlValue::Kind::Int:
      return std::to_string(v.as_int());
    case YamlValue::Kind::BigInt:
      // The value tree keeps one written in hex or octal as hex; its text is
      // its decimal digits as for every other integer.
      return yaml::big_integer_decimal_text(v.big_integer_text());
    case YamlValue::Kind::Float:
      return float_scalar_text(v.as_float());
    case YamlValue::Kind::String:
      return v.as_string();
    default:
      // Tagged values end up here too, so a caller that wants the text inside a tag has to unwrap
      // it first.
      return expr_error("override-expr expected scalar");
  }
}

vx::Result<std::string> value_text(const YamlValue& v) {
  // The unwrapping below edits in place, so it works on a copy and the caller's value keeps its
  // tags.
  YamlValue copy = v;
  unwrap_provider_string_slices(copy);
  VX_ASSIGN_OR_RETURN(std::vector<std::string> lines, write_yaml_text(copy, 0));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines only; the text does not end with an added one.
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void unwrap_provider_string_slices(YamlValue& v) {
  if (is_string_list(v)) {
    // Moves the content into a local first: it lives inside v, and assigning it straight over v
    // would overwrite the owner while reading from it.
    YamlValue inner = std::move(unwrap_tags(v.inner()));
    v = std::move(inner);
    // The items may themselves be tagged strings; they stay as they are.
  }
  if (v.is_tagged()) {
    unwrap_provider_string_slices(v.inner());
  } else if (v.is_sequence()) {
    // Also runs for a list unwrapped just above, as v is then a plain sequence.
    for (auto& item : v.items()) unwrap_provider_string_slices(item);
  } else if (v.is_mapping()) {
    // Visits the values alone; keys are left as they are.
    for (auto& e : v.entries()) unwrap_provider_string_slices(e.second);
  }
}

// ---------------------------------------------------------------- YAML writer

namespace {

// Includes U+0085, U+2028 and U+2029, which YAML 1.1 counts as line breaks besides LF and CR.
bool is_line_break(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Tab, LF, CR, U+0085 and the byte order mark fall outside, and so does anything above U+FFFD;
// emoji are therefore written as escapes. U+2028 and U+2029 fall inside, which matters to the
// callers.
bool is_printable(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

std::string pad(std::size_t k) { return std::string(k, ' '); }

bool is_valid_utf8(std::string_view s) {
  std::u32string cps = text_to_code_points(s);
  std::string back;
  for (char32_t c : cps) append_utf8(back, c);
  // Text that does not come back byte for byte after decoding and encoding was not well formed.
  // The loop below adds the surrogates and values past U+10FFFF, which could survive the round
  // trip.
  if (back != s) return false;
  for (char32_t c : cps) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  }
  return true;
}

bool full_match(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// Plain texts that a YAML reader would not read back as a string. The 1.2 core
// schema and the 1.1 forms are both refused, so any reader gets the string.
bool reads_as_non_string(std::string_view s) {
  static const RE2 kNull("~|null|Null|NULL");
  static const RE2 kBool("true|True|TRUE|false|False|FALSE");
  static const RE2 kInt12("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const RE2 kFloat12(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  // YAML 1.1 also reads base 60 and digit separators: 1:30 is 60 + 30 = 90, and 1_000 is 1000.
  static const RE2 kInt11(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  static const RE2 kFloat11(
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*");
  // Empty text reads as null, and "=" and "<<" are the YAML 1.1 value and merge keys.
  if (s.empty() || s == "=" || s == "<<") return true;
  return full_match(kNull, s) || full_match(kBool, s) || full_match(kInt12, s) || full_match(kFloat12, s) ||
         full_match(kInt11, s) || full_match(kFloat11, s);
}

// The extra YAML 1.1 booleans; true and false are covered by the patterns above. Mixed forms such
// as "yES" are not in the list and stay strings.
bool is_old_boolean(std::string_view s) {
  static const char* kWords[] = {"y",   "Y",   "n",   "N",   "no",  "No",  "NO",  "on",
                                 "On",  "ON",  "yes", "Yes", "YES", "off", "Off", "OFF"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

// Shape alone is not enough: the fields must also form a real date and time. "2024-02-30" has the
// shape but is no timestamp.
bool valid_timestamp(std::string_view s) {
  std::optional<TimestampParts> parts = match_yaml11_timestamp(s);
  if (!parts) return false;
  auto number = [](std::string_view t) { return std::atoi(std::string(t).c_str()); };
  int year = number((*parts)[0]);
  int month = number((*parts)[1]);
  int day = number((*parts)[2]);
  std::string_view sep = (*parts)[3];
  std::string hour((*parts)[4]);
  std::string minute((*parts)[5]);
  std::string second((*parts)[6]);
  std::string zone((*parts)[7]);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  int days = kDays[month - 1];
  // Years divisible by 100 are leap years only when divisible by 400: 2000 has 29 February, 1900
  // does not.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) days = 29;
  if (day < 1 || day > days) return false;
  // No separator means a bare date, which is already complete.
  if (sep.empty()) return true;
  if (std::atoi(hour.c_str()) > 23 || std::atoi(minute.c_str()) > 59 || std::atoi(second.c_str()) > 59) return false;
  // A space between date and time goes with no zone, and any other separator requires one.
  if (sep == " ") return zone.empty();
  if (zone.empty()) return false;
  if (zone == "Z") return true;
  // Reads the offset by position, hours after the sign and minutes after the colon, as in
  // "+05:30".
  return std::atoi(zone.substr(1, 2).c_str()) <= 24 && std::atoi(zone.substr(4, 2).c_str()) <= 60;
}

bool reads_as_finite_double(const std::string& t) {
  if (t.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, and a number too large for a double, such as 1e999, does not
  // count.
  return end == t.c_str() + t.size() && std::isfinite(d);
}

// The plain-scalar refusals of a block-context YAML emitter.
bool plain_allowed(std::string_view s) {
  if (s.empty()) return false;
  static const std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  // These characters have a meaning only at the start of a scalar, so later positions are not
  // tested.
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  auto space_or_end = [&](std::size_t i) { return i >= s.size() || s[i] == ' '; };
  // A dash, question mark or colon starts a structure only before a space or the end: "-x" may
  // stay plain, "- x" and "-" may not.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && space_or_end(1)) return false;
  if ((s.substr(0, 3) == "---" || s.substr(0, 3) == "...") && space_or_end(3)) return false;
  // Both pairs matter anywhere in the text, since the first would start a mapping value and the
  // second a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.back() == ':' || s.front() == ' ' || s.back() == ' ') return false;
  return true;
}

// Doubling the quote is the one escape this style has: it's becomes 'it''s'.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::string double_quoted_yaml(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (char32_t c : text_to_code_points(s)) {
    // The continue in these cases belongs to the outer loop, so a character with a short escape
    // skips the tests below. That also covers U+2028 and U+2029, which is_printable would let
    // through.
    switch (c) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x22: out += "\\\""; continue;
      case 0x5C: out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default:
        break;
    }
    if (is_printable(c)) {
      // Characters without a short escape stay as they are when printable; the rest take the
      // narrowest of 2, 4 or 8 hex digits. DEL becomes \x7F, and U+1F600 becomes \U0001F600.
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

namespace {

// Texts that only the double-quoted style keeps a string: written plain, a
// YAML 1.1 or 1.2 reader would take them for another value, or they hold
// characters no other style can carry on one line.
bool scalar_needs_quotes(std::string_view s, const std::u32string& cps) {
  bool old_boolean = is_old_boolean(s);
  // None of the patterns in reads_as_non_string can match a text with "#" or white space in it, or
  // "---", so running them is skipped.
  bool skip_reading = s == "---" || s.find('#') != std::string_view::npos ||
                      std::any_of(cps.begin(), cps.end(), [](char32_t c) { return is_white_space(c); });
  bool non_string = !skip_reading && reads_as_non_string(s);
  bool go_to_timestamp = false;
  if (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-' || s[0] == '.')) {
    std::string t;
    for (char c : s) {
      // YAML 1.1 allows underscores between digits, so the number is tested without them:
      // "1_000.5" is judged as "1000.5".
      if (c != '_') t.push_back(c);
    }
    if (matches_yaml11_float(t)) {
      if (old_boolean || non_string || reads_as_finite_double(t)) return true;
      go_to_timestamp = true;
    }
  }
  if (!go_to_timestamp && (old_boolean || non_string)) return true;
  if (valid_timestamp(s)) return true;
  if (matches_yaml11_sexagesimal(s)) return true;
  // Catches tabs, control characters, line feeds and characters above U+FFFD, which need escapes.
  return std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c == '\n' || !is_printable(c); });
}

}  // namespace

vx::Result<std::string> yaml_string_scalar(std::string_view s, std::size_t n) {
  // Refused before any style is chosen, as the quoting tests below work on decoded text.
  if (!is_valid_utf8(s)) return expr_error("override-expr YAML text is not valid UTF-8");
  std::u32string cps = text_to_code_points(s);
  if (scalar_needs_quotes(s, cps)) return double_quoted_yaml(s);
  // LF, CR and U+0085 have already gone to double quotes, so here the break can only be U+2028 or
  // U+2029.
  bool has_break = std::any_of(cps.begin(), cps.end(), is_line_break);
  if (has_break) {
    bool space_near = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      if (!is_line_break(cps[i])) continue;
      // A reader drops spaces next to a break inside a quoted scalar, so such text would lose them
      // in single quotes.
      if ((i > 0 && cps[i - 1] == ' ') || (i + 1 < cps.size() && cps[i + 1] == ' ')) space_near = true;
    }
    if (space_near || s.find('\t') != std::string_view::npos) return double_quoted_yaml(s);
    std::string out = "'";
    for (std::size_t i = 0; i < cps.size(); ++i) {
      // The first character after a break is indented by n spaces so that the continuation lines
      // sit inside the parent node; a reader strips this padding again.
      if (!is_line_break(cps[i]) && i > 0 && is_line_break(cps[i - 1])) out += pad(n);
      if (cps[i] == '\'') out += "''";
      else append_utf8(out, cps[i]);
    }
    return out + "'";
  }
  return plain_allowed(s) ? std::string(s) : single_quoted(s);
}

namespace {

// Marks a value that has no one-line form, so that the caller lays it out over several lines.
struct BlockNeeded {};
using InlineText = std::variant<std::string, BlockNeeded>;

// Decides whether a string can be a literal block, which has no escapes. It needs a line feed, and
// characters that require escaping or a space before a break rule it out. Such strings fall back
// to quotes.
bool qualifies_for_block(const std::string& s) {
  if (s.find('\n') == std::string::npos) return false;
  if (!s.empty() && s.back() == ' ') return false;
  std::u32string cps = text_to_code_points(s);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (!(c == '\t' || c == '\n' || is_printable(c))) return false;
    if (c == ' ' && i + 1 < cps.size() && is_line_break(cps[i + 1])) return false;
  }
  // Malformed text is turned away here and then meets the UTF-8 error in yaml_string_scalar.
  return is_valid_utf8(s);
}

vx::Result<InlineText> inline_yaml_text(const YamlValue& v, std::size_t n) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::BigInt: {
      VX_ASSIGN_OR_RETURN(std::string t, scalar_text(v));
      return InlineText(std::move(t));
    }
    case YamlValue::Kind::Float: {
      double d = v.as_float();
      // YAML has its own spellings for these, so they do not go through the general float text.
      if (std::isnan(d)) return InlineText(std::string(".nan"));
      if (std::isinf(d)) return InlineText(std::string(d > 0 ? ".inf" : "-.inf"));
      return InlineText(float_scalar_text(d));
    }
    case YamlValue::Kind::String: {
      if (qualifies_for_block(v.as_string())) return InlineText(BlockNeeded{});
      VX_ASSIGN_OR_RETURN(std::string t, yaml_string_scalar(v.as_string(), n));
      return InlineText(std::move(t));
    }
    case YamlValue::Kind::Sequence:
      // An empty collection has no block form: without any item line it would read back as null.
      // Writing it inline also means that write_value finds at least one item in what remains.
      if (v.items().empty()) return InlineText(std::string("[]"));
      return InlineText(BlockNeeded{});
    case YamlValue::Kind::Mapping:
      if (v.entries().empty()) return InlineText(std::string("{}"));
      return InlineText(BlockNeeded{});
    case YamlValue::Kind::Tagged:
      // Tags still present at this point have no written form here and end in the error below.
      break;
  }
  return expr_error("override-expr expected scalar");
}

// The next multiple of 4 above n: 0 and 2 give 4, while 4 and 6 give 8.
std::size_t child_indent(std::size_t n) { return n - n % 4 + 4; }

// Lets the first line of a nested value move up behind "?" or ":" on the line before it.
std::string strip_leading(const std::string& line) {
  std::size_t i = line.find_first_not_of(' ');
  return i == std::string::npos ? std::string() : line.substr(i);
}

// `parent` is the indentation of the node holding this value (-1 at the top);
// a block scalar's indentation indicator is the distance of its content from it,
// so the text reads back as the same string wherever it stands.
vx::Status write_value(const YamlValue& v, std::size_t n, long parent, std::vector<std::string>& out,
                       std::size_t depth) {
  // Bounds the recursion, so a deeply nested value ends in an error instead of exhausting the
  // stack.
  if (depth > kMaxValueDepth) {
    return expr_error("override-expr value nesting exceeds " + std::to_string(kMaxValueDepth) + " levels");
  }
  VX_ASSIGN_OR_RETURN(InlineText t, inline_yaml_text(v, n));
  if (auto* text = std::get_if<std::string>(&t)) {
    out.push_back(pad(n) + *text);
    return vx::ok_status();
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    std::u32string cps = text_to_code_points(s);
    std::size_t trailing = 0;
    for (std::size_t i = cps.size(); i > 0 && is_line_break(cps[i - 1]); --i) ++trailing;
    // The mark tells the reader what to do with final breaks: "-" for none, nothing for exactly
    // one, "+" to keep more. "a\nb" gets "-" and "a\n" gets no mark. A lone "\n" has no content
    // line before it and needs "+".
    std::string chomp = trailing == 0 ? "-" : (trailing == 1 && cps.size() >= 2) ? "" : "+";
    std::string header = "|";
    // A reader takes the indentation from the first content line, which misleads when that line is
    // empty or starts with a space. The width is then written out: an item in a list at column 0
    // has its content at column 2 and gets "|2".
    if (!cps.empty() && (cps[0] == ' ' || is_line_break(cps[0]))) {
      header += std::to_string(static_cast<long>(n) - parent);
    }
    header += chomp;
    out.push_back(pad(n) + header);
    std::string_view rest = s;
    // Splitting at the final break would add an empty piece, so one is taken off first.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
      std::size_t at = rest.find('\n', start);
      std::string_view piece = rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      // Empty lines get no padding, which keeps trailing spaces out of the output.
      out.push_back(piece.empty() ? std::string() : pad(n) + std::string(piece));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    return vx::ok_status();
  }
  if (v.is_sequence()) {
    for (const auto& item : v.items()) {
      std::vector<std::string> lines;
      VX_TRY(write_value(item, n + 2, static_cast<long>(n), lines, depth + 1));
      // The item was written two columns further in, and the dash and space take the place of
      // those columns in its first line. For [[1]] the inner line "  - 1" becomes "- - 1". Taking
      // the front is sound because a successful write adds at least one line.
      out.push_back(pad(n) + "- " + lines.front().substr(std::min(lines.front().size(), n + 2)));
      for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::move(lines[i]));
    }
    return vx::ok_status();
  }
  // Mapping.
  std::vector<const YamlEntry*> entries;
  for (const auto& e : v.entries()) {
    // The tag on a key is ignored here and is missing from the output.
    if (!unwrap_tags(e.first).is_string()) return expr_error("override-expr YAML requires string keys");
    entries.push_back(&e);
  }
  // Sorts pointers, so the entries themselves do not move, and the stable sort keeps keys that
  // compare equal in their stored order.
  stable_sort_by(entries, [](const YamlEntry* a, const YamlEntry* b) {
    return natural_key_order(unwrap_tags(a->first).as_string(), unwrap_tags(b->first).as_string()) ==
           Ordering::Less;
  });
  const std::size_t c = child_indent(n);
  for (const YamlEntry* e : entries) {
    const std::string& key = unwrap_tags(e->first).as_string();
    std::string prefix;
    // A key longer than 128 bytes or holding a line break takes the explicit "? key" form, because
    // an ordinary key has to fit on one line.
    bool complex = key.size() > 128 ||
                   std::any_of(key.begin(), key.end(), [](char ch) { return ch == '\n' || ch == '\r'; }) ||
                   [&] {
                     std::u32string k = text_to_code_points(key);
                     return std::any_of(k.begin(), k.end(), is_line_break);
                   }();
    if (!complex) {
      VX_ASSIGN_OR_RETURN(std::string k, yaml_string_scalar(key, c));
      prefix = pad(n) + k + ":";
    } else {
      std::vector<std::string> lines;
      VX_TRY(write_value(YamlValue::string(key), c, static_cast<long>(n), lines, depth + 1));
      out.push_back(pad(n) + "? " + strip_leading(lines.front()));
      for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::move(lines[i]));
      prefix = pad(n) + ":";
    }
    // Asked before recursing, so that short values share the key's line.
    VX_ASSIGN_OR_RETURN(InlineText value_inline, inline_yaml_text(e->second, c));
    if (auto* text = std::get_if<std::string>(&value_inline)) {
      out.push_back(prefix + " " + *text);
      continue;
    }
    std::vector<std::string> lines;
    VX_TRY(write_value(e->second, c, static_cast<long>(n), lines, depth + 1));
    if (e->second.is_string()) {
      // The block header must follow the colon, as in "key: |-", while the content lines keep
      // their indentation.
      out.push_back(prefix + " " + strip_leading(lines.front()));
      for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::move(lines[i]));
    } else if (!complex) {
      // A collection starts on the line after its key, already indented to column c.
      out.push_back(prefix);
      for (auto& l : lines) out.push_back(std::move(l));
    } else {
      // Here the collection starts behind the colon, and the padding brings it to the column of
      // its other lines: n + 1 + 3 - n % 4 equals c. With n = 2 that is 2 + 1 + 1 = 4.
      out.push_back(prefix + pad(3 - n % 4) + strip_leading(lines.front()));
      for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(std::move(lines[i]));
    }
  }
  return vx::ok_status();
}

}  // namespace

vx::Result<std::vector<std::string>> write_yaml_text(const YamlValue& v, std::size_t indent) {
  std::vector<std::string> out;
  // The parent is placed one column to the left, which gives -1 for a document at column 0.
  VX_TRY(write_value(v, indent, static_cast<long>(indent) - 1, out, 0));
  return out;
}

}  // namespace vx::expr
