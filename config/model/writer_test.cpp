/*
 * Pins the exact YAML that the writers produce for DNS, providers, listeners and outbounds, and
 * the comparison that finds entries lost between a source document and its written form. Most
 * tests fill a record, write it, and compare the result with a value parsed from YAML text, or
 * compare the list of its keys. Absent values get special care: some keys are written as null,
 * others are left out, and the difference is part of what is checked. Further tests cover the
 * override reader, integer texts, listen addresses and the depth limit of the walks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "config/model/check_compare.h"
#include "config/model/config_reader.h"
#include "config/model/provider_model.h"
#include "config/model/providers.h"
#include "config/model/test_util.h"
#include "config/model/yaml_writer.h"

namespace vx::config {
namespace {

using test_util::yaml;

TEST(YamlWriter, PutFamilyAndBuilder) {
  // The mapping starts with a "type" entry. Putting "type" again at the end must replace it in
  // place: the checks by position below find `d` at 4 and `e` at 5 only if "type" is still at 0.
  YamlValue m = open_tagged_variant_mapping("file");
  yaml_put_optional_string(m, "a", std::nullopt);
  yaml_put_string_list(m, "b", {});
  yaml_put_string(m, "c", "");
  yaml_put_i64(m, "d", -1);
  yaml_put_i64(m, "e", 0);
  // The comparison below passes only if two NaN values count as equal.
  yaml_put_optional_f64(m, "f", std::nan(""));
  yaml_put_string(m, "type", "again");
  EXPECT_EQ(m, yaml("{type: again, a: ~, b: [], c: '', d: -1, e: 0, f: .nan}"));
  EXPECT_EQ(m.pairs()[4].second.kind(), YamlKind::kNegative);
  // Zero put through the signed call is held as unsigned, the kind a parsed 0 must compare equal
  // to; -1 is held as negative.
  EXPECT_EQ(m.pairs()[5].second.kind(), YamlKind::kUnsigned);

  YamlMapBuilder one = YamlMapBuilder::for_entries(1);
  // The flag beside the key marks it as a tag. When such an entry is the sole one, the finished
  // value is a tagged value and not a mapping.
  one.put_entry({"!brutal", true}, yaml("{up: 1}"));
  YamlValue tagged = std::move(one).finish();
  ASSERT_TRUE(tagged.is_tagged());
  EXPECT_EQ(tagged, yaml("!brutal {up: 1}"));

  // A second entry turns the same thing into an ordinary mapping, with the tag kept as the text
  // key '!brutal'. Two entries are put although one was announced, so the announced count is no
  // limit.
  YamlMapBuilder two = YamlMapBuilder::for_entries(1);
  two.put_entry({"brutal", true}, YamlValue::unsigned_int(1));
  two.put_entry({"k", false}, YamlValue::unsigned_int(2));
  EXPECT_EQ(std::move(two).finish(), yaml("{'!brutal': 1, k: 2}"));
  // No entries give an empty mapping, not null.
  EXPECT_EQ(YamlMapBuilder::for_entries(1).finish(), YamlValue::mapping());
  // A sole entry without the tag flag stays a mapping, even with a null value.
  YamlMapBuilder single = YamlMapBuilder::for_entries(1);
  single.put_entry({"k", false}, YamlValue::null());
  EXPECT_EQ(std::move(single).finish(), yaml("{k: ~}"));

  // Tags inside the payload must survive the copy, both on a mapping and on a list item.
  YamlValue payload = yaml("{name: p, plugin-opts: !otp {k: v}, list: [!t 1]}");
  EXPECT_EQ(copy_embedded_value(payload), payload);
  EXPECT_EQ(write_group_weights(std::vector<std::uint32_t>{1, 2, 3}), yaml("[1, 2, 3]"));
  EXPECT_TRUE(write_group_weights(std::nullopt).is_null());
}

TEST(YamlWriter, DnsSectionKeysAndNulls) {
  // Sets a few keys and leaves the rest to their defaults. The zero TTL shows that a zero that was
  // set is written as 0 and not as null, and the policy keys are given out of alphabetical order
  // on purpose of the comparison below.
  DNS d = read_config_text(
              "dns:\n  listen: {udp: ':53'}\n  nameserver-policy: {c: x, a: [y], b: z}\n  fake-ip-ttl: 0\n"
              "  edns-client-subnet: {ipv4: 1.2.3.0/24}\n")
              .value()
              .dns;
  YamlValue w = write_dns_section(d);
  // Keys left out of the source come back with their default or as null, and a partly filled group
  // such as `listen` lists its unset members as null.
  EXPECT_EQ(w, yaml(R"(
enable: false
ipv6: false
use-hosts: true
use-system-hosts: true
nameserver: []
fallback: []
fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [], domain: []}
listen: {udp: ':53', tcp: ~, doh: ~, dot: ~, doh3: ~}
enhanced-mode: normal
fake-ip-range: 198.18.0.1/16
fake-ip-filter: []
fake-ip-filter-mode: blacklist
fake-ip-ttl: 0
default-nameserver: [114.114.114.114, 8.8.8.8]
proxy-server-nameserver: []
direct-nameserver: []
routing-policy-version: ~
nameserver-policy: {c: x, a: [y], b: z}
edns-client-subnet: {ipv4: 1.2.3.0/24, ipv6: ~}
respect-rules: false
)"));
  // Reading the written section gives the same record back.
  YamlValue doc = YamlValue::mapping();
  doc.put("dns", w);
  EXPECT_EQ(read_config_document(doc).value().dns, d);
  // The same rule one level further down: an address alone brings both certificate keys along as
  // null.
  DNS dot = read_config_text("dns: {listen: {dot: {addr: x}}}\n").value().dns;
  EXPECT_EQ(*write_dns_section(dot).find("listen")->find("dot"), yaml("{addr: x, ca-cert: ~, ca-key: ~}"));
}

TEST(YamlWriter, InboundProviders) {
  // The empty last member leaves no key behind, while the unset interval of the file form is
  // written as null.
  EXPECT_EQ(write_inbound_provider_def(InboundHttpProvider{"u", 5, "p", ""}),
            yaml("{type: http, url: u, interval: 5, path: p}"));
  EXPECT_EQ(write_inbound_provider_def(InboundFileProvider{"p", std::nullopt, ""}),
            yaml("{type: file, path: p, interval: ~}"));
}

// Each row gives a source, its written form, and the paths expected to be reported as lost. An
// empty list means that the difference is tolerated.
TEST(CheckCompare, WalkReportsDroppedEntries) {
  struct Case {
    const char* section;
    const char* source;
    const char* written;
    std::vector<std::string> dropped;
  };
  // Items are paired by index, and a source item past the end of the written list is not reported,
  // as the first row shows. Known aliases count as kept: alterId for alter-id, dialer-proxy for
  // connect-via. A loss inside a nested mapping is reported with its full path, as in
  // proxies[0].x.deep.
  const Case cases[] = {
      {"proxies", "[{a: 1}, {a: 1}, {a: 1, z: 2}]", "[{a: 1}, {a: 1}]", {}},
      {"proxies", "[{alterId: 1, dialer-proxy: x, servername: s}]", "[{alter-id: 1, connect-via: x, server-name: s}]",
       {}},
      {"proxies", "[{x: {deep: 1, kept: 2}}]", "[{x: {kept: 2}}]", {"proxies[0].x.deep"}},
      {"listeners", "[{rule: ~, mitm-profile: ~}]", "[{}]", {"listeners[0].mitm-profile"}},
      {"listeners", "[{rule: r}]", "[{}]", {"listeners[0].rule"}},
      {"proxy-groups", "[{type: select, weights: ~}]", "[{type: select}]", {"proxy-groups[0].weights"}},
      {"proxy-groups", "[{type: load-balance, weights: ~}]", "[{type: load-balance}]", {}},
      {"proxies", "[{type: tuic, preconnect: ~}]", "[{type: tuic}]", {}},
      {"proxies", "[{type: ss, preconnect: ~}]", "[{type: ss}]", {}},
      {"proxies", "[{type: hysteria2, preconnect: ~}]", "[{type: hysteria2}]", {"proxies[0].preconnect"}},
      {"proxies", "[{1: x}]", "[{}]", {}},
      {"proxies", "[{a: {b: 1}}]", "[{a: [1]}]", {}},
      {"proxies", "{a: 1}", "[1]", {}},
      {"listeners", "[{masquerade: {forceHTTPS: true}}]", "[{masquerade: {force-https: true}}]", {}},
      {"listeners", "[{forceHTTPS: true}]", "[{force-https: true}]", {"listeners[0].forceHTTPS"}},
      {"listeners", "[{users: [{user_pass: p}]}]", "[{users: [{user-pass: p}]}]", {}},
      {"rule-providers", "{r: {payload: [a]}}", "{r: {inline-rules: [a]}}", {}},
      {"proxies", "[{!t k: 1}]", "[{k: 1}]", {}},
      // Below the section a tagged value is not looked into, an item or an
      // entry's value alike; a tagged null is still a null.
      {"proxies", "[!t {a: 1, z: 2}]", "[{a: 1}]", {}},
      {"proxies", "[{x: !t {deep: 1}}]", "[{x: {}}]", {}},
      {"listeners", "[{rule: !t ~, fallback: !t ~}]", "[{}]", {"listeners[0].fallback"}},
  };
  // The list starts empty for each row and is compared whole, so an extra path or another order
  // fails as well. Whether a missing null is reported depends on key and place: `weights` is
  // reported for select but not for load-balance, `preconnect` for hysteria2 but not for tuic or
  // ss. Likewise forceHTTPS is accepted as an alias inside `masquerade` but not directly on a
  // listener. Keys that are not text, and values whose shape differs from the written one, yield
  // nothing.
  for (const Case& c : cases) {
    std::vector<std::string> dropped;
    compare_document_with_resaved(yaml(c.source), yaml(c.written), c.section, dropped);
    EXPECT_EQ(dropped, c.dropped) << c.source;
  }
}

// Forty keys each lose their `y`, which fills positions 0 to 39. `extra` is missing altogether and
// comes at 40. The tagged key is looked up by its text, finds the written k3 and reports its `z`
// at 41, making 42. The key `last`, present only in the written form, is not reported.
TEST(CheckCompare, LargeWrittenMappingsAreLookedUpByIndex) {
  std::string source = "{", written = "{";
  for (int i = 0; i < 40; ++i) {
    source += "k" + std::to_string(i) + ": {x: 1, y: 2}, ";
    written += "k" + std::to_string(i) + ": {x: 1}, ";
  }
  source += "extra: 1, !t k3: {z: 1}}";
  written += "last: 0}";
  std::vector<std::string> dropped;
  compare_document_with_resaved(yaml(source), yaml(written), "dns.nameserver-policy", dropped);
  ASSERT_EQ(dropped.size(), 42u);
  EXPECT_EQ(dropped[0], "dns.nameserver-policy.k0.y");
  EXPECT_EQ(dropped[40], "dns.nameserver-policy.extra");
  EXPECT_EQ(dropped[41], "dns.nameserver-policy.k3.z");
}

TEST(CheckCompare, PathsAndFlattening) {
  // The index may carry a plus sign and may go up to 18446744073709551615, the largest unsigned
  // 64-bit number.
  for (const char* ok : {"proxies[0]", "proxies[+7]", "proxies[18446744073709551615]"}) {
    EXPECT_TRUE(is_indexed_section_path(ok, "proxies")) << ok;
  }
  // Refused are an empty index, a minus sign, a bare plus, trailing letters, a number past 64
  // bits, anything after the bracket, a missing index and another section's name.
  for (const char* bad : {"proxies[]", "proxies[-1]", "proxies[0].x", "proxies[1a]", "proxies[+]",
                          "proxies[99999999999999999999]", "proxies", "listeners[0]"}) {
    EXPECT_FALSE(is_indexed_section_path(bad, "proxies")) << bad;
  }
  FlattenedValues table;
  // Kept in a named variable because the table's entries are dereferenced further down, so the
  // value has to live as long as the table is used.
  const YamlValue flattened = yaml("{server: s, list: [a, {k: v}], 5: skipped}");
  flatten_value_paths(flattened, "", table);
  std::vector<std::string> paths;
  for (const auto& entry : table) paths.push_back(entry.first);
  // The paths come out sorted although `server` stands first in the source. A list has an entry
  // for itself and one for each item, and the integer key 5 gets none.
  EXPECT_EQ(paths, (std::vector<std::string>{"list", "list[0]", "list[1]", "list[1].k", "server"}));
  EXPECT_EQ(*table["list[1]"], yaml("{k: v}"));
  PathKindTable kinds;
  record_path_kind(kinds, "a", 1);
  // A second record for the same path leaves one entry, holding the later kind.
  record_path_kind(kinds, "a", 2);
  EXPECT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds["a"], 2);

  // A null item becomes an empty map instead of being skipped, so the positions still match the
  // source list. Text items and integer keys are refused below.
  auto maps = read_payload_maps(yaml("[{name: a, type: ss}, ~]"));
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ(maps.value().size(), 2u);
  EXPECT_TRUE(maps.value()[1].empty());
  EXPECT_EQ(read_payload_maps(yaml("[text]")).error().message, "invalid type: string \"text\", expected a map");
  EXPECT_EQ(read_payload_maps(yaml("[{1: a}]")).error().message, "invalid type: integer `1`, expected a string");
}

// Override expressions build values past the YAML reader's nesting bound;
// the walks stop at kMaxCheckWalkDepth rather than keeping a path text for
// every level.
TEST(CheckCompare, WalksStopAtTheirDepthBound) {
  // {k: {k: ... x}} 800 levels deep.
  YamlValue doc = YamlValue::string("x");
  // Built from the inside out: each turn moves the value so far into a new mapping under "k". The
  // 800 levels must exceed the bound, or the size check below would say nothing about where the
  // walk stops.
  for (std::size_t i = 0; i < 800; ++i) {
    std::vector<YamlPair> pairs;
    pairs.emplace_back(YamlValue::string("k"), std::move(doc));
    doc = YamlValue::mapping(std::move(pairs));
  }
  const YamlValue* deep = &doc;
  FlattenedValues table;
  flatten_value_paths(*deep, "", table);
  EXPECT_EQ(table.size(), kMaxCheckWalkDepth + 1) << "800 levels, one entry per level walked";

  // A written value that lacks the innermost key: too deep to be reported.
  YamlValue written = *deep;
  // Walks down to the innermost mapping, the one whose "k" holds the text, and empties it.
  // `written` is a copy and not const itself, so casting away the const of find's result is
  // allowed and leaves `deep` unchanged.
  YamlValue* inner = &written;
  while (inner->is_mapping() && inner->find("k")->is_mapping()) inner = const_cast<YamlValue*>(inner->find("k"));
  *inner = YamlValue::mapping();
  std::vector<std::string> dropped;
  compare_document_with_resaved(*deep, written, "a7", dropped);
  // The one difference lies at level 800, below where the comparison stops, so nothing is
  // reported.
  EXPECT_TRUE(dropped.empty());
}

TEST(ProviderOverride, ValueRulesAndPrefixes) {
  auto read = [](std::string_view text) { return provider::read_provider_override(yaml(text)); };
  // One document covers the lenient conversions: integers count as booleans, numbers are accepted
  // as speed texts, a fractional mark loses its fraction, and an unknown key is ignored even with
  // a tagged value.
  ProxyOverrideConfig o = read(
                              "{tfo: 1, mptcp: -5, up: 100, down: 1.5, routing-mark: 255.9, udp: ~, proxy-name: "
                              "[{pattern: a, target: b}], override-expr: [], other: !x 1}")
                              .value();
  EXPECT_EQ(o.tfo, true);
  // Any nonzero integer is true, a negative one included.
  EXPECT_EQ(o.mptcp, true);
  EXPECT_EQ(o.up, "100");
  // A fraction is written in exponent form, while the integer above keeps its plain digits.
  EXPECT_EQ(o.down, "1.5E+00");
  EXPECT_EQ(o.routing_mark, 255);
  // Null leaves the field unset.
  EXPECT_FALSE(o.udp);
  ASSERT_EQ(o.proxy_name.size(), 1u);
  EXPECT_EQ(o.proxy_name[0].target, "b");
  // A text mark may have a hex prefix with an underscore right after it: ff is 15 * 16 + 15 = 255.
  EXPECT_EQ(read("{routing-mark: '0x_ff'}").value().routing_mark, 255);
  auto wide = read("{routing-mark: 18446744073709551615}");
  ASSERT_TRUE(wide.ok()) << wide.error().message;
  // A bare integer above the signed range wraps, so 2^64 - 1 becomes -1. A quoted one is held to
  // the range: the failures below refuse '9223372036854775808'.
  EXPECT_EQ(wide->routing_mark, -1);
  EXPECT_EQ(read("{up: '100 Mbps', tfo: 0}").value().up, "100 Mbps");
  // Fields with lenient conversion name their path in the error, while strict ones such as `udp`
  // give the general type message. A tag on a lenient field's value is refused, whereas a tag on a
  // key is dropped, so "up" and "!t up" are duplicates. A non-negative integer key picks a field
  // by position: 1 is taken as `mptcp`, whose message then appears for the value x, while -1 is no
  // field identifier.
  const std::pair<const char*, const char*> failures[] = {
      {"{tfo: 1.0}", "override.tfo: expected a boolean or integer for provider override"},
      {"{mptcp: yes}", "override.mptcp: expected a boolean or integer for provider override"},
      {"{up: true}", "override.up: expected a string or number"},
      {"{routing-mark: abc}", "override.routing-mark: invalid integer"},
      {"{routing-mark: '9223372036854775808'}", "override.routing-mark: integer out of range"},
      {"{routing-mark: [1]}",
       "override.routing-mark: expected an integer, number or integer string for provider override"},
      {"{routing-mark: !x 5}", "override.routing-mark: expected an integer, number or integer string for provider override"},
      {"{tfo: !x 1}", "override.tfo: expected a boolean or integer for provider override"},
      {"{up: !x 100}", "override.up: expected a string or number"},
      {"{udp: 1}", "invalid type: integer `1`, expected a boolean"},
      {"{override-expr: x}", "invalid type: string \"x\", expected a sequence"},
      {"{proxy-name: [{pattern: a}]}", "missing field `target`"},
      {"{proxy-name: [~]}", "invalid type: unit value, expected struct ProxyNameOverride"},
      {"{proxy-name: [1]}", "invalid type: integer `1`, expected struct ProxyNameOverride"},
      {"{up: 1, !t up: 2}", "duplicate field `up`"},
      {"{1: x}", "override.mptcp: expected a boolean or integer for provider override"},
      {"{-1: x}", "invalid type: integer `-1`, expected field identifier"},
  };
  for (const auto& [text, message] : failures) EXPECT_EQ(read(text).error().message, message) << text;
}

TEST(ProviderOverride, IntegerText) {
  // A null `error` means that the text must read as `value`; otherwise `value` is unused.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error;
  };
  // Besides the 0x, 0o and 0b prefixes a leading zero means octal: 017 is 8 + 7 = 15, and 08 fails
  // because 8 is no octal digit. A single underscore may stand between digits or after a prefix,
  // but not first, last or doubled. The lowest signed value reads although its digits without the
  // minus sign are out of range. Spaces are not trimmed.
  const Case cases[] = {
      {"0", 0, nullptr},          {"42", 42, nullptr},       {"+42", 42, nullptr},          {"-42", -42, nullptr},
      {"0x1f", 31, nullptr},      {"0X1F", 31, nullptr},     {"0o17", 15, nullptr},         {"0b101", 5, nullptr},
      {"017", 15, nullptr},       {"1_000", 1000, nullptr},  {"0x_ff", 255, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},          {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", std::nullopt, "integer out of range"},
      {"0xffffffffffffffffffffffffffffffffff", std::nullopt, "integer out of range"},
      {"", std::nullopt, "invalid integer"},      {"-", std::nullopt, "invalid integer"},
      {"_1", std::nullopt, "invalid integer"},    {"1_", std::nullopt, "invalid integer"},
      {"1__0", std::nullopt, "invalid integer"},  {"08", std::nullopt, "invalid integer"},
      {"0x", std::nullopt, "invalid integer"},    {"1.0", std::nullopt, "invalid integer"},
      {" 1", std::nullopt, "invalid integer"},
  };
  for (const Case& c : cases) {
    auto r = provider::parse_integer_text(c.text);
    if (c.error) {
      // ASSERT ends the test here, so error() is not called on a result that read; the other
      // branch guards value() in the same way.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << " " << r.error().message;
      EXPECT_EQ(r.value(), *c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace vx::config

namespace vx::config {
namespace {

// No time is measured. A builder that scanned its entries on each put would need about 2 * 10^10
// comparisons for 200000 keys, so a loss of the index shows as a very slow run.
TEST(YamlWriter, BuilderCopiesLargeMapsInLinearTime) {
  YamlMapBuilder b = YamlMapBuilder::for_entries(std::nullopt);
  for (int i = 0; i < 200000; ++i) b.put_entry({"k" + std::to_string(i), false}, YamlValue::unsigned_int(1));
  // A repeated key must replace the value where it stands: the count stays 200000 and k7 is still
  // at position 7.
  b.put_entry({"k7", false}, YamlValue::unsigned_int(2));
  YamlValue m = std::move(b).finish();
  ASSERT_EQ(m.pairs().size(), 200000u);
  EXPECT_EQ(m.pairs()[7].second, YamlValue::unsigned_int(2));
}

}  // namespace
}  // namespace vx::config

namespace vx::config {
namespace {

// Lists the keys in written order, so that tests can pin order and presence without spelling out
// the values. Expects a mapping with text keys.
std::vector<std::string> keys_of(const YamlValue& m) {
  std::vector<std::string> keys;
  for (const YamlPair& p : m.pairs()) keys.push_back(p.first.text());
  return keys;
}

TEST(ProviderWriter, ProxyProvidersKeyOrderAndForms) {
  OutboundInlineProvider inline_provider;
  // A default record still writes its full set of keys. The checks below fix which form "nothing"
  // takes: an empty list for `payload`, empty text for `filter`, and null for unset members of the
  // nested groups.
  YamlValue w = write_outbound_proxy_provider_def(inline_provider);
  EXPECT_EQ(keys_of(w), (std::vector<std::string>{"type", "age-secret-key", "payload", "health-check", "dialer-proxy",
                                                  "filter", "exclude-filter", "exclude-type", "override"}));
  EXPECT_EQ(*w.find("payload"), YamlValue::sequence());
  EXPECT_EQ(*w.find("filter"), YamlValue::string(""));
  // An empty list of status ranges appears as '*', the form that the ExpectedStatusText test
  // covers by itself.
  EXPECT_EQ(*w.find("health-check"),
            yaml("{expected-status: '*', enable: false, url: '', interval: 0, timeout: ~, lazy: ~}"));
  EXPECT_EQ(*w.find("override"),
            yaml("{tfo: ~, mptcp: ~, up: ~, down: ~, routing-mark: ~, override-expr: [], udp: ~, udp-over-tcp: ~,"
                   " skip-cert-verify: ~, name-cert-verify: ~, dialer-proxy: ~, interface-name: ~, ip-version: ~,"
                   " additional-prefix: ~, additional-suffix: ~, proxy-name: []}"));

  FileProxyProviderDef file;
  file.path = "p";
  // The file form adds `path` and `interval` to the inline keys, and `payload` moves behind
  // `path`.
  EXPECT_EQ(keys_of(write_outbound_proxy_provider_def(file)),
            (std::vector<std::string>{"type", "age-secret-key", "path", "payload", "interval", "health-check",
                                      "dialer-proxy", "filter", "exclude-filter", "exclude-type", "override"}));
  EXPECT_TRUE(write_outbound_proxy_provider_def(file).find("interval")->is_null());

  HttpProxyProviderDef http;
  // Negative numbers must come out signed, here and in the override's mark.
  http.size_limit = -1;
  http.override_config.routing_mark = -5;
  http.override_config.proxy_name = {{"a", "b"}};
  // The payload entry carries a tagged value, which has to appear in the written list with its
  // tag.
  PayloadMap entry;
  entry.insert_or_replace("name", YamlValue::string("p"));
  entry.insert_or_replace("plugin-opts", yaml("!otp {k: v}"));
  http.payload.push_back(entry);
  YamlValue h = write_outbound_proxy_provider_def(http);
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"type", "age-secret-key", "url", "interval", "path", "payload",
                                                  "header", "size-limit", "proxy", "health-check", "dialer-proxy",
                                                  "filter", "exclude-filter", "exclude-type", "override"}));
  // Without headers the key is still written, as an empty mapping and not as null.
  EXPECT_EQ(*h.find("header"), YamlValue::mapping());
  EXPECT_EQ(*h.find("size-limit"), YamlValue::signed_int(-1));
  EXPECT_EQ(*h.find("payload"), yaml("[{name: p, plugin-opts: !otp {k: v}}]"));
  EXPECT_EQ(*h.find("override")->find("routing-mark"), YamlValue::signed_int(-5));
  EXPECT_EQ(*h.find("override")->find("proxy-name"), yaml("[{pattern: a, target: b}]"));
}

TEST(ProviderWriter, ExpectedStatusText) {
  // No ranges mean any status. A range with equal ends shrinks to one number, several are joined
  // with a slash, and a reversed range is written as it stands, without being reordered or
  // refused.
  EXPECT_EQ(write_expected_status({}), "*");
  EXPECT_EQ(write_expected_status({{200, 200}}), "200");
  EXPECT_EQ(write_expected_status({{200, 299}}), "200-299");
  EXPECT_EQ(write_expected_status({{200, 200}, {300, 399}}), "200/300-399");
  EXPECT_EQ(write_expected_status({{500, 400}}), "500-400");
}

TEST(ProviderWriter, RuleProviders) {
  // The forms of "unset" differ by key: `path` and `inline-rules` become null, while `proxy` and
  // `path-in-bundle` become empty text.
  HttpRuleProviderDef http;
  http.url = "u";
  http.behavior = RuleBehavior::kIpcidr;
  http.format = RuleFormat::kMrs;
  http.header.insert_or_replace("User-Agent", {"a", "b"});
  EXPECT_EQ(write_rule_provider_def(http),
            yaml("{type: http, url: u, proxy: '', header: {User-Agent: [a, b]}, size-limit: 0, interval: 0,"
                   " behavior: ipcidr, path: ~, path-in-bundle: '', format: mrs, inline-rules: ~}"));
  // Here the unset interval and format are null, whereas the HTTP form above writes an interval of
  // 0.
  FileRuleProviderDef file;
  file.path = "p";
  EXPECT_EQ(write_rule_provider_def(file),
            yaml("{type: file, path: p, required: false, content-sha256: ~, path-in-bundle: '', interval: ~,"
                   " behavior: domain, format: ~, inline-rules: ~}"));
  // The inline form writes its empty rule list as [] where the other two write null.
  InlineRuleProviderDef inline_provider;
  inline_provider.behavior = RuleBehavior::kClassical;
  EXPECT_EQ(write_rule_provider_def(inline_provider),
            yaml("{type: inline, path: ~, behavior: classical, inline-rules: []}"));
}

}  // namespace
}  // namespace vx::config

#include "config/model/listener_model.h"

namespace vx::config {
namespace {

TEST(ListenerWriter, SharedFieldsAndKindKeys) {
  // A listener with nothing set writes the common keys alone. `proxy`, `rule`, `mitm-profile` and
  // `accept-proxy-protocol` are left out until they are set, while `fw-mark` and
  // `governance-profile` appear as null.
  HttpInbound http;
  http.common.name = "";
  YamlValue h = write_inbound_opts(http);
  EXPECT_EQ(h, yaml("{type: http, name: '', listen: 0.0.0.0, allow-lan: false, port: 0, fw-mark: ~,"
                      " governance-profile: ~}"));
  SocksInbound socks;
  socks.common.listen = parse_bind_address("::").value();
  socks.common.proxy = "p";
  socks.common.rule = "r";
  socks.common.mitm_profile = "m";
  socks.common.accept_proxy_protocol = ProxyProtocolAccept{};
  // Once set, the four optional common keys stand after `governance-profile` and before the kind's
  // own key `udp`.
  EXPECT_EQ(keys_of(write_inbound_opts(socks)),
            (std::vector<std::string>{"type", "name", "listen", "allow-lan", "port", "fw-mark", "governance-profile",
                                      "proxy", "rule", "mitm-profile", "accept-proxy-protocol", "udp"}));
  EXPECT_EQ(*write_inbound_opts(socks).find("listen"), YamlValue::string("::"));
  EXPECT_EQ(*write_inbound_opts(socks).find("accept-proxy-protocol"),
            yaml("{version: v1, cipher: ~, key: ~, on-error: skip, timeout-ms: ~}"));

  ShadowsocksInbound ss;
  ss.users.push_back(InboundUser{"u", "p"});
  YamlValue s = write_inbound_opts(ss);
  // Pins the order of the whole listener; a new field in the writer has to be added here at its
  // place.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{
                            "type", "name", "listen", "allow-lan", "port", "fw-mark", "governance-profile", "udp",
                            "cipher", "password", "users", "simple-obfs", "shadow-tls", "res-tls", "tcp",
                            "require-multi-user", "timestamp-tolerance", "default-user-id", "receive-governance-users",
                            "governance-user-update-mode", "shared-user-limits", "tcp-nodelay", "udp-wire-mode"}));
  // A user made from a name and a password writes its unset ids as null and its limits as 0.
  EXPECT_EQ(*s.find("users"), yaml("[{name: u, password: p, user-id: ~, user-pass: ~, upload-bytes-per-sec: 0,"
                                     " download-bytes-per-sec: 0, max-tcp-connections: 0, max-udp-sessions: 0}]"));
  EXPECT_TRUE(s.find("simple-obfs")->is_null());
  ShadowsocksRInbound ssr;
  YamlValue r = write_inbound_opts(ssr);
  EXPECT_EQ(*r.find("type"), YamlValue::string("shadowsocks-r"));
  // For this kind the key is missing, where the shadowsocks listener above writes it as null.
  EXPECT_EQ(r.find("simple-obfs"), nullptr);

  RelayInbound relay;
  EXPECT_TRUE(write_inbound_opts(relay).find("proxy-protocol")->is_null());
  // With just the accepting side set, the group has that one key; the other side is not written as
  // null.
  relay.proxy_protocol = RelayProxyProtocol{ProxyProtocolAccept{ProxyProtocolVersion::kV2}};
  EXPECT_EQ(keys_of(*write_inbound_opts(relay).find("proxy-protocol")), std::vector<std::string>{"accept"});

  ShadowQuicInbound quic;
  // The members are given by position, and each has a distinct value so that a swap would show in
  // the text below. NaN checks that it is written as .nan.
  quic.congestion_control = ShadowQuicBrutalConfig{1, 2, std::nan(""), 0.8, 3, true};
  YamlValue q = write_inbound_opts(quic);
  EXPECT_EQ(*q.find("alpn"), YamlValue::sequence());
  // On a listener the variant with fields is a tagged value. The outbound writer, tested further
  // down, puts the same settings in a mapping under a `brutal` key.
  EXPECT_EQ(*q.find("congestion-control"),
            yaml("!brutal {bandwidth: 1, min-window: 2, cwnd-gain: .nan, min-ack-rate: 0.8, min-sample-count: 3,"
                   " ack-compensate: true}"));
  // A variant without fields is written as its bare name.
  quic.congestion_control = CongestionKind::kNewReno;
  EXPECT_EQ(*write_inbound_opts(quic).find("congestion-control"), YamlValue::string("new-reno"));
}

TEST(ListenerWriter, ProtocolOptions) {
  // The unset second member leaves no key, unlike the unset members of the two option groups
  // below.
  EXPECT_EQ(write_simple_obfs_options(SimpleObfsInboundOptions{true, std::nullopt}), yaml("{enable: true}"));
  ShadowTlsInboundOptions tls;
  // The hosts go in as b, a and the expected text lists them as a, b. An unset proxy inside an
  // entry is null.
  tls.handshake_for_server_name["b.example"] = {"b:443", std::nullopt};
  tls.handshake_for_server_name["a.example"] = {"a:443", "px"};
  YamlValue t = write_shadow_tls_options(tls);
  EXPECT_EQ(t, yaml("{enable: false, version: ~, password: ~, users: [], handshake: ~, handshake-for-server-name:"
                      " {a.example: {dest: 'a:443', proxy: px}, b.example: {dest: 'b:443', proxy: ~}},"
                      " strict-mode: false, wildcard-sni: 'off'}"));
  // An empty table of hosts drops the key altogether.
  EXPECT_EQ(write_shadow_tls_options(ShadowTlsInboundOptions{}).find("handshake-for-server-name"), nullptr);
  EXPECT_EQ(write_res_tls_options(ResTlsInboundOptions{}),
            yaml("{enable: false, dest: ~, password: ~, restls-script: ~, min-record-len: 0, rate-limit: ~,"
                   " proxy: ~}"));
  // A variant without options is just its type; one with options nests them under its own name.
  // The older plain-text form, two checks below, stays text and is not expanded.
  EXPECT_EQ(write_hy2_obfs(Hy2ListenerObfs(Hy2ObfsOptions(Hy2ObfsPlain{}))), yaml("{type: plain}"));
  EXPECT_EQ(write_hy2_obfs(Hy2ListenerObfs(Hy2ObfsOptions(Hy2SalamanderOptions{"pw"}))),
            yaml("{type: salamander, salamander: {password: pw}}"));
  EXPECT_EQ(write_hy2_obfs(Hy2ListenerObfs(std::string("salamander"))), YamlValue::string("salamander"));
  // The type is quoted in the expected text because it is a string; without quotes it would parse
  // as an integer and not compare equal.
  EXPECT_EQ(write_hy2_masquerade(Hy2Masquerade(Hy2MasqueradeConfig{})),
            yaml("{type: '404', listen-http: ~, listen-https: ~, force-https: false}"));
  Hy2MasqueradeConfig text_config;
  text_config.kind = Hy2MasqueradeString{"hi", {}, 200};
  // The chosen kind adds a group of the same name right after `type`, and the empty header table
  // in it is written as {}.
  EXPECT_EQ(write_hy2_masquerade(Hy2Masquerade(text_config)),
            yaml("{type: string, string: {content: hi, headers: {}, status-code: 200}, listen-http: ~,"
                   " listen-https: ~, force-https: false}"));
  EXPECT_TRUE(write_hy2_masquerade(std::nullopt).is_null());
}

TEST(ListenerWriter, ListenAddressText) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"FE80::1", "fe80::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_bind_address(in).value().to_string(), out) << in;
}

}  // namespace
}  // namespace vx::config

#include "config/model/outbound_model.h"

namespace vx::config {
namespace {

TEST(OutboundWriter, KindTablesAndAbsentValues) {
  // These two kinds write nothing but type and name, without the shared dialer keys that `direct`
  // has below.
  EXPECT_EQ(write_outbound_proxy_protocol(RejectOutbound{"r"}), yaml("{type: reject, name: r}"));
  EXPECT_EQ(write_outbound_proxy_protocol(DnsOutbound{"d"}), yaml("{type: dns, name: d}"));
  DirectOutbound direct;
  direct.routing_mark = -3;
  EXPECT_EQ(write_outbound_proxy_protocol(direct),
            yaml("{type: direct, tfo: ~, mptcp: ~, name: '', interface-name: ~, routing-mark: -3, ip-version: ~}"));

  TrojanOutbound trojan;
  // The value is set on the nested dialer but is written flat among the outbound's own keys.
  trojan.dialer.connect_via = "chain";
  YamlValue t = write_outbound_proxy_protocol(trojan);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"type", "tfo", "mptcp", "name", "server", "port", "interface-name",
                                                  "routing-mark", "connect-via", "ip-version", "password", "alpn",
                                                  "sni", "skip-cert-verify", "udp", "network", "grpc-opts", "ws-opts",
                                                  "tls-cert", "tls-key", "fingerprint", "name-cert-verify"}));
  EXPECT_TRUE(t.find("udp")->is_null());
  EXPECT_EQ(*t.find("connect-via"), YamlValue::string("chain"));

  Socks5Outbound socks;
  YamlValue s = write_outbound_proxy_protocol(socks);
  EXPECT_EQ(*s.find("tls"), YamlValue::boolean(false));
  // Looks at presence alone: socks writes `udp` and http has no such key.
  EXPECT_NE(s.find("udp"), nullptr);
  EXPECT_EQ(write_outbound_proxy_protocol(HttpOutbound{}).find("udp"), nullptr);

  SsOutbound ss;
  // An empty record is enough for the key to appear, with zero members. Left unset, as checked at
  // the end of this block, the key is missing instead of null.
  ss.dialer.preconnect = OutboundPreconnect{};
  ss.udp_over_tcp_version = UdpOverTcpVersion::kV2;
  ss.uot.mode = UotMode::kForce;
  ss.plugin_opts.emplace().insert_or_replace("mode", YamlValue::string("tls"));
  YamlValue w = write_outbound_proxy_protocol(ss);
  EXPECT_EQ(*w.find("preconnect"), yaml("{enabled: false, capacity: 0, max-idle-ms: 0, active-window-ms: 0}"));
  // The version is an enumerator in the record but a number in YAML.
  EXPECT_EQ(*w.find("udp-over-tcp-version"), YamlValue::unsigned_int(2));
  EXPECT_EQ(*w.find("uot"), yaml("{mode: force, fallback-to-udp: false, tcp-nodelay: false, connect-timeout-ms: ~}"));
  EXPECT_EQ(*w.find("plugin-opts"), yaml("{mode: tls}"));
  EXPECT_EQ(write_outbound_proxy_protocol(SsOutbound{}).find("preconnect"), nullptr);

  OutboundRelayNode relay;
  // Null while unset, in contrast to `preconnect` above.
  EXPECT_TRUE(write_outbound_proxy_protocol(relay).find("proxy-protocol")->is_null());
  relay.proxy_protocol = ProxyProtocolSend{ProxyProtocolVersion::kV2};
  EXPECT_EQ(*write_outbound_proxy_protocol(relay).find("proxy-protocol"),
            yaml("{version: v2, cipher: ~, key: ~, udp: ~}"));

  TuicOutbound tuic;
  // Sixteen equal bytes make the grouping visible: 4, 2, 2, 2 and 6 bytes in lower-case hex.
  tuic.uuid.fill(0xab);
  EXPECT_EQ(*write_outbound_proxy_protocol(tuic).find("uuid"), YamlValue::string("abababab-abab-abab-abab-abababababab"));
  EXPECT_EQ(write_outbound_proxy_protocol(tuic).find("ip-version"), nullptr);

  Hysteria2Outbound hy2;
  // A negative port is written as it is; the writer does not check the range.
  hy2.port = -1;
  EXPECT_TRUE(write_outbound_proxy_protocol(hy2).find("obfs")->is_null());
  hy2.obfs = Hysteria2Obfs::kSalamander;
  YamlValue h = write_outbound_proxy_protocol(hy2);
  EXPECT_EQ(*h.find("obfs"), YamlValue::string("salamander"));
  EXPECT_EQ(*h.find("port"), YamlValue::signed_int(-1));
  // Guards the number of keys, so that a field added to or lost from the writer is noticed without
  // listing them here.
  EXPECT_EQ(h.pairs().size(), 27u);

  VlessOutbound vless;
  vless.packet_encoding = PacketEncoding::kPacketaddr;
  YamlValue v = write_outbound_proxy_protocol(vless);
  // Unset transport options are all present as null for this kind.
  for (const char* key : {"ws-opts", "h2-opts", "grpc-opts", "tkwan-opts", "reality-opts"}) {
    EXPECT_TRUE(v.find(key)->is_null()) << key;
  }
  EXPECT_EQ(*v.find("packet-encoding"), YamlValue::string("packetaddr"));
}

TEST(OutboundWriter, TransportAndStreamOptions) {
  WsOpts ws;
  ws.path = "/p";
  EXPECT_EQ(write_ws_opts(ws), yaml("{path: /p, headers: ~, max-early-data: ~, early-data-header-name: ~}"));
  ws.max_early_data = -2048;
  // Host goes in before Accept, and the expected text keeps that order.
  ws.headers.emplace().insert_or_replace("Host", "b");
  ws.headers->insert_or_replace("Accept", "a");
  EXPECT_EQ(*write_ws_opts(ws).find("headers"), yaml("{Host: b, Accept: a}"));
  EXPECT_EQ(*write_ws_opts(ws).find("max-early-data"), YamlValue::signed_int(-2048));
  // The compression setting is written as the word "none" and not as null.
  EXPECT_EQ(write_tkwan_opts(TkwanOpts{"k", TkwanCompress::kNone}), yaml("{psk: k, compress: none}"));
  EXPECT_EQ(write_h2_opts(H2Opts{}), yaml("{host: ~, path: ~}"));
  EXPECT_EQ(write_shadowquic_congestion_control(ShadowQuicCongestionControlWire(CongestionKind::kBbr3)),
            YamlValue::string("bbr3"));
  // Even with its fields at zero the variant is written in full, nested under its name.
  // Whole-number doubles are compared with 0.0, not with an integer 0.
  EXPECT_EQ(write_shadowquic_congestion_control(ShadowQuicCongestionControlWire(ShadowQuicBrutalConfig{})),
            yaml("{brutal: {bandwidth: 0, min-window: 0, cwnd-gain: 0.0, min-ack-rate: 0.0, min-sample-count: 0,"
                   " ack-compensate: false}}"));
  // Both variants are tagged values. This one holds bare text under its tag, the next one a
  // mapping, and an unset option is null without any tag.
  YamlValue otp = write_totp_option(TotpOption(TotpOtpAuth{"otpauth://totp/x"}));
  ASSERT_TRUE(otp.is_tagged());
  EXPECT_EQ(otp, yaml("!otp-auth 'otpauth://totp/x'"));
  EXPECT_EQ(write_totp_option(TotpOption(TotpCommon{"s", 1, 30, 6, TotpAlgorithm::kSha256})),
            yaml("!common {secret: s, screw: 1, step: 30, digits: 6, algorithm: SHA256}"));
  EXPECT_TRUE(write_totp_option(std::nullopt).is_null());
}

}  // namespace
}  // namespace vx::config
