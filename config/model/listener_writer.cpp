#include "config/model/listener_model.h"
#include "config/model/yaml_writer.h"

namespace vx::config {
namespace {

void put_u64(YamlValue& m, std::string_view key, std::uint64_t v) { m.put(key, YamlValue::unsigned_int(v)); }

void put_optional_u32(YamlValue& m, std::string_view key, const std::optional<std::uint32_t>& v) {
  m.put(key, v ? YamlValue::unsigned_int(*v) : YamlValue::null());
}

YamlValue handshake_value(const ShadowTlsHandshakeOptions& h) {
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "dest", h.dest);
  yaml_put_optional_string(m, "proxy", h.proxy);
  return m;
}

void write_common(YamlValue& m, const InboundCommonOpts& c) {
  yaml_put_string(m, "name", c.name);
  yaml_put_string(m, "listen", c.listen.to_string());
  yaml_put_bool(m, "allow-lan", c.allow_lan);
  put_u64(m, "port", c.port);
  put_optional_u32(m, "fw-mark", c.fw_mark);
  yaml_put_optional_string(m, "governance-profile", c.governance_profile);
  if (c.proxy) yaml_put_string(m, "proxy", *c.proxy);
  if (c.rule) yaml_put_string(m, "rule", *c.rule);
  if (c.mitm_profile) yaml_put_string(m, "mitm-profile", *c.mitm_profile);
  if (c.accept_proxy_protocol) m.put("accept-proxy-protocol", write_proxy_protocol_accept(*c.accept_proxy_protocol));
}

// Written straight into the listener mapping: the options are flattened there.
void serialize_governance_user_options(YamlValue& m, const GovernanceUserOptions& g) {
  yaml_put_bool(m, "tcp", g.tcp);
  yaml_put_bool(m, "require-multi-user", g.require_multi_user);
  put_u64(m, "timestamp-tolerance", g.timestamp_tolerance);
  put_optional_u32(m, "default-user-id", g.default_user_id);
  yaml_put_bool(m, "receive-governance-users", g.receive_governance_users);
  yaml_put_string(m, "governance-user-update-mode",
                  g.governance_user_update_mode == GovernanceUserUpdateMode::kMerge ? "merge" : "replace");
  yaml_put_bool(m, "shared-user-limits", g.shared_user_limits);
  yaml_put_bool(m, "tcp-nodelay", g.tcp_nodelay);
  yaml_put_string(m, "udp-wire-mode", g.udp_wire_mode == UdpWireMode::kDefault ? "default" : "shadowsocks");
}

void serialize_proxy_protocol_entry(YamlValue& m, const std::optional<RelayProxyProtocol>& proxy_protocol) {
  if (!proxy_protocol) {
    m.put("proxy-protocol", YamlValue::null());
    return;
  }
  YamlValue pp = YamlValue::mapping();
  pp.put("accept", write_proxy_protocol_accept(proxy_protocol->accept));
  m.put("proxy-protocol", std::move(pp));
}

struct KindWriter {
  YamlValue& m;

  void operator()(const HttpInbound&) const {}
  void operator()(const SocksInbound& s) const { yaml_put_bool(m, "udp", s.udp); }
  void operator()(const MixedInbound& s) const { yaml_put_bool(m, "udp", s.udp); }
  void operator()(const TunnelInbound& t) const {
    yaml_put_string_list(m, "network", t.network);
    yaml_put_string(m, "target", t.target);
  }
  void operator()(const RelayInbound& r) const {
    yaml_put_string_list(m, "network", r.network);
    serialize_proxy_protocol_entry(m, r.proxy_protocol);
  }
  void operator()(const ShadowsocksInbound& s) const {
    yaml_put_bool(m, "udp", s.udp);
    yaml_put_string(m, "cipher", s.cipher);
    yaml_put_string(m, "password", s.password);
    m.put("users", write_inbound_users(s.users));
    m.put("simple-obfs", write_simple_obfs_options(s.simple_obfs));
    m.put("shadow-tls", write_shadow_tls_options(s.shadow_tls));
    m.put("res-tls", write_res_tls_options(s.res_tls));
    serialize_governance_user_options(m, s.governance);
  }
  void operator()(const ShadowsocksRInbound& s) const {
    yaml_put_bool(m, "udp", s.udp);
    yaml_put_string(m, "cipher", s.cipher);
    yaml_put_string(m, "password", s.password);
    yaml_put_string(m, "protocol", s.protocol);
    yaml_put_optional_string(m, "protocol-param", s.protocol_param);
    yaml_put_string(m, "obfs", s.obfs);
    yaml_put_optional_string(m, "obfs-param", s.obfs_param);
    m.put("users", write_inbound_users(s.users));
    serialize_governance_user_options(m, s.governance);
  }
  void operator()(const AnytlsInbound& a) const {
    yaml_put_string(m, "password", a.password);
    yaml_put_optional_string(m, "certificate", a.certificate);
    yaml_put_optional_string(m, "private-key", a.private_key);
    m.put("users", write_inbound_users(a.users));
    yaml_put_optional_string(m, "fallback", a.fallback);
  }
  void operator()(const Hysteria2Inbound& h) const {
    yaml_put_string(m, "password", h.password);
    yaml_put_optional_string(m, "certificate", h.certificate);
    yaml_put_optional_string(m, "private-key", h.private_key);
    m.put("users", write_inbound_users(h.users));
    m.put("obfs", write_hy2_obfs(h.obfs));
    yaml_put_optional_string(m, "obfs-password", h.obfs_password);
    m.put("masquerade", write_hy2_masquerade(h.masquerade));
  }
  void operator()(const ShadowQuicInbound& q) const {
    m.put("users", write_inbound_users(q.users));
    m.put("jls-upstream", write_jls_upstream(q.jls_upstream));
    yaml_put_optional_string(m, "server-name", q.server_name);
    yaml_put_string_list(m, "alpn", q.alpn);
    m.put("congestion-control", write_inbound_congestion_control(q.congestion_control));
    yaml_put_bool(m, "zero-rtt", q.zero_rtt);
    put_u64(m, "initial-mtu", q.initial_mtu);
    put_u64(m, "min-mtu", q.min_mtu);
    yaml_put_bool(m, "gso", q.gso);
    yaml_put_bool(m, "mtu-discovery", q.mtu_discovery);
    yaml_put_bool(m, "blackhole-detection", q.blackhole_detection);
    put_u64(m, "keep-alive-interval", q.keep_alive_interval);
  }
};

constexpr std::string_view kKindWords[] = {"http",          "socks",  "mixed",     "tunnel",    "relay",
                                           "shadowsocks",   "shadowsocks-r", "anytls", "hysteria2", "shadowquic"};

}  // namespace

