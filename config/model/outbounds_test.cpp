#include "config/model/outbounds.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/model/config_reader.h"
#include "config/model/test_util.h"

namespace vx::config::outbound {
namespace {

using test_util::Case;
using test_util::yaml;

Result<TypedOutboundProxyProtocol> read(std::string_view text) { return read_outbound_proxy_entry(yaml(text)); }

template <typename T>
T read_as(std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().message);
  if (!r.ok() || !std::holds_alternative<T>(r.value())) return T{};
  return std::get<T>(std::move(r).value());
}

void run(const std::vector<Case>& cases) {
  test_util::expect_cases([](const YamlValue& v) { return read_outbound_proxy_entry(v); }, cases);
}

constexpr std::string_view kKinds =
    "expected one of `direct`, `reject`, `relay-node`, `ss`, `ssr`, `socks5`, `http`, `anytls`, `trojan`, `vmess`, "
    "`vless`, `tuic`, `hysteria2`, `ssh`, `shadowquic`, `dns`";

std::string unknown_kind(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, " + std::string(kKinds);
}

// ---- dispatch and dialer fields ----

TEST(OutboundDispatch, KindsAndEntryShapes) {
  std::string hy = unknown_kind("Hysteria2"), relay = unknown_kind("RelayNode");
  run({
      {"{type: Hysteria2}", hy},
      {"{type: RelayNode}", relay},
      {"{type: 5}", "invalid type: integer `5`, expected variant identifier"},
      {"{name: a}", "missing field `type`"},
      {"{type: dns, type: dns, name: a}", "duplicate field `type`"},
      {"[]", "missing field `type`"},
      {"~", "invalid type: unit value, expected internally tagged enum OutboundProxyProtocol"},
      {"{type: ss, x: !t 1}", "untagged and internally tagged enums do not support enum input"},
      {"[dns, d]", ""},
      {"{type: !t dns, name: d}", ""},
  });
  EXPECT_EQ(match_outbound_proxy_tag(YamlValue::string("shadowquic")).value(), 14u);
}

TEST(OutboundDialer, CommonFields) {
  auto h = read_as<HttpOutbound>("{type: http, name: n, server: s, port: '0x1bb', tfo: 1, mptcp: 0, "
                                 "routing-mark: '0o377', dialer-proxy: up, interface-name: eth0}");
  EXPECT_EQ(h.dialer.port, 443);
  EXPECT_EQ(h.dialer.tfo, true);
  EXPECT_EQ(h.dialer.mptcp, false);
  EXPECT_EQ(h.dialer.routing_mark, 255);
  EXPECT_EQ(h.dialer.connect_via, "up");
  EXPECT_EQ(h.dialer.interface_name, "eth0");
  EXPECT_FALSE(h.dialer.preconnect.has_value());
  const std::pair<std::string_view, std::int64_t> ports[] = {
      {"443", 443}, {"'443'", 443}, {"443.9", 443}, {"~", 0}, {"'010'", 8}, {"70000", 70000}, {"-5", -5},
      {"1e30", std::numeric_limits<std::int64_t>::max()}, {".nan", 0}};
  for (const auto& [text, port] : ports) {
    auto r = read_as<HttpOutbound>("{type: http, name: n, server: s, port: " + std::string(text) + "}");
    EXPECT_EQ(r.dialer.port, port) << text;
  }
  auto p = read_as<HttpOutbound>("{type: http, name: n, server: s, port: 1, preconnect: {}}");
  EXPECT_EQ(p.dialer.preconnect, (OutboundPreconnect{false, 1, 15000, 30000}));
  p = read_as<HttpOutbound>("{type: http, name: n, server: s, port: 1, preconnect: [true, 4]}");
  EXPECT_EQ(p.dialer.preconnect, (OutboundPreconnect{true, 4, 15000, 30000}));
  p = read_as<HttpOutbound>("{type: http, name: n, server: s, port: 1, preconnect: {3: 7, capacity: 0}}");
  EXPECT_EQ(p.dialer.preconnect, (OutboundPreconnect{false, 0, 15000, 7}));
  run({
      {"{type: http, name: n, server: s, port: true}", "expected a native integer or integer string"},
      {"{type: http, name: n, server: s, port: '44 3'}", "invalid integer"},
      // A YAML integer keeps its 64-bit pattern; its text is out of range.
      {"{type: http, name: n, server: s, port: 9223372036854775808}", ""},
      {"{type: http, name: n, server: s, port: '9223372036854775808'}", "integer out of range"},
      {"{type: http, name: n, server: s, port: !t 1}", "untagged and internally tagged enums do not support enum input"},
      {"{type: http, name: n, server: s, port: 1, tfo: 'true'}",
       "override.tfo: expected a boolean or integer for provider override"},
      {"{type: http, name: n, server: s, port: 1, mptcp: 1.0}",
       "override.mptcp: expected a boolean or integer for provider override"},
      {"{type: http, name: n, server: s, port: 1, routing-mark: 0x}", "override.routing-mark: invalid integer"},
      {"{type: http, name: 123, server: s, port: 1}", "invalid type: integer `123`, expected a string"},
      {"{type: http, name: '123', server: s, port: 1}", ""},
      {"{type: http, name: n, server: s, port: 1, connect-via: a, dialer-proxy: a}", "duplicate field `connect-via`"},
      {"{type: http, name: n, server: s, port: 1, 2: x, unknown: y}", ""},
      {"{type: http, name: n, server: s, port: 1, -2: x}", "invalid type: integer `-2`, expected field identifier"},
      {"{type: http, server: s}", "missing field `name`"},
      {"{type: http, name: n, port: 1}", "missing field `server`"},
      {"{type: http, name: n, server: s}", "missing field `port`"},
      {"{type: http, name: n, server: s, port: 1, preconnect: {enabled: true, extra: 1}}",
       "unknown field `extra`, expected one of `enabled`, `capacity`, `max-idle-ms`, `active-window-ms`"},
      {"{type: http, name: n, server: s, port: 1, preconnect: true}",
       "invalid type: boolean `true`, expected proxy configuration"},
      {"{type: http, name: n, server: s, port: 1, preconnect: {capacity: -1}}",
       "invalid value: integer `-1`, expected u64"},
      {"{type: http, name: n, server: s, port: 1, preconnect: {4: 1}}",
       "invalid value: integer `4`, expected field index 0 <= i < 4"},
      {"{type: http, name: n, server: s, port: 1, preconnect: [true, 1, 2, 3, 4]}",
       "invalid length 5, expected 4 elements in sequence"},
      {"{type: http, name: n, server: s, port: 1, preconnect: {enabled: 1}}",
       "invalid type: integer `1`, expected a boolean"},
  });
  EXPECT_EQ(match_outbound_common_key("dialer-proxy"), 7u);
  EXPECT_EQ(match_outbound_common_key("preconnect"), 8u);
  EXPECT_EQ(match_outbound_common_key("Name"), 9u);
  EXPECT_EQ(match_connection_pool_key("max-idle-ms").value(), 2u);
  EXPECT_FALSE(match_connection_pool_key("Enabled").ok());
}

// ---- direct, reject, dns, relay-node ----

TEST(OutboundBuiltins, MappingAndSequenceForms) {
  auto d = read_as<DirectOutbound>("{type: direct, name: d, server: x, port: y, dialer-proxy: z, tfo: 2, "
                                   "routing-mark: '0x10', ip-version: whatever}");
  EXPECT_EQ(d, (DirectOutbound{true, {}, "d", {}, 16, "whatever"}));
  d = read_as<DirectOutbound>("[direct, ~, 1, d, eth0, ~, ipv4]");
  EXPECT_EQ(d, (DirectOutbound{{}, true, "d", "eth0", {}, "ipv4"}));
  EXPECT_EQ(read_as<RejectOutbound>("[reject, r]").name, "r");
  EXPECT_EQ(read_as<DnsOutbound>("{type: dns, name: x, 1: skipped}").name, "x");
  auto relay = read_as<OutboundRelayNode>("{type: relay-node, name: r, server: s, port: 443, proxy-protocol: ~}");
  EXPECT_EQ(relay.port, 443);
  EXPECT_FALSE(relay.proxy_protocol.has_value());
  relay = read_as<OutboundRelayNode>("[relay-node, r, s, 80, [v2, aes, k, true]]");
  ASSERT_TRUE(relay.proxy_protocol.has_value());
  EXPECT_EQ(*relay.proxy_protocol, (ProxyProtocolSend{ProxyProtocolVersion::kV2, "aes", "k", true}));
  run({
      {"{type: direct}", "missing field `name`"},
      {"{type: direct, name: d, tfo: 'x'}", "override.tfo: expected a boolean or integer for provider override"},
      {"[direct, ~, ~]", "invalid length 2, expected outbound configuration"},
      {"[direct, ~, ~, d]", "invalid length 3, expected outbound configuration"},
      {"[direct, ~, ~, d, e, ~]", "invalid length 5, expected outbound configuration"},
      {"[direct, ~, ~, d, e, ~, v, x]", "invalid length 7, expected 6 elements in sequence"},
      {"{type: direct, name: d, preconnect: {enabled: false}}", ""},
      {"{type: reject, name: a, name: b}", "duplicate field `name`"},
      {"[reject, r, extra]", "invalid length 2, expected 1 element in sequence"},
      {"[dns]", "invalid length 0, expected outbound configuration"},
      {"{type: relay-node, name: r, server: s, port: 70000}", "invalid value: integer `70000`, expected u16"},
      {"{type: relay-node, name: r, server: s, port: '443'}", "invalid type: string \"443\", expected u16"},
      {"{type: relay-node, name: r}", "missing field `server`"},
      {"[relay-node, r, s]", "invalid length 2, expected struct OutboundRelayNode with 4 elements"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: v2}",
       "invalid type: string \"v2\", expected struct ProxyProtocolSend"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: {cipher: c, key: k}}",
       "missing field `version`"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: {version: v1, key: ''}}",
       "PROXY protocol key must not be empty"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: {version: v1, key: 123}}",
       "PROXY protocol key must be a string"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: {version: v1, udp: 'true'}}",
       "invalid type: string \"true\", expected a boolean"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: {version: v1, timeout-ms: 5}}", ""},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: []}",
       "invalid length 0, expected struct ProxyProtocolSend with 4 elements"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: [v1]}",
       "invalid length 1, expected struct ProxyProtocolSend with 4 elements"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: [v1, c]}",
       "invalid length 3, expected struct ProxyProtocolSend with 4 elements"},
      {"{type: relay-node, name: r, server: s, port: 1, proxy-protocol: [v1, c, k, true, x]}",
       "invalid length 5, expected 4 elements in sequence"},
  });
  EXPECT_EQ(match_direct_outbound_key("ip-version"), 5u);
  EXPECT_EQ(match_direct_outbound_key("TFO"), 6u);
  EXPECT_EQ(match_relay_node_key("proxy-protocol"), 3u);
  EXPECT_EQ(match_relay_node_key("Name"), 4u);
}

