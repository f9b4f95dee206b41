/*
 * Converts provider settings between YAML values and typed records: expected-status ranges,
 * integers given as numbers or text, override settings, name rules, payload entries and filters.
 * Scalar readers switch on the value's kind and hand text to the small parsers here, while record
 * readers pass a field table to the shared record code. Failures come back as Result errors whose
 * wording the callers and tests depend on. Tags are dropped for expected status and for
 * string-or-number values, but the scalar override readers refuse a tagged value. The functions
 * keep no state between calls.
 */
#include "config/model/provider_values.h"

#include <cmath>
#include <limits>

#include "common/utf8.h"
#include "config/expr_syntax/numbers.h"
#include "config/expr_syntax/syntax.h"
#include "config/model/field_table.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config::provider {

// Override expressions are read by the language's own reader, so a malformed
// one is reported with the configuration in the language's words.
using expr::OverrideToken;
using expr::parse_override_expr;
using expr::tokenize_override_expr;

namespace {

// One table serves key matching, reading and writing of the filters, so a key name is changed in
// one place for all three.
constexpr auto kFilterFields = field_table<ProxyFilterConfig>({
    field<&ProxyFilterConfig::filter, TextForm>("filter"),
    field<&ProxyFilterConfig::exclude_filter, TextForm>("exclude-filter"),
    field<&ProxyFilterConfig::exclude_type, TextForm>("exclude-type"),
});

Error range_error(std::string_view piece) {
  return read_error("invalid expected-status range: " + std::string(piece));
}

// One bound of `piece`: brackets and plain spaces stripped from both ends,
// then decimal digits only, at most 65535; a failure names the whole piece.
Result<std::uint16_t> parse_expected_status_code(std::string_view part, std::string_view piece) {
  // Brackets need not balance, because a range is split at its dash first: "[200-299]" arrives
  // here as "[200" and "299]".
  auto strip = [](char c) { return c == '[' || c == ']' || c == ' '; };
  while (!part.empty() && strip(part.front())) part.remove_prefix(1);
  while (!part.empty() && strip(part.back())) part.remove_suffix(1);
  // Catches a bound with nothing in it, such as the right side of "200-".
  if (part.empty()) return range_error(piece);
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return range_error(piece);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so
    // the 32-bit arithmetic cannot wrap however long the digits run.
    if (value > 0xffff) return range_error(piece);
  }
  return static_cast<std::uint16_t>(value);
}

// Lets a success through untouched and puts the option's key in front of a failure, so one boolean
// reader can serve several options and still name the right one.
Result<std::optional<bool>> prefixed(Result<std::optional<bool>> read, std::string_view key) {
  if (read.ok()) return read;
  return read_error("override." + std::string(key) + ": " + read.error().message);
}

// Numbers are turned into text and null into an empty optional. The prefix is used only for the
// error, which a boolean, a sequence, a mapping or a tagged value receives.
Result<std::optional<std::string>> string_or_number(const YamlValue& v, std::string_view prefix) {
  switch (v.kind()) {
    case YamlKind::kNull: return std::optional<std::string>();
    case YamlKind::kString: return std::optional<std::string>(v.text());
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return std::optional<std::string>(decimal_integer_text(v));
    case YamlKind::kFloat: return std::optional<std::string>(expr::float_exponent_text(v.as_float()));
    default: return read_error(std::string(prefix) + "expected a string or number");
  }
}

}  // namespace

// ---- expected status ----

