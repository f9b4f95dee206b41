// The listener-check reading of whole documents: what its context adds
// (error paths, unknown keys, "non-string key") and that it otherwise gives
// what the plain document read gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/model/compiler_sections.h"
#include "config/model/config_reader.h"
#include "config/model/read_error.h"
#include "config/model/test_util.h"
#include "yaml/yaml_text.h"

namespace vx::config {
namespace {

// Text -> tree as the checks hold it: the loader refuses repeated keys first.
ConfigReadForChecks read_checks_text(std::string_view text) {
  auto tree = yaml::parse_yaml_text(text);
  if (!tree.ok()) return {tree.error(), {}, "."};
  if (auto dup = yaml::check_no_duplicate_entries(tree.value()); !dup.ok()) return {dup.error(), {}, "."};
  return read_config_for_checks(tree.value());
}

std::string message_of(const Result<Config>& r) { return r.ok() ? std::string() : r.error().message; }

// The differential property: one Config or one message, the same both ways.
void expect_same_as_plain(std::string_view text, const ConfigReadForChecks& checked) {
  Result<Config> plain = read_config_text(text);
  EXPECT_EQ(message_of(plain), message_of(checked.config)) << text;
  if (plain.ok() && checked.config.ok()) {
    EXPECT_TRUE(test_util::same_but_left_out(plain.value(), checked.config.value())) << text;
  }
}

struct Row {
  const char* text;
  const char* message;  // "" for success
  const char* path;     // recorded path on failure
  std::vector<std::string> unknown;
  bool non_string_keys = false;  // the plain read differs by design
};

void run_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ConfigReadForChecks got = read_checks_text(row.text);
    EXPECT_EQ(message_of(got.config), row.message);
    if (!got.config.ok()) {
      EXPECT_EQ(got.error_path, row.path);
    }
    EXPECT_EQ(got.unknown_keys, row.unknown);
    if (!row.non_string_keys) expect_same_as_plain(row.text, got);
  }
}

TEST(ChecksReader, TopLevelKeyLoop) {
  const Row rows[] = {
      {"", "", "", {}},
      {"http_port: 7890", "", "", {}},
      {"{port: 1, http_port: 2}", "duplicate field `port`", ".", {}},
      {"{external-controller-ipc: a, external-controller-pipe: b}", "duplicate field `external-controller-ipc`", ".",
       {}},
      {"{!t allow-lan: ~, allow-lan: true}", "duplicate field `allow-lan`", ".", {}},
      {"{Port: 1, PORT: 2, port: 3}", "", "", {"Port", "PORT"}},
      {"{!t mode: global}", "", "", {}},
      {"{a: 1, 5: x}", "invalid type: integer `5`, expected field identifier", "?", {"a"}},
      {"mode: RULE", "unknown variant `RULE`, expected one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct`",
       "mode", {}},
      {"mode: 1", "invalid type: integer `1`, expected a Value::Tagged enum", "mode", {}},
      // A tag naming the variant is a path element of its own.
      {"mode: !rule x", "invalid type: string \"x\", expected unit", "mode.rule", {}},
      {"dns: {enhanced-mode: !fake-ip [a]}", "invalid type: sequence, expected unit", "dns.enhanced-mode.fake-ip", {}},
      {"log-level: !loud ~", "unknown variant `loud`, expected one of `trace`, `debug`, `info`, `warn`, `warning`, "
       "`error`, `off`, `silent`", "log-level", {}},
      {"keep-alive-idle: 1.5", "invalid type: floating point `1.5`, expected i64", "keep-alive-idle", {}},
      {"udp-timeout: -1", "invalid value: integer `-1`, expected u64", "udp-timeout", {}},
      {"routing-mark: 4294967296", "invalid value: integer `4294967296`, expected u32", "routing-mark", {}},
      {"ipv6: ~", "invalid type: unit value, expected a boolean", "ipv6", {}},
      {"rules: {a: 1}", "invalid type: map, expected a sequence", "rules", {}},
      {"rules: [a, [b]]", "invalid type: sequence, expected a string", "rules[1]", {}},
      {"bind-address: 8080", "invalid type: integer `8080`, expected a string", "bind-address", {}},
      {"port: 65536", "Port number out of range", "port", {}},
      {"mixed-port: '80a'", "invalid digit found in string", "mixed-port", {}},
      {"hosts: {a: b, c: 5}", "invalid type: integer `5`, expected a string", "hosts.c", {}},
      {"sub-rules: {s: [a, 1]}", "invalid type: integer `1`, expected a string", "sub-rules.s[1]", {}},
      // Outside held content only text keys are path elements: a map key
      // that is no text is refused at "?", as a top-level one is.
      {"hosts: {true: x}", "invalid type: boolean `true`, expected a string", "hosts.?", {}},
      {"sub-rules: {1: [a]}", "invalid type: integer `1`, expected a string", "sub-rules.?", {}},
      {"[1, 2]", "invalid type: sequence, expected struct Config", ".", {}},
      // The list keeps what it had when a later failure ends the read.
      {"{x: 1, dns: {y: 2}, ipv6: 3, z: 4}", "invalid type: integer `3`, expected a boolean", "ipv6", {"x", "dns.y"}},
  };
  run_rows(rows);
}