YamlValue write_inbound_opts(const TypedInboundOpts& listener) {
  YamlValue m = open_tagged_variant_mapping(kKindWords[listener.index()]);
  std::visit([&m](const auto& kind) { write_common(m, kind.common); }, listener);
  std::visit(KindWriter{m}, listener);
  return m;
}

YamlValue write_inbound_users(const std::vector<InboundUser>& users) {
  std::vector<YamlValue> items;
  items.reserve(users.size());
  for (const InboundUser& u : users) {
    YamlValue m = YamlValue::mapping();
    yaml_put_string(m, "name", u.name);
    yaml_put_string(m, "password", u.password);
    put_optional_u32(m, "user-id", u.user_id);
    yaml_put_optional_string(m, "user-pass", u.user_pass);
    put_u64(m, "upload-bytes-per-sec", u.upload_bytes_per_sec);
    put_u64(m, "download-bytes-per-sec", u.download_bytes_per_sec);
    put_u64(m, "max-tcp-connections", u.max_tcp_connections);
    put_u64(m, "max-udp-sessions", u.max_udp_sessions);
    items.push_back(std::move(m));
  }
  return YamlValue::sequence(std::move(items));
}

YamlValue write_simple_obfs_options(const std::optional<SimpleObfsInboundOptions>& options) {
  if (!options) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", options->enable);
  if (options->mode) yaml_put_string(m, "mode", *options->mode == SimpleObfsMode::kHttp ? "http" : "tls");
  return m;
}

YamlValue write_shadow_tls_options(const std::optional<ShadowTlsInboundOptions>& options) {
  if (!options) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", options->enable);
  yaml_put_optional_u64(m, "version", options->version);
  yaml_put_optional_string(m, "password", options->password);
  std::vector<YamlValue> users;
  for (const ShadowTlsInboundUser& u : options->users) {
    YamlValue user = YamlValue::mapping();
    yaml_put_string(user, "name", u.name);
    yaml_put_string(user, "password", u.password);
    users.push_back(std::move(user));
  }
  m.put("users", YamlValue::sequence(std::move(users)));
  m.put("handshake", options->handshake ? handshake_value(*options->handshake) : YamlValue::null());
  if (!options->handshake_for_server_name.empty()) {
    YamlValue by_name = YamlValue::mapping();
    for (const auto& [name, handshake] : options->handshake_for_server_name) by_name.put(name, handshake_value(handshake));
    m.put("handshake-for-server-name", std::move(by_name));
  }
  yaml_put_bool(m, "strict-mode", options->strict_mode);
  static constexpr std::string_view kSni[] = {"off", "authed", "all"};
  yaml_put_string(m, "wildcard-sni", kSni[static_cast<std::size_t>(options->wildcard_sni)]);
  return m;
}

