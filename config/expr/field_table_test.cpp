#include "config/expr/field_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

TEST(FieldTable, TellingRowsAndMatchedSizes) {
  std::map<std::string, Names> table = sections_by_key();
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
  // Sizes the model's key tables reach as the core has them.
  EXPECT_EQ(table["proxy-providers"].size(), 43u);
  EXPECT_EQ(table["ntp"].size(), 0u);
  EXPECT_EQ(table["listeners:socks"].size(), 17u);
  EXPECT_EQ(table["listeners:socks"], table["listeners:mixed"]);
  // Every named section the lookup can reach from our own kinds is present.
  for (const char* key : {"root", "dns", "tun", "profile", "ntp", "experimental", "proxy-groups", "proxy-providers",
                          "rule-providers", "proxies:ss", "proxies:ssr", "proxies:vmess", "proxies:vless",
                          "proxies:trojan", "proxies:hysteria2", "proxies:tuic", "proxies:anytls", "proxies:ssh",
                          "proxies:socks5", "proxies:http", "proxies:direct", "proxies:dns", "proxies:shadowquic",
                          "listeners:http", "listeners:socks", "listeners:mixed", "listeners:redirect",
                          "listeners:tproxy", "listeners:tunnel", "listeners:ss", "listeners:hysteria2",
                          "listeners:anytls", "listeners:shadowquic"}) {
    EXPECT_TRUE(table.count(key)) << key;
  }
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

// The name lists are generated from the writers; a writer that gains a key
// (or a helper the generator does not follow) shows here, not as a field the
// checks call unknown.
TEST(FieldTable, NameListsAreWhatTheGeneratorWrites) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {VANTORIX_SOURCE_DIR "/config/expr/tools/field_names_from_writers.py", VANTORIX_SOURCE_DIR};
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  std::ifstream in(VANTORIX_SOURCE_DIR "/config/expr/field_table_names.inc", std::ios::binary);
  const std::string checked_in((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(outcome.value().standard_output, checked_in);
}

TEST(FieldTable, Lookup) {
  auto doc = yaml::parse_yaml_text(
                 "proxies:\n- {type: ss}\n- {type: http}\n- {type: vmess}\n"
                 "listeners:\n- {type: shadowsocks}\n- {type: tproxy}\n- {name: untyped}\n"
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
      {"proxies[1].uuid", 0},
      {"proxies[99].name", 0},
      {"proxies[+2].uuid", 1},
      {"proxies[-2].uuid", 0},
      {"proxies[+].uuid", 0},
      {"proxies.uuid", 0},
      {"listeners[0].cipher", 1},
      {"listeners[1].udp", 1},
      {"listeners[1].cipher", 0},
      {"listeners[2].name", 0},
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