TEST(ChecksReader, SectionPathsAndUnknownKeys) {
  const Row rows[] = {
      {"dns: {nameserver: [a, 5]}", "invalid type: integer `5`, expected a string", "dns.nameserver[1]", {}},
      {"dns: {extra: {a: {b: 1}}, Enable: 1}", "", "", {"dns.extra", "dns.Enable"}},
      {"dns: {enable: true, !t enable: false}", "duplicate field `enable`", "dns", {}},
      {"dns: {fake-ip-ttl: 1.5}", "invalid type: floating point `1.5`, expected u32", "dns.fake-ip-ttl", {}},
      {"dns: {fallback-filter: {geoip-code: 1, x: 2}}", "invalid type: integer `1`, expected a string",
       "dns.fallback-filter.geoip-code", {}},
      {"dns: {fallback-filter: {x: 2}, edns-client-subnet: {ipv6: ~, y: 1}}", "", "",
       {"dns.fallback-filter.x", "dns.edns-client-subnet.y"}},
      // Untagged values are buffered: no inner unknown keys, the failure at the key.
      {"dns: {listen: {udp: a, extra: 1}}", "", "", {}},
      {"dns: {listen: {doh: {hostname: h}}}", "data did not match any variant of untagged enum DNSListen",
       "dns.listen", {}},
      {"dns: {nameserver-policy: {'+.a': 5}}", "data did not match any variant of untagged enum PolicyNameservers",
       "dns.nameserver-policy.+.a", {}},
      {"dns: {nameserver-policy: {7: a}}", "invalid type: integer `7`, expected a string", "dns.nameserver-policy.?",
       {}},
      {"dns: [a]", "invalid type: sequence, expected struct DNS", "dns", {}},
      {"sniffer: {Sniff: 1, sniff: {tls: {ports: [1], foo: 2}, quic: ~}}", "", "",
       {"sniffer.Sniff", "sniffer.sniff.tls.foo"}},
      {"sniffer: {sniffing: [a, [b]]}", "sniffer: expected scalar string", "sniffer.sniffing", {}},
      {"sniffer: {sniff: {tls: [443]}}", "invalid type: sequence, expected struct ProtocolConfig", "sniffer.sniff.tls",
       {}},
      {"sniffer: {sniff: {443: {}}}", "invalid type: integer `443`, expected a string", "sniffer.sniff.?", {}},
      {"sniffer: {sniff: {tls: {ports: 443}}}", "invalid type: integer `443`, expected a sequence",
       "sniffer.sniff.tls.ports", {}},
      {"profile: {foo: 1}", "", "", {"profile.foo"}},
      {"profile: {initial-selections: {main: 5}}", "invalid type: integer `5`, expected a string",
       "profile.initial-selections.main", {}},
      {"flow-log: {foo: 1, expires-at-unix-ms: 1}", "missing field `path`", "flow-log", {"flow-log.foo"}},
      {"tun: {enable: true, mtu: 70000}", "invalid value: integer `70000`, expected u16", "tun.mtu", {}},
      {"tun: {mtu: x}", "invalid type: string \"x\", expected u16", "tun.mtu", {}},
      {"tun: {device: a, x: 1}", "missing field `enable`", "tun", {"tun.x"}},
      {"tun: {enable: true, accept-proxy-protocol: false}",
       "tun.accept-proxy-protocol is unsupported: TUN obtains the source address from the kernel",
       "tun.accept-proxy-protocol", {}},
      {"tun: {enable: true, dns-hijack: a}", "data did not match any variant of untagged enum DnsHijack",
       "tun.dns-hijack", {}},
      {"experimental: {tcp-buffer-size: -1, x: 1}", "invalid value: integer `-1`, expected usize",
       "experimental.tcp-buffer-size", {}},
      {"experimental: {x: 1}", "", "", {"experimental.x"}},
      {"governance: {profiles: {corp: {server-id: s, spool: {note: 1}}}}", "", "",
       {"governance.profiles.corp.spool.note"}},
      {"governance: {profiles: {corp: {server-id: s, user-sync: {url: 1}}}}",
       "invalid type: integer `1`, expected a string", "governance.profiles.corp.user-sync.url", {}},
      {"governance: {profiles: {corp: {user-sync: {}}}}", "missing field `url`", "governance.profiles.corp.user-sync",
       {}},
      {"governance: {profiles: {7: {}}}", "invalid type: integer `7`, expected a string", "governance.profiles.?", {}},
      {"mitm: {profiles: {corp: {ca-cert: x}}, extra: 1}", "", "", {"mitm.profiles.corp.ca-cert", "mitm.extra"}},
      {"mitm: {profiles: {corp: {bypass-hosts: [a, 1]}}}", "invalid type: integer `1`, expected a string",
       "mitm.profiles.corp.bypass-hosts[1]", {}},
  };
  run_rows(rows);
}

