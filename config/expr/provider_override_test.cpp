/*
 * Pins down the renaming templates, the provider overrides and filters, and how YAML values pass
 * through the override language and back. The template cases run as a table through rename(),
 * which compiles rules and applies them in turn as apply_provider_override does. The bridge tests
 * parse a YAML text, convert it with from_model_value, and compare either the converted-back
 * document or the printed result of small programs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/expr/model_bridge.h"
#include "config/expr/provider_override.h"
#include "config/expr/test_util.h"
#include "config/model/check_compare.h"
#include "yaml/yaml_text.h"
#include "yaml/yaml_value.h"

namespace vx::expr {
namespace {

// Folds errors into the returned text with an "error: " prefix, so that one table can hold both
// successful and failing cases.
std::string rename(std::vector<config::ProxyNameOverride> rules, std::string_view name) {
  auto compiled = compile_proxy_name_rules(rules);
  if (!compiled.ok()) return "error: " + compiled.error().message;
  std::string current(name);
  for (const auto& r : *compiled) {
    auto out = apply_proxy_name_override(r, current);
    if (!out.ok()) return "error: " + out.error().message;
    current = *out;
  }
  return current;
}

TEST(ProxyNameOverride, Templates) {
  struct Case {
    const char* pattern;
    const char* target;
    const char* name;
    const char* expected;
  };
  // Cases worth tracing: "\d" matches one digit at a time, so "22" gives "[2][2]". (?<=a)b finds
  // both b's because the whole name is handed to the engine along with an offset, which lets the
  // look-behind see text before it. The empty pattern on "日本" steps by character and not by byte,
  // giving three dashes.
  const Case cases[] = {
      {"^(\\w+)-(\\d+)$", "$2-$1", "hk-01", "01-hk"},
      {"\\d", "[$&]", "a1b22", "a[1]b[2][2]"},
      {"x*", "-", "axb", "-a--b-"},
      {"(a)(b)", "$9", "ab", "$9"},
      {"(a)(b)", "$99999999999", "ab", "error: proxy name capture number is out of range"},
      {"(?<n>a)", "<${n}>", "xa", "x<a>"},
      {"(a)", "${missing}", "a", "${missing}"},
      {"(a)", "${1x}", "a", "${1x}"},
      {"(a)", "${", "a", "${"},
      {"(a)", "x$", "a", "x$"},
      {"(a)", "${1}", "a", "a"},
      {"b", "[$`]", "abc", "a[a]c"},
      {"b", "[$']", "abc", "a[c]c"},
      {"b", "[$_]", "abc", "a[abc]c"},
      {"(?<a>x)(y)", "$1$2", "xy", "yx"},
      {"(?<a>x)(y)", "$+", "xy", "x"},
      {"(a)|(b)", "[$2]", "a", "[]"},
      {"$", "!", "ab", "ab!"},
      {"(?<=a)b", "B", "abab", "aBaB"},
      {"(\\w)\\1", "<$1>", "aabcc", "<a>b<c>"},
      {"香港", "HK", "香港-01", "HK-01"},
      {"", "-", "日本", "-日-本-"},
  };
  for (const auto& c : cases) EXPECT_EQ(rename({{c.pattern, c.target}}, c.name), c.expected) << c.pattern << " " << c.target;
  // The second rule sees the output of the first: a becomes b, then b becomes c.
  EXPECT_EQ(rename({{"a", "b"}, {"b", "c"}}, "a"), "c");
  // rfind with position 0 is a prefix check; the wording that follows comes from the regex engine
  // and is left open.
  EXPECT_EQ(rename({{"(", "x"}}, "a").rfind("error: invalid override.proxy-name regex: ", 0), 0u);
  // Catastrophic backtracking hits the match limit instead of running on.
  EXPECT_EQ(rename({{"(a+)+$", "x"}}, std::string(40, 'a') + "b").rfind("error: match limit exceeded", 0), 0u);
}

TEST(ProviderOverride, ApplyAndFilters) {
  config::ProxyOverrideConfig c;
  c.tfo = true;
  c.dialer_proxy = "relay";
  c.routing_mark = -5;
  c.additional_prefix = "[P] ";
  c.additional_suffix = " (s)";
  c.proxy_name = {{"a", "b"}};
  auto rules = compile_proxy_name_rules(c.proxy_name);
  ASSERT_TRUE(rules.ok());
  using yaml::YamlValue;
  // connect-via is present at the start so that its removal by dialer_proxy can be seen.
  ProxyFields proxy{{"name", YamlValue::string("aa")}, {"connect-via", YamlValue::string("x")}};
  ASSERT_TRUE(apply_provider_override(c, *rules, proxy).ok());
  EXPECT_EQ(proxy["name"].text(), "[P] bb (s)");
  EXPECT_EQ(proxy.count("connect-via"), 0u);
  EXPECT_EQ(proxy["dialer-proxy"].text(), "relay");
  EXPECT_TRUE(proxy["tfo"].as_bool());
  EXPECT_EQ(proxy["routing-mark"].as_negative(), -5);

  config::ProxyOverrideConfig only_tfo;
  only_tfo.tfo = false;
  ProxyFields nameless{{"connect-via", YamlValue::string("x")}};
  // The nameless proxy fails, yet tfo is already written because the name is checked after the
  // plain fields. connect-via survives, as no dialer proxy is set.
  auto s = apply_provider_override(only_tfo, {}, nameless);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "provider proxy name is missing");
  EXPECT_EQ(nameless.count("tfo"), 1u);
  EXPECT_EQ(nameless.count("connect-via"), 1u);

  // The trailing backtick produces a third, empty pattern, and that one accepts any text.
  auto filters = compile_provider_filters("filter", "a`b`");
  ASSERT_TRUE(filters.ok());
  ASSERT_EQ(filters->size(), 3u);
  EXPECT_TRUE(*(*filters)[2].matches("anything"));
  EXPECT_FALSE(*(*filters)[0].matches("b"));
  // The first piece compiles and the second does not; one bad piece fails the whole call.
  auto bad = compile_provider_filters("exclude-filter", "ok`(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("invalid exclude-filter regex: ", 0), 0u);
}

// The conversion must lose nothing: going to the language's value and back has to give a document
// equal to the parsed one, tag included.
TEST(ModelBridge, RoundTrip) {
  auto doc = yaml::parse_yaml_text("a: [1, -2, 1.5, x, null, true]\nb: !tag {c: d}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  YamlValue v = from_model_value(*doc);
  EXPECT_EQ(override_type_name(*v.find("b")), "tagged");
  EXPECT_EQ(v.find("a")->items()[1].as_int(), -2);
  EXPECT_TRUE(to_model_value(v) == *doc);
}

// A big integer is an integer to the language: arithmetic, repetition and
// the built-ins taking a count or an index read it as one, through its
// nearest double saturated at the 64-bit bounds where a 64-bit value is taken.
// Its text is its decimal digits, also when it was written in hex or octal.
TEST(ModelBridge, BigIntegersPassThroughUnchanged) {
  // 1 followed by 400 zeros lies beyond the largest double, so where a 64-bit value is taken it
  // saturates at the upper bound: ".d - 1" gives that bound minus 1.
  const std::string past_double = "1" + std::string(400, '0');
  // One hex digit more than the decimal conversion accepts, so the text stays in hex.
  const std::string past_bound = "0x1" + std::string(yaml::kMaxHexDigitsInDecimal, '0');
  // a, c and e are the same number, 2 to the 64th, in decimal, hex and octal; b is one below the
  // smallest 64-bit integer.
  auto doc = yaml::parse_yaml_text("a: 18446744073709551616\nb: -9223372036854775809\nc: 0x10000000000000000\nd: " +
                                   past_double + "\ne: 0o2000000000000000000000\nf: " + past_bound + "\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  YamlValue v = from_model_value(*doc);
  EXPECT_EQ(override_type_name(*v.find("a")), "!!int");
  EXPECT_TRUE(to_model_value(v) == *doc);
  // Integer arithmetic saturates the operand first and then wraps: .a becomes 9223372036854775807,
  // so adding 1 gives -9223372036854775808, doubling gives -2 and % 10 gives 7. Division and
  // mixing with a float use the nearest double instead. Comparison and text keep the exact value.
  struct Case {
    std::string program;
    std::string expected;
  } cases[] = {
      {".a", "18446744073709551616"},
      {".a + 1", "-9223372036854775808"},
      {".b - 1", "9223372036854775807"},
      {".c + 1", "-9223372036854775808"},
      {".d - 1", "9223372036854775806"},
      {".a * 2", "-2"},
      {".a % 10", "7"},
      {".a % 0", "error: override-expr cannot modulo by zero"},
      {"7 % .b", "7"},
      {".a / 2", "f9.223372036854776e+18"},
      {"0 - .a", "-9223372036854775807"},
      {".a + 1.5", "f1.8446744073709552e+19"},
      {"\"ab\" * .a", "error: override-expr string multiplier cannot exceed 10 million"},
      {".d * \"ab\"", "error: override-expr string multiplier cannot exceed 10 million"},
      {"\"ab\" * .b", "error: override-expr string multiplier requires a non-negative integer"},
      {"[.a, [[1]]] | flatten(.[0])", "[18446744073709551616, 1]"},
      {"[.b, [[1]]] | flatten(.[0])", "error: out of range integral type conversion attempted"},
      {"[.a] | has(.[0])", "false"},
      {"[.b] | has(.[0])", "false"},
      // Equal numbers of two types are two values, as 1 and 1.0 are.
      {".a == 18446744073709551616.0", "false"},
      {".a > 9223372036854775807", "true"},
      {".b < -9223372036854770000", "true"},
      {".c == .a", "true"},
      {"[.a] | sort", "[18446744073709551616]"},
      {"\"x\" + .c", "'x18446744073709551616'"},
      {".c + \"x\"", "'18446744073709551616x'"},
      {"\"<\\(.c)>\"", "'<18446744073709551616>'"},
      {".c == \"18446744073709551616\"", "true"},
      {".c | tostring", "'18446744073709551616'"},
      {"[.c, .e] | tostring", "'- 18446744073709551616\n- 18446744073709551616'"},
      {"[.c, -1] | join(\",\")", "'18446744073709551616,-1'"},
      {".c | length", "20"},
      {"[.c, \"18446744073709551616\", .e] | unique", "[0x10000000000000000]"},
      {".e | tostring", "'18446744073709551616'"},
      // Past the bound of the decimal conversion the hex text stands.
      {".f | tostring", "'" + past_bound + "'"},
  };
  // All programs run against the same v; the program text is streamed so that a failing row can be
  // told apart.
  for (const Case& c : cases) EXPECT_EQ(testing::eval_text(c.program, v), c.expected) << c.program;
}

}  // namespace
}  // namespace vx::expr
