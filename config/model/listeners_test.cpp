#include "config/model/listeners.h"

#include <gtest/gtest.h>

#include "config/model/config_reader.h"
#include "config/model/test_util.h"

namespace vx::config::inbound {
namespace {

using test_util::Case;
using test_util::yaml;

Result<TypedInboundOpts> read(std::string_view text) { return read_inbound_listener_entry(yaml(text)); }

void run(const std::vector<Case>& cases) {
  test_util::expect_cases([](const YamlValue& v) { return read_inbound_listener_entry(v); }, cases, "invalid_config");
}

constexpr std::string_view kAllTags =
    "expected one of `http`, `socks`, `mixed`, `tunnel`, `relay`, `shadowsocks`, `shadowsocks-r`, `shadowsocksr`, "
    "`ssr`, `anytls`, `hysteria2`, `shadow-quic`, `shadowquic`";

TEST(ListenerKinds, SelectionAndTypeSpellings) {
  std::string vmess = "unknown variant `vmess`, " + std::string(kAllTags);
  std::string ssr = "unknown variant `SSR`, " + std::string(kAllTags);
  run({
      {"{type: vmess, name: a, listen: '*', port: 1}", vmess},
      {"{type: SSR}", ssr},
      {"{name: a, listen: '*', port: 1}", "missing field `type`"},
      {"{type: 1, name: a}", "invalid type: integer `1`, expected variant identifier"},
      {"[]", "missing field `type`"},
      {"[socks, a, '*', 1]", "invalid type: sequence, expected struct variant InboundOpts::Socks"},
      {"[hysteria2]", "invalid type: sequence, expected struct variant InboundOpts::Hysteria2"},
      {"plain", "invalid type: string \"plain\", expected internally tagged enum InboundOpts"},
      {"{type: http, type: socks}", "duplicate field `type`"},
  });
  for (auto [tag, index] : std::vector<std::pair<std::string_view, std::size_t>>{
           {"ssr", 6}, {"shadowsocksr", 6}, {"shadowsocks-r", 6}, {"shadow-quic", 9}, {"shadowquic", 9}, {"http", 0}}) {
    auto r = match_inbound_listener_tag(tag);
    ASSERT_TRUE(r.ok()) << tag;
    EXPECT_EQ(r.value(), index) << tag;
  }
  EXPECT_FALSE(match_inbound_listener_tag("Http").ok());
  EXPECT_FALSE(match_inbound_listener_tag("shadow_quic").ok());
}

TEST(ListenerKinds, CommonFields) {
  auto r = read("{type: http, name: h, listen: '*', port: 7890}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& h = std::get<HttpInbound>(r.value()).common;
  EXPECT_EQ(h.name, "h");
  EXPECT_EQ(h.listen.to_string(), "0.0.0.0");
  EXPECT_FALSE(h.allow_lan);
  EXPECT_EQ(h.port, 7890);
  EXPECT_FALSE(h.fw_mark || h.governance_profile || h.proxy || h.rule || h.mitm_profile || h.accept_proxy_protocol);

  for (auto [listen, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"localhost", "127.0.0.1"}, {"'::'", "::"}, {"'[::]'", "::"}, {"'::1'", "::1"}}) {
    auto l = read("{type: http, name: h, port: 1, listen: " + std::string(listen) + "}");
    ASSERT_TRUE(l.ok()) << listen;
    EXPECT_EQ(std::get<HttpInbound>(l.value()).common.listen.to_string(), want);
  }
  run({
      {"{type: http, name: h, port: 1, listen: '[::1]'}", "invalid bind address: [::1]"},
      {"{type: http, name: h, port: 1, listen: '0.0.0.0:80'}", "invalid bind address: 0.0.0.0:80"},
      {"{type: http, name: h, listen: '*', port: 0}", ""},
      {"{type: http, name: h, listen: '*', port: 65536}", "invalid value: integer `65536`, expected u16"},
      {"{type: http, name: h, listen: '*', port: -1}", "invalid value: integer `-1`, expected u16"},
      {"{type: http, name: h, listen: '*', port: '80'}", "invalid type: string \"80\", expected u16"},
      {"{type: http, name: h, listen: '*', port: 1, allow-lan: 'true'}",
       "invalid type: string \"true\", expected a boolean"},
      {"{type: socks, name: h, listen: '*', port: 1, udp: null}", "invalid type: unit value, expected a boolean"},
      {"{type: http, name: h, listen: '*', port: 1, fw-mark: null}", ""},
      {"{type: http, name: h, listen: '*', port: 1, fw-mark: 4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{type: http, Name: h, listen: '*', port: 1, 3: x, unknown: [1]}", "missing field `name`"},
      {"{type: http, name: h, listen: '*', port: 1, true: x}", "invalid type: boolean `true`, expected field identifier"},
      {"{type: http, name: h, listen: '*', port: 1, ~: x}", "invalid type: unit value, expected field identifier"},
      {"{type: http, listen: '*'}", "missing field `name`"},
      {"{type: http, name: a, listen: '*'}", "missing field `port`"},
      {"{type: http, name: a, port: 1}", "missing field `listen`"},
      {"{type: socks, udp: true, 'udp': false}", "duplicate field `udp`"},
      {"{type: http, name: a, name: b, listen: '*', port: 1}", "duplicate field `name`"},
      {"{type: http, name: 1, listen: '*', port: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: http, name: a, listen: '*', port: 1, proxy: ~, rule: ~, mitm-profile: '', governance-profile: g}", ""},
  });
  auto s = read("{type: socks, name: s, listen: '*', port: 1}");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::get<SocksInbound>(s.value()).udp);
}

TEST(ListenerKinds, TunnelAndRelay) {
  run({
      {"{type: tunnel, name: t, listen: '*', port: 1}", "missing field `network`"},
      {"{type: tunnel, name: t, listen: '*', port: 1, network: [tcp]}", "missing field `target`"},
      {"{type: tunnel, network: tcp, target: x}", "invalid type: string \"tcp\", expected a sequence"},
      {"{type: tunnel, network: ~, target: x}", "invalid type: unit value, expected a sequence"},
      {"{type: tunnel, network: [1], target: x}", "invalid type: integer `1`, expected a string"},
      {"{type: relay, name: r, listen: '*', port: 1, proxy-protocol: ~}", ""},
      {"{type: relay, name: r, listen: '*', port: 1, proxy-protocol: {}}", "missing field `accept`"},
      {"{type: relay, proxy-protocol: {accept: ~}}", "invalid type: unit value, expected struct ProxyProtocolAccept"},
      {"{type: relay, proxy-protocol: {accept: {version: v1, key: ''}}}", "PROXY protocol key must not be empty"},
      {"{type: relay, proxy-protocol: []}", "invalid length 0, expected struct RelayProxyProtocol with 1 element"},
      {"{type: relay, proxy-protocol: [{version: v1}, 2]}", "invalid length 2, expected 1 element in sequence"},
      {"{type: relay, proxy-protocol: x}", "invalid type: string \"x\", expected struct RelayProxyProtocol"},
      // A duplicated own key wins over a missing common field.
      {"{type: relay, network: [a], network: [b]}", "duplicate field `network`"},
  });
  auto r = read("{type: relay, name: r, listen: '*', port: 1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<RelayInbound>(r.value()).network, StringList{"tcp"});
  EXPECT_FALSE(std::get<RelayInbound>(r.value()).proxy_protocol);
  auto t = read("{type: tunnel, name: t, listen: '*', port: 1, network: [tcp, udp], target: ''}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::get<TunnelInbound>(t.value()).network, (StringList{"tcp", "udp"}));
}

TEST(ProxyProtocol, AcceptRecord) {
  struct Row {
    std::string_view value;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"{version: v2}", ""},
      {"{cipher: c, key: k, on-error: reject, timeout-ms: 5}", "missing field `version`"},
      {"{version: 1}", "invalid type: integer `1`, expected string or map"},
      {"{version: '1'}", "unknown variant `1`, expected `v1` or `v2`"},
      {"{version: v3}", "unknown variant `v3`, expected `v1` or `v2`"},
      {"{version: {v1: ~}}", ""},
      {"{version: {0: ~}}", ""},
      {"{version: {2: ~}}", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"{version: {v1: 5}}", "invalid type: integer `5`, expected unit"},
      {"{version: {v1: ~, v2: ~}}", "invalid value: map, expected map with a single key"},
      {"{version: {}}", "invalid value: map, expected map with a single key"},
      {"{version: {true: ~}}", "invalid type: boolean `true`, expected variant identifier"},
      {"{version: v1, key: 123}", "PROXY protocol key must be a string"},
      {"{version: v1, key: ''}", "PROXY protocol key must not be empty"},
      {"{version: v1, key: ' '}", ""},
      {"{version: v1, key: ~}", ""},
      {"{version: v1, on-error: Reject}", "unknown variant `Reject`, expected `skip` or `reject`"},
      {"{version: v1, on-error: drop}", "unknown variant `drop`, expected `skip` or `reject`"},
      {"{version: v1, timeout-ms: -1}", "invalid value: integer `-1`, expected u64"},
      {"{version: v1, timeout-ms: '5'}", "invalid type: string \"5\", expected u64"},
      {"{version: v1, timeout-ms: 0}", ""},
      {"{version: v1, other: [x], 7: y}", ""},
      {"{0: v1}", ""},
      {"{0: v1, version: v2}", "duplicate field `version`"},
      {"{version: v1, -1: x}", "invalid type: integer `-1`, expected field identifier"},
      {"[v1, ~, ~, skip, ~]", ""},
      {"[]", "invalid length 0, expected struct ProxyProtocolAccept with 5 elements"},
      {"[v1]", "invalid length 1, expected struct ProxyProtocolAccept with 5 elements"},
      {"[v1, ~]", "invalid length 4, expected struct ProxyProtocolAccept with 5 elements"},
      {"[v1, ~, ~, skip]", "invalid length 4, expected struct ProxyProtocolAccept with 5 elements"},
      {"[v1, ~, ~, skip, ~, 1]", "invalid length 6, expected 5 elements in sequence"},
      {"[v9, ~]", "unknown variant `v9`, expected `v1` or `v2`"},
      {"~", "invalid type: unit value, expected struct ProxyProtocolAccept"},
      {"true", "invalid type: boolean `true`, expected struct ProxyProtocolAccept"},
  };
  for (const Row& row : rows) {
    auto r = read_proxy_protocol_accept(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  auto a = read_proxy_protocol_accept(yaml("{version: v2}")).value();
  EXPECT_EQ(a.version, ProxyProtocolVersion::kV2);
  EXPECT_EQ(a.on_error, ProxyProtocolOnError::kSkip);
  EXPECT_FALSE(a.cipher || a.key || a.timeout_ms);
  EXPECT_EQ(read_proxy_protocol_accept(yaml("[v1, ~, ~, skip, ~]")).value(),
            read_proxy_protocol_accept(yaml("{version: v1}")).value());
  EXPECT_EQ(match_proxy_protocol_accept_key("timeout-ms"), 4u);
  EXPECT_EQ(match_proxy_protocol_accept_key("Version"), 5u);
}

TEST(ListenerUsers, Records) {
  struct Row {
    std::string_view users;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"[{name: a, password: p}]", ""},
      {"[{name: a}]", "missing field `password`"},
      {"[{}]", "missing field `name`"},
      {"[{name: a, password: p, user_id: 7, user_pass: q}]", ""},
      {"[{name: a, password: p, user-id: 1, user_id: 2}]", "duplicate field `user-id`"},
      {"[{name: a, password: p, user_pass: a, user-pass: b}]", "duplicate field `user-pass`"},
      {"[{name: a, password: p, user-id: 4294967296}]", "invalid value: integer `4294967296`, expected u32"},
      {"[{name: a, password: p, user-id: -1}]", "invalid value: integer `-1`, expected u32"},
      {"[{name: a, password: p, user-id: ~}]", ""},
      {"[{name: a, password: p, upload-bytes-per-sec: ~}]", "invalid type: unit value, expected u64"},
      {"[{name: a, password: p, max-udp-sessions: ~}]", "invalid type: unit value, expected u32"},
      {"{name: a, password: p}", "invalid type: map, expected a sequence"},
      {"~", "invalid type: unit value, expected a sequence"},
      {"[[a, p]]", ""},
      {"[[a]]", "invalid length 1, expected struct InboundUser with 8 elements"},
      {"[[]]", "invalid length 0, expected struct InboundUser with 8 elements"},
      {"[[a, p, 1, q, 1, 2, 3, 4, 5]]", "invalid length 9, expected 8 elements in sequence"},
      {"[{0: a, 1: p, 9: x, other: y}]", ""},
      {"[a]", "invalid type: string \"a\", expected struct InboundUser"},
      {"[{name: a, password: p}, {name: a, password: q}]", ""},
  };
  for (const Row& row : rows) {
    auto r = read_inbound_users(yaml(row.users));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.users << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.users;
      EXPECT_EQ(r.error().message, row.error) << row.users;
    }
  }
  auto u = read_inbound_users(yaml("[{name: a, password: p}, {name: a, password: q}]")).value();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].password, "q");
  EXPECT_FALSE(u[0].user_id || u[0].user_pass);
  EXPECT_EQ(u[0].max_tcp_connections, 0u);
  EXPECT_EQ(read_inbound_users(yaml("[{name: a, password: p, user_id: 7, user_pass: q}]")).value(),
            read_inbound_users(yaml("[{name: a, password: p, user-id: 7, user-pass: q}]")).value());
  EXPECT_EQ(match_inbound_user_key("user_pass"), 3u);
  EXPECT_EQ(match_inbound_user_key("Name"), 8u);