// What a left-out "sniff" or "dns-hijack" gives differs by reading: the main
// document read keeps none, the listener checks' read and the compiler's
// fill in the empty table and the switch form with false. A document with no
// sniffer section, or a null one, reads as a left-out "sniff" does in each:
// none in the main read, the empty table in the checks' read.
TEST(ChecksReader, LeftOutSniffAndDnsHijackFollowTheReading) {
  using Sniff = std::optional<SnifferProtocolTable>;
  const Sniff none;
  const Sniff empty = SnifferProtocolTable{};
  const Sniff tls = SnifferProtocolTable{{"TLS", std::nullopt}};
  struct DefaultRow {
    const char* text;
    Sniff main_sniff;
    Sniff checks_sniff;  // the compiler's read of the same "sniffer" value gives this too
  };
  const DefaultRow sniffer_rows[] = {
      {"", none, empty},
      {"sniffer: ~", none, empty},
      {"sniffer: {}", none, empty},
      {"sniffer: {enable: true}", none, empty},
      {"sniffer: {sniff: ~}", none, empty},
      {"sniffer: {sniff: !t ~}", empty, empty},
      {"sniffer: {sniff: {}}", empty, empty},
      {"sniffer: {sniff: {TLS: ~}}", tls, tls},
  };
  for (const DefaultRow& row : sniffer_rows) {
    SCOPED_TRACE(row.text);
    Result<Config> plain = read_config_text(row.text);
    ConfigReadForChecks checked = read_checks_text(row.text);
    ASSERT_TRUE(plain.ok()) << plain.error().message;
    ASSERT_TRUE(checked.config.ok()) << checked.config.error().message;
    EXPECT_EQ(plain->sniffer.sniff, row.main_sniff);
    EXPECT_EQ(checked.config->sniffer.sniff, row.checks_sniff);
    YamlValue document = test_util::yaml(row.text);
    if (const YamlValue* sniffer = document.is_mapping() ? document.find("sniffer") : nullptr) {
      Result<SnifferConfig> compiled = read_compiler_sniffer(*sniffer);
      ASSERT_TRUE(compiled.ok()) << compiled.error().message;
      EXPECT_EQ(compiled->sniff, row.checks_sniff.value_or(SnifferProtocolTable{}));
    }
  }

  using Hijack = std::optional<DnsHijack>;
  struct TunRow {
    const char* text;
    Hijack main_hijack;
    Hijack checks_hijack;
  };
  const TunRow tun_rows[] = {
      {"tun: {enable: true}", std::nullopt, DnsHijack(false)},
      {"tun: {enable: false, device: d}", std::nullopt, DnsHijack(false)},
      {"tun: {enable: true, dns-hijack: true}", DnsHijack(true), DnsHijack(true)},
      {"tun: {enable: true, dns-hijack: []}", DnsHijack(StringList{}), DnsHijack(StringList{})},
      {"tun: {enable: true, dns-hijack: [any:53]}", DnsHijack(StringList{"any:53"}), DnsHijack(StringList{"any:53"})},
  };
  for (const TunRow& row : tun_rows) {
    SCOPED_TRACE(row.text);
    Result<Config> plain = read_config_text(row.text);
    ConfigReadForChecks checked = read_checks_text(row.text);
    ASSERT_TRUE(plain.ok() && plain->tun) << row.text;
    ASSERT_TRUE(checked.config.ok() && checked.config->tun) << row.text;
    EXPECT_EQ(plain->tun->dns_hijack, row.main_hijack);
    EXPECT_EQ(checked.config->tun->dns_hijack, row.checks_hijack);
  }
  // A null "dns-hijack" is no left-out key: both refuse it.
  run_rows(std::vector<Row>{{"tun: {enable: true, dns-hijack: ~}",
                             "data did not match any variant of untagged enum DnsHijack", "tun.dns-hijack", {}}});
}