// ---- shadowsocks and shadowsocksR ----

constexpr std::string_view kSs = "{type: ss, name: n, server: s, port: 1, cipher: c, password: p";

std::string ss(std::string_view extra) { return std::string(kSs) + (extra.empty() ? "" : ", ") + std::string(extra) + "}"; }

TEST(OutboundShadowsocks, KeysDefaultsAndUot) {
  auto s = read_as<SsOutbound>(ss(""));
  EXPECT_TRUE(s.udp);
  EXPECT_EQ(s.udp_over_tcp_version, UdpOverTcpVersion::kV1);
  EXPECT_EQ(s.uot, (UotOptions{UotMode::kOff, true, true, {}}));
  EXPECT_EQ(read_as<SsOutbound>(ss("uot: {}")).uot, s.uot);
  EXPECT_EQ(read_as<SsOutbound>(ss("udp-over-tcp-version: 0")).udp_over_tcp_version, UdpOverTcpVersion::kV1);
  EXPECT_EQ(read_as<SsOutbound>(ss("udp-over-tcp-version: 2")).udp_over_tcp_version, UdpOverTcpVersion::kV2);
  EXPECT_EQ(read_as<SsOutbound>(ss("uot: {mode: prefer, tcp-nodelay: false}")).uot,
            (UotOptions{UotMode::kPrefer, true, false, {}}));
  EXPECT_EQ(read_as<SsOutbound>(ss("uot: [prefer, false, true, 250]")).uot,
            (UotOptions{UotMode::kPrefer, false, true, 250}));
  EXPECT_EQ(read_as<SsOutbound>(ss("uot: {mode: {2: ~}}")).uot.mode, UotMode::kForce);
  EXPECT_EQ(read_as<SsOutbound>(ss("uot: {0: prefer, 7: x, enabled: 1}")).uot.mode, UotMode::kPrefer);
  auto both = read_as<SsOutbound>(ss("uot: {mode: force}, udp-over-tcp: true, udp: false"));
  EXPECT_EQ(both.uot.mode, UotMode::kForce);
  EXPECT_EQ(both.udp_over_tcp, true);
  EXPECT_FALSE(both.udp);
  auto plugin = read_as<SsOutbound>(ss("plugin: obfs, plugin-opts: {mode: tls, mode: http, n: [1]}"));
  ASSERT_TRUE(plugin.plugin_opts.has_value());
  EXPECT_EQ(*plugin.plugin_opts->find("mode"), YamlValue::string("http"));
  EXPECT_FALSE(read_as<SsOutbound>(ss("plugin-opts: ~")).plugin_opts.has_value());
  EXPECT_EQ(read_as<SsOutbound>(ss("user-id: 4294967295")).user_id, 4294967295u);
  auto r = read_as<SsrOutbound>("{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, plugin: x}");
  EXPECT_EQ(r.protocol, "origin");
  EXPECT_EQ(r.obfs, "plain");
  EXPECT_TRUE(r.udp);
  run({
      {ss("udp-over-tcp-version: 3"), "unsupported udp-over-tcp-version: 3"},
      {ss("udp-over-tcp-version: 256"), "invalid value: integer `256`, expected u8"},
      {ss("udp-over-tcp-version: -1"), "invalid value: integer `-1`, expected u8"},
      {ss("udp-over-tcp-version: '2'"), "invalid type: string \"2\", expected u8"},
      {ss("udp-over-tcp: ~, udp-over-tcp: true"), "duplicate field `udp-over-tcp`"},
      {ss("udp: ~"), "invalid type: unit value, expected a boolean"},
      {ss("uot: ~"), "invalid type: unit value, expected proxy configuration"},
      {ss("uot: force"), "invalid type: string \"force\", expected proxy configuration"},
      {ss("uot: {mode: Force}"), "unknown variant `Force`, expected one of `off`, `prefer`, `force`"},
      {ss("uot: {mode: 2}"), "invalid type: integer `2`, expected string or map"},
      {ss("uot: {mode: {3: ~}}"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {ss("uot: {mode: {}}"), "invalid value: map, expected map with a single key"},
      {ss("uot: {mode: {force: 1}}"), "invalid type: integer `1`, expected unit"},
      {ss("uot: {mode: off, 0: off}"), "duplicate field `mode`"},
      {ss("uot: {connect-timeout-ms: -1}"), "invalid value: integer `-1`, expected u64"},
      {ss("uot: {connect-timeout-ms: '5'}"), "invalid type: string \"5\", expected u64"},
      {ss("uot: [prefer]"), "invalid length 3, expected proxy configuration"},
      {ss("uot: [off, true, true, ~, x]"), "invalid length 5, expected 4 elements in sequence"},
      {ss("plugin-opts: {1: x}"), "invalid type: integer `1`, expected a string"},
      {ss("user-id: 4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"{type: ss, name: n, server: s, port: 1, cipher: c, password: 123}", "invalid type: integer, expected a string"},
      {"{type: ss, name: n, server: s, port: 1, cipher: c, password: '123'}", ""},
      {"{type: ss, port: bad}", "missing field `cipher`"},
      {"{type: ss, cipher: c}", "missing field `password`"},
      {"{type: ss, cipher: c, password: p}", "missing field `name`"},
      {ss("protocol: x, obfs: y, obfs-param: z"), ""},
      {"{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, protocol: ~}",
       "invalid type: unit value, expected a string"},
      {"{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, udp-over-tcp-version: 9}", ""},
      {"[ss, a]", "invalid type: sequence, expected outbound configuration"},
      {"[ssr, a]", "invalid type: sequence, expected outbound configuration"},
  });
}

// ---- socks5, http, trojan, anytls ----

TEST(OutboundTlsKinds, Socks5HttpTrojanAnytls) {
  auto s = read_as<Socks5Outbound>("{type: socks5, name: n, server: s, port: 1, sni: x, servername: y, alpn: [h2]}");
  EXPECT_FALSE(s.tls);
  EXPECT_FALSE(s.skip_cert_verify);
  EXPECT_TRUE(s.udp);
  EXPECT_EQ(s.sni, "x");
  auto h = read_as<HttpOutbound>("{type: http, name: n, server: s, port: '8080', username: u, tfo: 1}");
  EXPECT_EQ(h.dialer.port, 8080);
  EXPECT_EQ(h.username, "u");
  EXPECT_FALSE(h.password.has_value());
  auto t = read_as<TrojanOutbound>("{type: trojan, name: n, server: s, port: 1, password: p, alpn: [a, b], "
                                   "grpc-opts: ~, ws-opts: {path: /w}, h2-opts: x, servername: y}");
  EXPECT_EQ(t.alpn, (StringList{"a", "b"}));
  EXPECT_FALSE(t.grpc_opts.has_value());
  EXPECT_FALSE(t.skip_cert_verify.has_value());
  EXPECT_EQ(t.ws_opts->path, "/w");
  auto a = read_as<AnytlsOutbound>("{type: anytls, name: n, server: s, port: 1, password: p, "
                                   "idle-session-timeout: 0, alpn: [h2], uuid: u, alter-id: 1}");
  EXPECT_EQ(a.idle_session_timeout, 0u);
  EXPECT_FALSE(a.idle_session_check_interval.has_value());
  run({
      {"{type: socks5, name: n, server: s, port: 1, tls: 'true'}", "invalid type: string \"true\", expected a boolean"},
      {"{type: socks5, name: n, server: s, port: 1, tls: ~}", "invalid type: unit value, expected a boolean"},
      {"{type: socks5, name: n, server: s, port: 1, password: 5}", "invalid type: integer, expected a string"},
      {"{type: socks5, name: n, server: s, port: 1, username: ~, username: u}", "duplicate field `username`"},
      {"{type: socks5, name: n, port: 1, udp: 1}", "invalid type: integer `1`, expected a boolean"},
      {"[socks5, a]", "invalid type: sequence, expected outbound configuration"},
      {"{type: http, name: n, server: s, port: 1, sni: ~}", ""},
      {"{type: http, port: 1, tls: x}", "invalid type: string \"x\", expected a boolean"},
      {"{type: http, name: n, server: s, port: 1, skip-cert-verify: true, skip-cert-verify: false}",
       "duplicate field `skip-cert-verify`"},
      {"{type: http, name: n, server: s, port: 1, headers: {a: b}}", ""},
      {"[http, a, b, c]", "invalid type: sequence, expected outbound configuration"},
      {"{type: trojan, name: n, server: s, port: 1, password: 1}", "invalid type: integer, expected a string"},
      {"{type: trojan, port: 1}", "missing field `password`"},
      {"{type: trojan, name: n, server: s, port: 1, password: ~}", "invalid type: unit value, expected a string"},
      {"{type: trojan, name: n, server: s, port: 1, password: p, sni: ~, sni: x}", "duplicate field `sni`"},
      {"{type: trojan, name: n, server: s, port: 1, password: p, alpn: h2}",
       "invalid type: string \"h2\", expected a sequence"},
      {"{type: trojan, name: n, server: s, port: 1, password: p, skip-cert-verify: 'true'}",
       "invalid type: string \"true\", expected a boolean"},
      {"{type: trojan, name: n, server: s, port: 1, password: p, x: 1, x: 2}", ""},
      {"{type: trojan, name: n, server: s, port: 1, password: p, server: t}", "duplicate field `server`"},
      {"{type: trojan, name: n, server: s, port: 1, password: p, grpc-opts: ~, grpc-opts: {}}",
       "duplicate field `grpc-opts`"},
      {"[trojan]", "invalid type: sequence, expected outbound configuration"},
      {"{type: anytls, name: n, server: s, port: 1, password: ~}", "invalid type: unit value, expected a string"},
      {"{type: anytls, server: s}", "missing field `password`"},
      {"{type: anytls, name: n, server: s, port: 1, password: p, idle-session-timeout: -1}",
       "invalid value: integer `-1`, expected u64"},
      {"{type: anytls, name: n, server: s, port: 1, password: p, idle-session-timeout: '30'}",
       "invalid type: string \"30\", expected u64"},
      {"{type: anytls, name: n, server: s, port: 1, password: p, alpn: h2}",
       "invalid type: string \"h2\", expected a sequence"},
      {"[anytls, a]", "invalid type: sequence, expected outbound configuration"},
  });
}

// ---- transports ----

constexpr std::string_view kVless = "{type: vless, name: n, server: s, port: 1, uuid: u";

std::string vless(std::string_view extra) { return std::string(kVless) + ", " + std::string(extra) + "}"; }

TEST(OutboundTransports, BlocksAndEnumerations) {
  auto v = read_as<VlessOutbound>(vless("ws-opts: {max-early-data: 2048, early-data-header-name: h, "
                                        "headers: {Host: a, host: b}}, h2-opts: {host: [a, b]}, "
                                        "grpc-opts: {mode: multi}, tkwan-opts: {psk: k}, "
                                        "reality-opts: {public-key: '', short-id: ''}, packet-encoding: packet"));
  ASSERT_TRUE(v.ws_opts && v.h2_opts && v.grpc_opts && v.tkwan_opts && v.reality_opts);
  EXPECT_EQ(v.ws_opts->max_early_data, 2048);
  EXPECT_EQ(v.ws_opts->headers->size(), 2u);
  EXPECT_EQ(v.h2_opts->host, (StringList{"a", "b"}));
  EXPECT_FALSE(v.grpc_opts->grpc_service_name.has_value());
  EXPECT_EQ(v.tkwan_opts->compress, TkwanCompress::kNone);
  EXPECT_EQ(v.packet_encoding, PacketEncoding::kPacketaddr);
  EXPECT_EQ(read_ws_transport(yaml("{}")).value(), WsOpts{});
  EXPECT_EQ(read_ws_transport(yaml("[/p, ~, -1, ~]")).value().max_early_data, -1);
  EXPECT_EQ(read_tkwan_transport(yaml("[k]")).value().compress, TkwanCompress::kNone);
  EXPECT_EQ(read_tkwan_transport(yaml("{psk: k, compress: {snappy: {}}}")).value().compress, TkwanCompress::kSnappy);
  EXPECT_EQ(read_grpc_transport(yaml("{0: svc}")).value().grpc_service_name, "svc");
  for (const char* xudp : {"xudp", "{xudp: ~}", "{xudp: {}}", "{1: ~}"}) {
    EXPECT_EQ(read_packet_encoding(yaml(xudp)).value(), PacketEncoding::kXudp) << xudp;
  }
  struct Block {
    Result<bool> (*read)(const YamlValue&);
    std::string_view text;
    std::string_view error;
  };
  auto ws = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_ws_transport(v)); return true; };
  auto h2 = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_h2_transport(v)); return true; };
  auto grpc = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_grpc_transport(v)); return true; };
  auto tkwan = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_tkwan_transport(v)); return true; };
  auto reality = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_reality_options(v)); return true; };
  auto packet = [](const YamlValue& v) -> Result<bool> { VX_TRY(read_packet_encoding(v)); return true; };
  const Block blocks[] = {
      {ws, "{max-early-data: '1'}", "invalid type: string \"1\", expected i32"},
      {ws, "{max-early-data: 2147483648}", "invalid value: integer `2147483648`, expected i32"},
      {ws, "{max-early-data: -2147483649}", "invalid value: integer `-2147483649`, expected i32"},
      {ws, "{headers: {a: b, c: 1}}", "invalid type: integer `1`, expected a string"},
      {ws, "{headers: [a]}", "invalid type: sequence, expected a map"},
      {ws, "/path", "invalid type: string \"/path\", expected transport configuration"},
      {ws, "[/p]", "invalid length 1, expected transport configuration"},
      {ws, "[/p, ~, ~, ~, ~]", "invalid length 5, expected 4 elements in sequence"},
      {ws, "{true: 1}", "invalid type: boolean `true`, expected field identifier"},
      {h2, "{host: a}", "invalid type: string \"a\", expected a sequence"},
      {grpc, "[a, b]", "invalid length 2, expected 1 element in sequence"},
      {tkwan, "{compress: none}", "missing field `psk`"},
      {tkwan, "{psk: k, compress: ~}", "invalid type: unit value, expected string or map"},
      {tkwan, "{psk: k, compress: zstd}", "unknown variant `zstd`, expected `none` or `snappy`"},
      {reality, "{public-key: k}", "missing field `short-id`"},
      {packet, "XUDP", "unknown variant `XUDP`, expected one of `packet`, `packetaddr`, `xudp`"},
      {packet, "{xudp: 1}", "invalid type: integer `1`, expected unit"},
      {packet, "{}", "invalid value: map, expected map with a single key"},
      {packet, "{a: ~, b: ~}", "invalid value: map, expected map with a single key"},
      {packet, "1", "invalid type: integer `1`, expected string or map"},
      {packet, "{2: ~}", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {packet, "{true: ~}", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const Block& b : blocks) {
    auto r = b.read(yaml(b.text));
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message, b.error) << b.text;
  }
}

