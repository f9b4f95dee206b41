#include "config/model/providers.h"

#include <gtest/gtest.h>

#include "config/model/test_util.h"

namespace vx::config::provider {
namespace {

using test_util::Case;
using test_util::yaml;

template <typename Read>
void run(Read read, const std::vector<Case>& cases) {
  test_util::expect_cases(read, cases);
}

const auto rule = [](const YamlValue& v) { return read_rule_provider_entry(v); };
const auto proxy = [](const YamlValue& v) { return read_proxy_provider_entry(v); };

TEST(RuleProviders, KindsKeysAndDefaults) {
  auto file = read_rule_provider_entry(yaml("{type: file, path: p, behavior: domain}"));
  ASSERT_TRUE(file.ok());
  const auto& f = std::get<FileRuleProviderDef>(file.value());
  EXPECT_FALSE(f.required || f.content_sha256 || f.interval || f.format || f.inline_rules);
  EXPECT_TRUE(f.path_in_bundle.empty());
  auto http = read_rule_provider_entry(yaml("{type: http, url: u, behavior: classical}"));
  ASSERT_TRUE(http.ok());
  const auto& h = std::get<HttpRuleProviderDef>(http.value());
  EXPECT_TRUE(h.proxy.empty() && h.header.empty() && h.path_in_bundle.empty());
  EXPECT_EQ(h.size_limit, 0);
  EXPECT_EQ(h.interval, 0u);
  EXPECT_FALSE(h.path || h.format || h.inline_rules);
  EXPECT_EQ(h.behavior, RuleBehavior::kClassical);

  run(rule, {
                {"{type: HTTP}", "unknown variant `HTTP`, expected one of `http`, `file`, `inline`"},
                {"{url: u}", "missing field `type`"},
                {"{type: 1}", "invalid type: integer `1`, expected variant identifier"},
                {"7", "invalid type: integer `7`, expected internally tagged enum RuleProviderDef"},
                {"{type: http, url: u, behavior: domain, interval: ~}", "invalid type: unit value, expected u64"},
                {"{type: http, url: u, behavior: domain, interval: -5}", "invalid value: integer `-5`, expected u64"},
                {"{type: file, path: p, behavior: domain, interval: ~}", ""},
                {"{type: file}", "missing field `path`"},
                {"{type: inline}", "missing field `behavior`"},
                {"{type: inline, behavior: domain}", "missing field `inline-rules`"},
                {"{type: inline, behavior: domain, payload: [a]}", ""},
                {"{type: inline, behavior: domain, payload: [a], inline-rules: [b]}", "duplicate field `inline-rules`"},
                {"{type: inline, behavior: domain, inline-rules: []}", ""},
                {"{type: inline, behavior: domain, inline-rules: ~}", "invalid type: unit value, expected a sequence"},
                {"{type: file, path: p, behavior: domain, Url: 1, interval-secs: x, filter: [1]}", ""},
                {"{type: file, 0: p, behavior: domain, 8: x, 99: y}", ""},
                {"{type: file, path: p, behavior: domain, -1: x}", "invalid type: integer `-1`, expected field identifier"},
                {"{type: http, url: u, 0: v, behavior: domain}", "duplicate field `url`"},
                {"{type: http, url: u, behavior: domain, format: YAML}",
                 "unknown variant `YAML`, expected one of `yaml`, `text`, `mrs`, `srs`"},
                {"{type: http, url: u, behavior: domain, format: ~}", ""},
                {"{type: http, url: u, behavior: DOMAIN}",
                 "unknown variant `DOMAIN`, expected one of `domain`, `ipcidr`, `classical`"},
                {"{type: http, url: u, behavior: {domain: ~}}", ""},
                {"{type: http, url: u, behavior: {domain: {}}}", ""},
                {"{type: http, url: u, behavior: {1: ~}}", ""},
                {"{type: http, url: u, behavior: {3: ~}}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
                {"{type: http, url: u, behavior: domain, format: {4: ~}}",
                 "invalid value: integer `4`, expected variant index 0 <= i < 4"},
                {"{type: http, url: u, behavior: {domain: ~, ipcidr: ~}}",
                 "invalid value: map, expected map with a single key"},
                {"{type: http, url: u, behavior: 1}", "invalid type: integer `1`, expected string or map"},
                {"{type: http, url: u, behavior: {domain: 1}}", "invalid type: integer `1`, expected unit"},
                {"{type: http, url: u, behavior: domain, size-limit: -1}", ""},
                {"{type: http, url: u, behavior: domain, size-limit: 1.5}",
                 "invalid type: floating point `1.5`, expected i64"},
                {"{type: http, url: u, behavior: domain, size-limit: 9223372036854775808}",
                 "invalid value: integer `9223372036854775808`, expected i64"},
                // The integer is named in decimal whatever base it was written in.
                {"{type: http, url: u, behavior: domain, size-limit: 0x10000000000000000}",
                 "invalid value: integer `18446744073709551616`, expected i64"},
                {"{type: http, url: u, behavior: domain, interval: 0o2000000000000000000000}",
                 "invalid value: integer `18446744073709551616`, expected u64"},
                {"{type: http, url: u, behavior: domain, proxy: 443}", "invalid type: integer `443`, expected a string"},
                {"{type: http, url: u, behavior: domain, header: {a: b}}", "invalid type: string \"b\", expected a sequence"},
                {"{type: http, url: u, behavior: domain, header: ~}", "invalid type: unit value, expected a map"},
                {"{type: file, path: p, behavior: domain, required: yes}",
                 "invalid type: string \"yes\", expected a boolean"},
                // positional forms
                {"[http, u]", "invalid length 5, expected struct HttpRuleProviderDef with 10 elements"},
                {"[http, u, p, {}, 0, 0, domain]",
                 "invalid length 6, expected struct HttpRuleProviderDef with 10 elements"},
                {"[http, u, p, {}, 0, 0, domain, ~, '', ~, ~]", ""},
                {"[http, u, p, {}, 0, 0, domain, ~, '', ~, ~, x]",
                 "invalid length 11, expected 10 elements in sequence"},
                {"[file, p]", "invalid length 4, expected struct FileRuleProviderDef with 8 elements"},
                {"[file, p, true, ~, '', ~, ipcidr, ~, ~]", ""},
                {"[inline]", "invalid length 0, expected struct InlineRuleProviderDef with 3 elements"},
                {"[inline, ~, domain]", "invalid length 2, expected struct InlineRuleProviderDef with 3 elements"},
                {"[inline, ~, domain, [a]]", ""},
                {"[]", "missing field `type`"},
            });
  auto payload = read_rule_provider_entry(yaml("{type: inline, behavior: ipcidr, payload: [a, b]}"));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::get<InlineRuleProviderDef>(payload.value()).inline_rules, (StringList{"a", "b"}));
  auto index = read_rule_provider_entry(yaml("{type: http, url: u, behavior: {1: ~}, size-limit: -1}"));
  EXPECT_EQ(std::get<HttpRuleProviderDef>(index.value()).behavior, RuleBehavior::kIpcidr);
  EXPECT_EQ(std::get<HttpRuleProviderDef>(index.value()).size_limit, -1);
}

TEST(HealthCheck, Records) {
  run([](const YamlValue& v) { return read_health_check(v); },
      {
          {"{}", ""},
          {"~", "invalid type: unit value, expected proxy configuration"},
          {"true", "invalid type: boolean `true`, expected proxy configuration"},
          {"{enable: 1}", "invalid type: integer `1`, expected a boolean"},
          {"{enable: ~}", "invalid type: unit value, expected a boolean"},
          {"{lazy: ~, timeout: ~}", ""},
          {"{interval: ~}", "invalid type: unit value, expected u64"},
          {"{interval: -5}", "invalid value: integer `-5`, expected u64"},
          {"{interval: 1.5}", "invalid type: floating point `1.5`, expected u64"},
          {"{interval: '60'}", "invalid type: string \"60\", expected u64"},
          {"{tolerance: x, Enable: y}", ""},
          {"{3: 60, interval: 60}", "duplicate field `interval`"},
          {"{expected-status: '*'}", ""},
          {"{expected-status: 'x'}", "invalid expected-status range: x"},
          {"[~, true, u, 300]", ""},
          {"[~, true, u, 300, ~, ~, x]", "invalid length 7, expected 6 elements in sequence"},
      });
  EXPECT_EQ(read_health_check(yaml("{}")).value(), ProviderHealthCheck{});
  auto list = read_health_check(yaml("[~, true, u, 300]")).value();
  EXPECT_TRUE(list.enable);
  EXPECT_EQ(list.url, "u");
  EXPECT_EQ(list.interval, 300u);
  EXPECT_EQ(read_health_check(yaml("{3: 60}")).value().interval, 60u);
  EXPECT_EQ(read_health_check(yaml("{expected-status: 204}")).value().expected_status, (ExpectedStatus{{204, 204}}));
}

TEST(ProviderOverride, Records) {
  run([](const YamlValue& v) { return read_provider_override(v); },
      {
          {"{}", ""},
          {"~", "invalid type: unit value, expected struct ProxyOverrideConfig"},
          {"{udp: 1}", "invalid type: integer `1`, expected a boolean"},
          {"{10: a, dialer-proxy: b}", "duplicate field `dialer-proxy`"},
          {"{udp: ~, udp: true}", "duplicate field `udp`"},
          {"{Tfo: x, prefix: y, 99: z}", ""},
          {"{override-expr: ~}", "invalid type: unit value, expected a sequence"},
          {"{override-expr: ['']}", "override-expr expression is empty"},
          {"{proxy-name: [{pattern: p}]}", "missing field `target`"},
          {"{proxy-name: [[p]]}", "invalid length 1, expected struct ProxyNameOverride with 2 elements"},
          {"{ip-version: 4}", "invalid type: integer `4`, expected a string"},
          // The override forms take values as written: a tag is refused, not looked through.
          {"{tfo: !x 1}", "override.tfo: expected a boolean or integer for provider override"},
          {"{mptcp: !x ~}", "override.mptcp: expected a boolean or integer for provider override"},
          {"{up: !x 100}", "override.up: expected a string or number"},
          {"{down: !x '10 Mbps'}", "override.down: expected a string or number"},
          {"{routing-mark: !x 5}", "override.routing-mark: expected an integer, number or integer string for provider override"},
          {"{-1: x}", "invalid type: integer `-1`, expected field identifier"},
          {"[true, ~, '1', ~, 5]", ""},
          {"[~, ~, ~, ~, ~, [], ~, ~, ~, ~, ~, ~, ~, ~, ~, [], x]", "invalid length 17, expected 16 elements in sequence"},
      });
  auto o = read_provider_override(yaml("{6: true, tfo: 1, up: 100, routing-mark: '0x10'}")).value();
  EXPECT_EQ(o.udp, true);
  EXPECT_EQ(o.tfo, true);
  EXPECT_EQ(o.up, "100");
  EXPECT_EQ(o.routing_mark, 16);
  auto big = read_proxy_provider_entry(yaml("{type: inline, override: {up: 0x10000000000000000, down: 0o2000000000000000000000}}"));
  ASSERT_TRUE(big.ok()) << big.error().message;
  const auto& rates = std::get<OutboundInlineProvider>(big.value()).override_config;
  EXPECT_EQ(rates.up, "18446744073709551616");
  EXPECT_EQ(rates.down, "18446744073709551616");
  EXPECT_EQ(read_provider_override(yaml("{}")).value(), ProxyOverrideConfig{});
}

TEST(ProviderPayload, Items) {
  run([](const YamlValue& v) { return read_provider_payload(v); },
      {
          {"~", "invalid type: unit value, expected a sequence"},
          {"[]", ""},
          {"[a]", "invalid type: string \"a\", expected a map"},
          {"[{name: a}, {1: b}]", "invalid type: integer `1`, expected a string"},
      });
  auto p = read_provider_payload(yaml("[{name: a, name: b, opts: {k: [1, ~]}}]")).value();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].find("name")->text(), "b");
}

