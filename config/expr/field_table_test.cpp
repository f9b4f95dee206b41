#include "config/expr/field_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "yaml/yaml_text.h"
#include "platform/process.h"

namespace vx::expr {
namespace {

using Names = std::set<std::string>;

std::map<std::string, Names> sections_by_key() {
  std::map<std::string, Names> out;
  for (const FieldSection& s : field_table_sections()) {
    EXPECT_TRUE(out.emplace(std::string(s.key), Names(s.names.begin(), s.names.end())).second) << s.key;
    EXPECT_EQ(out[std::string(s.key)].size(), s.names.size()) << "repeated name in " << s.key;
  }
  return out;
}

// The table's section keys, the rows that show its content name by name, and
// the sizes of the sections: a name list that lost or gained a section or a
// name shows here rather than as a field the checks call unknown.
TEST(FieldTable, SectionsRowsAndSizes) {
  std::map<std::string, Names> table = sections_by_key();
  EXPECT_EQ(table.size(), 55u);
  std::set<std::string> named = {"root",         "dns",          "tun",             "profile",       "ntp",
                                 "experimental", "proxy-groups", "proxy-providers", "rule-providers"};
  for (const char* kind : {"ss", "ssr", "vmess", "vless", "trojan", "hysteria", "hysteria2", "tuic", "anytls", "ssh",
                           "socks5", "http", "direct", "dns", "masque", "shadowquic"}) {
    named.insert(std::string("proxies:") + kind);
  }
  for (const char* kind : {"http", "socks", "mixed", "redirect", "tproxy", "tun", "tunnel", "ss", "vmess", "vless",
                           "trojan", "tuic", "hysteria2", "anytls", "shadowquic"}) {
    named.insert(std::string("listeners:") + kind);
  }
  ASSERT_EQ(named.size(), 40u);
  for (const std::string& key : named) EXPECT_TRUE(table.count(key)) << key;

  const std::pair<const char*, Names> rows[] = {
      {"profile", {"store-fake-ip", "store-selected"}},
      {"listeners:redirect", {"listen", "listeners", "name", "port", "proxy", "routing-mark", "rule", "type"}},
      {"listeners:tproxy", {"listen", "listeners", "name", "port", "proxy", "routing-mark", "rule", "type", "udp"}},
      {"listeners:tunnel",
       {"listen", "listeners", "name", "port", "proxy", "routing-mark", "rule", "type", "network", "target"}},
      {"rule-providers",
       {"behavior", "format", "header", "interval", "path", "path-in-bundle", "payload", "proxy", "rule-providers",
        "size-limit", "type", "url"}},
      {"proxy-providers",
       {"additional-prefix", "additional-suffix", "age-secret-key", "cipher", "dialer-proxy", "down", "enable",
        "exclude-filter", "exclude-type", "expected-status", "filter", "header", "health-check", "interface-name",
        "interval", "ip-version", "lazy", "mptcp", "name", "name-cert-verify", "override", "override-expr",
        "password", "path", "pattern", "payload", "port", "proxies", "proxy", "proxy-name", "proxy-providers",
        "routing-mark", "server", "size-limit", "skip-cert-verify", "target", "tfo", "timeout", "type", "udp",
        "udp-over-tcp", "up", "url"}},
  };
  for (const auto& [key, names] : rows) EXPECT_EQ(table[key], names) << key;

  // "tun" and "proxy-groups" are one name short of the core's own counts:
  // the names they hold are all the key lists show (config/expr/README.md).
  const std::pair<const char*, std::size_t> sizes[] = {
      {"ntp", 0},   {"experimental", 4}, {"root", 61},         {"dns", 36},
      {"tun", 36},  {"proxy-groups", 26}, {"proxies:http", 134}, {"listeners:socks", 17},
  };
  for (const auto& [key, size] : sizes) EXPECT_EQ(table[key].size(), size) << key;
  for (const char* key : {"proxies:socks5", "proxies:direct", "proxies:dns"}) {
    EXPECT_EQ(table[key], table["proxies:http"]) << key;
  }
  EXPECT_EQ(table["listeners:mixed"], table["listeners:socks"]);

  // The ranges: the named proxy and listener sections, the fifteen further
  // ones (ten proxy, five listener sections), and the whole table.
  struct Range {
    std::size_t low, high;
  };
  auto in = [](std::size_t n, Range r) { return r.low <= n && n <= r.high; };
  std::size_t further_proxies = 0, further_listeners = 0, largest = 0;
  for (const auto& [key, names] : table) {
    largest = std::max(largest, names.size());
    const bool proxy = key.rfind("proxies:", 0) == 0, listener = key.rfind("listeners:", 0) == 0;
    if (named.count(key)) {
      if (proxy) {
        EXPECT_TRUE(in(names.size(), {134, 163})) << key << " " << names.size();
      }
      if (listener) {
        EXPECT_TRUE(in(names.size(), {8, 73})) << key << " " << names.size();
      }
    } else if (proxy) {
      ++further_proxies;
      EXPECT_TRUE(in(names.size(), {137, 175})) << key << " " << names.size();
    } else {
      ++further_listeners;
      EXPECT_TRUE(listener) << key;
      EXPECT_TRUE(in(names.size(), {14, 30})) << key << " " << names.size();
    }
  }
  EXPECT_EQ(further_proxies, 10u);
  EXPECT_EQ(further_listeners, 5u);
  EXPECT_EQ(largest, 175u);
  EXPECT_EQ(table["proxies:ss"].size(), 163u);
  EXPECT_EQ(table["listeners:vless"].size(), 73u);
}

// The hash is FNV-1a over the UTF-8 bytes from its own basis; python computes
// the same numbers independently.
TEST(FieldTable, HashMatchesPython) {
  const std::vector<std::string> texts = {"root", "dns", "proxies:vmess", "listeners:ss", "", "é-ключ"};
  std::string script =
      "import sys\nfor t in sys.stdin.read().split('\\n')[:-1]:\n"
      "    h=0x79bcec106de598a6\n"
      "    for b in t.encode():\n        h=((h^b)*0x100000001b3)&0xffffffffffffffff\n"
      "    print(h)\n";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c", script};
  spec.capture_output = true;
  std::string input;
  for (const std::string& t : texts) input += t + "\n";
  spec.stdin_text = input;
  auto outcome = platform::run_process(spec, std::chrono::seconds(120));
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  std::string out = outcome.value().standard_output;
  for (const std::string& t : texts) {
    std::size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(std::to_string(field_hash(t)), out.substr(0, nl)) << t;
    out.erase(0, nl + 1);
  }
  static_assert(field_hash("") == kFieldHashBasis);
}

TEST(FieldTable, Lookup) {
  auto doc = yaml::parse_yaml_text(
                 "proxies:\n- {type: ss}\n- {type: http}\n- {type: vmess}\n- {type: hysteria}\n"
                 "listeners:\n- {type: shadowsocks}\n- {type: tproxy}\n- {name: untyped}\n- {type: tun}\n"
                 "proxy-providers:\n  sub: {payload: [{type: vmess}, {name: x}]}\n  m: {payload: {3: {type: tuic}}}\n")
                 .value();
  struct Case {
    const char* path;
    FieldClass expected;
  };
  const Case cases[] = {
      {"mode", 1},
      {"frobnicate", 0},
      {"proxies", 1},
      {"proxies[2].ws-opts.path", 1},
      {"proxies[2].uuid", 1},
      {"proxies[2].packet-encoding", 1},
      {"proxies[1].packet-encoding", 0},
      {"proxies[3].up", 1},
      {"proxies[3].packet-encoding", 0},
      {"proxies[99].name", 0},
      {"proxies[+2].uuid", 1},
      {"proxies[-2].uuid", 0},
      {"proxies[+].uuid", 0},
      {"proxies.uuid", 0},
      {"listeners[0].cipher", 1},
      {"listeners[1].udp", 1},
      {"listeners[1].cipher", 0},
      {"listeners[2].name", 0},
      {"listeners[3].stack", 1},
      {"listeners[0].stack", 0},
      {"tun.auto-route", 1},
      {"tun.stack", 1},
      {"tun.frob", 0},
      {"dns.fallback-filter.geoip", 1},
      {"dns.geoip-codes", 0},
      {"proxy-providers.sub.override.up", 1},
      {"proxy-providers.sub.payload[0].uuid", 1},
      {"proxy-providers.sub.payload[0].plugin", 0},
      {"proxy-providers.sub.payload[1].uuid", 0},
      {"proxy-providers.m.payload[3].congestion-controller", 1},
      {"proxy-providers.sub.payload[9].uuid", 0},
      {"sniffer.sniff", 0},
      {"profile.store-selected", 1},
      {"profile.store-smart-stats", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(field_table_lookup(doc, c.path), c.expected) << c.path;
  // A tagged document reads the same.
  auto tagged = yaml::YamlValue::tagged("!doc", doc);
  EXPECT_EQ(field_table_lookup(tagged, "proxies[2].uuid"), 1);
}

TEST(FieldTable, Diagnostics) {
  auto doc = yaml::parse_yaml_text("proxies:\n- {type: vmess}\n").value();
  config::TunConfig tun;
  tun.stack = "gvisor";
  FieldClassMap classes{{"tun.stack", 0}, {"proxies[0].uuid", 0}, {"custom", 3}};
  std::vector<std::string> paths = {"custom", "mode", "proxies[0].frob", "proxies[0].uuid", "tun.stack"};
  std::vector<FieldDiagnostic> expected = {{"custom", 3, std::nullopt},
                                           {"mode", 1, std::nullopt},
                                           {"proxies[0].frob", 0, std::nullopt},
                                           {"proxies[0].uuid", 0, std::nullopt},
                                           {"tun.stack", 2, "gvisor"}};
  EXPECT_EQ(field_diagnostics_from_paths(paths, tun, classes, doc), expected);
  // Without a typed stack, "tun.stack" is classified like any other path.
  expected.back() = {"tun.stack", 0, std::nullopt};
  EXPECT_EQ(field_diagnostics_from_paths(paths, std::nullopt, classes, doc), expected);
}

}  // namespace
}  // namespace vx::expr