TEST(ChecksReader, TaggedItemsAndProxies) {
  const Row rows[] = {
      // Every failure of the proxies step is placed at "proxies".
      {"proxies: [{name: a, type: ss, server: s, port: 1, cipher: c, password: p}, {type: hysteria, name: b}]",
       "outbound proxy type `hysteria` is not implemented", "proxies", {}},
      {"proxies: [{type: tuic, name: edge-1, preconnect: {enabled: true}}]",
       "proxy 'edge-1': TCP preconnect requires a TCP-backed outbound", "proxies", {}},
      {"proxies: [{type: nope}]",
       "unknown variant `nope`, expected one of `direct`, `reject`, `relay-node`, `ss`, `ssr`, `socks5`, `http`, "
       "`anytls`, `trojan`, `vmess`, `vless`, `tuic`, `hysteria2`, `ssh`, `shadowquic`, `dns`",
       "proxies", {}},
      {"proxies: {a: 1}", "invalid type: map, expected a sequence", "proxies", {}},
      // Keys inside held entries are never unknown keys.
      {"proxies: [{type: reject, name: r, extra: 1}]", "", "", {}},
      {"proxy-groups: [{name: g, type: select, proxies: [a]}, {type: Select}]",
       "unknown variant `Select`, expected one of `relay`, `url-test`, `fallback`, `load-balance`, `smart`, `select`",
       "proxy-groups[1].type", {}},
      {"proxy-groups: [{name: g, type: select, proxies: [a], extra: 1}, {name: h}]", "missing field `type`",
       "proxy-groups[1]", {}},
      {"proxy-groups: [{name: g, type: select, proxies: !t [a]}]",
       "untagged and internally tagged enums do not support enum input", "proxy-groups[0].proxies", {}},
      {"proxy-groups: [a]", "invalid type: string \"a\", expected internally tagged enum OutboundGroupProtocol",
       "proxy-groups[0]", {}},
      {"proxy-providers: {p1: {type: ftp}}", "unknown variant `ftp`, expected one of `http`, `file`, `inline`",
       "proxy-providers.p1.type", {}},
      {"proxy-providers: {5: {type: http}}", "invalid type: integer `5`, expected a string", "proxy-providers.?", {}},
      {"inbound-providers: {x: {type: https}}", "unknown variant `https`, expected `http` or `file`",
       "inbound-providers.x.type", {}},
      {"inbound-providers: {x: {type: file}}", "missing field `path`", "inbound-providers.x", {}},
      {"listeners: [{name: a, type: http, port: 1, listen: '*'}, {name: b, type: http, port: 2, listen: '*'}, "
       "{name: c, type: http, port: 70000, listen: '*'}, {type: quic}]",
       "invalid value: integer `70000`, expected u16", "listeners[2]", {}},
      {"listeners: [{type: 1}]", "invalid type: integer `1`, expected variant identifier", "listeners[0].type", {}},
  };
  run_rows(rows);
}