// ---- vmess and vless ----

TEST(OutboundVmessVless, KeysAliasesAndOrder) {
  auto m = read_as<VmessOutbound>("{type: vmess, name: n, server: s, port: 1, uuid: u, alterId: '16', "
                                  "servername: sn, client-fingerprint: x, Network: y}");
  EXPECT_EQ(m.alter_id, 16);
  EXPECT_EQ(m.server_name, "sn");
  EXPECT_FALSE(m.network.has_value());
  EXPECT_EQ(read_as<VmessOutbound>("{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: ~}").alter_id, 0);
  EXPECT_EQ(read_as<VmessOutbound>("{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 1.9}").alter_id, 1);
  auto v = read_as<VlessOutbound>(vless("servername: a, network: ws, packet-encoding: ~, alter-id: 3, skip-cert-verif: 1"));
  EXPECT_EQ(v.server_name, "a");
  EXPECT_FALSE(v.packet_encoding.has_value());
  EXPECT_FALSE(v.ws_opts.has_value());
  run({
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, alterId: 0}", "duplicate field `alter-id`"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alterId: ~, alter-id: 4}", "duplicate field `alter-id`"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, server-name: a, servername: b}",
       "duplicate field `server-name`"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: true}",
       "expected a native integer or integer string"},
      {"{type: vmess, alter-id: 0}", "missing field `uuid`"},
      {"{type: vmess, uuid: u}", "missing field `alter-id`"},
      {"{type: vmess, uuid: u, alter-id: 0}", "missing field `name`"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: ~, alter-id: 0}", "invalid type: unit value, expected a string"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, udp: 'true'}",
       "invalid type: string \"true\", expected a boolean"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, false: 1}",
       "invalid type: boolean `false`, expected field identifier"},
      {"{type: vmess, name: n, server: s, port: 1, uuid: u, alter-id: 0, ws-opts: x}",
       "invalid type: string \"x\", expected transport configuration"},
      {"{type: vless, name: n}", "missing field `uuid`"},
      {"{type: vless, name: n, server: s, port: 1, uuid: ~}", "invalid type: unit value, expected a string"},
      {vless("servername: a, server-name: b"), "duplicate field `server-name`"},
      {vless("udp: 'true'"), "invalid type: string \"true\", expected a boolean"},
      {vless("network: grpc, h2-opts: {path: /}"), ""},
      {vless("true: 1"), "invalid type: boolean `true`, expected field identifier"},
      {vless("5: 1"), ""},
      {"{type: vless, port: [1], tls: 1}", "invalid type: integer `1`, expected a boolean"},
      {vless("name-cert-verify: true"), "invalid type: boolean `true`, expected a string"},
      {"[vless]", "invalid type: sequence, expected outbound configuration"},
  });
}