TEST(ProxyProviders, KindsKeysAndOrder) {
  auto http = read_proxy_provider_entry(yaml("{type: http, url: u}"));
  ASSERT_TRUE(http.ok()) << http.error().message;
  const auto& h = std::get<HttpProxyProviderDef>(http.value());
  EXPECT_TRUE(h.age_secret_key.empty() && h.path.empty() && h.payload.empty() && h.header.empty());
  EXPECT_EQ(h.interval, 0u);
  EXPECT_EQ(h.health_check, ProviderHealthCheck{});
  EXPECT_EQ(h.override_config, ProxyOverrideConfig{});
  EXPECT_EQ(h.filter, ProxyFilterConfig{});
  auto file = read_proxy_provider_entry(yaml("{type: file, path: p}"));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(std::get<FileProxyProviderDef>(file.value()).interval);

  run(proxy, {
                 {"{type: inline}", ""},
                 {"{type: http}", "missing field `url`"},
                 {"{type: file, url: u}", "missing field `path`"},
                 {"{type: http, url: u, interval: 3600}", ""},
                 {"{type: http, url: u, interval: '3600'}", ""},
                 {"{type: http, url: u, interval: '+3600'}", ""},
                 {"{type: http, url: u, interval: '-5'}", "invalid digit found in string"},
                 {"{type: http, url: u, interval: ' 5'}", "invalid digit found in string"},
                 {"{type: http, url: u, interval: ''}", "cannot parse integer from empty string"},
                 {"{type: http, url: u, interval: '18446744073709551616'}", "number too large to fit in target type"},
                 {"{type: http, url: u, interval: ~}", "data did not match any variant of untagged enum StringOrNum"},
                 {"{type: http, url: u, interval: -5}", "data did not match any variant of untagged enum StringOrNum"},
                 {"{type: http, url: u, interval: 1.5}", "data did not match any variant of untagged enum StringOrNum"},
                 {"{type: file, path: p, interval: ~}", ""},
                 {"{type: file, path: p, interval: '3600'}", "invalid type: string \"3600\", expected u64"},
                 {"{type: file, path: p, interval: -5}", "invalid value: integer `-5`, expected u64"},
                 {"{type: file, path: p, interval: ~, interval: 60}", "duplicate field `interval`"},
                 {"{type: http, url: u, size-limit: -1}", ""},
                 {"{type: http, url: u, size-limit: 1.5}", "invalid type: floating point `1.5`, expected i64"},
                 {"{type: http, url: u, size-limit: 9223372036854775808}",
                  "invalid value: integer `9223372036854775808`, expected i64"},
                 {"{type: http, url: u, proxy: ~}", "invalid type: unit value, expected a string"},
                 {"{type: http, url: u, dialer-proxy: 443}", "invalid type: integer `443`, expected a string"},
                 {"{type: http, url: ~}", "invalid type: unit value, expected a string"},
                 {"{type: inline, health-check: ~}", "invalid type: unit value, expected proxy configuration"},
                 {"{type: inline, override: ~}", "invalid type: unit value, expected struct ProxyOverrideConfig"},
                 {"{type: inline, payload: ~}", "invalid type: unit value, expected a sequence"},
                 {"{type: inline, age-secret-key: ~}", ""},
                 {"{type: inline, Url: 1, name: 2, interval-secs: 3, override-expr: 4, 1: 5}", ""},
                 {"{type: inline, -1: x}", "invalid type: integer `-1`, expected field identifier"},
                 {"{type: inline, filter: a, payload: [], exclude-filter: b}", ""},
                 {"{type: inline, filter: a, filter: b}", "duplicate field `filter`"},
                 {"{type: http, filter: a, filter: b}", "missing field `url`"},
                 {"{type: inline, filter: a, filter: b, payload: ~}", "invalid type: unit value, expected a sequence"},
                 {"[http, {url: u}]", "invalid type: sequence, expected outbound configuration"},
                 {"[inline, {}]", "invalid type: sequence, expected struct OutboundInlineProvider"},
                 {"{type: HTTP}", "unknown variant `HTTP`, expected one of `http`, `file`, `inline`"},
                 {"{url: u}", "missing field `type`"},
                 {"x", "invalid type: string \"x\", expected internally tagged enum OutboundProxyProviderDef"},
                 {"{type: http, url: u, header: {a: b}}", "invalid type: string \"b\", expected a sequence"},
                 {"{type: http, url: u, header: {a: []}}", ""},
                 {"{type: http, url: u, url: v}", "duplicate field `url`"},
                 {"{type: inline, age-secret-key: 'AGE-SECRET-KEY-1x'}", "invalid age-secret-key at line 1"},
                 {"{type: inline, age-secret-key: 5}", "invalid type: integer, expected a string"},
             });
  auto intervals = read_proxy_provider_entry(yaml("{type: http, url: u, interval: '+3600'}"));
  EXPECT_EQ(std::get<HttpProxyProviderDef>(intervals.value()).interval, 3600u);
  auto anywhere = read_proxy_provider_entry(yaml("{type: inline, filter: a, payload: [], exclude-type: b}")).value();
  EXPECT_EQ(std::get<OutboundInlineProvider>(anywhere).filter, (ProxyFilterConfig{"a", "", "b"}));
}