// Keys that are null, floats, sequences or mappings inside held values: the
// listener checks refuse them; the plain read leaves them to the kind readers.
TEST(ChecksReader, NonStringKeysInHeldValues) {
  const Row rows[] = {
      {"proxies: [{type: reject, name: r}, {type: ss, name: {1.5: x}}]", "non-string key", "proxies[1].name.?", {},
       true},
      // The raw list is read whole before any entry is checked.
      {"proxies: [{type: hysteria}, {name: {~: x}}]", "non-string key", "proxies[1].name.?", {}, true},
      {"proxy-groups: [{type: select, ~: 1}]", "non-string key", "proxy-groups[0].?", {}, true},
      {"listeners: [{type: http, name: a, x: {[1]: 2}}]", "non-string key", "listeners[0].x", {}, true},
      {"tun: {enable: true, stack: {~: 1}}", "non-string key", "tun.stack.?", {}, true},
      {"tun: {enable: true, dns-hijack: [{1.5: a}]}", "non-string key", "tun.dns-hijack", {}, true},
      {"sniffer: {sniffing: [{~: a}]}", "non-string key", "sniffer.sniffing[0].?", {}, true},
      {"dns: {listen: {{a: 1}: x}}", "non-string key", "dns.listen", {}, true},
      // A key that carries a tag is refused for its tag first, whatever it holds.
      {"proxy-groups: [{type: select, !t ~: 1}]", "untagged and internally tagged enums do not support enum input",
       "proxy-groups[0].?", {}},
      {"listeners: [{type: http, name: a, x: {!t [1]: 2}}]",
       "untagged and internally tagged enums do not support enum input", "listeners[0].x", {}},
      {"dns: {listen: {!t ~: x}}", "untagged and internally tagged enums do not support enum input", "dns.listen", {}},
      // Held as text, but the kind reader then asks for field names.
      {"proxies: [{type: reject, name: r, true: 1, 5: x, -2: y}]",
       "invalid type: boolean `true`, expected field identifier", "proxies", {}},
      // Unknown top-level keys are skipped whole, whatever keys they hold.
      {"x: {~: 1, 1.5: 2}", "", "", {"x"}},
  };
  run_rows(rows);
  EXPECT_EQ(message_of(read_config_text("tun: {enable: true, stack: {~: 1}}")), "stack must be a string stack name");
  EXPECT_NE(message_of(read_config_text("proxy-groups: [{type: select, ~: 1}]")), "non-string key");
}

// The read the normalisation pass makes of its one-proxy documents is the
// plain document read: no "non-string key", the plain read's defaults of what
// is left out, the same Config or the same message.
TEST(ChecksReader, DocumentReadForChecksIsThePlainRead) {
  for (const char* text : {"", "proxies: [{type: reject, name: r, x: {~: 1}}]", "proxy-groups: [{type: select, ~: 1}]",
                           "tun: {enable: true, stack: {~: 1}}", "tun: {enable: true}",
                           "proxies: [{type: ss, name: s, server: h, port: 1, cipher: aes-128-gcm, password: p}]",
                           "mode: 1"}) {
    SCOPED_TRACE(text);
    auto tree = yaml::parse_yaml_text(text);
    ASSERT_TRUE(tree.ok());
    const YamlValue& root = tree->is_null() ? YamlValue::mapping() : tree.value();
    std::vector<TypedOutboundProxyProtocol> records;
    Result<Config> read = read_document_for_checks(root, &records);
    Result<Config> plain = read_config_document(root);
    EXPECT_EQ(message_of(read), message_of(plain));
    if (read.ok() && plain.ok()) {
      EXPECT_TRUE(read.value() == plain.value());
      EXPECT_EQ(records.size(), plain->proxies ? plain->proxies->size() : 0u);
    }
  }
}