// ---- tuic and its UUID texts ----

TEST(OutboundTuic, UuidFormsAndFields) {
  const std::array<std::uint8_t, 16> expected = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                                 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (const char* text : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000",
                           "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                           "urn:uuid:123e4567-e89b-12d3-a456-426614174000"}) {
    auto r = parse_uuid_text(text);
    ASSERT_TRUE(r.ok()) << text << " " << r.error().message;
    EXPECT_EQ(r.value(), expected) << text;
  }
  EXPECT_EQ(parse_uuid_text("00000000-0000-0000-0000-000000000000").value(), (std::array<std::uint8_t, 16>{}));
  const std::pair<std::string_view, std::string_view> faults[] = {
      {"abcd", "invalid length: found 4"},
      {"", "invalid length: found 0"},
      {"123eg567-e89b-12d3-a456-426614174000", "invalid character: found `g` at 4"},
      {" 123e4567-e89b-12d3-a456-426614174000", "invalid character: found ` ` at 0"},
      {"123e4567-e89b-12d3-a456-4266141740000000000000", "invalid length: found 46"},
      {"{123e4567-e89b-12d3-a456-42661417400z}", "invalid character: found `z` at 35"},
      {"urn:uuid:123e4567-e89b-12d3-a456-42661417400z", "invalid character: found `z` at 35"},
      {"{123e4567-e89b-12d3-a456z}", "invalid character: found `z` at 24"},
      {"urn:uuid:12x", "invalid character: found `x` at 11"},
      {"123e4567-e89b-12d3-a456-42661417400é", "invalid character: found `é` at 35"},
      {"{123e4567e89b12d3a456426614174000}", "invalid group count: expected 5, found 1"},
      {"123e4567-e89b-12d3-a456426614174000", "invalid group count: expected 5, found 4"},
      {"123e456-7e89b-12d3-a456-426614174000", "invalid group length in group 0: expected 8, found 7"},
      {"123e4567-e89b-12d3-a4567-42661417400", "invalid group length in group 3: expected 4, found 5"},
      {"123e4567-e89b-12d3-a456-4266141740001", "invalid group length in group 4: expected 12, found 13"},
      {"123e4567e89b12d3a45642661417400", "invalid length: found 31"},
  };
  for (const auto& [text, fault] : faults) {
    auto r = parse_uuid_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "UUID parsing failed: " + std::string(fault)) << text;
  }
  constexpr std::string_view kUuid = "uuid: 123e4567-e89b-12d3-a456-426614174000";
  auto tuic = [&](std::string_view extra) {
    return "{type: tuic, name: n, server: s, port: 1, password: p, " + std::string(kUuid) +
           (extra.empty() ? "" : ", ") + std::string(extra) + "}";
  };
  auto t = read_as<TuicOutbound>(tuic("alpn: [], heartbeat-interval: 0, max-open-streams: 5, token: x, ca: y"));
  EXPECT_EQ(t.uuid, expected);
  EXPECT_EQ(t.alpn, StringList{});
  EXPECT_EQ(t.heartbeat_interval, 0u);
  EXPECT_FALSE(t.max_open_stream.has_value());
  run({
      {"[tuic]", "invalid type: sequence, expected outbound configuration"},
      {"{type: tuic, token: x, password: p}", "missing field `uuid`"},
      {"{type: tuic, uuid: 1.5}", "invalid type: floating point, expected a formatted UUID string"},
      {"{type: tuic, uuid: '123e4567e89b12d3a456426614174000', port: x}", "missing field `password`"},
      {"{type: tuic, password: ~, " + std::string(kUuid) + "}", "invalid type: unit value, expected a string"},
      {"{type: tuic, uuid: ~, password: p}", "invalid type: unit value, expected a formatted UUID string"},
      {"{type: tuic, uuid: 5, password: p}", "invalid type: integer, expected a formatted UUID string"},
      {"{type: tuic, uuid: abcd, password: p}", "UUID parsing failed: invalid length: found 4"},
      {"{type: tuic, server: [1], password: p, " + std::string(kUuid) + "}",
       "invalid type: sequence, expected a string"},
      {tuic("heartbeat-interval: -1"), "invalid value: integer `-1`, expected u64"},
      {tuic("heartbeat-interval: 10s"), "invalid type: string \"10s\", expected u64"},
      {tuic("heartbeat-interval: 1.5"), "invalid type: floating point `1.5`, expected u64"},
      {tuic("alpn: h3"), "invalid type: string \"h3\", expected a sequence"},
      {tuic("sni: ~, sni: x"), "duplicate field `sni`"},
      {tuic("congestion-controller: nonsense, udp-relay-mode: any"), ""},
      {tuic("password: q"), "duplicate field `password`"},
  });
}

