#include "config/model/groups.h"

#include <gtest/gtest.h>

#include "config/model/test_util.h"

namespace vx::config::groups {
namespace {

using test_util::Case;
using test_util::yaml;

Result<OutboundGroupProtocol> read(std::string_view text) { return read_group_entry(yaml(text)); }

void run(const std::vector<Case>& cases) {
  test_util::expect_cases([](const YamlValue& v) { return read_group_entry(v); }, cases);
}

constexpr std::string_view kTypes =
    "expected one of `relay`, `url-test`, `fallback`, `load-balance`, `smart`, `select`";

TEST(GroupKinds, SelectAndRelay) {
  auto s = read("{type: select, name: g}");
  ASSERT_TRUE(s.ok());
  const auto& sel = std::get<SelectGroup>(s.value());
  EXPECT_TRUE(sel.expected_status.empty());
  EXPECT_FALSE(sel.proxies || sel.use || sel.url || sel.timeout || sel.lazy || sel.udp || sel.icon);
  EXPECT_EQ(sel.interval, 0u);
  EXPECT_EQ(sel.include, GroupIncludeOptions{});
  EXPECT_EQ(sel.filters, ProxyFilterConfig{});

  run({
      {"{type: Select, name: g}", "unknown variant `Select`, " + std::string(kTypes)},
      {"{type: direct, name: g}", "unknown variant `direct`, " + std::string(kTypes)},
      {"{type: relay, name: g, interval: 5, timeout: x, lazy: y, udp: z}", ""},
      {"{type: select, name: g, proxies: ~}", ""},
      {"{type: select, name: g, proxies: []}", ""},
      {"{type: select, name: g, proxies: a}", "invalid type: string \"a\", expected a sequence"},
      {"{type: select, name: g, use: [1]}", "invalid type: integer `1`, expected a string"},
      {"{type: select, name: g, include-all: ~}", "invalid type: unit value, expected a boolean"},
      {"{type: select, name: g, include-all: true, include-all: true}", "duplicate field `include-all`"},
      {"{type: select, name: g, empty-fallback: ~}", "invalid type: unit value, expected a string"},
      {"{type: select, name: g, lazy: ~}", ""},
      {"{type: select, name: g, interval: '300'}", ""},
      {"{type: select, name: g, interval: ' 300'}", "invalid digit found in string"},
      {"{type: select, name: g, interval: ~}", "data did not match any variant of untagged enum StringOrNum"},
      {"{type: select, name: g, timeout: '5000'}", "invalid type: string \"5000\", expected u64"},
      {"{type: select, name: g, timeout: -1}", "invalid value: integer `-1`, expected u64"},
      {"{type: select, name: g, 1: x}", ""},
      {"{type: select, name: g, true: x}", "invalid type: boolean `true`, expected field identifier"},
      {"{type: select, include-all: 5}", "missing field `name`"},
      {"{type: select, name: ~}", "invalid type: unit value, expected a string"},
      {"{type: select, name: g, name: h}", "duplicate field `name`"},
      {"{type: select, name: g, expected-status: 'x'}", "invalid expected-status range: x"},
      {"{type: select, name: g, expected-status: 70000}", "invalid expected-status range: 70000"},
      {"{type: select, name: g, filter: a, filter: b}", "duplicate field `filter`"},
      {"{type: select, name: g, include-all: 1, filter: ~}", "invalid type: integer `1`, expected a boolean"},
      // The include set is read before the filters, whatever the document order.
      {"{type: select, name: g, filter: ~, include-all: 1}", "invalid type: integer `1`, expected a boolean"},
      {"{type: select, name: g, udp: 'true'}", "invalid type: string \"true\", expected a boolean"},
      {"[select, g]", "invalid type: sequence, expected outbound configuration"},
      {"{name: g}", "missing field `type`"},
  });
  auto r = read("{type: relay, name: g, interval: 5, url: ~}");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(std::get<RelayGroup>(r.value()).url);
  auto i = read("{type: select, name: g, interval: '300'}");
  EXPECT_EQ(std::get<SelectGroup>(i.value()).interval, 300u);
  auto f = read("{type: select, filter: a, name: g, exclude-filter: b, include-all-providers: true}");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<SelectGroup>(f.value()).filters, (ProxyFilterConfig{"a", "b", ""}));
  EXPECT_TRUE(std::get<SelectGroup>(f.value()).include.include_all_providers);
}

TEST(GroupKinds, UrlTestAndFallback) {
  for (std::string_view kind : {"url-test", "fallback"}) {
    auto r = read("{type: " + std::string(kind) + ", name: g}");
    ASSERT_TRUE(r.ok()) << kind;
  }
  auto u = std::get<UrlTestGroup>(read("{type: url-test, name: g}").value());
  EXPECT_TRUE(u.url.empty());
  EXPECT_EQ(u.interval, 0u);
  EXPECT_FALSE(u.tolerance || u.timeout || u.lazy);
  run({
      {"{type: url-test, name: g, url: ~}", "invalid type: unit value, expected a string"},
      {"{type: fallback, name: g, url: ~}", "invalid type: unit value, expected a string"},
      {"{type: url-test, name: g, url: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: url-test, name: g, tolerance: 65535}", ""},
      {"{type: url-test, name: g, tolerance: 65536}", "invalid value: integer `65536`, expected u16"},
      {"{type: url-test, name: g, tolerance: -1}", "invalid value: integer `-1`, expected u16"},
      {"{type: url-test, name: g, tolerance: '50'}", "invalid type: string \"50\", expected u16"},
      {"{type: url-test, name: g, tolerance: ~}", ""},
      {"{type: url-test, name: g, tolerance: ~, tolerance: 5}", "duplicate field `tolerance`"},
      {"{type: fallback, name: g, fail-threshold: -1}", "invalid value: integer `-1`, expected u32"},
      {"{type: fallback, name: g, switch-cooldown: 4294967296}", ""},
      {"{type: fallback, name: g, tolerance: x, udp: y, strategy: z}", ""},
      {"{type: url-test, name: g, fail-threshold: x}", ""},
      {"{type: url-test, include-all: 5}", "missing field `name`"},
      {"[url-test, g]", "invalid type: sequence, expected outbound configuration"},
  });
  auto fb = std::get<FallbackGroup>(read("{type: fallback, name: g, switch-cooldown: 4294967296}").value());
  EXPECT_EQ(fb.switch_cooldown, 4294967296u);
}

TEST(GroupKinds, LoadBalance) {
  using S = LoadBalanceStrategy;
  struct Row {
    std::string_view strategy;
    std::optional<S> want;
    std::string error;
  };
  constexpr std::string_view kSpellings =
      "expected one of `consistent-hashing`, `round-robin`, `sticky-session`, `sticky-sessions`";
  const std::vector<Row> rows = {
      {"round-robin", S::kRoundRobin, ""},
      {"{round-robin: ~}", S::kRoundRobin, ""},
      {"{round-robin: {}}", S::kRoundRobin, ""},
      {"sticky-session", S::kStickySessions, ""},
      {"sticky-sessions", S::kStickySessions, ""},
      {"{2: ~}", S::kStickySessions, ""},
      {"~", std::nullopt, ""},
      {"Round-Robin", std::nullopt, "unknown variant `Round-Robin`, " + std::string(kSpellings)},
      {"{a: ~, b: ~}", std::nullopt, "invalid value: map, expected map with a single key"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
      {"{round-robin: true}", std::nullopt, "invalid type: boolean `true`, expected unit"},
      {"{round-robin: []}", std::nullopt, "invalid type: sequence, expected unit"},
      {"{3: ~}", std::nullopt, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"{-1: ~}", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
      {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
  };
  for (const Row& row : rows) {
    auto r = read("{type: load-balance, name: g, strategy: " + std::string(row.strategy) + "}");
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.strategy << " -> " << r.error().message;
      EXPECT_EQ(std::get<LoadBalanceGroup>(r.value()).strategy, row.want) << row.strategy;
    } else {
      ASSERT_FALSE(r.ok()) << row.strategy;
      EXPECT_EQ(r.error().message, row.error) << row.strategy;
    }
  }
  EXPECT_FALSE(std::get<LoadBalanceGroup>(read("{type: load-balance, name: g}").value()).strategy);
  run({
      {"{type: load-balance, name: g, weights: [1, 2, 3]}", ""},
      {"{type: load-balance, name: g, weights: []}", ""},
      {"{type: load-balance, name: g, weights: 1}", "invalid type: integer `1`, expected a sequence"},
      {"{type: load-balance, name: g, weights: [-1]}", "invalid value: integer `-1`, expected u32"},
      {"{type: load-balance, name: g, weights: [~]}", "invalid type: unit value, expected u32"},
      {"{type: load-balance, name: g, weights: ~}", ""},
      {"{type: load-balance, name: g, weights: ~, weights: [1]}", "duplicate field `weights`"},
      {"{type: load-balance, name: g, tolerance: 1}", ""},
      {"{type: load-balance, name: g, url: ~}", "invalid type: unit value, expected a string"},
  });
  EXPECT_EQ(std::get<LoadBalanceGroup>(read("{type: load-balance, name: g, weights: [1, 2, 3]}").value()).weights,
            (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(GroupKinds, Smart) {
  auto s = std::get<SmartGroup>(read("{type: smart, name: g, interval: 300, timeout: 5000}").value());
  EXPECT_FALSE(s.url || s.max_retries || s.site_stickiness || s.bandwidth_weight || s.udp || s.lazy);
  EXPECT_TRUE(s.expected_status.empty());
  run({
      {"{type: smart, name: g, site-stickiness: 1}", ""},
      {"{type: smart, name: g, site-stickiness: '0.5'}", "invalid type: string \"0.5\", expected f64"},
      {"{type: smart, name: g, site-stickiness: true}", "invalid type: boolean `true`, expected f64"},
      {"{type: smart, name: g, site-stickiness: ~}", ""},
      {"{type: smart, name: g, max-retries: 3}", ""},
      {"{type: smart, name: g, max-retries: -1}", "invalid value: integer `-1`, expected u32"},
      {"{type: smart, name: g, max-retries: 2.5}", "invalid type: floating point `2.5`, expected u32"},
      {"{type: smart, name: g, udp: 'true'}", "invalid type: string \"true\", expected a boolean"},
      {"{type: smart, name: g, bandwidth-weight: 1, bandwidth-weight: 2}", "duplicate field `bandwidth-weight`"},
      {"[smart, g]", "invalid type: sequence, expected outbound configuration"},
  });
  for (auto [text, want] : std::vector<std::pair<std::string_view, double>>{{"1", 1.0}, {"0.25", 0.25}, {"-3", -3.0}}) {
    auto r = read("{type: smart, name: g, site-stickiness: " + std::string(text) + "}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<SmartGroup>(r.value()).site_stickiness, want) << text;
  }
}

TEST(GroupRoundTrip, EveryKindThroughTheWriter) {
  const std::vector<std::string_view> groups = {
      "{type: relay, name: r, proxies: [a, b], use: [p], icon: i, url: u, expected-status: '200-299', "
      "include-all: true, empty-fallback: e, filter: f, exclude-filter: x, exclude-type: t}",
      "{type: url-test, name: u, url: h, interval: '60', timeout: 5, lazy: true, tolerance: 50}",
      "{type: fallback, name: f, fail-threshold: 3, success-threshold: 1, switch-cooldown: 9, "
      "include-all-proxies: true}",
      "{type: load-balance, name: l, weights: [1, 2], strategy: sticky-session, interval: 1}",
      "{type: load-balance, name: l}",
      "{type: smart, name: s, udp: false, url: u, max-retries: 2, site-stickiness: 0.1, bandwidth-weight: -1}",
      "{type: select, name: s, udp: true, proxies: [], expected-status: 204}",
  };
  for (std::string_view text : groups) {
    auto first = read(text);
    ASSERT_TRUE(first.ok()) << text << " -> " << first.error().message;
    std::string emitted = yaml::emit_yaml_text(write_outbound_group_protocol(first.value()));
    auto again = read(emitted);
    ASSERT_TRUE(again.ok()) << emitted << " -> " << again.error().message;
    EXPECT_EQ(again.value(), first.value()) << text;
  }
  // "weights" is written only for a group that has weights; every other
  // optional key stands with a null.
  const YamlValue without = write_outbound_group_protocol(read("{type: load-balance, name: l}").value());
  EXPECT_EQ(without.find("weights"), nullptr);
  ASSERT_NE(without.find("strategy"), nullptr);
  EXPECT_TRUE(without.find("strategy")->is_null());
  const YamlValue with = write_outbound_group_protocol(read("{type: load-balance, name: l, weights: []}").value());
  ASSERT_NE(with.find("weights"), nullptr);
  EXPECT_TRUE(with.find("weights")->is_sequence());
}

// The written form holds every key in a fixed order per group type: the
// common keys first, then the type's own.
TEST(GroupWriter, KeysInTheOrderOfEachType) {
  const std::string common = "type,expected-status,include-all,include-all-proxies,include-all-providers,"
                             "empty-fallback,filter,exclude-filter,exclude-type,name,proxies,";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"{type: relay, name: g}", "use,icon,url"},
      {"{type: url-test, name: g, url: u}", "use,url,interval,timeout,lazy,tolerance,icon"},
      {"{type: fallback, name: g, url: u}",
       "use,url,interval,timeout,fail-threshold,success-threshold,switch-cooldown,lazy,icon"},
      {"{type: load-balance, name: g, url: u}", "use,url,interval,timeout,lazy,strategy,icon"},
      {"{type: load-balance, name: g, url: u, weights: [1]}", "weights,use,url,interval,timeout,lazy,strategy,icon"},
      {"{type: smart, name: g}", "udp,use,lazy,icon,url,max-retries,site-stickiness,bandwidth-weight"},
      {"{type: select, name: g}", "use,udp,url,interval,timeout,lazy,icon"},
  };
  for (const auto& [text, own] : cases) {
    auto group = read(text);
    ASSERT_TRUE(group.ok()) << text << " -> " << group.error().message;
    const YamlValue written = write_outbound_group_protocol(group.value());
    std::string keys;
    for (const auto& entry : written.pairs()) {
      keys += (keys.empty() ? "" : ",") + entry.first.text();
    }
    EXPECT_EQ(keys, common + own) << text;
  }
}

}  // namespace
}  // namespace vx::config::groups