YamlValue write_res_tls_options(const std::optional<ResTlsInboundOptions>& options) {
  if (!options) return YamlValue::null();
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", options->enable);
  yaml_put_optional_string(m, "dest", options->dest);
  yaml_put_optional_string(m, "password", options->password);
  yaml_put_optional_string(m, "restls-script", options->restls_script);
  put_u64(m, "min-record-len", options->min_record_len);
  yaml_put_optional_u64(m, "rate-limit", options->rate_limit);
  yaml_put_optional_string(m, "proxy", options->proxy);
  return m;
}

YamlValue write_hy2_obfs(const std::optional<Hy2ListenerObfs>& obfs) {
  if (!obfs) return YamlValue::null();
  if (const auto* text = std::get_if<std::string>(&*obfs)) return YamlValue::string(*text);
  const auto& options = std::get<Hy2ObfsOptions>(*obfs);
  if (std::holds_alternative<Hy2ObfsPlain>(options)) return open_tagged_variant_mapping("plain");
  YamlValue m = open_tagged_variant_mapping("salamander");
  YamlValue salamander = YamlValue::mapping();
  yaml_put_string(salamander, "password", std::get<Hy2SalamanderOptions>(options).password);
  m.put("salamander", std::move(salamander));
  return m;
}

YamlValue write_hy2_masquerade(const std::optional<Hy2Masquerade>& masquerade) {
  if (!masquerade) return YamlValue::null();
  if (const auto* text = std::get_if<std::string>(&*masquerade)) return YamlValue::string(*text);
  const auto& config = std::get<Hy2MasqueradeConfig>(*masquerade);
  static constexpr std::string_view kWords[] = {"404", "file", "proxy", "string"};
  YamlValue m = open_tagged_variant_mapping(kWords[config.kind.index()]);
  if (const auto* file = std::get_if<Hy2MasqueradeFile>(&config.kind)) {
    YamlValue f = YamlValue::mapping();
    yaml_put_string(f, "dir", file->dir);
    m.put("file", std::move(f));
  } else if (const auto* proxy = std::get_if<Hy2MasqueradeProxy>(&config.kind)) {
    YamlValue p = YamlValue::mapping();
    yaml_put_string(p, "url", proxy->url);
    yaml_put_bool(p, "rewrite-host", proxy->rewrite_host);
    yaml_put_bool(p, "x-forwarded", proxy->x_forwarded);
    yaml_put_bool(p, "insecure", proxy->insecure);
    m.put("proxy", std::move(p));
  } else if (const auto* text = std::get_if<Hy2MasqueradeString>(&config.kind)) {
    YamlValue s = YamlValue::mapping();
    yaml_put_string(s, "content", text->content);
    YamlValue headers = YamlValue::mapping();
    for (const auto& [name, value] : text->headers) yaml_put_string(headers, name, value);
    s.put("headers", std::move(headers));
    put_u64(s, "status-code", text->status_code);
    m.put("string", std::move(s));
  }
  yaml_put_optional_string(m, "listen-http", config.listen_http);
  yaml_put_optional_string(m, "listen-https", config.listen_https);
  yaml_put_bool(m, "force-https", config.force_https);
  return m;
}

YamlValue write_jls_upstream(const ShadowQuicJlsUpstream& upstream) {
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "addr", upstream.addr);
  put_u64(m, "rate-limit", upstream.rate_limit);
  return m;
}

YamlValue write_inbound_congestion_control(const InboundCongestionControl& control) {
  if (const auto* kind = std::get_if<CongestionKind>(&control)) {
    static constexpr std::string_view kWords[] = {"bbr", "bbr3", "cubic", "new-reno"};
    return YamlValue::string(std::string(kWords[static_cast<std::size_t>(*kind)]));
  }
  const auto& brutal = std::get<ShadowQuicBrutalConfig>(control);
  YamlValue m = YamlValue::mapping();
  put_u64(m, "bandwidth", brutal.bandwidth);
  put_u64(m, "min-window", brutal.min_window);
  m.put("cwnd-gain", YamlValue::floating(brutal.cwnd_gain));
  m.put("min-ack-rate", YamlValue::floating(brutal.min_ack_rate));
  put_u64(m, "min-sample-count", brutal.min_sample_count);
  yaml_put_bool(m, "ack-compensate", brutal.ack_compensate);
  return YamlValue::tagged("brutal", std::move(m));
}

void write_proxy_protocol_version(YamlValue& mapping, ProxyProtocolVersion version) {
  yaml_put_string(mapping, "version", version == ProxyProtocolVersion::kV1 ? "v1" : "v2");
}

YamlValue write_proxy_protocol_accept(const ProxyProtocolAccept& accept) {
  YamlValue m = YamlValue::mapping();
  write_proxy_protocol_version(m, accept.version);
  yaml_put_optional_string(m, "cipher", accept.cipher);
  yaml_put_optional_string(m, "key", accept.key);
  yaml_put_string(m, "on-error", accept.on_error == ProxyProtocolOnError::kSkip ? "skip" : "reject");
  yaml_put_optional_u64(m, "timeout-ms", accept.timeout_ms);
  return m;
}

}  // namespace vx::config