// ---- hysteria2 ----

TEST(OutboundHysteria2, OwnDialerKeysAndValues) {
  auto h = read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, password: p}");
  EXPECT_EQ(h.port, 0);
  EXPECT_FALSE(h.obfs.has_value());
  EXPECT_FALSE(h.skip_cert_verify);
  EXPECT_FALSE(h.alpn.has_value());
  h = read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, password: p, port: '443', "
                                 "ports: 20000-30000, obfs: salamander, up: 100 Mbps, down: 1.5, alpn: [h3], "
                                 "udp-mtu: 4294967295, preconnect: {enabled: false}, congestion-control: x, 99: z}");
  EXPECT_EQ(h.port, 443);
  EXPECT_EQ(h.ports, "20000-30000");
  EXPECT_EQ(h.obfs, Hysteria2Obfs::kSalamander);
  EXPECT_EQ(h.up, "100 Mbps");
  EXPECT_EQ(h.down, "1.5E+00");
  EXPECT_EQ(read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, password: p, up: 100}").up, "100");
  EXPECT_EQ(read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, 9: p}").password, "p");
  EXPECT_EQ(read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, password: p, obfs: ''}").obfs,
            std::nullopt);
  EXPECT_EQ(read_as<Hysteria2Outbound>("{type: hysteria2, name: n, server: s, password: p, port: 443.9}").port, 443);
  std::string sequence = "[hysteria2, ~, ~, n, s, ~, ~, ~, ~, ~, p, ~, ~, ~, ~, ~, ~, false";
  for (int i = 17; i < 26; ++i) sequence += ", ~";
  auto seq = read_as<Hysteria2Outbound>(sequence + "]");
  EXPECT_EQ(seq.name, "n");
  EXPECT_EQ(seq.password, "p");
  run({
      {"{type: hysteria2, name: n, server: s}", "missing field `password`"},
      {"{type: hysteria2, name: n}", "missing field `server`"},
      {"{type: hysteria2, name: n, server: s, password: p, obfs: Salamander}",
       "unknown variant `Salamander`, expected `salamander`"},
      {"{type: hysteria2, name: n, server: s, password: p, obfs: 1}", "invalid type: integer `1`, expected a string"},
      {"{type: hysteria2, name: n, server: s, password: p, skip-cert-verify: ~}",
       "invalid type: unit value, expected a boolean"},
      {"{type: hysteria2, name: n, server: s, password: p, disable-mtu-discovery: ~}", ""},
      {"{type: hysteria2, name: n, server: s, password: p, alpn: h3}",
       "invalid type: string \"h3\", expected a sequence"},
      {"{type: hysteria2, name: n, server: s, password: p, up: true}", "expected a string or number"},
      {"{type: hysteria2, name: n, server: s, password: p, udp-mtu: 4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{type: hysteria2, name: n, server: s, password: p, udp-mtu: -1}", "invalid value: integer `-1`, expected u32"},
      {"{type: hysteria2, name: n, server: s, password: p, connect-via: a, dialer-proxy: b}",
       "duplicate field `connect-via`"},
      {"{type: hysteria2, name: n, server: s, password: p, tfo: 1.0}",
       "override.tfo: expected a boolean or integer for provider override"},
      {"{type: hysteria2, name: n, server: s, password: p, -1: x}",
       "invalid type: integer `-1`, expected field identifier"},
      {sequence + ", ~]", "invalid length 27, expected 26 elements in sequence"},
      {"[hysteria2, ~, ~, n, s, ~, ~, ~, ~, ~, p]", "invalid length 11, expected outbound configuration"},
      {"[hysteria2, ~, ~, n]", "invalid length 3, expected outbound configuration"},
  });
  EXPECT_EQ(match_hysteria2_key("dialer-proxy"), 7u);
  EXPECT_EQ(match_hysteria2_key("tls-key"), 25u);
  EXPECT_EQ(match_hysteria2_key("preconnect"), 26u);
}