  // A password written as a bare number is never echoed.
  auto secret = read_inbound_users(yaml("[{name: a, password: 918273}]"));
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message, "invalid type: integer, expected a string");

  const std::vector<YamlValue> items = {YamlValue::null(), YamlValue::unsigned_int(5), YamlValue::string("x")};
  std::size_t next = 0;
  EXPECT_EQ(read_next_optional_u32(items, next).value().state, NextU32::State::kNone);
  auto five = read_next_optional_u32(items, next).value();
  EXPECT_EQ(five.state, NextU32::State::kValue);
  EXPECT_EQ(five.value, 5u);
  EXPECT_EQ(read_next_optional_u32(items, next).error().message, "invalid type: string \"x\", expected u32");
  EXPECT_EQ(read_next_optional_u32(items, next).value().state, NextU32::State::kAbsent);
}

constexpr std::string_view kCommon = "name: s, listen: '*', port: 1";

std::string ss(std::string_view rest) { return "{type: shadowsocks, " + std::string(kCommon) + ", " + std::string(rest) + "}"; }

TEST(ShadowsocksListener, OwnKeysPluginsAndGovernance) {
  auto ok = read(ss("cipher: aes-128-gcm, password: p"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  const auto& s = std::get<ShadowsocksInbound>(ok.value());
  EXPECT_TRUE(s.udp);
  EXPECT_TRUE(s.users.empty());
  EXPECT_FALSE(s.simple_obfs || s.shadow_tls || s.res_tls);
  EXPECT_EQ(s.governance, default_governance_user_options());
  EXPECT_EQ(s.governance.timestamp_tolerance, 300u);

  run({
      {"{type: shadowsocks, cipher: c, password: p}", "missing field `name`"},
      {ss("users: [{name: u, password: p}]"), "missing field `cipher`"},
      {ss("cipher: c, users: [{name: u, password: p}]"), "missing field `password`"},
      {ss("cipher: '', password: ''"), ""},
      {ss("cipher: c, password: p, udp: 1"), "invalid type: integer `1`, expected a boolean"},
      {ss("cipher: c, password: p, udp: ~"), "invalid type: unit value, expected a boolean"},
      {ss("cipher: 1, password: p"), "invalid type: integer `1`, expected a string"},
      {ss("cipher: c, password: p, users: ~"), "invalid type: unit value, expected a sequence"},
      {ss("cipher: c, password: p, simple-obfs: ~, shadow-tls: ~, res-tls: ~"), ""},
      {ss("cipher: c, password: p, simple-obfs: true"),
       "invalid type: boolean `true`, expected struct SimpleObfsInboundOptions"},
      {ss("cipher: c, password: p, simple-obfs: {enable: true}, shadow-tls: {enable: true}, res-tls: {enable: true}"), ""},
      {ss("cipher: c, cipher: c, password: p"), "duplicate field `cipher`"},
      {ss("Cipher: c, password: p"), "missing field `cipher`"},
      {ss("1: c, password: p"), "missing field `cipher`"},
      {ss("cipher: c, password: p, protocol: 1, obfs: 2"), ""},
      {ss("true: x, cipher: c, password: p"), "invalid type: boolean `true`, expected field identifier"},
      {"{type: shadowsocks, port: 1, listen: '*', udp: 'yes'}", "invalid type: string \"yes\", expected a boolean"},
      {"{type: shadowsocks, port: x, udp: true}", "missing field `cipher`"},
      {"{type: shadowsocks, cipher: c, password: p, name: s, listen: '*', port: x, tcp: 1}",
       "invalid type: string \"x\", expected u16"},
      // governance
      {ss("cipher: c, password: p, tcp: 'false'"), "invalid type: string \"false\", expected a boolean"},
      {ss("cipher: c, password: p, tcp-nodelay: 0"), "invalid type: integer `0`, expected a boolean"},
      {ss("cipher: c, password: p, timestamp-tolerance: 4294967295"), ""},
      {ss("cipher: c, password: p, timestamp-tolerance: 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {ss("cipher: c, password: p, timestamp-tolerance: -1"), "invalid value: integer `-1`, expected u32"},
      {ss("cipher: c, password: p, timestamp-tolerance: ~"), "invalid type: unit value, expected u32"},
      {ss("cipher: c, password: p, default-user-id: '7'"), "invalid type: string \"7\", expected u32"},
      {ss("cipher: c, password: p, governance-user-update-mode: ~"), "invalid type: unit value, expected string or map"},
      {ss("cipher: c, password: p, governance-user-update-mode: Merge"),
       "unknown variant `Merge`, expected `merge` or `replace`"},
      {ss("cipher: c, password: p, governance-user-update-mode: default"),
       "unknown variant `default`, expected `merge` or `replace`"},
      {ss("cipher: c, password: p, udp-wire-mode: udp"), "unknown variant `udp`, expected `default` or `shadowsocks`"},
      {ss("cipher: c, password: p, udp-wire-mode: {a: ~, b: ~}"), "invalid value: map, expected map with a single key"},
      {ss("cipher: c, password: p, require-multi-user: true, require-multi-user: false"),
       "duplicate field `require-multi-user`"},
  });
  auto g = read(ss("cipher: c, password: p, tcp: false, Tcp: 5, governance-user-update-mode: {1: ~}, "
                   "udp-wire-mode: shadowsocks, default-user-id: 0"));
  ASSERT_TRUE(g.ok()) << g.error().message;
  const auto& gov = std::get<ShadowsocksInbound>(g.value()).governance;
  EXPECT_FALSE(gov.tcp);
  EXPECT_EQ(gov.governance_user_update_mode, GovernanceUserUpdateMode::kReplace);
  EXPECT_EQ(gov.udp_wire_mode, UdpWireMode::kShadowsocks);
  EXPECT_EQ(gov.default_user_id, 0u);

  auto secret = read(ss("cipher: c, password: 55555"));
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message.find("55555"), std::string::npos);
}

TEST(ShadowsocksListener, Plugins) {
  struct Row {
    std::string_view value;
    std::string_view error;
  };
  const std::vector<Row> obfs = {
      {"{}", ""},
      {"{mode: tls}", ""},
      {"{mode: {tls: ~}}", ""},
      {"{mode: {tls: {}}}", ""},
      {"{mode: {1: ~}}", ""},
      {"{mode: ~}", ""},
      {"{mode: TLS}", "unknown variant `TLS`, expected `http` or `tls`"},
      {"{mode: {tls: true}}", "invalid type: boolean `true`, expected unit"},
      {"{mode: {http: ~, tls: ~}}", "invalid value: map, expected map with a single key"},
      {"{mode: {2: ~}}", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"[true, http]", ""},
      {"[true, http, x]", "invalid length 3, expected 2 elements in sequence"},
      {"{enable: 'true'}", "invalid type: string \"true\", expected a boolean"},
  };
  for (const Row& row : obfs) {
    auto r = read_simple_obfs_options(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  EXPECT_EQ(read_simple_obfs_options(yaml("{mode: {1: ~}}")).value().mode, SimpleObfsMode::kTls);
  EXPECT_EQ(read_simple_obfs_options(yaml("[true, http]")).value(),
            (SimpleObfsInboundOptions{true, SimpleObfsMode::kHttp}));

  const std::vector<Row> tls = {
      {"{}", ""},
      {"{wildcard-sni: authed}", ""},
      {"{wildcard-sni: false}", "invalid type: boolean `false`, expected string or map"},
      {"{wildcard-sni: ~}", "invalid type: unit value, expected string or map"},
      {"{wildcard-sni: on}", "unknown variant `on`, expected one of `off`, `authed`, `all`"},
      {"{wildcard-sni: {3: ~}}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"{users: [{name: a}]}", "missing field `password`"},
      {"{users: [{}]}", "missing field `name`"},
      {"{users: [[a, p]]}", ""},
      {"{users: [[a]]}", "invalid length 1, expected struct ShadowTlsInboundUser with 2 elements"},
      {"{users: [[]]}", "invalid length 0, expected struct ShadowTlsInboundUser with 2 elements"},
      {"{users: [a]}", "invalid type: string \"a\", expected struct ShadowTlsInboundUser"},
      {"{users: ~}", "invalid type: unit value, expected a sequence"},
      {"{handshake-for-server-name: ~}", "invalid type: unit value, expected a map"},
      {"{handshake: ~}", ""},
      {"{handshake: []}", "invalid length 0, expected struct ShadowTlsHandshakeOptions with 2 elements"},
      {"{handshake-for-server-name: {a: {proxy: p}}}", "missing field `dest`"},
      {"{handshake-for-server-name: {1: {dest: d}}}", "invalid type: integer `1`, expected a string"},
      {"{version: 3}", ""},
      {"{version: '3'}", "invalid type: string \"3\", expected u64"},
      {"{version: -1}", "invalid value: integer `-1`, expected u64"},
      {"{enable: true, enable: true}", "duplicate field `enable`"},
      {"[true, 3, p, [], ~, {}, false, off, x]", "invalid length 9, expected 8 elements in sequence"},
  };
  for (const Row& row : tls) {
    auto r = read_shadow_tls_options(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  auto empty = read_shadow_tls_options(yaml("{}")).value();
  EXPECT_EQ(empty, ShadowTlsInboundOptions{});
  EXPECT_EQ(read_shadow_tls_options(yaml("{wildcard-sni: authed}")).value().wildcard_sni, WildcardSni::kAuthed);
  auto names = read_shadow_tls_options(yaml("{handshake-for-server-name: {beta: {dest: b}, alpha: [a], beta: {dest: c}}}"));
  ASSERT_TRUE(names.ok()) << names.error().message;
  auto& map = names.value().handshake_for_server_name;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "alpha");
  EXPECT_EQ(map.at("beta").dest, "c");

  const std::vector<Row> res = {
      {"{}", ""},
      {"{min-record-len: ~}", "invalid type: unit value, expected usize"},
      {"{min-record-len: -1}", "invalid value: integer `-1`, expected usize"},
      {"{rate-limit: ~}", ""},
      {"{rate-limit: -1}", "invalid value: integer `-1`, expected u64"},
      {"{0: true, 7: x, Enable: false}", ""},
      {"[true, d, p, s, 1, 2, x, extra]", "invalid length 8, expected 7 elements in sequence"},
  };
  for (const Row& row : res) {
    auto r = read_res_tls_options(yaml(row.value));
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.value << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.value;
      EXPECT_EQ(r.error().message, row.error) << row.value;
    }
  }
  EXPECT_TRUE(read_res_tls_options(yaml("{0: true, 7: x, Enable: false}")).value().enable);
  EXPECT_EQ(read_res_tls_options(yaml("{}")).value(), ResTlsInboundOptions{});
}

std::string ssr(std::string_view rest) { return "{type: ssr, " + std::string(kCommon) + ", " + std::string(rest) + "}"; }

TEST(ShadowsocksRListener, Keys) {
  auto ok = read(ssr("cipher: c, password: p"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  const auto& r = std::get<ShadowsocksRInbound>(ok.value());
  EXPECT_EQ(r.protocol, "origin");
  EXPECT_EQ(r.obfs, "plain");
  EXPECT_FALSE(r.protocol_param || r.obfs_param);
  run({
      {"{type: shadowsocksr, cipher: c, password: p}", "missing field `name`"},
      {ssr("users: []"), "missing field `cipher`"},
      {ssr("cipher: c, users: []"), "missing field `password`"},
      {ssr("cipher: c, password: p, obfs-param: a, obfs_param: b"), "duplicate field `obfs-param`"},
      {ssr("cipher: c, password: p, obfs_param: a, obfs-param: b"), "duplicate field `obfs-param`"},
      {ssr("cipher: c, password: p, protocol_param: a, protocol-param: b"), "duplicate field `protocol-param`"},
      {ssr("cipher: c, password: p, protocol: ~"), "invalid type: unit value, expected a string"},
      {ssr("cipher: c, password: p, protocol-param: ~"), ""},
      {ssr("cipher: c, password: p, udp: 0"), "invalid type: integer `0`, expected a boolean"},
      {ssr("cipher: c, password: p, users: ~"), "invalid type: unit value, expected a sequence"},
      {ssr("cipher: c, password: p, Protocol: x, simple-obfs: 1, shadow-tls: 2, res-tls: 3, 3: y"), ""},
      {ssr("cipher: c, password: p, obfs-param: 1"), "invalid type: integer `1`, expected a string"},
      {ssr("false: x, cipher: c, password: p"), "invalid type: boolean `false`, expected field identifier"},
      {"{type: ssr, obfs: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: ssr, cipher: c, port: x}", "missing field `password`"},
      {"{type: ssr, cipher: c, password: p, name: n, listen: '*', port: x, tcp: 1}",
       "invalid type: string \"x\", expected u16"},
  });
  auto alias = read(ssr("cipher: c, password: p, protocol_param: a, obfs_param: b, Protocol: x"));
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(std::get<ShadowsocksRInbound>(alias.value()).protocol_param, "a");
  EXPECT_EQ(std::get<ShadowsocksRInbound>(alias.value()).obfs_param, "b");
  EXPECT_EQ(std::get<ShadowsocksRInbound>(alias.value()).protocol, "origin");
}

std::string anytls(std::string_view rest) {
  return "{type: anytls, " + std::string(kCommon) + ", " + std::string(rest) + "}";
}

TEST(AnytlsListener, Keys) {
  auto ok = read(anytls("password: ''"));
  ASSERT_TRUE(ok.ok());
  const auto& a = std::get<AnytlsInbound>(ok.value());
  EXPECT_FALSE(a.certificate || a.private_key || a.fallback);
  run({
      {"{type: anytls, name: a, listen: '*', port: 1}", "missing field `password`"},
      {"{type: anytls, password: p}", "missing field `name`"},
      {anytls("password: ~"), "invalid type: unit value, expected a string"},
      {anytls("password: p, certificate: ~, private-key: ~, fallback: ~"), ""},
      {anytls("password: p, certificate: 1"), "invalid type: integer `1`, expected a string"},
      {anytls("password: p, fallback: 1"), "invalid type: integer `1`, expected a string"},
      {anytls("password: p, users: ~"), "invalid type: unit value, expected a sequence"},
      {anytls("password: p, password: p"), "duplicate field `password`"},
      {anytls("Password: p"), "missing field `password`"},
      {"{type: anytls, certificate: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: anytls, port: x}", "missing field `password`"},
      {anytls("password: p, tcp-nodelay: x, shadow-tls: y"), ""},
  });
}

std::string hy2(std::string_view rest) {
  return "{type: hysteria2, " + std::string(kCommon) + ", " + std::string(rest) + "}";
}

TEST(Hysteria2Listener, KeysObfsAndMasquerade) {
  auto ok = read(hy2("password: p"));
  ASSERT_TRUE(ok.ok());
  const auto& h = std::get<Hysteria2Inbound>(ok.value());
  EXPECT_FALSE(h.certificate || h.private_key || h.obfs || h.obfs_password || h.masquerade);
  constexpr std::string_view kObfs = "data did not match any variant of untagged enum Hy2ListenerObfs";
  constexpr std::string_view kMasq = "data did not match any variant of untagged enum Hy2Masquerade";
  run({
      {"{type: hysteria2, name: a, listen: '*', port: 1, obfs: salamander}", "missing field `password`"},
      {hy2("password: ~"), "invalid type: unit value, expected a string"},
      {hy2("password: p, users: ~"), "invalid type: unit value, expected a sequence"},
      {hy2("password: p, certificate: ~, private-key: ~, obfs-password: ~, obfs: ~, masquerade: ~"), ""},
      {hy2("password: p, obfs-password: x"), ""},
      {hy2("password: p, password: q"), "duplicate field `password`"},
      {hy2("password: p, up: 1, alpn: 2, udp-mtu: 3, certificate-path: 4"), ""},
      {"{type: hysteria2, obfs: 1}", kObfs},
      {hy2("password: p, obfs: {type: salamander, salamander: {password: x}}"), ""},
      {hy2("password: p, obfs: {type: salamander, password: x}"), kObfs},
      {hy2("password: p, obfs: {type: plain, other: 1}"), ""},
      {hy2("password: p, obfs: {type: '', x: 1}"), ""},
      {hy2("password: p, obfs: {type: 0}"), ""},
      {hy2("password: p, obfs: {type: 1, salamander: [x]}"), ""},
      {hy2("password: p, obfs: {type: 2}"), kObfs},
      {hy2("password: p, obfs: {salamander: {password: x}}"), kObfs},
      {hy2("password: p, obfs: true"), kObfs},
      {hy2("password: p, obfs: [1.5]"), kObfs},
      {hy2("password: p, obfs: [salamander, {password: x}]"), ""},
      {hy2("password: p, obfs: [salamander]"), kObfs},
      {hy2("password: p, obfs: [plain, x]"), kObfs},
      {hy2("password: p, obfs: {type: salamander, salamander: {password: a}, salamander: {password: b}}"), kObfs},
      {hy2("password: p, masquerade: 'http://x'"), ""},
      {hy2("password: p, masquerade: [a]"), kMasq},
      {hy2("password: p, masquerade: 1"), kMasq},
      {hy2("password: p, masquerade: true"), kMasq},
      {hy2("password: p, masquerade: {listen-http: ':80', force-https: true}"), kMasq},
      {hy2("password: p, masquerade: {type: '404', file: 1, proxy: 2, string: 3}"), ""},
      {hy2("password: p, masquerade: {type: 404}"), kMasq},
      {hy2("password: p, masquerade: {type: '', listenHTTPS: ':443', forceHTTPS: false}"), ""},
      {hy2("password: p, masquerade: {type: '404', listen-https: a, listenHTTPS: b}"), kMasq},
      {hy2("password: p, masquerade: {type: '404', force-https: 1}"), kMasq},
      {hy2("password: p, masquerade: {type: '404', force-https: ~}"), kMasq},
      {hy2("password: p, masquerade: {type: '404', listen-http: ~}"), ""},
      {hy2("password: p, masquerade: {type: '404', true: x, -1: y}"), ""},
      {hy2("password: p, masquerade: {type: proxy, proxy: {rewriteHost: true}}"), kMasq},
      {hy2("password: p, masquerade: {type: proxy, proxy: {url: u, rewriteHost: true, xForwarded: true}}"), ""},
      {hy2("password: p, masquerade: {type: proxy, proxy: {url: u, x-forwarded: true, xForwarded: true}}"), kMasq},
      {hy2("password: p, masquerade: {type: string, string: {content: c}}"), ""},
      {hy2("password: p, masquerade: {type: string, string: {content: c, statusCode: 70000}}"), kMasq},
      {hy2("password: p, masquerade: {type: string, string: {content: c, headers: ~}}"), kMasq},
      {hy2("password: p, masquerade: {type: 3, string: [c, {a: b}, 200]}"), ""},
      {hy2("password: p, masquerade: {type: file, file: [/srv]}"), ""},
      {hy2("password: p, masquerade: {type: file}"), kMasq},
      {hy2("password: p, masquerade: {type: file, file: [/srv, x]}"), kMasq},
  });
  auto sal = read(hy2("password: p, obfs: {type: salamander, salamander: {password: x}}"));
  ASSERT_TRUE(sal.ok());
  const auto& obfs = *std::get<Hysteria2Inbound>(sal.value()).obfs;
  EXPECT_EQ(std::get<Hy2SalamanderOptions>(std::get<Hy2ObfsOptions>(obfs)).password, "x");
  auto text = read(hy2("password: p, obfs: salamander"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::get<std::string>(*std::get<Hysteria2Inbound>(text.value()).obfs), "salamander");
  auto str = read(hy2("password: p, masquerade: {type: string, string: {content: c}}"));
  ASSERT_TRUE(str.ok());
  const auto& config = std::get<Hy2MasqueradeConfig>(*std::get<Hysteria2Inbound>(str.value()).masquerade);
  const auto& answer = std::get<Hy2MasqueradeString>(config.kind);
  EXPECT_TRUE(answer.headers.empty());
  EXPECT_EQ(answer.status_code, 0);
  auto proxy = read(hy2("password: p, masquerade: {type: proxy, proxy: {url: u}}"));
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(std::get<Hy2MasqueradeProxy>(
                std::get<Hy2MasqueradeConfig>(*std::get<Hysteria2Inbound>(proxy.value()).masquerade).kind),
            (Hy2MasqueradeProxy{"u", false, false, false}));
}

std::string quic(std::string_view rest) {
  return "{type: shadowquic, " + std::string(kCommon) + ", " + std::string(rest) + "}";
}

TEST(ShadowQuicListener, KeysJlsAndCongestion) {
  auto ok = read(quic("jls-upstream: {addr: a}"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  const auto& q = std::get<ShadowQuicInbound>(ok.value());
  EXPECT_EQ(q.jls_upstream.rate_limit, UINT64_MAX);
  EXPECT_EQ(q.alpn, StringList{"h3"});
  EXPECT_EQ(q.congestion_control, InboundCongestionControl(CongestionKind::kBbr));
  EXPECT_TRUE(q.zero_rtt && q.gso && q.mtu_discovery);
  EXPECT_FALSE(q.blackhole_detection);
  EXPECT_EQ(q.initial_mtu, 1300);
  EXPECT_EQ(q.min_mtu, 1290);

  constexpr std::string_view kNames = "expected one of `bbr`, `bbr3`, `cubic`, `new-reno`, `brutal`";
  run({
      {"{type: shadow-quic, name: a, listen: '*', port: 1}", "missing field `jls-upstream`"},
      {quic("jls-upstream: [a]"), ""},
      {quic("jls-upstream: []"), "invalid length 0, expected struct ShadowQuicJlsUpstream with 2 elements"},
      {quic("jls-upstream: [a, 1, 2]"), "invalid length 3, expected 2 elements in sequence"},
      {quic("jls-upstream: a"), "invalid type: string \"a\", expected struct ShadowQuicJlsUpstream"},
      {quic("jls-upstream: {rate-limit: 1}"), "missing field `addr`"},
      {quic("jls-upstream: {addr: a, 0: b}"), "duplicate field `addr`"},
      {quic("jls-upstream: {addr: a}, congestion-control: cubic"), ""},
      {quic("jls-upstream: {addr: a}, congestion-control: {cubic: ~}"), ""},
      {quic("jls-upstream: {addr: a}, congestion-control: {cubic: {}}"), ""},
      {quic("jls-upstream: {addr: a}, congestion-control: {cubic: 1}"), "invalid type: integer `1`, expected unit"},
      {quic("jls-upstream: {addr: a}, congestion-control: brutal"),
       "invalid type: unit variant, expected newtype variant"},
      {quic("jls-upstream: {addr: a}, congestion-control: {brutal: ~}"),
       "invalid type: unit value, expected struct ShadowQuicBrutalConfig"},
      {quic("jls-upstream: {addr: a}, congestion-control: {}"), "invalid value: map, expected map with a single key"},
      {quic("jls-upstream: {addr: a}, congestion-control: {bbr: ~, cubic: ~}"),
       "invalid value: map, expected map with a single key"},
      {quic("jls-upstream: {addr: a}, congestion-control: Cubic"), "unknown variant `Cubic`, " + std::string(kNames)},
      {quic("jls-upstream: {addr: a}, congestion-control: newreno"), "unknown variant `newreno`, " + std::string(kNames)},
      {quic("jls-upstream: {addr: a}, congestion-control: {5: ~}"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {quic("jls-upstream: {addr: a}, congestion-control: 1"), "invalid type: integer `1`, expected string or map"},
      {quic("jls-upstream: {addr: a}, congestion-control: {brutal: {bandwidth: 10mbps}}"),
       "invalid type: string \"10mbps\", expected u64"},
      {quic("jls-upstream: {addr: a}, congestion-control: {brutal: [1, 2, 3, 4, 5, true, 7]}"),
       "invalid length 7, expected 6 elements in sequence"},
      {quic("jls-upstream: {addr: a}, initial-mtu: 65535"), ""},
      {quic("jls-upstream: {addr: a}, initial-mtu: 65536"), "invalid value: integer `65536`, expected u16"},
      {quic("jls-upstream: {addr: a}, initial-mtu: -1"), "invalid value: integer `-1`, expected u16"},
      {quic("jls-upstream: {addr: a}, keep-alive-interval: 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {quic("jls-upstream: {addr: a}, zero-rtt: 1"), "invalid type: integer `1`, expected a boolean"},
      {quic("jls-upstream: {addr: a}, zero-rtt: 'true'"), "invalid type: string \"true\", expected a boolean"},
      {quic("jls-upstream: {addr: a}, alpn: h3"), "invalid type: string \"h3\", expected a sequence"},
      {quic("jls-upstream: {addr: a}, server-name: ~, server-name: x"), "duplicate field `server-name`"},
      {quic("jls-upstream: {addr: a}, gso: true, gso: true"), "duplicate field `gso`"},
      {"{type: shadowquic, initial-mtu: 70000}", "invalid value: integer `70000`, expected u16"},
      {"{type: shadowquic, port: x}", "missing field `jls-upstream`"},
  });
  auto brutal = read(quic("jls-upstream: {addr: a}, congestion-control: {brutal: {}}, alpn: [], zero_rtt: false"));
  ASSERT_TRUE(brutal.ok());
  const auto& b = std::get<ShadowQuicInbound>(brutal.value());
  ASSERT_TRUE(std::holds_alternative<ShadowQuicBrutalConfig>(b.congestion_control));
  EXPECT_EQ(std::get<ShadowQuicBrutalConfig>(b.congestion_control), default_brutal_config());
  EXPECT_EQ(std::get<ShadowQuicBrutalConfig>(b.congestion_control).cwnd_gain, 1.1);
  EXPECT_TRUE(b.alpn.empty());
  EXPECT_TRUE(b.zero_rtt);
  auto seq = read(quic("jls-upstream: {addr: a}, congestion-control: {4: [5, 6]}"));
  ASSERT_TRUE(seq.ok());
  const auto& s = std::get<ShadowQuicBrutalConfig>(std::get<ShadowQuicInbound>(seq.value()).congestion_control);
  EXPECT_EQ(s.bandwidth, 5u);
  EXPECT_EQ(s.min_window, 6u);
  EXPECT_EQ(s.min_sample_count, 50u);
  auto gain = read(quic("jls-upstream: {addr: a}, congestion-control: {brutal: {cwnd-gain: 2, other: 1}}"));
  ASSERT_TRUE(gain.ok());
  EXPECT_EQ(std::get<ShadowQuicBrutalConfig>(std::get<ShadowQuicInbound>(gain.value()).congestion_control).cwnd_gain, 2.0);
  EXPECT_EQ(match_shadowquic_brutal_key("ack-compensate"), 5u);
  EXPECT_EQ(match_shadowquic_brutal_key("x"), 6u);
}

// Inbound providers are read by the document reader; these are their edge cases.
TEST(InboundProviders, EdgeCases) {
  struct Row {
    std::string_view providers;
    std::string_view error;
  };
  const std::vector<Row> rows = {
      {"{a: {type: http, url: u, path: p}}", "missing field `interval`"},
      {"{a: {type: http, url: u, interval: ~, path: p}}", "invalid type: unit value, expected u64"},
      {"{a: {type: file, path: p}}", ""},
      {"{a: {type: file, path: p, interval: ~}}", ""},
      {"{a: {type: file, path: p, interval: ~, 1: 5}}", "duplicate field `interval`"},
      {"{a: {type: http, interval: 1}}", "missing field `url`"},
      {"{a: {type: http, url: u, interval: 0, path: '', behavior: x, format: [1], Url: 2}}", ""},
      {"{a: {type: file, path: p, behavior: x, format: [1], Url: 2, 2: z}}", ""},
      {"{a: {type: http, url: u, 1: 60, path: p, 3: x, 4: y}}", ""},
      {"{a: {type: inline}}", "unknown variant `inline`, expected `http` or `file`"},
  };
  for (const Row& row : rows) {
    auto r = read_config_text("inbound-providers: " + std::string(row.providers) + "\n");
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.providers << " -> " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << row.providers;
      EXPECT_EQ(r.error().message, row.error) << row.providers;
    }
  }
  auto c = read_config_text("inbound-providers: {a: {type: http, url: u, 1: 60, path: p}}\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::get<InboundHttpProvider>(*c.value().inbound_providers->find("a")).interval, 60u);
}

// Each kind written by the configuration writer and read back gives the same
// record. Brutal congestion control is left out: the writer emits it as a
// tagged value, which a listener entry refuses.
TEST(ListenerRoundTrip, EveryKindThroughTheWriter) {
  const std::vector<std::string> entries = {
      "{type: http, name: h, listen: '::1', port: 80, allow-lan: true, fw-mark: 7, proxy: p, rule: r, "
      "governance-profile: g, mitm-profile: m, accept-proxy-protocol: {version: v2, key: k, on-error: reject, "
      "timeout-ms: 9, cipher: c}}",
      "{type: socks, name: s, listen: '*', port: 1, udp: false}",
      "{type: mixed, name: s, listen: '*', port: 1}",
      "{type: tunnel, name: t, listen: '*', port: 1, network: [tcp, udp], target: 'x:1'}",
      "{type: relay, name: r, listen: '*', port: 1, proxy-protocol: {accept: {version: v1}}}",
      ss("cipher: c, password: p, users: [{name: u, password: q, user-id: 1, user-pass: z, max-udp-sessions: 4}], "
         "simple-obfs: {enable: true, mode: tls}, shadow-tls: {enable: true, version: 3, users: [[a, b]], "
         "handshake: {dest: d}, handshake-for-server-name: {z: {dest: e, proxy: p}}, wildcard-sni: all}, "
         "res-tls: {enable: true, min-record-len: 5, rate-limit: 9}, tcp: false, timestamp-tolerance: 1, "
         "default-user-id: 4, governance-user-update-mode: replace, udp-wire-mode: shadowsocks"),
      ssr("cipher: c, password: p, protocol: x, protocol_param: y, obfs: z, obfs-param: w, tcp-nodelay: false"),
      anytls("password: p, certificate: c, private-key: k, fallback: f, users: [[a, b]]"),
      hy2("password: p, obfs: {type: salamander, salamander: {password: s}}, masquerade: {type: string, "
          "string: {content: c, headers: {a: b}, statusCode: 404}, listenHTTP: ':80'}"),
      hy2("password: p, obfs: plain-text, masquerade: {type: proxy, proxy: {url: u, insecure: true}}"),
      hy2("password: p, obfs: {type: plain}, masquerade: {type: '404'}"),
      hy2("password: p, masquerade: {type: file, file: {dir: d}}"),
      quic("jls-upstream: {addr: a, rate-limit: 1}, server-name: s, alpn: [x], "
           "congestion-control: cubic, zero-rtt: false, "
           "initial-mtu: 1, min-mtu: 2, gso: false, mtu-discovery: false, blackhole-detection: true, "
           "keep-alive-interval: 3"),
      quic("jls-upstream: [a], congestion-control: new-reno"),
  };
  for (const std::string& text : entries) {
    auto first = read(text);
    ASSERT_TRUE(first.ok()) << text << " -> " << first.error().message;
    YamlValue written = write_inbound_opts(first.value());
    // Through the text form as well, so the emitter's spelling is read back.
    auto again = read_inbound_listener_entry(yaml(yaml::emit_yaml_text(written)));
    ASSERT_TRUE(again.ok()) << yaml::emit_yaml_text(written) << " -> " << again.error().message;
    EXPECT_EQ(again.value(), first.value()) << text;
  }
}

}  // namespace
}  // namespace vx::config::inbound
