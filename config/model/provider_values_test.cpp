/*
 * Pins the exact results and failure texts of the shared provider value readers by running tables
 * of small inputs through them. A row pairs an input with what must come back, and in the tables
 * that carry a message an empty one marks an input that must be read. Where rows are YAML they go
 * through yaml() first, so quotes and tags in the row decide whether a reader meets a text, a
 * number, null or a tagged value. Messages are compared in full, so rewording one in a reader
 * fails here. The tests share no state and can run in any order.
 */
#include "config/model/provider_values.h"

#include <gtest/gtest.h>

#include "config/model/providers.h"
#include "config/model/read_error.h"
#include "config/model/test_util.h"

namespace vx::config::provider {
namespace {

using test_util::yaml;

// A text is split at "/" and "," and each piece is a code or a range. An empty piece is skipped
// but a blank one is not: '200,,204' gives two ranges, while '200, ,204' gives three, the piece
// holding one space reading as 0-0.
TEST(ExpectedStatus, GrammarAndRefusals) {
  struct Row {
    std::string_view value;  // YAML
    ExpectedStatus ranges;
    // Empty when the row must be read. In the failing rows ranges stays empty and is not compared.
    std::string_view error;
  };
  // A reversed range is put in order, so '399-300' reads as 300-399. A failure quotes the piece as
  // it was before trimming, which is why '200, abc' is reported with two spaces after the colon.
  // Empty pieces count towards the limit although they yield nothing: the shorter row of commas
  // reads as no ranges, and one comma more is refused.
  const std::vector<Row> rows = {
      {"''", {}, ""},
      {"'   '", {}, ""},
      {"'*'", {}, ""},
      {"' * '", {}, ""},
      {"~", {}, ""},
      {"'200'", {{200, 200}}, ""},
      {"200", {{200, 200}}, ""},
      {"'200/204,300-399'", {{200, 200}, {204, 204}, {300, 399}}, ""},
      {"'399-300'", {{300, 399}}, ""},
      {"'200, 204'", {{200, 200}, {204, 204}}, ""},
      {"'200,,204'", {{200, 200}, {204, 204}}, ""},
      {"'200, ,204'", {{200, 200}, {0, 0}, {204, 204}}, ""},
      {"'[200-299]'", {{200, 299}}, ""},
      {"'[200]'", {{200, 200}}, ""},
      {"'200 - 299'", {{200, 299}}, ""},
      {"\"\\t200-299\\t\"", {{200, 299}}, ""},
      // Trimmed of Unicode white space, the whole text and each piece; a
      // zero-width space is no white space and stays in the piece.
      {"\"\\u3000200\\u3000\"", {{200, 200}}, ""},
      {"\"200,\\u00a0204\"", {{200, 200}, {204, 204}}, ""},
      {"\"200,\\u200b204\"", {}, "invalid expected-status range: \u200b204"},
      {"'0'", {{0, 0}}, ""},
      {"'65535'", {{65535, 65535}}, ""},
      {"'*,200'", {}, "invalid expected-status range: *"},
      {"'200,abc'", {}, "invalid expected-status range: abc"},
      {"'200, abc'", {}, "invalid expected-status range:  abc"},
      {"'200-'", {}, "invalid expected-status range: 200-"},
      {"'200-300-400'", {}, "invalid expected-status range: 200-300-400"},
      {"-1", {}, "invalid expected-status range: -1"},
      {"'+200'", {}, "invalid expected-status range: +200"},
      {"\"200\\t-299\"", {}, "invalid expected-status range: 200\t-299"},
      {"'2 00'", {}, "invalid expected-status range: 2 00"},
      {"'2_00'", {}, "invalid expected-status range: 2_00"},
      // Never cut to 16 bits: 65736 must not become 200.
      {"'65536'", {}, "invalid expected-status range: 65536"},
      {"65736", {}, "invalid expected-status range: 65736"},
      {"'200-65736'", {}, "invalid expected-status range: 200-65736"},
      {"'99999999999999999999999'", {}, "invalid expected-status range: 99999999999999999999999"},
      {"0x10000000000000000", {}, "invalid expected-status range: 18446744073709551616"},
      {"',,,,,,,,,,,,,,,,,,,,,,,,,,,'", {}, ""},
      {"',,,,,,,,,,,,,,,,,,,,,,,,,,,,'", {}, "expected-status supports at most 28 ranges"},
      {"true", {}, "invalid type: boolean `true`, expected an expected-status string, integer, or null"},
      {"1.5", {}, "invalid type: floating point `1.5`, expected an expected-status string, integer, or null"},
      {"[200]", {}, "invalid type: sequence, expected an expected-status string, integer, or null"},
  };
  for (const Row& row : rows) {
    auto r = read_expected_status(yaml(row.value));
    if (row.error.empty()) {
      // ASSERT leaves the whole test at the first bad row, so value() is not reached on a failed
      // result; the ASSERT_FALSE branch guards error() in the same way.
      ASSERT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.ranges) << row.value;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  // Builds 200/201/.../227, exactly the 28 ranges allowed; a 29th piece must then fail even though
  // 300 is a good code.
  std::string many;
  for (int i = 0; i < 28; ++i) many += (i ? "/" : "") + std::to_string(200 + i);
  EXPECT_EQ(parse_expected_status(many).value().size(), 28u);
  EXPECT_FALSE(parse_expected_status(many + "/300").ok());
  // Written text reads back to the same list.
  for (std::string_view text : {"200/204/300-399", "*", "0/65535", "[1-2], 5"}) {
    // The lists are compared, not the texts, because the written form is normalised: "[1-2], 5" is
    // read as 1-2 and 5 and written as "1-2/5". "*" makes the trip through the empty list.
    ExpectedStatus first = parse_expected_status(text).value();
    EXPECT_EQ(parse_expected_status(write_expected_status(first)).value(), first) << text;
  }
}

// The two accepted forms fail in different words. A text is tried as digits and reports what is
// wrong with them, so quoted '-5' names an invalid digit; a value that is neither a fitting
// integer nor a text, such as unquoted -1, gets the one fixed message. Texts are not trimmed: '300
// ' and ' 300' both fail.
TEST(StringOrNum, Forms) {
  struct Row {
    std::string_view value;
    // Left at 0 in the failing rows, where it is not compared.
    std::uint64_t number;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"300", 300, ""},
      {"'300'", 300, ""},
      {"'+300'", 300, ""},
      {"'0'", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"'18446744073709551615'", UINT64_MAX, ""},
      {"'18446744073709551616'", 0, "number too large to fit in target type"},
      {"'300 '", 0, "invalid digit found in string"},
      {"' 300'", 0, "invalid digit found in string"},
      {"'-5'", 0, "invalid digit found in string"},
      {"'+'", 0, "invalid digit found in string"},
      {"'-'", 0, "invalid digit found in string"},
      {"'++1'", 0, "invalid digit found in string"},
      {"'0x10'", 0, "invalid digit found in string"},
      {"'1.5'", 0, "invalid digit found in string"},
      {"''", 0, "cannot parse integer from empty string"},
      {"-1", 0, "data did not match any variant of untagged enum StringOrNum"},
      {"1.5", 0, "data did not match any variant of untagged enum StringOrNum"},
      {"~", 0, "data did not match any variant of untagged enum StringOrNum"},
      {"true", 0, "data did not match any variant of untagged enum StringOrNum"},
      {"[1]", 0, "data did not match any variant of untagged enum StringOrNum"},
  };
  for (const Row& row : rows) {
    auto r = read_string_or_num_u64(yaml(row.value));
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.number) << row.value;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
}

// The texts go straight to the parser with no YAML in between, so a form such as 0377 cannot
// become a number before the parser sees it.
TEST(IntegerText, PrefixesUnderscoresAndRange) {
  struct Row {
    std::string_view text;
    std::int64_t value;
    std::string_view error;
  };
  // A leading 0 means octal, so "010" is 8 and "09" fails on its second digit. An underscore may
  // stand between two digits or right after a prefix, as in "0x_ff", but not first, last or
  // doubled. The sign takes part in the range check: 9223372036854775808 is refused, yet the same
  // digits behind a minus are exactly INT64_MIN.
  const std::vector<Row> rows = {
      {"255", 255, ""},
      {"0xff", 255, ""},
      {"0XFF", 255, ""},
      {"0o377", 255, ""},
      {"0b1111_1111", 255, ""},
      {"0377", 255, ""},
      {"010", 8, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+7", 7, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "integer out of range"},
      {"-9223372036854775809", 0, "integer out of range"},
      {"0xffffffffffffffffffff", 0, "integer out of range"},
      {"0x", 0, "invalid integer"},
      {"09", 0, "invalid integer"},
      {"_1", 0, "invalid integer"},
      {"1__0", 0, "invalid integer"},
      {"1_", 0, "invalid integer"},
      {"1 000", 0, "invalid integer"},
      {"", 0, "invalid integer"},
      {"-", 0, "invalid integer"},
      {"--1", 0, "invalid integer"},
      {"1.0", 0, "invalid integer"},
      {"12a", 0, "invalid integer"},
      {"0b2", 0, "invalid integer"},
      {"0x__1", 0, "invalid integer"},
      {" 1", 0, "invalid integer"},
  };
  for (const Row& row : rows) {
    auto r = parse_integer_text(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.text << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.value) << row.text;
    } else {
      ASSERT_FALSE(r.ok()) << row.text;
      EXPECT_EQ(r.error().message, row.error) << row.text;
    }
  }
}

// Covers the readers that take one scalar. The field readers put their key in front of the
// message, the shared forms do not, and both wordings are pinned.
TEST(OverrideValues, ScalarReaders) {
  using OptBool = std::optional<bool>;
  // None must stay apart from false: 0 gives an optional holding false, null an empty optional, so
  // a setting that is switched off differs from one that is not given. Any non-zero integer is
  // true, negative ones included.
  EXPECT_EQ(read_override_tfo(yaml("1")).value(), OptBool(true));
  EXPECT_EQ(read_override_tfo(yaml("-3")).value(), OptBool(true));
  EXPECT_EQ(read_override_tfo(yaml("0")).value(), OptBool(false));
  EXPECT_EQ(read_override_tfo(yaml("~")).value(), OptBool());
  // A float is refused even when its value is whole, and a quoted 'true' is a text, not a boolean.
  EXPECT_EQ(read_override_tfo(yaml("1.0")).error().message,
            "override.tfo: expected a boolean or integer for provider override");
  EXPECT_EQ(read_override_tfo(yaml("'true'")).error().message,
            "override.tfo: expected a boolean or integer for provider override");
  EXPECT_EQ(read_override_mptcp(yaml("[]")).error().message,
            "override.mptcp: expected a boolean or integer for provider override");
  // A tag makes the value unacceptable whatever stands beneath it: "!x ~" fails, where a plain "~"
  // reads as none.
  for (const char* tagged : {"!x 1", "!x true", "!x ~"}) {
    EXPECT_EQ(read_override_tfo(yaml(tagged)).error().message, "override.tfo: expected a boolean or integer for provider override") << tagged;
  }
  // The form itself carries no prefix; the field readers add theirs.
  EXPECT_EQ(read_override_bool_or_integer(yaml("true")).value(), OptBool(true));
  // This number lies above the signed 64-bit range, so a reader that only looked at signed
  // integers would miss it.
  EXPECT_EQ(read_override_bool_or_integer(yaml("18446744073709551615")).value(), OptBool(true));
  // An unquoted yes does not count as a boolean here.
  EXPECT_EQ(read_override_bool_or_integer(yaml("yes")).error().message,
            "expected a boolean or integer for provider override");

  using OptText = std::optional<std::string>;
  struct UpRow {
    std::string_view value;
    OptText text;
  };
  // Integers and texts come back as their plain text, but a float is rewritten in scientific form
  // with the shortest mantissa and at least two exponent digits: 100.5 becomes "1.005E+02". Even a
  // whole float changes, so 2.0 gives "2E+00" and not "2".
  for (const UpRow& row : std::vector<UpRow>{{"100 Mbps", "100 Mbps"},
                                             {"100", "100"},
                                             {"-5", "-5"},
                                             {"1.5", "1.5E+00"},
                                             {"100.5", "1.005E+02"},
                                             {"0.001", "1E-03"},
                                             {"2.0", "2E+00"},
                                             {"1e300", "1E+300"},
                                             {"1500.0", "1.5E+03"},
                                             {"-0.25", "-2.5E-01"},
                                             {".nan", "NaN"},
                                             {".inf", "+Inf"},
                                             {"-.inf", "-Inf"},
                                             // Past 64 bits, in whatever base it was written.
                                             {"18446744073709551616", "18446744073709551616"},
                                             {"-18446744073709551617", "-18446744073709551617"},
                                             {"0x10000000000000000", "18446744073709551616"},
                                             {"0o2000000000000000000000", "18446744073709551616"},
                                             {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
                                             {"0x1000000000000000000000000", "79228162514264337593543950336"},
                                             {"~", std::nullopt}}) {
    auto r = read_override_up(yaml(row.value));
    ASSERT_TRUE(r.ok()) << row.value;
    EXPECT_EQ(r.value(), row.text) << row.value;
  }
  // 2^4092, 1024 hex digits, still comes out in decimal; one hex digit more keeps the hex text.
  std::string at_bound = "0x1" + std::string(kMaxHexDigitsInDecimal - 1, '0');
  std::string decimal = read_override_down(yaml(at_bound)).value().value();
  // The length follows from 4092 * log10(2), about 1231.8, which makes 1232 decimal digits. The
  // two checks after it look at the first and last six digits, which depend on carries running
  // through the whole conversion.
  EXPECT_EQ(decimal.size(), 1232u);
  EXPECT_EQ(decimal.substr(0, 6), "652743");
  EXPECT_EQ(decimal.substr(decimal.size() - 6), "136896");
  // The leading 1 counts as a digit too, so 1 and kMaxHexDigitsInDecimal zeros is one past the
  // bound, and the text must come back unchanged with its 0x.
  std::string past = "0x1" + std::string(kMaxHexDigitsInDecimal, '0');
  EXPECT_EQ(read_override_down(yaml(past)).value(), past);
  EXPECT_EQ(read_override_up(yaml("true")).error().message, "override.up: expected a string or number");
  EXPECT_EQ(read_override_down(yaml("{}")).error().message, "override.down: expected a string or number");
  EXPECT_EQ(read_override_string_or_number(yaml("[]")).error().message, "expected a string or number");
  EXPECT_EQ(read_override_up(yaml("!x 100")).error().message, "override.up: expected a string or number");
  EXPECT_EQ(read_override_string_or_number(yaml("!x ~")).error().message, "expected a string or number");

  using OptInt = std::optional<std::int64_t>;
  struct MarkRow {
    std::string_view value;
    OptInt mark;
    // Failing rows leave mark at 0, which is not compared. The "~" row has no message either, so
    // it is a success whose value is an empty optional.
    std::string_view error;
  };
  // A float is cut towards zero (2.9 gives 2, -3.9 gives -3), NaN gives 0, and a float out of
  // range stops at the nearer limit. Quoted texts follow the integer text rules, so '010' is 8.
  // Quoting also decides what happens past the signed range: the text '9223372036854775808' is
  // refused, while the plain integer wraps to INT64_MIN.
  const std::vector<MarkRow> marks = {
      {"255", 255, ""},
      {"'0x10'", 16, ""},
      {"'010'", 8, ""},
      {"'1_000'", 1000, ""},
      {"2.9", 2, ""},
      {"-3.9", -3, ""},
      {"-7", -7, ""},
      {".nan", 0, ""},
      {"1e30", INT64_MAX, ""},
      {"-1e30", INT64_MIN, ""},
      {"~", std::nullopt, ""},
      {"'12a'", 0, "override.routing-mark: invalid integer"},
      {"'9223372036854775808'", 0, "override.routing-mark: integer out of range"},
      // The same value as a YAML integer keeps its 64-bit pattern.
      {"9223372036854775808", INT64_MIN, ""},
      {"18446744073709551615", -1, ""},
      {"true", 0, "override.routing-mark: expected an integer, number or integer string for provider override"},
      {"!x 5", 0, "override.routing-mark: expected an integer, number or integer string for provider override"},
      {"!x '5'", 0, "override.routing-mark: expected an integer, number or integer string for provider override"},
  };
  for (const MarkRow& row : marks) {
    auto r = read_override_integer(yaml(row.value));
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.mark) << row.value;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
}

// The rows say only whether an input is accepted and with which message; the lines after each
// table look at the values themselves.
TEST(OverrideValues, ListsAndMappings) {
  struct Row {
    std::string_view value;
    std::string_view error;
  };
  // One malformed expression fails the whole list, even after a good one: in ['.a = 1', '.a = ;']
  // the second entry decides. An empty list is fine, but an empty text inside it is not.
  for (const Row& row : std::vector<Row>{
           {"~", "invalid type: unit value, expected a sequence"},
           {"'.a = 1'", "invalid type: string \".a = 1\", expected a sequence"},
           {"[]", ""},
           {"['.name = \"x\"', '.a |= 1']", ""},
           {"['']", "override-expr expression is empty"},
           {"['.a = 1', '\"open']", "override-expr unterminated string"},
           {"['.a = 1', '.a = ;']", "override-expr expected value"},
           {"['(.a']", "override-expr expected )"},
           // The language's own reader: what it refuses fails here, in its words.
           {"['del(.)']", "override-expr del(.) cannot produce a mapping"},
           {"['.a = {b: 1}']", "override-expr mapping keys must be quoted"},
           {"['= = =']", "override-expr expected value"},
           {"['.a = `x`']", "override-expr unexpected character `"},
           {"['.a | nope(1)']", "override-expr unknown function nope"},
           {"[1]", "invalid type: integer `1`, expected a string"},
       }) {
    auto r = read_override_expr_list(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
      // A refusal by the expression language carries the same code as a wrong shape, so callers
      // need not tell the two apart.
      EXPECT_EQ(r.error().code, vx::config::kInvalidConfigCode) << row.value;
    }
  }
  EXPECT_EQ(read_override_expr_list(yaml("['.a = 1', '.b = 2']")).value()[1].text, ".b = 2");

  // A rule is either a mapping or a list of two texts, pattern first. Integer keys name a field by
  // position: in {0: a, 1: b, 2: c, x: y} keys 0 and 1 fill pattern and target, while 2 and x
  // match no field and are passed over. A negative key is refused outright. When both fields are
  // missing, as in [{}], pattern is the one reported. Lists that are too short and too long fail
  // with different texts.
  for (const Row& row : std::vector<Row>{
           {"[{pattern: a, target: b}, [c, d]]", ""},
           {"[{pattern: a}]", "missing field `target`"},
           {"[{target: a}]", "missing field `pattern`"},
           {"[{}]", "missing field `pattern`"},
           {"[[a]]", "invalid length 1, expected struct ProxyNameOverride with 2 elements"},
           {"[[]]", "invalid length 0, expected struct ProxyNameOverride with 2 elements"},
           {"[[a, b, c]]", "invalid length 3, expected 2 elements in sequence"},
           {"[a]", "invalid type: string \"a\", expected struct ProxyNameOverride"},
           {"[{0: a, 1: b, 2: c, x: y}]", ""},
           {"[{pattern: a, pattern: b, target: c}]", "duplicate field `pattern`"},
           {"[{pattern: 1, target: c}]", "invalid type: integer `1`, expected a string"},
           {"[{-1: a}]", "invalid type: integer `-1`, expected field identifier"},
           {"~", "invalid type: unit value, expected a sequence"},
       }) {
    // The second argument is left at its default, RecordKeys::kTextOrPosition; the rows with
    // integer keys and list items depend on that.
    auto r = read_proxy_name_overrides(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  auto names = read_proxy_name_overrides(yaml("[{pattern: a, target: b}, [c, d]]")).value();
  EXPECT_EQ(names[1], (ProxyNameOverride{"c", "d"}));

  // A payload mapping is looser than a record: a repeated key is no failure and the later value
  // wins, so the four pairs leave three entries with name set to b. Values may be of any shape, as
  // opts shows, but keys must be texts.
  auto mapping = read_text_value_mapping(yaml("{name: a, name: b, port: 1, opts: {x: [1]}}"));
  ASSERT_TRUE(mapping.ok());
  EXPECT_EQ(mapping.value().find("name")->text(), "b");
  EXPECT_EQ(mapping.value().size(), 3u);
  EXPECT_EQ(read_text_value_mapping(yaml("[1]")).error().message, "invalid type: sequence, expected a map");
  EXPECT_EQ(read_text_value_mapping(yaml("{1: a}")).error().message, "invalid type: integer `1`, expected a string");

  // These numbers are positions in the key lists, so moving or adding a table row changes them. No
  // match gives the number of keys: 16 for the override block, 6 for the health check, 3 for the
  // filters. Matching is exact in case and punctuation, hence no match for "Tfo" and
  // "exclude_filter".
  EXPECT_EQ(match_provider_override_key("proxy-name"), 15u);
  EXPECT_EQ(match_provider_override_key("Tfo"), 16u);
  EXPECT_EQ(match_health_check_key("lazy"), 5u);
  EXPECT_EQ(match_health_check_key("tolerance"), 6u);
  EXPECT_EQ(match_filter_key_bytes("exclude-type"), 2u);
  EXPECT_EQ(match_filter_key_bytes("exclude_filter"), 3u);
}

// The reader takes its own keys out of the list it is given and leaves the others in it, so both
// the filters and what remains are checked.
TEST(NameFilters, TakeOnlyTheirKeys) {
  struct Row {
    std::string_view mapping;
    ProxyFilterConfig filters;
    std::string_view error;
    // Entries expected to remain in the list; looked at only in rows that succeed.
    std::size_t left = 0;
  };
  // Near misses stay behind: Filter, exclude_filter and the integer key 1 give empty filters and
  // three entries left. A filter that is present must be a text, so null is refused rather than
  // read as no filter, and a repeated filter key fails.
  const std::vector<Row> rows = {
      {"{}", {}, ""},
      {"{filter: '(?i)hk|sg', exclude-type: 'vmess|trojan', x: 1}", {"(?i)hk|sg", "", "vmess|trojan"}, "", 1},
      {"{Filter: a, exclude_filter: b, 1: c}", {}, "", 3},
      {"{filter: ~}", {}, "invalid type: unit value, expected a string"},
      {"{filter: 1}", {}, "invalid type: integer `1`, expected a string"},
      {"{filter: [a]}", {}, "invalid type: sequence, expected a string"},
      {"{filter: a, filter: b}", {}, "duplicate field `filter`"},
  };
  for (const Row& row : rows) {
    // Must outlive aside, which holds pointers to the pairs of this mapping and not copies.
    YamlValue m = yaml(row.mapping);
    SetAside aside;
    // Puts every pair in the list, as if a record reader had recognised none of them.
    for (const YamlPair& p : m.pairs()) aside.push_back(&p);
    auto r = read_proxy_filters(aside);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.mapping << " -> " << r.error().message;
      EXPECT_EQ(r.value(), row.filters) << row.mapping;
      EXPECT_EQ(aside.size(), row.left) << row.mapping;
    } else {
      ASSERT_FALSE(r.ok()) << row.mapping;
      EXPECT_EQ(r.error().message, row.error) << row.mapping;
    }
  }
}

}  // namespace
}  // namespace vx::config::provider
