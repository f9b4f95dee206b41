// Independent checks against the Debian Python YAML libraries and ipaddress:
// what our writer emits must load in PyYAML to the same structure we read,
// plain scalars must type as ruamel.yaml (YAML 1.2) types them outside its
// listed extensions, and bind addresses must parse as ipaddress does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "config/model/config_reader.h"
#include "config/model/listener_model.h"
#include "config/model/outbound_model.h"
#include "config/model/provider_model.h"
#include "config/model/read_error.h"
#include "yaml/yaml_text.h"
#include "config/model/yaml_writer.h"
#include "platform/process.h"

namespace vx::config {
namespace {

using nlohmann::json;

const char* kPython = "/usr/bin/python3";

json run_python(const std::string& script, const json& input) {
  platform::ProcessSpec spec;
  spec.program = kPython;
  spec.arguments = {"-c", script};
  spec.capture_output = true;
  spec.stdin_text = input.dump();
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return json();
  EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  return json::parse(outcome.value().standard_output, nullptr, false);
}

json float_json(double f) {
  if (std::isnan(f)) return json{{"f", "nan"}};
  if (std::isinf(f)) return json{{"f", f < 0 ? "-inf" : "inf"}};
  return json{{"f", f}};
}

json to_json(const YamlValue& v) {
  switch (v.kind()) {
    case YamlKind::kNull: return nullptr;
    case YamlKind::kBool: return v.as_bool();
    case YamlKind::kUnsigned: return v.as_unsigned();
    case YamlKind::kNegative: return v.as_negative();
    case YamlKind::kBigInteger: return json{{"big", v.text()}};
    case YamlKind::kFloat: return float_json(v.as_float());
    case YamlKind::kString: return v.text();
    case YamlKind::kSequence: {
      json a = json::array();
      for (const YamlValue& item : v.items()) a.push_back(to_json(item));
      return a;
    }
    case YamlKind::kMapping: {
      json pairs = json::array();
      for (const YamlPair& p : v.pairs()) pairs.push_back(json::array({to_json(p.first), to_json(p.second)}));
      return json{{"map", pairs}};
    }
    case YamlKind::kTagged: return json{{"tag", std::string(tag_name(v.text()))}, {"v", to_json(v.inner())}};
  }
  return nullptr;
}

// PyYAML (YAML 1.1 resolver) with mappings kept as ordered pairs and local
// tags kept around the value they carry.
const char* kPyYamlDump = R"PY(
import sys, json, math, yaml
class L(yaml.SafeLoader): pass
def conv(x):
    if isinstance(x, float):
        if math.isnan(x): return {"f": "nan"}
        if math.isinf(x): return {"f": "inf" if x > 0 else "-inf"}
        return {"f": x}
    if isinstance(x, int) and not isinstance(x, bool) and not -2**63 <= x < 2**64: return {"big": str(x)}
    if isinstance(x, bool) or x is None or isinstance(x, (int, str)): return x
    if isinstance(x, Pairs): return {"map": [[conv(k), conv(v)] for k, v in x]}
    if isinstance(x, list): return [conv(i) for i in x]
    if isinstance(x, Tagged): return {"tag": x.tag, "v": conv(x.value)}
    raise TypeError(type(x))
class Pairs(list): pass
class Tagged:
    def __init__(self, tag, value): self.tag, self.value = tag, value
def pairs(loader, node):
    return Pairs((loader.construct_object(k, deep=True), loader.construct_object(v, deep=True)) for k, v in node.value)
def tagged(loader, suffix, node):
    if isinstance(node, yaml.ScalarNode):
        node = yaml.ScalarNode(loader.resolve(yaml.ScalarNode, node.value, (True, False)), node.value, style=node.style)
    elif isinstance(node, yaml.SequenceNode):
        node = yaml.SequenceNode('tag:yaml.org,2002:seq', node.value)
    else:
        node = yaml.MappingNode('tag:yaml.org,2002:map', node.value)
    return Tagged(suffix, loader.construct_object(node, deep=True))
L.add_constructor('tag:yaml.org,2002:map', pairs)
L.add_multi_constructor('!', tagged)
docs = json.load(sys.stdin)
print(json.dumps([conv(yaml.load(d, Loader=L)) for d in docs]))
)PY";

TEST(PythonChecks, EmittedYamlLoadsInPyYamlToTheSameStructure) {
  const char* sources[] = {
      "a: 1\nb: [x, 'yes', 'no', 'on', 'y', 'null', '~', '1.5', '0x10', '1_000', '', ' lead', 'a: b', '#c',"
      " \"tab\\tnew\\nline\", caf\u00e9, '2024-01-02', '12:30', '=', '<<', '.inf', 'NaN']\n",
      "- {}\n- []\n- !brutal {up: 1, down: 2.5}\n- !otp\n- -7\n- 1e+300\n- .nan\n- -.inf\n- 0.1\n- 5e-324\n"
      "- 18446744073709551615\n- -9223372036854775808\n- 100.0\n",
      "nested:\n  - - 1\n    - 2\n  - k: !t\n      - deep\n  - !s 'text'\n",
      "\"\\x01\\x7f\\u0085\\u2028\\ufeff\": control\n",
      "proxies:\n- {name: a, type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, udp: true}\n",
  };
  json docs = json::array();
  json ours = json::array();
  for (const char* source : sources) {
    YamlValue v = yaml::parse_yaml_text(source).value();
    std::string emitted = yaml::emit_yaml_text(v);
    docs.push_back(emitted);
    ours.push_back(to_json(yaml::parse_yaml_text(emitted).value()));
    EXPECT_EQ(yaml::parse_yaml_text(emitted).value(), v) << emitted;
  }
  // Every writer's output goes the same way.
  ShadowQuicInbound quic;
  quic.congestion_control = ShadowQuicBrutalConfig{1, 2, 1.1, 0.8, 3, true};
  quic.alpn = {"h3"};
  Hysteria2Inbound hy2;
  hy2.masquerade = Hy2Masquerade(Hy2MasqueradeConfig{Hy2MasqueradeString{"x", {{"B", "2"}, {"A", "1"}}, 404}});
  HttpProxyProviderDef http_provider;
  http_provider.size_limit = -1;
  http_provider.health_check.expected_status = {{200, 200}, {300, 399}};
  std::vector<YamlValue> written = {
      write_inbound_opts(quic), write_inbound_opts(hy2), write_outbound_proxy_provider_def(http_provider),
      write_rule_provider_def(InlineRuleProviderDef{}), write_dns_section(default_dns()),
      write_inbound_provider_def(InboundFileProvider{"p", std::nullopt, ""}),
      write_outbound_proxy_protocol(SshOutbound{{}, "4", "root", {}, {}, {}, {}, {},
                                                TotpOption(TotpCommon{"s", 1, 30, 6, TotpAlgorithm::kSha1})}),
      write_outbound_proxy_protocol(TuicOutbound{}), write_outbound_proxy_protocol(VlessOutbound{})};
  for (const YamlValue& v : written) {
    std::string emitted = yaml::emit_yaml_text(v);
    docs.push_back(emitted);
    ours.push_back(to_json(yaml::parse_yaml_text(emitted).value()));
    EXPECT_EQ(yaml::parse_yaml_text(emitted).value(), v) << emitted;
  }
  json theirs = run_python(kPyYamlDump, docs);
  ASSERT_TRUE(theirs.is_array());
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << docs[i].get<std::string>();
}

// ruamel.yaml in YAML 1.2 mode, reporting each plain scalar's kind.
const char* kRuamelTypes = R"PY(
import sys, json, math, datetime
import ruamel.yaml
y = ruamel.yaml.YAML(typ='safe', pure=True)
out = []
for s in json.load(sys.stdin):
    try:
        v = y.load('- ' + s)[0]
    except Exception:
        out.append({"kind": "error"}); continue
    if v is None: out.append({"kind": "null"})
    elif isinstance(v, bool): out.append({"kind": "bool", "v": v})
    elif isinstance(v, int): out.append({"kind": "int", "v": str(v)})
    elif isinstance(v, float):
        out.append({"kind": "float", "v": "nan" if math.isnan(v) else repr(v)})
    elif isinstance(v, str): out.append({"kind": "str", "v": v})
    else: out.append({"kind": type(v).__name__})
print(json.dumps(out))
)PY";

