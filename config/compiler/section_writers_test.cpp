#include "config/compiler/section_writers.h"

#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "config/compiler/test_python.h"

namespace vx::compiler {
namespace {

std::string patched(std::string_view text, bool system_proxy, std::string_view type, bool persist,
                    std::optional<DesktopProxyPorts> ports) {
  auto r = patch_general_section(text, system_proxy, type, persist, ports);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : std::string();
}

std::string patch_error(std::string_view text, bool system_proxy, std::string_view type,
                        std::optional<DesktopProxyPorts> ports) {
  auto r = patch_general_section(text, system_proxy, type, false, ports);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(GeneralSection, ProfileAndControllerBlocks) {
  EXPECT_EQ(patched("mode: rule\n", false, "mixed", false, std::nullopt),
            "mode: rule\nprofile:\n  store-fake-ip: false\n");
  EXPECT_EQ(patched("profile:\n    store-fake-ip: true\n  other: 1\n", false, "mixed", false, std::nullopt),
            "profile:\n  store-fake-ip: false\n  other: 1\n");
  EXPECT_EQ(patched("profile:\n  other: 1\n", false, "mixed", true, std::nullopt),
            "profile:\n  store-fake-ip: true\n  other: 1\n");
  std::string text =
      "# desktop-proxy-candidates: a\nexternal-controller:\n  x: 1\n\n  y: 2\nsecret: s\n"
      "external-controller-pipe: p\nmode: rule\nprofile:\n  store-fake-ip: false\n";
  EXPECT_EQ(patched(text, false, "mixed", false, std::nullopt),
            "external-controller-pipe: p\nmode: rule\nprofile:\n  store-fake-ip: false\n");
  // YAML reads these as the same two keys: left in, the core would serve its
  // controller where the document says.
  EXPECT_EQ(patched("'external-controller' : 0.0.0.0:9090\nsecret\t: s\nmode: rule\n", false, "mixed", false,
                    std::nullopt),
            "mode: rule\nprofile:\n  store-fake-ip: false\n");
}

TEST(GeneralSection, ListenersWithPorts) {
  DesktopProxyPorts ports{7890, 7891, std::nullopt};
  std::string base = "profile:\n  store-fake-ip: false\n";
  std::string nine =
      "listeners:\n  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: 7890\n"
      "  - name: vantorix-socks\n    type: socks\n    listen: 127.0.0.1\n    port: 7891\n    udp: false\n";
  EXPECT_EQ(patched(base, false, "mixed", false, ports), base + nine);
  DesktopProxyPorts direct{7890, 7891, 7892};
  std::string with_direct = patched(base, false, "mixed", false, direct);
  EXPECT_NE(with_direct.find("    port: 7892\n    proxy: DIRECT\n"), std::string::npos);
  EXPECT_EQ(with_direct.substr(with_direct.size() - 18), "    proxy: DIRECT\n");

  EXPECT_EQ(patched(base + "listeners: []\n", false, "mixed", false, ports), base + nine);

  // A matching entry moves to the end in the standard form; others stay.
  std::string existing = base +
                         "listeners:\n  - name: \"vantorix-http\"\n    type: http\n    listen: '127.0.0.1'\n"
                         "    port: 7890\n  - name: mine\n    type: socks\n    port: 1\n";
  EXPECT_EQ(patched(existing, false, "mixed", false, ports),
            base + "listeners:\n  - name: mine\n    type: socks\n    port: 1\n" + nine.substr(11));

  struct Case {
    std::string listeners;
    std::string message;
  } cases[] = {
      {"  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: \"7890\"\n",
       "listeners holds a client listener whose settings differ from the expected ones"},
      {"  - name: vantorix-socks\n    type: socks\n    listen: 127.0.0.1\n    port: 7891\n",
       "listeners holds a client listener whose settings differ from the expected ones"},
      {"  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: 7890\n    udp: true\n",
       "listeners holds a client listener whose settings differ from the expected ones"},
      {"  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: 7890\n"
       "  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: 7890\n",
       "listeners holds a client listener more than once"},
      {"  - name: vantorix-direct-http\n    type: socks\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_error("listeners:\n" + c.listeners, false, "mixed", ports), c.message)
      << c.listeners;
}

TEST(GeneralSection, CandidatesLineLeadsTheText) {
  const std::string stale = "# desktop-proxy-candidates: [[1,2]]\nmode: rule\n";
  const std::string patched_tail = "mode: rule\nprofile:\n  store-fake-ip: false\n";
  struct Case {
    std::optional<DesktopProxyPorts> ports;
    std::string first_line;
  } cases[] = {
      {DesktopProxyPorts{41890, 41891, std::nullopt}, R"(# desktop-proxy-candidates: [{"http":41890,"socks5":41891}])"},
      {DesktopProxyPorts{1, 65535, 2}, R"(# desktop-proxy-candidates: [{"http":1,"socks5":65535,"directHttp":2}])"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = write_desktop_proxy_section(stale, false, "mixed", false, c.ports);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::string expected_body = patch_general_section(stale, false, "mixed", false, c.ports).value();
    EXPECT_EQ(r.value(), c.first_line.empty() ? expected_body : c.first_line + "\n" + expected_body);
    EXPECT_EQ(expected_body.substr(0, patched_tail.size()), patched_tail);
  }
  // A failing patch writes no line.
  auto refused = write_desktop_proxy_section("listeners:\n  - name: vantorix-http\n    type: socks\n", false, "mixed",
                                             false, DesktopProxyPorts{7890, 7891, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "listeners holds a client listener whose settings differ from the expected ones");
}

TEST(GeneralSection, SystemProxyListenerWithoutPorts) {
  std::string entry =
      "  - name: vantorix-system-proxy\n    type: mixed\n    listen: 127.0.0.1\n    port: 17890\n    udp: false\n";
  std::string base = "profile:\n  store-fake-ip: false\n";
  EXPECT_EQ(patched(base + "listeners: []\n", true, "mixed", false, std::nullopt), base + "listeners:\n" + entry);
  EXPECT_EQ(patched(base + "listeners: []\n", false, "mixed", false, std::nullopt), base + "listeners: []\n");
  EXPECT_EQ(patched(base, true, "mixed", false, std::nullopt), base + "listeners:\n" + entry);
  std::string existing = base + "listeners:\n" + entry + "  - name: other\n    type: http\n";
  EXPECT_EQ(patched(existing, true, "mixed", false, std::nullopt), existing);
  EXPECT_EQ(patched(existing, false, "mixed", false, std::nullopt),
            base + "listeners:\n  - name: other\n    type: http\n");
  EXPECT_EQ(patch_error("listeners:\n" + entry + entry, true, "mixed", std::nullopt),
            "listeners holds more than one system proxy listener");
  EXPECT_EQ(patch_error("listeners:\n" + entry, true, "http", std::nullopt),
            "listeners holds a system proxy listener whose settings differ from the expected ones");
}

// The listeners section as the flags and ports ask for it: the system proxy
// entry follows the flag whether or not client ports are given and stands
// after the client entries when they are; the store-fake-ip line and the
// listeners lines go in where their sections stand, whichever comes first,
// and a section added at the end follows the sections the document holds.
TEST(GeneralSection, ListenersAndProfileAsTheFlagsAsk) {
  const std::string clients =
      "  - name: vantorix-http\n    type: http\n    listen: 127.0.0.1\n    port: 7890\n"
      "  - name: vantorix-socks\n    type: socks\n    listen: 127.0.0.1\n    port: 7891\n    udp: false\n";
  const std::string system =
      "  - name: vantorix-system-proxy\n    type: mixed\n    listen: 127.0.0.1\n    port: 17890\n    udp: false\n";
  const std::string mine = "  - name: mine\n    type: http\n    port: 1\n";
  // Another name serving the same settings is not doubled on its port.
  const std::string foreign = "  - name: theirs\n    type: mixed\n    listen: '127.0.0.1'\n    port: 17890\n    udp: false\n";
  const DesktopProxyPorts ports{7890, 7891, std::nullopt};
  const std::string profile = "profile:\n  store-fake-ip: false\n";
  const std::string store = "  store-fake-ip: false\n";
  struct Case {
    const char* name;
    std::string text;
    bool system_proxy;
    std::optional<DesktopProxyPorts> ports;
    std::string expected;
  } cases[] = {
      {"ports and system proxy on no listeners", profile, true, ports, profile + "listeners:\n" + clients + system},
      {"ports on no listeners", profile, false, ports, profile + "listeners:\n" + clients},
      {"system proxy on no listeners", profile, true, std::nullopt, profile + "listeners:\n" + system},
      {"nothing asked on no listeners", profile, false, std::nullopt, profile},
      {"ports and system proxy on an empty list", profile + "listeners: []\n", true, ports,
       profile + "listeners:\n" + clients + system},
      {"system entry moves after the client entries", profile + "listeners:\n" + system + mine, true, ports,
       profile + "listeners:\n" + mine + clients + system},
      {"system entry gives way to the client entries", profile + "listeners:\n" + system + mine, false, ports,
       profile + "listeners:\n" + mine + clients},
      {"system entry kept in its place", profile + "listeners:\n" + system + mine, true, std::nullopt,
       profile + "listeners:\n" + system + mine},
      {"system entry dropped", profile + "listeners:\n" + system + mine, false, std::nullopt,
       profile + "listeners:\n" + mine},
      {"standard entries unchanged", profile + "listeners:\n" + clients + system, true, ports,
       profile + "listeners:\n" + clients + system},
      {"another name on the system settings, with ports", profile + "listeners:\n" + foreign, true, ports,
       profile + "listeners:\n" + foreign + clients},
      {"another name on the system settings", profile + "listeners:\n" + foreign, true, std::nullopt,
       profile + "listeners:\n" + foreign},
      {"system entry after the user's", profile + "listeners:\n" + mine, true, std::nullopt,
       profile + "listeners:\n" + mine + system},
      {"profile added after the listeners, system entry", "listeners:\n" + mine, true, std::nullopt,
       "listeners:\n" + mine + system + profile},
      {"profile added after the listeners, client entries", "listeners:\n" + mine, false, ports,
       "listeners:\n" + mine + clients + profile},
      {"emptied listeners keep their place", "listeners:\n" + system, false, std::nullopt, "listeners:\n" + profile},
      {"empty list filled before the added profile", "listeners: []\n", true, std::nullopt,
       "listeners:\n" + system + profile},
      {"both added, the profile first, system entry", "mode: rule\n", true, std::nullopt,
       "mode: rule\n" + profile + "listeners:\n" + system},
      {"both added, the profile first, client entries", "mode: rule\n", false, ports,
       "mode: rule\n" + profile + "listeners:\n" + clients},
      {"empty profile filled before the listeners", "profile:\nlisteners:\n" + mine, false, ports,
       profile + "listeners:\n" + mine + clients},
      {"empty profile and empty list filled in place", "profile:\nlisteners: []\n", true, std::nullopt,
       profile + "listeners:\n" + system},
      {"profile after the listeners keeps its other keys", "listeners:\n" + mine + "profile:\n  other: 1\n", false,
       ports, "listeners:\n" + mine + clients + "profile:\n" + store + "  other: 1\n"},
  };
  for (const auto& c : cases) {
    auto r = write_desktop_proxy_section(c.text, c.system_proxy, "mixed", false, c.ports);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    std::string text = r.value();
    // The candidates line that leads the text with ports has a test of its own.
    if (c.ports) text = text.substr(text.find('\n') + 1);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// The system-proxy type comes from the request: it is written as one scalar
// and cannot add keys or entries to the listener.
TEST(GeneralSection, SystemProxyTypeCannotChangeTheDocument) {
  std::string text = patched("mode: rule\n", true, "mixed\n    proxy: evil\n  - name: x", false, std::nullopt);
  auto loaded = peer::python_yaml_load(text);
  ASSERT_TRUE(loaded.is_object());
  ASSERT_EQ(loaded["listeners"].size(), 1u);
  EXPECT_EQ(loaded["listeners"][0]["type"], "mixed\n    proxy: evil\n  - name: x");
  EXPECT_FALSE(loaded["listeners"][0].contains("proxy"));
  // And the quoted form is recognised on the next pass.
  EXPECT_EQ(patched(text, true, "mixed\n    proxy: evil\n  - name: x", false, std::nullopt), text);
}

TEST(GeneralSection, DesktopPortsAndOptions) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"null", "desktopProxyPorts requires http and socks5 ports from 1 to 65535"},
      {R"({"http": 1})", "desktopProxyPorts requires http and socks5 ports from 1 to 65535"},
      {R"({"http": 0, "socks5": 2})", "desktopProxyPorts requires http and socks5 ports from 1 to 65535"},
      {R"({"http": 1.0, "socks5": 2})", "desktopProxyPorts requires http and socks5 ports from 1 to 65535"},
      {R"({"http": 5, "socks5": 5})", "desktopProxyPorts.http and desktopProxyPorts.socks5 must differ"},
      {R"({"http": 5, "socks5": 6, "directHttp": 6})",
       "desktopProxyPorts.directHttp must be a port from 1 to 65535 that differs from http and socks5"},
      {R"({"http": 5, "socks5": 6, "directHttp": null})",
       "desktopProxyPorts.directHttp must be a port from 1 to 65535 that differs from http and socks5"},
      {R"({"http": 5, "socks5": 6, "directHttp": 7})", "ok"},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.json);
    auto r = read_desktop_proxy_ports(&value);
    EXPECT_EQ(r.ok() ? "ok" : r.error().message, c.message) << c.json;
  }
  Json request = Json::parse(R"({"systemProxy": "true", "persistFakeIp": true})");
  auto text = apply_desktop_options(request, "mode: rule\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "mode: rule\nprofile:\n  store-fake-ip: true\n");
  request["desktopProxyPorts"] = {{"http", 7890}, {"socks5", 7891}};
  text = apply_desktop_options(request, "mode: rule\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().substr(0, text.value().find('\n')),
            R"(# desktop-proxy-candidates: [{"http":7890,"socks5":7891}])");
  EXPECT_EQ(remove_flow_log_section("a: 1\nflow-log:\n  x: 1\nb: 2"), "a: 1\nb: 2\n");
}

std::vector<std::string> rules_of(const std::optional<CompiledAcl>& acl, std::string_view mode,
                                  std::vector<std::string> request = {}, std::vector<std::string> fallback = {},
                                  std::vector<std::string> leading = {}) {
  auto r = write_rules_section(acl, mode, false, {}, {}, request, fallback, leading);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<std::string>();
}

TEST(RulesSection, GlobalModeAndBaseLines) {
  auto r = write_rules_section(std::nullopt, "global", true, {6881, 25}, {}, {"DOMAIN,a,DIRECT"}, {}, {});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> expected = {"DST-UDP-PORT,443,REJECT",
                                       "DST-PORT,6881,REJECT",
                                       "DST-PORT,25,REJECT",
                                       "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
                                       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                                       "IP-CIDR,172.16.0.0/12,DIRECT,no-resolve",
                                       "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                                       "IP-CIDR,169.254.0.0/16,DIRECT,no-resolve",
                                       "IP-CIDR,100.64.0.0/10,DIRECT,no-resolve",
                                       "IP-CIDR6,::1/128,DIRECT,no-resolve",
                                       "IP-CIDR6,fc00::/7,DIRECT,no-resolve",
                                       "IP-CIDR6,fe80::/10,DIRECT,no-resolve",
                                       "DOMAIN-SUFFIX,local,DIRECT",
                                       "DOMAIN-SUFFIX,lan,DIRECT",
                                       "DOMAIN-SUFFIX,home.arpa,DIRECT",
                                       "DOMAIN-SUFFIX,localdomain,DIRECT",
                                       "DOMAIN-SUFFIX,internal,DIRECT",
                                       "DOMAIN-SUFFIX,localhost,DIRECT",
                                       "MATCH,PROXY"};
  EXPECT_EQ(r.value(), expected);
  auto rule_mode = write_rules_section(std::nullopt, "Global", false, {}, {}, {}, {}, {});
  ASSERT_FALSE(rule_mode.ok());
  EXPECT_EQ(rule_mode.error().message, "rule mode requires a compiled ACL");
}

TEST(RulesSection, AclGroupsAndRequestRules) {
  CompiledAcl acl;
  acl.final_action = RuleAction::Direct;
  acl.rules = {{RuleAction::Proxy, AclRuleKind::Domain, 4, "p.example"},
               {RuleAction::Reject, AclRuleKind::DomainSuffix, 4, "r1.example"},
               {RuleAction::Direct, AclRuleKind::GeoIp, 4, "cn"},
               {RuleAction::Reject, AclRuleKind::ProcessName, 4, "bad.exe"}};
  auto lines = rules_of(acl, "rule", {"MATCH,PROXY", "match,DIRECT"}, {"DOMAIN,fallback.example,PROXY"},
                        {" geoip,cn,DIRECT ", "IP-CIDR,1.0.0.0/8,DIRECT,No-Resolve", "MATCH,REJECT"});
  std::vector<std::string> tail(lines.end() - 8, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"geoip,cn,DIRECT,no-resolve", "IP-CIDR,1.0.0.0/8,DIRECT,No-Resolve",
                                            "DOMAIN-SUFFIX,r1.example,REJECT", "PROCESS-NAME,bad.exe,REJECT",
                                            "DOMAIN,p.example,PROXY", "GEOIP,cn,DIRECT,no-resolve",
                                            "DOMAIN,fallback.example,PROXY", "MATCH,DIRECT"}));
  // A blank rule counts as a rule when the request rules are chosen, and is
  // then left out of the list.
  auto with_request = rules_of(acl, "rule", {"  ", "MATCH,PROXY"}, {"DOMAIN,fallback.example,PROXY"});
  EXPECT_EQ(with_request[with_request.size() - 2], "GEOIP,cn,DIRECT,no-resolve");
  EXPECT_EQ(std::count(with_request.begin(), with_request.end(), ""), 0);
}

// The companions are checked against python's ipaddress: the IPv4-mapped form
// of each network, and the IPv4 network inside a mapped IPv6 one.
TEST(RulesSection, MappedCompanionsAgreeWithPythonIpaddress) {
  struct Case {
    int version;
    std::string value;
    std::optional<std::string> companion;
  } cases[] = {
      {4, "192.168.1.0/24", "IP-CIDR6,0:0:0:0:0:ffff:c0a8:100/120,T,no-resolve"},
      {4, "10.1.2.3/8", "IP-CIDR6,0:0:0:0:0:ffff:a00:0/104,T,no-resolve"},
      {4, "1.2.3.4/+32", "IP-CIDR6,0:0:0:0:0:ffff:102:304/128,T,no-resolve"},
      {4, "0.0.0.0/0", "IP-CIDR6,0:0:0:0:0:ffff:0:0/96,T,no-resolve"},
      {6, "::ffff:10.0.0.0/104", "IP-CIDR,10.0.0.0/8,T,no-resolve"},
      {6, "::ffff:c0a8:101/128", "IP-CIDR,192.168.1.1/32,T,no-resolve"},
      {6, "::/0", "IP-CIDR,0.0.0.0/0,T,no-resolve"},
      {6, "::/80", "IP-CIDR,0.0.0.0/0,T,no-resolve"},
      {6, "2001:db8::/32", std::nullopt},
      {6, "::ffff:0:0/97", "IP-CIDR,0.0.0.0/1,T,no-resolve"},
      {4, "1.2.3.4", std::nullopt},
      {4, "1.2.3.4/+", std::nullopt},
      {4, "1.2.3.4/33", std::nullopt},
      // The prefix is a number whatever its count of digits.
      {4, "10.1.2.3/0024", "IP-CIDR6,0:0:0:0:0:ffff:a01:200/120,T,no-resolve"},
      {6, "::ffff:10.0.0.0/0000104", "IP-CIDR,10.0.0.0/8,T,no-resolve"},
      {4, "1.2.3.4/0000000033", std::nullopt},
      {4, "1.2.3.4/99999999999999999999999", std::nullopt},
      // The address is the whole text before the "/": a NUL in it is no end.
      {4, std::string("10.0.0.0\0x/8", 12), std::nullopt},
      {6, std::string("::ffff:10.0.0.0\0x/104", 21), std::nullopt},
      {6, std::string("::1\0x/64", 8), std::nullopt},
  };
  std::string script =
      "import sys, ipaddress\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    kind, a, b = line.split(' ')\n"
      "    if kind == '4':\n"
      "        n = ipaddress.ip_network(a, strict=False)\n"
      "        m = ipaddress.ip_network('::ffff:%s/%d' % (n.network_address, n.prefixlen + 96))\n"
      "        print(m == ipaddress.ip_network(b))\n"
      "    else:\n"
      "        n = ipaddress.ip_network(a, strict=False)\n"
      "        print(ipaddress.ip_network(b) == ipaddress.ip_network(str(n.network_address.ipv4_mapped or '0.0.0.0') + '/' + str(max(n.prefixlen - 96, 0))))\n";
  std::string input;
  for (const auto& c : cases) {
    auto companion = mapped_companion_rule(c.version, c.value, "T");
    EXPECT_EQ(companion, c.companion) << c.value;
    if (companion && c.value.find('+') == std::string::npos) {
      std::string net = companion->substr(companion->find(',') + 1);
      net = net.substr(0, net.find(','));
      input += std::to_string(c.version) + " " + c.value + " " + net + "\n";
    }
  }
  std::string out = peer::run_python(script, input);
  EXPECT_EQ(out.find("False"), std::string::npos) << input << out;
  EXPECT_NE(out.find("True"), std::string::npos);
}

TEST(RulesSection, BypassDomains) {
  EXPECT_EQ(bypass_domain_rules({" .example.com", "https://Example.com/path", "example.com", "a,b"}),
            (std::vector<std::string>{"DOMAIN-SUFFIX,example.com,DIRECT"}));
  EXPECT_EQ(bypass_domain_rules({"http://user@Host.Test:8080/x", "..host.test", "HOST.test", "http://",
                                 "...", "http://[::1]:80/"}),
            (std::vector<std::string>{"DOMAIN-SUFFIX,host.test,DIRECT", "DOMAIN-SUFFIX,HOST.test,DIRECT",
                                      "DOMAIN-SUFFIX,[::1],DIRECT"}));
}

TEST(RuleAdjustments, GeositeBtAndNoResolve) {
  Json request = Json::parse(
      R"({"geositeRuleSetPath": "", "geositeResidualRules": ["DOMAIN-SUFFIX,example.cn, direct ", "GEOIP,private,REJECT"]})");
  EXPECT_EQ(geosite_rules(request, true),
            (std::vector<std::string>{"DOMAIN-SUFFIX,example.cn,PROXY", "GEOIP,private,REJECT",
                                      "RULE-SET,cn-geosite,PROXY", "GEOIP,cn,PROXY"}));
  EXPECT_EQ(geosite_rules(request, false),
            (std::vector<std::string>{"DOMAIN-SUFFIX,example.cn, direct ", "GEOIP,private,REJECT",
                                      "RULE-SET,cn-geosite,DIRECT"}));
  EXPECT_EQ(geosite_rules(Json::parse(R"({"geositeRuleSetPath": 1})"), true),
            (std::vector<std::string>{"GEOIP,cn,PROXY"}));

  std::vector<std::string> rules = {"DOMAIN,a,DIRECT", "PROTOCOL, bt_dht ,REJECT", "DST-PORT,6969,REJECT"};
  EXPECT_EQ(apply_bt_rules(rules, std::nullopt, {}), rules);
  auto on = apply_bt_rules(rules, true, {});
  EXPECT_EQ(on, (std::vector<std::string>{kBtRuleLines[0].data(), kBtRuleLines[1].data(), kBtRuleLines[2].data(),
                                          "DOMAIN,a,DIRECT"}));
  EXPECT_EQ(apply_bt_rules(rules, false, {6969}), (std::vector<std::string>{"DOMAIN,a,DIRECT", "DST-PORT,6969,REJECT"}));
  EXPECT_EQ(apply_bt_rules(rules, false, {}), (std::vector<std::string>{"DOMAIN,a,DIRECT"}));

  struct Case {
    std::string in, out;
  } cases[] = {{" IP-CIDR,1.0.0.0/8,DIRECT ", "IP-CIDR,1.0.0.0/8,DIRECT,no-resolve"},
               {"IP-CIDR,1.0.0.0/8,DIRECT,NO-RESOLVE", "IP-CIDR,1.0.0.0/8,DIRECT,NO-RESOLVE"},
               {"IP-CIDR,1.0.0.0/8,no-resolve", "IP-CIDR,1.0.0.0/8,no-resolve,no-resolve"},
               {"DOMAIN,a,DIRECT", "DOMAIN,a,DIRECT"},
               {"  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(with_no_resolve(c.in), c.out) << c.in;
}

TEST(RuleAdjustments, RulesBlockReadAndReplaced) {
  const std::string text = "a: 1\nrules:\n  - DOMAIN,a,DIRECT\n    # a comment\n\n  - MATCH,PROXY\nproxies:\n  - x\n";
  auto read = read_rules_block(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), (std::vector<std::string>{"DOMAIN,a,DIRECT", "MATCH,PROXY"}));
  struct Case {
    std::string text;
    std::string result;  // the rules joined by "|", or the message
  } cases[] = {
      {"a: 1\n", ""},
      {"rules: []\n", ""},
      {"rules: [MATCH,PROXY]\n", "The rules block is an inline list, which is not read"},
      {"rules:\n- DOMAIN,a,DIRECT\n# end\n  - MATCH,PROXY\n", "DOMAIN,a,DIRECT"},
      {"rule-providers:\n  - x\nrules:\n  - y\n", "y"},
      // Entries the rule item writer quoted come back as the rules they hold.
      {"rules:\n  - \"DOMAIN,a: b,DIRECT\"\n  - \"DOMAIN-REGEX,a #\\\"\\u0085,DIRECT\"\n  - 'single'\n",
       "DOMAIN,a: b,DIRECT|DOMAIN-REGEX,a #\"\xC2\x85,DIRECT|'single'"},
  };
  for (const auto& c : cases) {
    auto rules = read_rules_block(c.text);
    std::string joined;
    if (!rules.ok()) {
      joined = rules.error().message;
    } else {
      for (const auto& rule : rules.value()) joined += (joined.empty() ? "" : "|") + rule;
    }
    EXPECT_EQ(joined, c.result) << c.text;
  }

  // The block is replaced in its place, or appended; what the rule item
  // writer quotes reads back as the same rule.
  const std::vector<std::string> rules = {"DOMAIN,a: b,DIRECT", "GEOIP,cn,DIRECT,no-resolve", "MATCH,DIRECT"};
  std::string replaced = replace_rules_block(text, rules);
  EXPECT_EQ(replaced,
            "a: 1\nrules:\n  - \"DOMAIN,a: b,DIRECT\"\n  - GEOIP,cn,DIRECT,no-resolve\n  - MATCH,DIRECT\nproxies:\n  - x\n");
  EXPECT_EQ(read_rules_block(replaced).value(), rules);
  EXPECT_EQ(replace_rules_block("a: 1", {"MATCH,PROXY"}), "a: 1\nrules:\n  - MATCH,PROXY\n");
  // Entries at column 0 are read, and replaced with the block.
  EXPECT_EQ(replace_rules_block("rules:\n- a\n- b\nc: 1\n", {"MATCH,PROXY"}), "rules:\n  - MATCH,PROXY\nc: 1\n");
  Json doc = peer::python_yaml_load(replaced);
  EXPECT_EQ(doc["rules"], Json(rules));
  EXPECT_EQ(doc["proxies"], Json::array({"x"}));
}

TEST(RuleAdjustments, FinalMatchTarget) {
  Json request = Json::parse(R"({"rules": ["MATCH,Proxy", "match,foo"]})");
  EXPECT_EQ(final_match_target(std::nullopt, request), RuleAction::Proxy);
  EXPECT_EQ(final_match_target(RuleAction::Reject, request), RuleAction::Reject);
  EXPECT_EQ(final_match_target(std::nullopt, Json::parse(R"({"rules": [" ", 1]})")), std::nullopt);
}

TEST(SmartRules, LinesAndNames) {
  SmartRule a{"r1", "default", {"u", "yaml", "domain", 1, std::string(64, 'a'), "/p", 0}};
  SmartRule b{"r2", "HK", a.resource};
  auto lines = write_smart_rule_lines({a, b});
  EXPECT_EQ(lines[0], "RULE-SET," + smart_rule_set_name("r1") + ",PROXY");
  EXPECT_EQ(lines[1], "RULE-SET," + smart_rule_set_name("r2") + ",HK");
  EXPECT_NE(smart_rule_set_name("r1"), smart_rule_set_name("r2"));

  Lines out;
  write_rule_lines(out, {});
  EXPECT_EQ(out, (Lines{"rules:"}));
  write_rule_lines(out, {"DOMAIN,a: b,DIRECT", "MATCH,PROXY"});
  EXPECT_EQ(out, (Lines{"rules:", "rules:", "  - \"DOMAIN,a: b,DIRECT\"", "  - MATCH,PROXY"}));
  EXPECT_FALSE(read_request_ipv6(Json::parse(R"({"ipv6": "true"})")));
  EXPECT_FALSE(collect_request_strings(Json::parse(R"({"rules": [" ", 3]})"), "rules").has_value());
}

// The policy digest is recomputed by Python's own JSON writer and hashlib:
// the base fingerprint, then each change the digest must follow.
TEST(SmartRules, RoutingPolicyDigestFollowsEveryPartOfThePolicy) {
  EXPECT_EQ(vx::hex_encode(rules_fingerprint({})), vx::sha256_hex(R"({"version":1,"rules":[]})"));
  const std::vector<std::string> rules = {"DOMAIN,a.example,DIRECT", "DOMAIN,q\"uote\\.example,REJECT",
                                          "DOMAIN-SUFFIX,例子.cn,DIRECT", "MATCH,PROXY"};
  SmartRule a{"r1", "default", {"u", "yaml", "domain", 1, std::string(64, 'a'), "/p", 0}};
  SmartRule b{"r2", "HK", {"u", "mrs", "ipcidr", 1, std::string(64, 'b'), "/q", 0}};
  auto changed = [&](auto&& edit) {
    std::vector<SmartRule> copy = {a, b};
    edit(copy);
    return copy;
  };
  const std::vector<std::vector<SmartRule>> cases = {
      {},
      {a, b},
      {b, a},
      changed([](auto& r) { r[0].resource.format = "text"; }),
      changed([](auto& r) { r[0].resource.behavior = "classical"; }),
      changed([](auto& r) { r[1].resource.sha256 = std::string(64, 'c'); }),
      changed([](auto& r) { r[1].id = "r3"; }),
  };
  Json input = Json::array();
  std::set<std::string> digests;
  for (const auto& smart : cases) {
    Json sets = Json::array();
    for (const auto& rule : smart) {
      sets.push_back({smart_rule_set_name(rule.id), rule.resource.sha256, rule.resource.format, rule.resource.behavior});
    }
    input.push_back({{"rules", rules}, {"sets", sets}});
    digests.insert(smart_routing_policy_digest(rules, &smart));
  }
  EXPECT_EQ(digests.size(), cases.size()) << "every change gives a digest of its own";
  EXPECT_EQ(smart_routing_policy_digest(rules, nullptr), smart_routing_policy_digest(rules, &cases[0]));
  std::string out = peer::run_python(
      "import hashlib, json, sys\n"
      "dump = lambda v: json.dumps(v, separators=(',', ':'), ensure_ascii=False).encode()\n"
      "for case in json.load(sys.stdin):\n"
      "    base = hashlib.sha256(dump({'version': 1, 'rules': case['rules']})).hexdigest()\n"
      "    print(hashlib.sha256(dump([base, case['sets']])).hexdigest() if case['sets'] else base)\n",
      input.dump());
  std::string expected;
  for (const auto& smart : cases) expected += smart_routing_policy_digest(rules, &smart) + "\n";
  EXPECT_EQ(out, expected);

  // The version is a string in the document, also when it holds digits only.
  for (const std::string& digest : {std::string(64, '7'), "1234e5" + std::string(58, '0'), std::string(64, 'a')}) {
    Json doc = peer::python_yaml_load("dns:\n" + routing_policy_version_line(digest) + "\n");
    EXPECT_EQ(doc["dns"]["routing-policy-version"], digest);
  }
}

Lines group_lines(const Json& request, const Json* hc, std::optional<DefaultGroup> group, FailoverPolicy policy,
                  std::vector<std::string> members) {
  Lines lines;
  write_proxy_group(lines, request, hc, group, policy, members);
  return lines;
}

TEST(ProxyGroups, TypeUrlIntervalTimeout) {
  FailoverPolicy policy{"failover", 3, 2, 60};
  EXPECT_EQ(group_lines(Json::object(), nullptr, std::nullopt, policy, {"only"}),
            (Lines{"  - name: PROXY", "    type: select", "    proxies:", "      - only"}));
  Json url_test = Json::parse(R"({"urlTest": {"url": " http://t.test/x "}})");
  EXPECT_EQ(group_lines(url_test, nullptr, std::nullopt, policy, {"only"}),
            (Lines{"  - name: PROXY", "    type: url-test", "    url: \"http://t.test/x\"", "    interval: 300",
                   "    proxies:", "      - only"}));
  auto fallback = group_lines(Json::object(), nullptr, std::nullopt, policy, {"a", "b", "443"});
  EXPECT_EQ(fallback, (Lines{"  - name: PROXY", "    type: fallback", "    url: \"" + default_test_url() + "\"",
                             "    interval: 300", "    fail-threshold: 3", "    success-threshold: 2",
                             "    switch-cooldown: 60", "    proxies:", "      - a", "      - b", "      - \"443\""}));
  policy.runtime_strategy = "latency";
  EXPECT_EQ(group_lines(Json::object(), nullptr, std::nullopt, policy, {"a", "b"})[1], "    type: url-test");

  struct Case {
    std::string hc;
    std::string request;
    std::string interval;
    std::string timeout;
  } cases[] = {
      {R"({"interval": 500})", "{}", "    interval: 1", ""},
      {R"({"interval": 90000, "timeout": 2.7})", "{}", "    interval: 90", "    timeout: 2"},
      {"{}", R"({"urlTest": {"intervalSec": 0.5, "timeoutSec": 5}})", "    interval: 1", "    timeout: 5000"},
      {R"({"interval": -5})", R"({"urlTest": {"interval": "x", "timeout": 1500}})", "    interval: 300",
       "    timeout: 1500"},
  };
  for (const auto& c : cases) {
    Json hc = Json::parse(c.hc);
    auto lines = group_lines(Json::parse(c.request), &hc, std::nullopt, policy, {"a", "b"});
    EXPECT_EQ(lines[3], c.interval) << c.hc;
    EXPECT_EQ(lines[4] == c.timeout || (c.timeout.empty() && lines[4] == "    proxies:"), true) << c.hc << lines[4];
  }

  for (auto [ms, written] : {std::pair{1500, "1"}, {1999, "1"}, {2999, "2"}, {3000, "3"}, {10, "1"}}) {
    DefaultGroup group{DefaultGroup::Kind::kFallback, HealthCheck{"", 1000, 5},
                       FailoverSettings{0, 1, static_cast<std::uint64_t>(ms)}};
    auto lines = group_lines(Json::object(), nullptr, group, policy, {"a"});
    EXPECT_EQ(lines[4], "    timeout: 5");
    EXPECT_EQ(lines[7], std::string("    switch-cooldown: ") + written);
  }
}

TEST(ProxyGroups, SmartRoutingRegions) {
  SmartRoutingCatalogue catalogue;
  catalogue.default_proxy_name = "node-0";
  catalogue.rules = {{"1", "US", {}}, {"2", "HK", {}}, {"3", "reject", {}}};
  catalogue.nodes = {Json::parse(R"({"flag": "HK", "name": "h1"})"), Json::parse(R"({"flag": "JP", "name": "j"})"),
                     Json::parse(R"({"flag": "HK"})"), Json::parse(R"({"flag": "HK", "name": "h: 2"})")};
  Lines lines;
  write_proxy_groups(lines, catalogue, {"failover", 3, 2, 60}, false);
  ASSERT_EQ(lines.size(), 4u + 11u + 9u);
  EXPECT_EQ(lines[4], "  - name: HK");
  EXPECT_EQ(lines[12], "      - h1");
  EXPECT_EQ(lines[13], "      - \"h: 2\"");
  EXPECT_EQ(lines[14], "      - PROXY");
  EXPECT_EQ(lines[15], "  - name: US");
  EXPECT_EQ(lines.back(), "      - PROXY");
  Lines all;
  write_proxy_groups(all, catalogue, {"failover", 3, 2, 60}, true);
  EXPECT_EQ(all.size(), 4u + 11u + 9u * 3 + 10u);
}

std::string proxy_text(const std::string& server_json, const std::string& options_json = "null", bool block = false) {
  Lines lines;
  Json options = Json::parse(options_json);
  auto r = write_proxies(lines, Json::parse(server_json), "n", &options, block);
  if (!r.ok()) return "error: " + r.error().message;
  return join_yaml_lines(lines);
}

TEST(ProxyEntries, ShadowsocksFieldsAndKinds) {
  EXPECT_EQ(proxy_text(R"({"ip": " ", "host": "h.test", "port": "+8388"})"),
            "  - name: n\n    type: ss\n    server: h.test\n    port: 8388\n    cipher: aes-256-gcm\n"
            "    password: \"\"\n    udp: true\n");
  struct Case {
    std::string server;
    std::string contains;
  } cases[] = {
      {R"({"port": 1})", "error: proxy 'n' has no server address"},
      {R"({"server": "s", "port": 0})", "error: proxy 'n' has no port from 1 to 65535"},
      {R"({"server": "s", "port": 443.0})", "error: proxy 'n' has no port"},
      {R"({"server": "s", "port": " 443"})", "error: proxy 'n' has no port"},
      {R"({"server": "s", "port": 65536})", "error: proxy 'n' has no port"},
      {R"({"server": "s", "port": 1, "type": "Shadowsocks"})", "    type: ss\n"},
      {R"({"server": "s", "port": 1, "type": "ssr", "protocolType": "ss"})", "error: proxy kind keys"},
      {R"({"server": "s", "port": 1, "type": 5})", "error: proxy kind key 'type' must be a string"},
      {R"({"server": "s", "port": 1, "type": " ", "protocolType": "SSR"})", "    type: ssr\n"},
      {R"({"server": "s", "port": 1, "type": "vmess"})", "error: unsupported proxy kind: vmess"},
      {R"({"server": "s", "port": 1, "protocol": "origin", "obfs": "plain"})", "    type: ss\n"},
      {R"({"server": "s", "port": 1, "protocol": "origin", "obfs": "tls"})", "    type: ssr\n"},
      {R"({"server": "s", "port": 1, "protocol": "auth_aes128_md5"})", "    protocol: auth_aes128_md5\n"},
      {R"({"server": "s", "port": 1, "obfsParam": "x"})", "    obfs: plain\n    obfs-param: x\n"},
      {R"({"server": "s", "port": 1, "passwd": "", "password": "p w"})", "    password: \"p w\"\n"},
      {R"({"server": "s", "port": 1, "userId": 4294967296, "user_id": "+7"})", "    user-id: 7\n"},
      {R"({"server": "s", "port": 1, "userId": 0})", "    udp: true\n"},
      {R"({"server": "s", "port": 1, "type": "ssr", "userPass": "k", "userId": 7})",
       "    user-id: 7\n    user-pass: k\n    protocol: origin\n    obfs: plain\n    uot:\n      mode: force\n"
       "      fallback-to-udp: false\n      tcp-nodelay: true\n      connect-timeout-ms: 3000\n"},
      {R"({"server": "s", "port": 1, "uot": "off"})", "    udp: true\n"},
      {R"({"server": "s", "port": 1, "uot": "prefer"})", "    udp: true\n    uot:\n      mode: prefer\n"},
      {R"({"server": "s", "port": 1, "uot": {"mode": "force", "connectTimeoutMs": 2500.9, "tcpNodelay": false}})",
       "    uot:\n      mode: force\n      tcp-nodelay: false\n      connect-timeout-ms: 2500\n"},
      {R"({"server": "s", "port": 1, "protocol": "x", "obfs": "y", "type": "ss"})", "    udp: true\n"},
  };
  for (const auto& c : cases) {
    std::string text = proxy_text(c.server);
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.server << "\n" << text;
    if (c.contains == "    udp: true\n" && text.rfind("error", 0) != 0) {
      EXPECT_EQ(text.substr(text.size() - c.contains.size()), c.contains) << c.server;
    }
  }
  EXPECT_NE(proxy_text(R"({"server": "s", "port": 1})", R"({"mode": "prefer", "connectTimeoutMs": 0})")
                .find("      mode: prefer\n"),
            std::string::npos);
  EXPECT_NE(proxy_text(R"({"server": "s", "port": 1})", "null", true).find("    udp: true\n    preconnect:\n"),
            std::string::npos);
}

// Names, servers and secrets from a subscription are written as scalars: a
// crafted name cannot add keys or entries.
TEST(ProxyEntries, OutsideTextsStayScalars) {
  Lines lines = {"proxies:"};
  Json server = Json::parse(R"({"server": "s\n    type: vmess", "port": 1, "password": "a #b", "cipher": "x: y"})");
  ASSERT_TRUE(write_proxies(lines, server, "n\n  - name: evil", nullptr, false).ok());
  auto loaded = peer::python_yaml_load(join_yaml_lines(lines));
  ASSERT_EQ(loaded["proxies"].size(), 1u);
  EXPECT_EQ(loaded["proxies"][0]["name"], "n\n  - name: evil");
  EXPECT_EQ(loaded["proxies"][0]["server"], "s\n    type: vmess");
  EXPECT_EQ(loaded["proxies"][0]["type"], "ss");
  EXPECT_EQ(loaded["proxies"][0]["password"], "a #b");
  EXPECT_EQ(loaded["proxies"][0]["cipher"], "x: y");
}

TEST(ProxyItems, UniqueNamesAndOptionBlock) {
  std::vector<Json> proxies = {Json::object(), Json::parse(R"({"name": "My Proxy"})"),
                               Json::parse(R"({"name": "My Proxy"})"), Json::parse("{\"name\": \"\xe4\xb8\xad\"}"),
                               Json::parse(R"({"name": "--a--"})"), Json::parse(R"({"name": "a_b.c"})"),
                               Json::parse(R"({"name": "outbound-1"})")};
  EXPECT_EQ(unique_outbound_names(proxies),
            (std::vector<std::string>{"outbound-1", "My-Proxy", "My-Proxy-2", "outbound", "a", "a_b.c",
                                      "outbound-1-2"}));

  std::string text =
      "proxies:\n  - name: a\n    type: 'vmess'\n  - name: b\n    type: http\n  - name: c\n    type: ss\n"
      "    preconnect:\n      enabled: false\n\n    udp: true\nrules:\n  - MATCH,DIRECT\n";
  auto added = edit_proxy_items(text, true);
  ASSERT_TRUE(added.ok());
  std::string block =
      "    preconnect:\n      enabled: true\n      capacity: 1\n      max-idle-ms: 15000\n      active-window-ms: 30000\n";
  EXPECT_EQ(added.value(), "proxies:\n  - name: a\n    type: 'vmess'\n" + block +
                               "  - name: b\n    type: http\n  - name: c\n    type: ss\n    udp: true\n" + block +
                               "rules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(edit_proxy_items(added.value(), true).value(), added.value());
  EXPECT_EQ(edit_proxy_items(added.value(), false).value(),
            "proxies:\n  - name: a\n    type: 'vmess'\n  - name: b\n    type: http\n  - name: c\n    type: ss\n"
            "    udp: true\nrules:\n  - MATCH,DIRECT\n");
  // The type's words are split at Unicode white space, as the line is trimmed.
  struct TypeLine {
    std::string type;
    bool takes_block;
  } type_lines[] = {
      {"ss\xc2\xa0x", true},           // a no-break space between two words
      {"http\xe3\x80\x80vmess", true},  // an ideographic space
      {"\"ssh\xe2\x80\x83\"", true},    // an em space inside the quotes
      {"ss\xc2\x85x", true},            // U+0085 is white space here
      {"ssx", false},
      {"'socks5 '", true},
      {"Vless", false},
  };
  for (const TypeLine& line : type_lines) {
    auto edited = edit_proxy_items("proxies:\n  - name: a\n    type: " + line.type + "\n", true);
    ASSERT_TRUE(edited.ok()) << line.type;
    EXPECT_EQ(edited.value().find("    preconnect:") != std::string::npos, line.takes_block) << line.type;
  }
  EXPECT_EQ(edit_proxy_items("mode: rule", false).value(), "mode: rule\n");
  EXPECT_EQ(edit_proxy_items("mode: rule", true).error().message, "the compiled configuration has no proxies section");
  EXPECT_EQ(edit_proxy_items("proxies:\nmode: rule", true).error().message,
            "the compiled configuration's proxies section has no entries");
}

TEST(TunSection, DeviceValueAndBlock) {
  Json request = Json::parse(R"({"tunFd": 9, "deviceId": "wintun"})");
  Json twelve = "12";
  Json seven = " 7 ";
  Json five = 5;
  Json negative = -5;
  Json named = "utun9";
  EXPECT_EQ(tun_device_value(&twelve, nullptr, request), "fd://12");
  EXPECT_EQ(tun_device_value(nullptr, &seven, request), "fd://7");
  EXPECT_EQ(tun_device_value(nullptr, &five, request), "fd://5");
  EXPECT_EQ(tun_device_value(nullptr, &negative, request), "wintun");
  EXPECT_EQ(tun_device_value(&named, nullptr, request), "utun9");
  EXPECT_EQ(tun_device_text("dev://tun0"), "dev://tun0");
  EXPECT_EQ(tun_device_text(""), "");

  EXPECT_EQ(set_tun_device_id("tun:\n  enable: false\n", std::string("fd://12")),
            "tun:\n  device-id: \"fd://12\"\n  enable: true\n  route-all: true\n  dns-hijack: true\n");
  EXPECT_EQ(set_tun_device_id("tun:\n    device-id: x\n\tenable: no\ndns: 1\n", std::string("utun9")),
            "tun:\n    device-id: utun9\n enable: true\n  route-all: true\n  dns-hijack: true\ndns: 1\n");
  EXPECT_EQ(set_tun_device_id("a: 1  ", std::nullopt), "a: 1  \n");
  EXPECT_EQ(set_tun_device_id("a: 1\n", std::nullopt), "a: 1\n");
  auto added = set_tun_device_id("mode: rule\n", std::string("fd://3"));
  auto loaded = peer::python_yaml_load(added);
  EXPECT_EQ(loaded["tun"]["device-id"], "fd://3");
  EXPECT_EQ(loaded["tun"]["enable"], true);
}

}  // namespace
}  // namespace vx::compiler
