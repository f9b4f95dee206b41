#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/expr/provider_override.h"

namespace vx::expr {
namespace {

std::string rename(std::vector<ProxyNameOverride> rules, std::string_view name) {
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
  EXPECT_EQ(rename({{"a", "b"}, {"b", "c"}}, "a"), "c");
  EXPECT_EQ(rename({{"(", "x"}}, "a").rfind("error: invalid override.proxy-name regex: ", 0), 0u);
  // Catastrophic backtracking hits the match limit instead of running on.
  EXPECT_EQ(rename({{"(a+)+$", "x"}}, std::string(40, 'a') + "b").rfind("error: match limit exceeded", 0), 0u);
}

TEST(ProviderOverride, ApplyAndFilters) {
  ProxyOverrideConfig c;
  c.tfo = true;
  c.dialer_proxy = "relay";
  c.routing_mark = -5;
  c.additional_prefix = "[P] ";
  c.additional_suffix = " (s)";
  c.proxy_name = {{"a", "b"}};
  auto rules = compile_proxy_name_rules(c.proxy_name);
  ASSERT_TRUE(rules.ok());
  ProxyFields proxy{{"name", YamlValue::string("aa")}, {"connect-via", YamlValue::string("x")}};
  ASSERT_TRUE(apply_provider_override(c, *rules, proxy).ok());
  EXPECT_EQ(proxy["name"].as_string(), "[P] bb (s)");
  EXPECT_EQ(proxy.count("connect-via"), 0u);
  EXPECT_EQ(proxy["dialer-proxy"].as_string(), "relay");
  EXPECT_TRUE(proxy["tfo"].as_bool());
  EXPECT_EQ(proxy["routing-mark"].as_int(), -5);

  ProxyOverrideConfig only_tfo;
  only_tfo.tfo = false;
  ProxyFields nameless{{"connect-via", YamlValue::string("x")}};
  auto s = apply_provider_override(only_tfo, {}, nameless);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "provider proxy name is missing");
  EXPECT_EQ(nameless.count("tfo"), 1u);
  EXPECT_EQ(nameless.count("connect-via"), 1u);

  auto filters = compile_provider_filters("filter", "a`b`");
  ASSERT_TRUE(filters.ok());
  ASSERT_EQ(filters->size(), 3u);
  EXPECT_TRUE(*(*filters)[2].matches("anything"));
  EXPECT_FALSE(*(*filters)[0].matches("b"));
  auto bad = compile_provider_filters("exclude-filter", "ok`(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("invalid exclude-filter regex: ", 0), 0u);
}

TEST(ProviderOverrideValues, Readers) {
  auto str = [](const char* s) { return YamlValue::string(s); };
  EXPECT_EQ(*read_native_integer_or_string(YamlValue()), 0);
  EXPECT_EQ(*read_native_integer_or_string(str("0x1F")), 31);
  EXPECT_EQ(*read_native_integer_or_string(YamlValue::floating(-1.9)), -1);
  EXPECT_EQ(*read_native_integer_or_string(YamlValue::floating(1e300)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*read_native_integer_or_string(YamlValue::floating(std::nan(""))), 0);
  EXPECT_EQ(read_native_integer_or_string(YamlValue::boolean(true)).error().message,
            "expected a native integer or integer string");
  EXPECT_EQ(read_native_integer_or_string(str("08")).error().message, "invalid integer");
  // An unsigned value past the signed range is refused instead of wrapping to -1.
  EXPECT_EQ(read_native_integer_or_string(YamlValue::uinteger(UINT64_MAX)).error().message, "integer out of range");
  EXPECT_EQ(read_override_integer(YamlValue::uinteger(UINT64_MAX)).error().message,
            "override.routing-mark: integer out of range");
  EXPECT_FALSE(read_override_integer(YamlValue()).value().has_value());
  EXPECT_EQ(*read_override_integer(YamlValue::floating(1.9)).value(), 1);
  EXPECT_EQ(read_override_integer(YamlValue::boolean(true)).error().message,
            "override.routing-mark: expected an integer, number or integer string for provider override");
  EXPECT_EQ(read_override_integer(YamlValue::tagged("!t", YamlValue::integer(1))).error().message,
            "override.routing-mark: expected an integer, number or integer string for provider override");
  EXPECT_EQ(read_override_integer(str("9223372036854775808")).error().message,
            "override.routing-mark: integer out of range");

  EXPECT_EQ(*read_override_string_or_number(str("100 Mbps")).value(), "100 Mbps");
  EXPECT_EQ(*read_override_string_or_number(YamlValue::integer(-5)).value(), "-5");
  EXPECT_EQ(*read_override_string_or_number(YamlValue::uinteger(UINT64_MAX)).value(), "18446744073709551615");
  EXPECT_EQ(*read_override_string_or_number(YamlValue::floating(2.5)).value(), "2.5E+00");
  EXPECT_EQ(*read_override_string_or_number(YamlValue::floating(1234.5)).value(), "1.2345E+03");
  EXPECT_EQ(*read_override_string_or_number(YamlValue::floating(0.1)).value(), "1E-01");
  EXPECT_EQ(read_override_string_or_number(YamlValue::boolean(true)).error().message, "expected a string or number");

  EXPECT_FALSE(*read_override_bool_or_integer(YamlValue::integer(0)).value());
  EXPECT_TRUE(*read_override_bool_or_integer(YamlValue::integer(-3)).value());
  EXPECT_TRUE(*read_override_bool_or_integer(YamlValue::boolean(true)).value());
  EXPECT_EQ(read_override_bool_or_integer(YamlValue::floating(1.0)).error().message,
            "expected a boolean or integer for provider override");
  EXPECT_EQ(read_override_bool_or_integer(str("true")).error().message,
            "expected a boolean or integer for provider override");
}

}  // namespace
}  // namespace vx::expr