TEST(PythonChecks, ScalarTypingMatchesRuamelOutsideItsExtensions) {
  // Where ruamel goes beyond the core schema: binary, underscores, signed
  // hex/octal, timestamps, its "=" and "<<" tags.
  const std::pair<const char*, const char*> extensions[] = {
      {"0b101", "str"},  {"1_000", "str"}, {"1__0", "str"},         {"+0x1", "str"},
      {"-0o7", "str"},   {"2024-01-02", "str"}, {"=", "str"},        {"<<", "str"},
  };
  const char* corpus[] = {
      "~",     "null",  "NULL",  "Null", "nULL", "true",  "False", "TRUE", "yes",   "no",    "on",    "off",
      "y",     "8080",  "+8080", "08080", "-1",  "-0",    "0x1F",  "0o17", "0x",    "0o",    "0xG",   "1.5",
      "80.0",  "1e3",   "1E3",   "1e+3", "-1e-3", ".5",   "-.5",   "1.",   "0.",    "+.inf", ".Inf",  "-.INF",
      ".nan",  ".NaN",  "1e400", "e5",   "12:30", "0123", "00",    "+1",   "1.2.3", "abc",   "a b",   "http://x",
      "1e",    ".",     "+",    "0x1f",  "0o8",  "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "000018446744073709551616", "-100000000000000000000000000000000000000000",
  };
  json input = json::array();
  for (const char* s : corpus) input.push_back(s);
  for (const auto& e : extensions) input.push_back(e.first);
  json theirs = run_python(kRuamelTypes, input);
  ASSERT_TRUE(theirs.is_array());
  ASSERT_EQ(theirs.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::string s = input[i];
    YamlValue v = yaml::parse_yaml_text("- " + s).value().items().at(0);
    std::string kind = v.is_null() ? "null" : v.is_bool() ? "bool" : v.is_integer() ? "int" : v.is_number() ? "float" : "str";
    if (i >= std::size(corpus)) {
      EXPECT_EQ(kind, extensions[i - std::size(corpus)].second) << s;
      continue;
    }
    ASSERT_EQ(theirs[i]["kind"], kind) << s;
    if (kind == "int") {
      EXPECT_EQ(theirs[i]["v"], format_number(v)) << s;
    }
    if (kind == "str") {
      EXPECT_EQ(theirs[i]["v"], v.text()) << s;
    }
    if (kind == "bool") {
      EXPECT_EQ(theirs[i]["v"], v.as_bool()) << s;
    }
    if (kind == "float" && !std::isnan(v.as_float())) {
      EXPECT_EQ(std::stod(std::string(theirs[i]["v"]) == "inf" ? "inf" : std::string(theirs[i]["v"])), v.as_float())
          << s;
    }
  }
}