Result<ExpectedStatus> parse_expected_status(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  ExpectedStatus out;
  // No ranges is the result for blank text and for "*" alike, and the writer turns that back into
  // "*".
  if (trimmed.empty() || trimmed == "*") return out;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece is closed like the
  // others. The size test comes first in the condition and keeps that step from indexing beyond
  // the text.
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == '/' || trimmed[i] == ',') {
      pieces.push_back(trimmed.substr(start, i - start));
      // Empty pieces count towards the limit although they are skipped later: "200//204" uses up
      // three. Splitting finishes before any piece is parsed, so too many pieces are reported
      // ahead of a malformed one.
      if (pieces.size() > kMaxExpectedStatusRanges) return read_error("expected-status supports at most 28 ranges");
      start = i + 1;
    }
  }
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::string_view p = trim_unicode_white_space(piece);
    if (p.empty()) {
      // A piece of white space only is not skipped like an empty one. "200/ /204" gives three
      // ranges with 0-0 in the middle, while "200//204" gives two.
      out.push_back({0, 0});
      continue;
    }
    std::size_t dash = p.find('-');
    if (dash == std::string_view::npos) {
      VX_ASSIGN_OR_RETURN(std::uint16_t code, parse_expected_status_code(p, piece));
      out.push_back({code, code});
      continue;
    }
    // More than one dash is refused, as in "200-250-299". A leading dash, as in "-5", passes this
    // test and then fails on its empty first bound.
    if (p.find('-', dash + 1) != std::string_view::npos) return range_error(piece);
    VX_ASSIGN_OR_RETURN(std::uint16_t a, parse_expected_status_code(p.substr(0, dash), piece));
    VX_ASSIGN_OR_RETURN(std::uint16_t b, parse_expected_status_code(p.substr(dash + 1), piece));
    // Reversed bounds are accepted and put in order, so "299-200" gives 200 to 299.
    out.push_back({std::min(a, b), std::max(a, b)});
  }
  return out;
}

YamlValue expected_status_value(const ExpectedStatus& ranges) { return YamlValue::string(write_expected_status(ranges)); }

// An integer is turned into decimal text and takes the same path as a string, so both obey one set
// of rules: 204 gives a single code, and -1 is refused because its dash leaves an empty first
// bound.
Result<ExpectedStatus> read_expected_status(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  switch (v.kind()) {
    case YamlKind::kNull: return ExpectedStatus();
    case YamlKind::kString: return parse_expected_status(v.text());
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return parse_expected_status(decimal_integer_text(v));
    default: return invalid_type(v, "an expected-status string, integer, or null");
  }
}

// ---- string or number ----

Result<std::uint64_t> read_string_or_num_u64(const YamlValue& value) {
  // Only an unsigned integer or a string gets through. Negative numbers, floats, booleans and null
  // end in the no-match error.
  const YamlValue& v = drop_tags(value);
  if (v.kind() == YamlKind::kUnsigned) return v.as_unsigned();
  if (!v.is_string()) return untagged_no_match("StringOrNum");
  std::string_view text = v.text();
  if (text.empty()) return read_error("cannot parse integer from empty string");
  // Removes a single plus sign. A second one stays and is refused as a bad digit, and a plus alone
  // leaves nothing to read.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return read_error("invalid digit found in string");
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return read_error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would exceed the maximum without computing it. For
    // 18446744073709551615 the last digit 5 just passes, while a 6 there lowers the bound by one
    // and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return read_error("number too large to fit in target type");
    }
    n = n * 10 + d;
  }
  return n;
}

// ---- integer texts ----

Result<std::int64_t> parse_integer_text(std::string_view text) {
  // Reads decimal, 0x, 0o and 0b texts, and takes a bare leading zero as octal, so "010" is 8. The
  // first pass checks the form and the second computes the value, which lets the second assume
  // valid digits.
  const Error invalid = read_error("invalid integer");
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is too short for this branch and stays decimal. With a bare leading zero the zero
  // remains in the text as an ordinary digit, so "00" and "0_7" are accepted while "09" fails on
  // its 9.
  if (text.size() >= 2 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) text.remove_prefix(2);
  // Validate the whole text before judging its size, so a bad character is
  // reported as such even after many digits.
  bool any_digit = false;
  bool last_underscore = prefixed;  // an underscore may follow a prefix directly
  bool underscore_ok = prefixed;
  for (char c : text) {
    if (c == '_') {
      if (!underscore_ok) return invalid;
      underscore_ok = false;
      last_underscore = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return invalid;
    // One test covers digits outside each base, such as 8 in "0o8", 2 in "0b2" and the letter in
    // "12a".
    if (d >= base) return invalid;
    any_digit = true;
    underscore_ok = true;
    last_underscore = false;
  }
  // Refuses a text without digits, such as "0x" or a sign alone, and one that ends in an
  // underscore, such as "1_".
  if (!any_digit || (last_underscore && !text.empty())) return invalid;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c == '_') continue;
    // Setting bit 0x20 lower-cases a letter, so A and a both give 10. Other characters were ruled
    // out by the first pass.
    unsigned d = (c <= '9') ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      break;
    }
    magnitude = magnitude * base + d;
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may be one larger in magnitude than a positive one: 9223372036854775808 is
  // in range only with a minus sign.
  if (overflow || magnitude > kMax + (negative ? 1 : 0)) return read_error("integer out of range");
  // The smallest value is returned directly, since its magnitude has no positive signed
  // counterpart that could be negated.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// ---- provider-override values ----