// ---- the differential test over the fixture corpus ----

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Corpus files that hold one section's value rather than a document.
YamlValue as_document(const std::filesystem::path& file, YamlValue tree) {
  const std::string dir = file.parent_path().filename().string();
  const char* key = dir == "proxy_group" ? "proxy-groups"
                    : dir == "proxy_provider" ? "proxy-providers"
                    : dir == "inbound_listener" ? "listeners"
                    : dir == "outbound_proxy" ? "proxies"
                                                : nullptr;
  if (!key) return tree;
  if (dir == "outbound_proxy" && !tree.is_sequence()) tree = YamlValue::sequence({std::move(tree)});
  YamlValue doc = YamlValue::mapping();
  doc.put(key, std::move(tree));
  return doc;
}

int compare_both_ways(const YamlValue& doc, const std::string& what) {
  if (holds_non_string_key(doc)) return 0;
  const YamlValue& root = drop_tags(doc);
  Result<Config> plain = root.is_null()      ? read_config_document(YamlValue::mapping())
                         : root.is_mapping() ? read_config_document(root)
                                             : Result<Config>(invalid_type(root, "struct Config"));
  ConfigReadForChecks checked = read_config_for_checks(doc);
  EXPECT_EQ(message_of(plain), message_of(checked.config)) << what;
  if (plain.ok() && checked.config.ok()) {
    EXPECT_TRUE(test_util::same_but_left_out(plain.value(), checked.config.value())) << what;
  }
  if (!checked.config.ok()) {
    EXPECT_FALSE(checked.error_path.empty()) << what;
  }
  return 1;
}

// Each top-level value and each value one level inside a section, replaced
// in turn by values of every kind: many messages from each fixture.
std::vector<YamlValue> replacements() {
  return {YamlValue::null(),
          YamlValue::tagged("!t", YamlValue::null()),
          YamlValue::unsigned_int(5),
          YamlValue::signed_int(-1),
          YamlValue::floating(1.5),
          YamlValue::boolean(true),
          YamlValue::string("x"),
          YamlValue::sequence({YamlValue::string("a")}),
          YamlValue::mapping({{YamlValue::string("k"), YamlValue::null()}}),
          YamlValue::tagged("!t", YamlValue::string("x")),
          YamlValue::tagged("!", YamlValue::null()),
          YamlValue::tagged("!", YamlValue::string("x"))};
}

TEST(ChecksReader, SameConfigAndMessageOverTheCorpus) {
  const std::filesystem::path corpus = std::filesystem::path(VANTORIX_SOURCE_DIR) / "fuzz" / "corpus";
  int compared = 0;
  for (const char* dir : {"config_document", "config_checks", "proxy_group", "proxy_provider", "inbound_listener",
                          "outbound_proxy", "document_check"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / dir)) {
      std::string text = slurp(entry.path());
      // The outbound seeds start with the fuzzer's mode byte.
      if (std::string_view(dir) == "outbound_proxy") text.erase(0, 1);
      auto tree = yaml::parse_yaml_text(text);
      if (!tree.ok()) {
        // The outbound seeds include texts for other readers (uuids, bandwidths).
        EXPECT_EQ(std::string_view(dir), "outbound_proxy") << entry.path();
        continue;
      }
      YamlValue doc = as_document(entry.path(), std::move(tree).value());
      const std::string name = entry.path().filename().string();
      compared += compare_both_ways(doc, name);
      if (!doc.is_mapping()) continue;
      for (std::size_t i = 0; i < doc.pairs().size(); ++i) {
        for (const YamlValue& r : replacements()) {
          YamlValue changed = doc;
          changed.mutable_pairs()[i].second = r;
          compared += compare_both_ways(changed, name + " top " + std::to_string(i));
        }
        const YamlValue& section = drop_tags(doc.pairs()[i].second);
        if (!section.is_mapping()) continue;
        for (std::size_t j = 0; j < section.pairs().size(); ++j) {
          for (const YamlValue& r : replacements()) {
            YamlValue changed = doc;
            YamlValue* s = &changed.mutable_pairs()[i].second;
            while (s->is_tagged()) s = &s->mutable_inner();
            s->mutable_pairs()[j].second = r;
            compared += compare_both_ways(changed, name + " in " + std::to_string(i) + "." + std::to_string(j));
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace vx::config