TEST(ProviderRoundTrip, EveryKindThroughTheWriter) {
  const std::vector<std::string_view> rules = {
      "{type: http, url: u, proxy: p, header: {a: [b, c]}, size-limit: -4, interval: 9, behavior: ipcidr, path: x, "
      "path-in-bundle: y, format: mrs, payload: [r]}",
      "{type: http, url: u, behavior: domain}",
      "{type: file, path: p, required: true, content-sha256: abc, interval: 0, behavior: classical, format: text}",
      "{type: inline, behavior: domain, inline-rules: [a, b], path: p}",
  };
  for (std::string_view text : rules) {
    auto first = read_rule_provider_entry(yaml(text));
    ASSERT_TRUE(first.ok()) << text << " -> " << first.error().message;
    std::string emitted = yaml::emit_yaml_text(write_rule_provider_def(first.value()));
    auto again = read_rule_provider_entry(yaml(emitted));
    ASSERT_TRUE(again.ok()) << emitted << " -> " << again.error().message;
    EXPECT_EQ(again.value(), first.value()) << text;
  }
  const std::vector<std::string_view> proxies = {
      "{type: http, url: u, interval: '60', path: p, payload: [{name: a, port: 1, opts: {x: [1, ~]}}], "
      "header: {h: [v]}, size-limit: -1, proxy: x, health-check: {expected-status: '200/300-399', enable: true, "
      "url: h, interval: 5, timeout: 6, lazy: false}, dialer-proxy: d, filter: f, exclude-filter: e, "
      "exclude-type: t, override: {tfo: 1, mptcp: false, up: 1.5, down: '10 Mbps', routing-mark: -7, "
      "override-expr: ['.name = \"x\"'], udp: true, udp-over-tcp: false, skip-cert-verify: true, "
      "name-cert-verify: n, dialer-proxy: dp, interface-name: i, ip-version: ipv4, additional-prefix: '[',"
      " additional-suffix: ']', proxy-name: [[a, b]]}}",
      "{type: file, path: p, interval: 3}",
      "{type: file, path: p}",
      "{type: inline, payload: [{name: a}], health-check: [204]}",
  };
  for (std::string_view text : proxies) {
    auto first = read_proxy_provider_entry(yaml(text));
    ASSERT_TRUE(first.ok()) << text << " -> " << first.error().message;
    std::string emitted = yaml::emit_yaml_text(write_outbound_proxy_provider_def(first.value()));
    auto again = read_proxy_provider_entry(yaml(emitted));
    ASSERT_TRUE(again.ok()) << emitted << " -> " << again.error().message;
    EXPECT_EQ(again.value(), first.value()) << text;
  }
}

}  // namespace
}  // namespace vx::config::provider