// The override forms read values as written: a YAML tag is not looked
// through but refused with the form's message, a tagged null included.
Result<std::optional<bool>> read_override_bool_or_integer(const YamlValue& v) {
  if (v.is_null()) return std::optional<bool>();
  if (v.is_bool()) return std::optional<bool>(v.as_bool());
  if (v.kind() == YamlKind::kUnsigned) return std::optional<bool>(v.as_unsigned() != 0);
  // Neither kind can hold zero, so both mean true without a look at the value.
  if (v.kind() == YamlKind::kNegative || v.is_big_integer()) return std::optional<bool>(true);
  return read_error("expected a boolean or integer for provider override");
}
Result<std::optional<bool>> read_override_tfo(const YamlValue& value) {
  return prefixed(read_override_bool_or_integer(value), "tfo");
}
Result<std::optional<bool>> read_override_mptcp(const YamlValue& value) {
  return prefixed(read_override_bool_or_integer(value), "mptcp");
}
Result<std::optional<std::string>> read_override_up(const YamlValue& value) {
  // The prefix is complete with colon and space here, whereas prefixed() takes the bare key and
  // adds them itself.
  return string_or_number(value, "override.up: ");
}
Result<std::optional<std::string>> read_override_down(const YamlValue& value) {
  return string_or_number(value, "override.down: ");
}
Result<std::optional<std::string>> read_override_string_or_number(const YamlValue& value) {
  return string_or_number(value, "");
}

Result<std::optional<std::int64_t>> read_override_integer(const YamlValue& v) {
  using Mark = std::optional<std::int64_t>;
  switch (v.kind()) {  // a tagged value is refused like read_override_bool_or_integer's
    case YamlKind::kNull: return Mark();
    // The 64-bit pattern, as for every integer option: 2^64 - 1 reads as -1.
    case YamlKind::kUnsigned: return Mark(static_cast<std::int64_t>(v.as_unsigned()));
    case YamlKind::kNegative: return Mark(v.as_negative());
    case YamlKind::kFloat: {
      double f = v.as_float();
      // NaN has no integer value and converting it would be undefined, so it reads as 0.
      if (std::isnan(f)) return Mark(0);
      // The literal rounds to 2^63 as a double, so >= catches each value too large for the cast
      // further down. Out-of-range floats are thus clamped, unlike out-of-range texts, which are
      // errors.
      if (f >= 9223372036854775807.0) return Mark(std::numeric_limits<std::int64_t>::max());
      if (f <= -9223372036854775808.0) return Mark(std::numeric_limits<std::int64_t>::min());
      // The fraction is dropped towards zero: 1.9 reads as 1 and -1.9 as -1.
      return Mark(static_cast<std::int64_t>(std::trunc(f)));
    }
    // No 64-bit pattern holds it: it reads as the same integer written as a
    // text, which is out of range.
    case YamlKind::kBigInteger:
    case YamlKind::kString: {
      auto parsed = parse_integer_text(v.text());
      if (!parsed.ok()) return read_error("override.routing-mark: " + parsed.error().message);
      return Mark(parsed.value());
    }
    default:
      return read_error("override.routing-mark: expected an integer, number or integer string for provider override");
  }
}