// ---- ssh ----

TEST(OutboundSsh, KeysAndOneTimePasswords) {
  constexpr std::string_view kSsh = "{type: ssh, name: n, server: s, port: 22, username: u";
  auto ssh = [&](std::string_view extra) { return std::string(kSsh) + ", " + std::string(extra) + "}"; };
  auto s = read_as<SshOutbound>(ssh("keep-alive-interval: 5"));
  EXPECT_FALSE(s.password || s.private_key || s.totp_opt);
  s = read_as<SshOutbound>(ssh("totp-opt: {common: {secret: x, screw: 1, step: 30, digits: 6, algorithm: SHA512}}"));
  ASSERT_TRUE(s.totp_opt.has_value());
  EXPECT_EQ(std::get<TotpCommon>(*s.totp_opt), (TotpCommon{"x", 1, 30, 6, TotpAlgorithm::kSha512}));
  s = read_as<SshOutbound>(ssh("totp-opt: {1: [x, 0, 1, 8, Sha1]}"));
  EXPECT_EQ(std::get<TotpCommon>(*s.totp_opt).algorithm, TotpAlgorithm::kSha1);
  s = read_as<SshOutbound>(ssh("totp-opt: {otp-auth: 'otpauth://totp/x'}"));
  EXPECT_EQ(std::get<TotpOtpAuth>(*s.totp_opt).text, "otpauth://totp/x");
  EXPECT_FALSE(read_as<SshOutbound>(ssh("totp-opt: ~")).totp_opt.has_value());
  run({
      {ssh("host-key: a"), "invalid type: string \"a\", expected a sequence"},
      {"{type: ssh, name: n, server: s, port: 22, username: 5}", "invalid type: integer `5`, expected a string"},
      {"{type: ssh, name: n, server: s, port: 22, username: ~}", "invalid type: unit value, expected a string"},
      {"{type: ssh, port: 22}", "missing field `username`"},
      {ssh("totp-opt: otp-auth"), "invalid type: unit variant, expected newtype variant"},
      {ssh("totp-opt: {otp-auth: a, common: b}"), "invalid value: map, expected map with a single key"},
      {ssh("totp-opt: {2: a}"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {ssh("totp-opt: {hotp: a}"), "unknown variant `hotp`, expected `otp-auth` or `common`"},
      {ssh("totp-opt: 5"), "invalid type: integer `5`, expected string or map"},
      {ssh("totp-opt: {1.5: a}"), "invalid type: floating point `1.5`, expected variant identifier"},
      {ssh("totp-opt: {otp-auth: ~}"), "invalid type: unit value, expected a string"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 30, digits: 6, algorithm: md5}}"),
       "Unsupported Algorithm: md5"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 30, digits: 6, algorithm: Sha-1}}"),
       "Unsupported Algorithm: Sha-1"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 30, digits: 6, algorithm: ''}}"),
       "Unsupported Algorithm: "},
      {ssh("totp-opt: {common: {secret: x, digits: 6, algorithm: sha1}}"), "missing field `screw`"},
      {ssh("totp-opt: {common: {secret: x, screw: 256, step: 1, digits: 6, algorithm: sha1}}"),
       "invalid value: integer `256`, expected u8"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 30.5, digits: 6, algorithm: sha1}}"),
       "invalid type: floating point `30.5`, expected u64"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 1, digits: -6, algorithm: sha1}}"),
       "invalid value: integer `-6`, expected usize"},
      {ssh("totp-opt: {common: [x, 1, 30, 6]}"), "invalid length 4, expected proxy configuration"},
      {ssh("totp-opt: {common: [x, 1, 30, 6, sha1, y]}"), "invalid length 6, expected 5 elements in sequence"},
      {ssh("totp-opt: {common: ~}"), "invalid type: unit value, expected proxy configuration"},
      {ssh("totp-opt: {common: {secret: x, screw: 1, step: 1, digits: 6, algorithm: sha1, extra: 1, 9: 2}}"), ""},
  });
  EXPECT_EQ(parse_totp_algorithm("SHA256"), TotpAlgorithm::kSha256);
  EXPECT_FALSE(parse_totp_algorithm("sha1 ").has_value());
}

// ---- shadowquic, congestion control and bandwidth ----