const char* kIpAddress = R"PY(
import sys, json, ipaddress
out = []
for s in json.load(sys.stdin):
    try:
        a = ipaddress.ip_address(s)
        out.append([a.packed.hex(), str(a)])
    except ValueError:
        out.append(None)
print(json.dumps(out))
)PY";

TEST(PythonChecks, BindAddressesAgreeWithIpaddress) {
  const char* corpus[] = {"0.0.0.0", "192.168.1.10", "2001:db8:0:0:1:0:0:1", "1:0:0:2:0:0:3:4", "::1.2.3.4",
                          "1:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:1", "FFFF::", "255.255.255.255", "256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5",
                          "1.2.3.04", "fe80::1", "FE80::1", "::1", "::ffff:1.2.3.4", "2001:db8::1:0:0:1",
                          "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1::2::3", "[::1]", "12345::", "::ffff:01.2.3.4",
                          "g::1", "", " 1.2.3.4", "1.2.3.4 ", "0x1.2.3.4", "1.2.3.-4", ":::", "1:2:3:4:5:6:1.2.3.4"};
  json input = json::array();
  for (const char* s : corpus) input.push_back(s);
  json theirs = run_python(kIpAddress, input);
  ASSERT_TRUE(theirs.is_array());
  for (std::size_t i = 0; i < std::size(corpus); ++i) {
    auto ours = parse_bind_address(corpus[i]);
    EXPECT_EQ(ours.ok(), !theirs[i].is_null()) << corpus[i];
    if (ours.ok() && !theirs[i].is_null()) {
      const IpAddress& ip = ours.value();
      std::string hex;
      char buf[3];
      for (std::size_t b = 0; b < (ip.v6 ? 16u : 4u); ++b) {
        std::snprintf(buf, sizeof buf, "%02x", ip.bytes[b]);
        hex += buf;
      }
      EXPECT_EQ(hex, theirs[i][0].get<std::string>()) << corpus[i];
      // Python spells IPv4-mapped addresses in hexadecimal; RFC 5952 keeps them mixed.
      if (!ip.v6 || hex.substr(0, 24) != "00000000000000000000ffff") {
        EXPECT_EQ(ip.to_string(), theirs[i][1].get<std::string>()) << corpus[i];
      }
    }
  }
}