// Each item is tokenized and parsed merely to prove that it is well formed, and then the source
// text is kept. The first bad item's error is returned.
Result<std::vector<OverrideExprText>> read_override_expr_list(const YamlValue& value) {
  return read_sequence_with<OverrideExprText>(value, [](const YamlValue& item) -> Result<OverrideExprText> {
    VX_ASSIGN_OR_RETURN(std::string source, read_string(item));
    // The expression compiler speaks its own code; a configuration reader answers
    // "invalid_config" for every refusal, so callers can tell a bad document apart.
    auto tokens = tokenize_override_expr(source);
    if (!tokens.ok()) return read_error(std::move(tokens).error().message);
    auto parsed = parse_override_expr(std::move(tokens).value());
    if (!parsed.ok()) return read_error(std::move(parsed).error().message);
    return OverrideExprText{std::move(source)};
  });
}

namespace {

constexpr auto kNameOverrideFields = field_table<ProxyNameOverride>({
    field<&ProxyNameOverride::pattern, TextForm>(kRequired("pattern")),
    field<&ProxyNameOverride::target, TextForm>(kRequired("target")),
});

// Shared by both name-rule readers, which differ only in the RecordSpec they pass in.
Result<ProxyNameOverride> read_name_override(const YamlValue& item, const RecordSpec& spec) {
  ProxyNameOverride rule;
  VX_TRY(read_record(item, spec, kNameOverrideFields.into(rule)));
  return rule;
}

}  // namespace

Result<ProxyNameOverride> read_proxy_name_override(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ProxyNameOverride", kNameOverrideFields.keys};
  return read_name_override(value, kSpec);
}

Result<std::vector<ProxyNameOverride>> read_proxy_name_overrides(const YamlValue& value, RecordKeys keys) {
  // Static storage lets the lambda below use the spec without capturing it.
  static constexpr RecordSpec kSpec{"struct ProxyNameOverride", kNameOverrideFields.keys, true, false,
                                    "struct ProxyNameOverride with 2 elements", false};
  // Text keys go through the single-rule reader and its plain spec; any other key mode uses the
  // fuller spec above.
  if (keys == RecordKeys::kText) return read_sequence_with<ProxyNameOverride>(value, read_proxy_name_override);
  return read_sequence_with<ProxyNameOverride>(value,
                                               [](const YamlValue& item) { return read_name_override(item, kSpec); });
}

// Keeps the order of the rules and writes through the table that reads them, so the key names
// agree in both directions.
YamlValue write_proxy_name_overrides(const std::vector<ProxyNameOverride>& rules) {
  std::vector<YamlValue> items;
  items.reserve(rules.size());
  for (const ProxyNameOverride& rule : rules) items.push_back(kNameOverrideFields.mapping(rule));
  return YamlValue::sequence(std::move(items));
}

// ---- payload entries ----

Result<PayloadMap> read_text_value_mapping(const YamlValue& value) {
  // Only the keys are constrained. Each value is handed on as it is, so an entry may contain any
  // YAML value.
  return read_string_keyed_map<PayloadMap>(value, [](const YamlValue& v) { return Result<YamlValue>(v); });
}

// ---- name filters ----

std::size_t match_filter_key_bytes(std::string_view key) { return match_field_key(kFilterFields.keys, key); }

// Takes the filter keys out of entries that the caller has set aside, for filters that sit among
// the keys of a larger record. read_provider_filters_for_checks applies the same table to a
// provider value directly.
Result<ProxyFilterConfig> read_proxy_filters(SetAside& set_aside) {
  ProxyFilterConfig out;
  VX_TRY(read_key_group(set_aside, kFilterFields.keys, kFilterFields.into(out)));
  return out;
}

// Adds to the caller's mapping instead of returning a new one, which puts the filter keys beside
// the provider's own.
void write_proxy_filter_config(YamlValue& mapping, const ProxyFilterConfig& filters) {
  kFilterFields.write(mapping, filters);
}

Result<ProxyFilterConfig> read_provider_filters_for_checks(const YamlValue& provider) {
  static constexpr RecordSpec kSpec{"struct ProxyFilterConfig", kFilterFields.keys};
  ProxyFilterConfig out;
  VX_TRY(read_record(provider, kSpec, kFilterFields.into(out)));
  return out;
}

}  // namespace vx::config::provider