TEST(OutboundShadowquic, CongestionControlAndBandwidth) {
  constexpr std::string_view kSq = "{type: shadowquic, name: n, server: s, port: 1, password: p, username: u, "
                                   "server-name: sn";
  auto sq = [&](std::string_view extra) { return std::string(kSq) + ", " + std::string(extra) + "}"; };
  auto q = read_as<ShadowquicOutbound>(sq("congestion-control: bbr3"));
  EXPECT_EQ(q.congestion_control, ShadowQuicCongestionControlWire(CongestionKind::kBbr3));
  q = read_as<ShadowquicOutbound>(sq("congestion-control: {cubic: ~}"));
  EXPECT_EQ(q.congestion_control, ShadowQuicCongestionControlWire(CongestionKind::kCubic));
  q = read_as<ShadowquicOutbound>(sq("congestion-control: {2: ~}"));
  EXPECT_EQ(q.congestion_control, ShadowQuicCongestionControlWire(CongestionKind::kNewReno));
  ShadowQuicBrutalConfig defaults{10000000, 16384, 1.1, 0.8, 50, false};
  for (const char* brutal : {"{brutal: {}}", "{brutal: []}", "{brutal: {}, note: x}", "{0: {}}"}) {
    q = read_as<ShadowquicOutbound>(sq(std::string("congestion-control: ") + brutal));
    EXPECT_EQ(q.congestion_control, ShadowQuicCongestionControlWire(defaults)) << brutal;
  }
  q = read_as<ShadowquicOutbound>(sq("congestion-control: {brutal: {bandwidth: 100M, cwnd-gain: 2}}"));
  EXPECT_EQ(std::get<ShadowQuicBrutalConfig>(*q.congestion_control).bandwidth, 104857600u);
  EXPECT_EQ(std::get<ShadowQuicBrutalConfig>(*q.congestion_control).cwnd_gain, 2.0);
  EXPECT_FALSE(read_as<ShadowquicOutbound>(sq("congestion-control: ~")).congestion_control.has_value());
  constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum ShadowQuicCongestionControlWire";
  run({
      {"{type: shadowquic, name: n, server: s, port: 1, password: p, server-name: x}", "missing field `username`"},
      {"{type: shadowquic, server-name: x}", "missing field `password`"},
      {"{type: shadowquic, name: n, server: s, password: p, username: u, server-name: x}", "missing field `port`"},
      {"[shadowquic]", "invalid type: sequence, expected outbound configuration"},
      {sq("congestion-control: BBR"), kNoMatch},
      {sq("congestion-control: brutal"), kNoMatch},
      {sq("congestion-control: 0"), kNoMatch},
      {sq("congestion-control: {brutal: ~}"), kNoMatch},
      {sq("congestion-control: {brutal: {window: 1}}"), kNoMatch},
      {sq("congestion-control: {brutal: {bandwidth: -5}}"), kNoMatch},
      {sq("congestion-control: {brutal: {}, brutal: {}}"), kNoMatch},
      {sq("congestion-control: {4: ~}"), kNoMatch},
      {sq("initial-mtu: 65536"), "invalid value: integer `65536`, expected u16"},
      {sq("initial-mtu: -1"), "invalid value: integer `-1`, expected u16"},
      {sq("initial-mtu: 65535, keep-alive-interval: 4294967295"), ""},
      {sq("zero-rtt: 1"), "invalid type: integer `1`, expected a boolean"},
  });
  EXPECT_EQ(read_brutal_options(yaml("[1, 2, 3, 4, 5, true]")).value(),
            (ShadowQuicBrutalConfig{1, 2, 3.0, 4.0, 5, true}));
  const std::pair<std::string_view, std::string_view> brutal_faults[] = {
      {"{window: 1}", "unknown field `window`, expected one of `bandwidth`, `min-window`, `cwnd-gain`, "
                      "`min-ack-rate`, `min-sample-count`, `ack-compensate`"},
      {"{6: 1}", "invalid value: integer `6`, expected field index 0 <= i < 6"},
      {"[1, 2, 3, 4, 5, true, 7]", "invalid length 7, expected 6 elements in sequence"},
      {"~", "invalid type: unit value, expected proxy configuration"},
      {"{cwnd-gain: '1'}", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& [text, error] : brutal_faults) {
    auto r = read_brutal_options(yaml(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
  EXPECT_EQ(match_congestion_option_key("ack-compensate").value(), 5u);
  EXPECT_EQ(read_congestion_control_name(yaml("bbr3")).value(), CongestionKind::kBbr3);
  EXPECT_EQ(read_congestion_control_name(yaml("BBR")).error().message,
            "unknown variant `BBR`, expected one of `bbr`, `cubic`, `new-reno`, `bbr3`");
  EXPECT_EQ(read_congestion_control_name(yaml("{4: ~}")).error().message,
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
}

TEST(OutboundValues, BandwidthTexts) {
  const std::pair<std::string_view, std::uint64_t> good[] = {
      {"100M", 104857600},   {" 1.5 g ", 1610612736},   {"10 k", 10240}, {"2.5", 3},       {"0.4K", 410},
      {"-0", 0},             {"18446744073709551615", 18446744073709551615u},      {"\t7\u00a0", 7},
      {"+1e3", 1000},        {".5", 1},       {"1e-400", 0},
  };
  for (const auto& [text, value] : good) {
    auto r = read_bandwidth_value(text);
    ASSERT_TRUE(r.ok()) << text << " " << r.error().message;
    EXPECT_EQ(r.value(), value) << text;
  }
  const std::string_view bad_text[] = {"100KB", "100 Mbps", "M",   "",    "   ", "1e",
                                       "1.",    "nan(1)",   "0x10", "1_0", "inf", "\xff" "1"};
  for (std::string_view text : bad_text) {
    auto r = read_bandwidth_value(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "invalid bandwidth value: " + std::string(text));
  }
  for (std::string_view text : {"-1", "1e20", "infK", "nanK", "1e400", "18446744073709551617000"}) {
    auto r = read_bandwidth_value(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "bandwidth is outside the u64 range: " + std::string(text));
  }
  EXPECT_EQ(read_brutal_bandwidth(yaml("100")).value(), 100u);
  EXPECT_EQ(read_brutal_bandwidth(yaml("1.5")).value(), 2u);
  EXPECT_EQ(read_brutal_bandwidth(yaml("-0.0")).value(), 0u);
  EXPECT_EQ(read_brutal_bandwidth(yaml("-5")).error().message, "bandwidth must be non-negative");
  EXPECT_EQ(read_brutal_bandwidth(yaml("-0.5")).error().message, "bandwidth must be a finite u64 value");
  EXPECT_EQ(read_brutal_bandwidth(yaml(".inf")).error().message, "bandwidth must be a finite u64 value");
  EXPECT_EQ(read_brutal_bandwidth(yaml("true")).error().message,
            "invalid type: boolean `true`, expected a non-negative bandwidth or a string with K, M, or G suffix");
}

// The integer form of outbound options ("alter-id", ports): numbers, integer
// texts and null.
TEST(OutboundValues, NativeIntegerOrString) {
  EXPECT_EQ(read_native_integer_or_string(yaml("~")).value(), 0);
  EXPECT_EQ(read_native_integer_or_string(yaml("-1.9")).value(), -1);
  EXPECT_EQ(read_native_integer_or_string(yaml("1e300")).value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_native_integer_or_string(yaml(".nan")).value(), 0);
  EXPECT_EQ(read_native_integer_or_string(yaml("true")).error().message, "expected a native integer or integer string");
  // An unsigned value past the signed range keeps its 64-bit pattern.
  EXPECT_EQ(read_native_integer_or_string(yaml("18446744073709551615")).value(), -1);
  EXPECT_EQ(read_native_integer_or_string(yaml("9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  // A tag is never looked through, on any kind of value.
  for (const char* tagged : {"!t 5", "!t '5'", "!t ~"}) {
    EXPECT_EQ(read_native_integer_or_string(yaml(tagged)).error().message, "expected a native integer or integer string")
        << tagged;
  }
  const std::pair<const char*, std::int64_t> good[] = {
      {"'0x1F'", 31}, {"'0X1f'", 31}, {"'0o17'", 15}, {"'0b101'", 5},     {"'010'", 8},
      {"'0'", 0},     {"'+7'", 7},    {"'-0x10'", -16}, {"'1_000'", 1000}, {"'0x_ff'", 255},
      {"'-9223372036854775808'", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [text, value] : good) {
    auto r = read_native_integer_or_string(yaml(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r.value(), value) << text;
  }
  for (const char* bad : {"'08'", "'_1'", "'1_'", "'1__0'", "' 1'", "'1 '", "'1.5'", "'1e3'", "''", "'-'", "'0x'"}) {
    auto r = read_native_integer_or_string(yaml(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "invalid integer") << bad;
  }
  EXPECT_EQ(read_native_integer_or_string(yaml("'9223372036854775808'")).error().message, "integer out of range");
}

// Both document readers judge proxies entries with the kind readers: the same
// message from each, and for the listener checks the path "proxies".
TEST(OutboundDocuments, BothDocumentReadersUseTheKindReaders) {
  const std::pair<std::string_view, std::string_view> documents[] = {
      {"proxies:\n- {type: tuic, name: n, server: s, port: 1, password: p, uuid: abcd}\n",
       "UUID parsing failed: invalid length: found 4"},
      {"proxies:\n- {type: vless, name: n, server: s, port: 1}\n", "missing field `uuid`"},
      {"proxies:\n- [direct, ~, ~]\n", "invalid length 2, expected outbound configuration"},
      {"proxies:\n- {type: shadowquic, name: n, server: s, port: 1, password: p, username: u, server-name: x, "
       "congestion-control: BBR}\n",
       "data did not match any variant of untagged enum ShadowQuicCongestionControlWire"},
      {"proxies:\n- {type: ss, name: n, server: s, port: 1, cipher: c, password: p}\n"
       "- {type: ssh, name: n, server: s, port: 1, username: u, totp-opt: {common: [x, 1, 30, 6, md5]}}\n",
       "Unsupported Algorithm: md5"},
  };
  for (const auto& [text, message] : documents) {
    YamlValue document = yaml(text);
    auto plain = read_config_document(document);
    ASSERT_FALSE(plain.ok()) << text;
    EXPECT_EQ(plain.error().message, message) << text;
    ConfigReadForChecks checks = read_config_for_checks(document);
    ASSERT_FALSE(checks.config.ok()) << text;
    EXPECT_EQ(checks.config.error().message, message) << text;
    EXPECT_EQ(checks.error_path, "proxies") << text;
  }
  auto good = read_config_text("proxies:\n- {type: trojan, name: t, server: s, port: 443, password: p}\n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value().proxies->front().kind, OutboundKind::kTrojan);
}

// The writers emit what the readers take back unchanged.
TEST(OutboundRoundTrip, WrittenRecordsReadBack) {
  const char* entries[] = {
      "{type: direct, name: d, tfo: 1, routing-mark: 5}",
      "{type: relay-node, name: r, server: s, port: 8, proxy-protocol: {version: v2, key: k}}",
      "{type: ss, name: n, server: s, port: 1, cipher: c, password: p, udp-over-tcp-version: 2, "
      "uot: {mode: force, connect-timeout-ms: 9}, plugin: p, plugin-opts: {a: [1, {b: ~}]}, preconnect: [true]}",
      "{type: ssr, name: n, server: s, port: 1, cipher: c, password: p, protocol-param: x}",
      "{type: socks5, name: n, server: s, port: 1, tls: true, udp: false}",
      "{type: http, name: n, server: s, port: 1, username: u, password: p}",
      "{type: anytls, name: n, server: s, port: 1, password: p, alpn: [h2], min-idle-session: 3}",
      "{type: trojan, name: n, server: s, port: 1, password: p, ws-opts: {path: /, headers: {H: v}}, grpc-opts: {}}",
      "{type: vmess, name: n, server: s, port: 1, uuid: u, alterId: 4, h2-opts: {host: [a]}, servername: x}",
      "{type: vless, name: n, server: s, port: 1, uuid: u, tkwan-opts: {psk: k, compress: snappy}, "
      "reality-opts: {public-key: a, short-id: b}, packet-encoding: xudp}",
      "{type: tuic, name: n, server: s, port: 1, uuid: '123E4567E89B12D3A456426614174000', password: p, "
      "alpn: [h3], send-window: 8}",
      "{type: hysteria2, name: n, server: s, password: p, obfs: salamander, up: 1.5, cwnd: 3}",
      "{type: ssh, name: n, server: s, port: 1, username: u, host-key: [k]}",
      "{type: shadowquic, name: n, server: s, port: 1, password: p, username: u, server-name: x, "
      "congestion-control: {brutal: {bandwidth: 1k}}}",
      "{type: shadowquic, name: n, server: s, port: 1, password: p, username: u, server-name: x, "
      "congestion-control: new-reno}",
      "[dns, d]",
  };
  // One record written into again and again, as a long list is written
  // back, keeps nothing of the entry before.
  YamlValue kept;
  for (const char* text : entries) {
    auto first = read(text);
    ASSERT_TRUE(first.ok()) << text << " " << first.error().message;
    YamlValue written = write_outbound_proxy_protocol(first.value());
    write_outbound_proxy_protocol(first.value(), kept);
    EXPECT_EQ(kept, written) << text;  // pairs compared in their order
    auto again = read_outbound_proxy_entry(yaml(yaml::emit_yaml_text(written)));
    ASSERT_TRUE(again.ok()) << yaml::emit_yaml_text(written) << " " << again.error().message;
    EXPECT_EQ(again.value(), first.value()) << yaml::emit_yaml_text(written);
  }
}

}  // namespace
}  // namespace vx::config::outbound