// The document writer of this test: every section of Config the reader owns,
// in the reader's own spellings, so the round trip covers the whole record.
YamlValue write_config_for_test(const Config& c) {
  YamlValue m = YamlValue::mapping();
  auto port = [&](const char* key, const std::optional<std::uint16_t>& p) {
    if (p) yaml_put_u64(m, key, *p);
  };
  port("port", c.port);
  port("socks-port", c.socks_port);
  port("mixed-port", c.mixed_port);
  yaml_put_string_list(m, "authentication", c.authentication);
  if (c.allow_lan) yaml_put_bool(m, "allow-lan", *c.allow_lan);
  yaml_put_string(m, "bind-address", c.bind_address.to_string());
  yaml_put_string(m, "mode", run_mode_word(c.mode));
  yaml_put_string(m, "log-level", log_level_word(c.log_level));
  yaml_put_i64(m, "keep-alive-idle", c.keep_alive_idle);
  yaml_put_bool(m, "ipv6", c.ipv6);
  yaml_put_optional_u64(m, "udp-timeout", c.udp_timeout);
  m.put("dns", write_dns_section(c.dns));
  if (c.proxies) {
    std::vector<YamlValue> items;
    for (const auto& p : *c.proxies) {
      YamlValue entry = open_tagged_variant_mapping(outbound_kind_word(p.kind));
      for (const YamlPair& pair : p.body.pairs()) entry.put(pair.first, pair.second);
      items.push_back(std::move(entry));
    }
    m.put("proxies", YamlValue::sequence(std::move(items)));
  }
  yaml_put_optional_string_list(m, "rules", c.rules);
  YamlValue hosts = YamlValue::mapping();
  for (const auto& [k, v] : c.hosts) yaml_put_string(hosts, k, v);
  m.put("hosts", std::move(hosts));
  if (c.inbound_providers) {
    YamlValue providers = YamlValue::mapping();
    for (const auto& [name, def] : *c.inbound_providers) providers.put(name, write_inbound_provider_def(def));
    m.put("inbound-providers", std::move(providers));
  }
  if (c.tun) {
    YamlValue t = YamlValue::mapping();
    yaml_put_bool(t, "enable", c.tun->enable);
    yaml_put_string(t, "device-id", c.tun->device_id);
    yaml_put_optional_string_list(t, "routes", c.tun->routes);
    yaml_put_u64(t, "route-table", c.tun->route_table);
    m.put("tun", std::move(t));
  }
  return m;
}

TEST(PythonChecks, ConfigRoundTripsThroughTheWriterAndPyYaml) {
  const char* source = R"(
port: 7890
mixed-port: '7891'
authentication: ['user:pass']
allow-lan: true
bind-address: '::'
mode: !global
log-level: warning
keep-alive-idle: -3
ipv6: true
udp-timeout: 60
dns:
  enable: true
  listen: {udp: ':53', doh: {addr: ':443'}}
  enhanced-mode: fake-ip
  nameserver-policy: {'+.example': [1.1.1.1, 8.8.8.8], other: 9.9.9.9}
  edns-client-subnet: {ipv6: '2001:db8::/56'}
proxies:
- {name: 'a "quoted" name', type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm, password: 'yes'}
- {type: vless, name: v, server: v.example, port: 443, uuid: 00000000-0000-0000-0000-000000000000, flow: ~,
   alpn: [h2, http/1.1]}
rules: ['DOMAIN-SUFFIX,example.com,DIRECT', 'MATCH,Proxy']
hosts: {'router.lan': 192.168.1.1}
inbound-providers:
  h: {type: http, url: 'https://x/y', interval: 3600, path: ./p.yaml}
  f: [file, ./f.yaml, ~]
tun: {enable: true, device: utun9, routes: ['0.0.0.0/1']}
)";
  Config original = read_config_text(source).value();
  std::string emitted = yaml::emit_yaml_text(write_config_for_test(original));
  auto again = read_config_text(emitted);
  ASSERT_TRUE(again.ok()) << emitted << again.error().message;
  EXPECT_EQ(again.value(), original) << emitted;

  json theirs = run_python(kPyYamlDump, json::array({emitted}));
  ASSERT_TRUE(theirs.is_array());
  EXPECT_EQ(theirs[0], to_json(yaml::parse_yaml_text(emitted).value())) << emitted;
}

}  // namespace
}  // namespace vx::config
