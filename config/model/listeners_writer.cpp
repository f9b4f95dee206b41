// Listeners written back as the mappings their readers take.
#include "config/model/listeners.h"
#include "config/model/yaml_writer.h"

namespace vx::config::inbound {
namespace {

YamlValue text(std::string_view t) { return YamlValue::string(std::string(t)); }

void put_u32(YamlValue& m, std::string_view key, std::optional<std::uint32_t> v) {
  m.put(key, v ? YamlValue::unsigned_int(*v) : YamlValue::null());
}

YamlValue write_accept(const ProxyProtocolAccept& a) {
  YamlValue m = YamlValue::mapping();
  m.put("version", text(proxy_protocol_version_word(a.version)));
  yaml_put_optional_string(m, "cipher", a.cipher);
  yaml_put_optional_string(m, "key", a.key);
  m.put("on-error", text(proxy_protocol_on_error_word(a.on_error)));
  yaml_put_optional_u64(m, "timeout-ms", a.timeout_ms);
  return m;
}

void put_common(YamlValue& m, const InboundCommonOptions& c) {
  yaml_put_string(m, "name", c.name);
  yaml_put_string(m, "listen", c.listen.to_string());
  yaml_put_bool(m, "allow-lan", c.allow_lan);
  yaml_put_u64(m, "port", c.port);
  put_u32(m, "fw-mark", c.fw_mark);
  yaml_put_optional_string(m, "governance-profile", c.governance_profile);
  yaml_put_optional_string(m, "proxy", c.proxy);
  yaml_put_optional_string(m, "rule", c.rule);
  yaml_put_optional_string(m, "mitm-profile", c.mitm_profile);
  m.put("accept-proxy-protocol", c.accept_proxy_protocol ? write_accept(*c.accept_proxy_protocol) : YamlValue::null());
}

YamlValue write_users(const std::vector<InboundUser>& users) {
  std::vector<YamlValue> items;
  for (const InboundUser& u : users) {
    YamlValue m = YamlValue::mapping();
    yaml_put_string(m, "name", u.name);
    yaml_put_string(m, "password", u.password);
    put_u32(m, "user-id", u.user_id);
    yaml_put_optional_string(m, "user-pass", u.user_pass);
    yaml_put_u64(m, "upload-bytes-per-sec", u.upload_bytes_per_sec);
    yaml_put_u64(m, "download-bytes-per-sec", u.download_bytes_per_sec);
    yaml_put_u64(m, "max-tcp-connections", u.max_tcp_connections);
    yaml_put_u64(m, "max-udp-sessions", u.max_udp_sessions);
    items.push_back(std::move(m));
  }
  return YamlValue::sequence(std::move(items));
}

void put_governance(YamlValue& m, const GovernanceUserOptions& g) {
  yaml_put_bool(m, "tcp", g.tcp);
  yaml_put_bool(m, "require-multi-user", g.require_multi_user);
  yaml_put_u64(m, "timestamp-tolerance", g.timestamp_tolerance);
  put_u32(m, "default-user-id", g.default_user_id);
  yaml_put_bool(m, "receive-governance-users", g.receive_governance_users);
  m.put("governance-user-update-mode",
        text(g.governance_user_update_mode == GovernanceUserUpdateMode::kMerge ? "merge" : "replace"));
  yaml_put_bool(m, "shared-user-limits", g.shared_user_limits);
  yaml_put_bool(m, "tcp-nodelay", g.tcp_nodelay);
  m.put("udp-wire-mode", text(g.udp_wire_mode == UdpWireMode::kDefault ? "default" : "shadowsocks"));
}

YamlValue write_handshake(const ShadowTlsHandshakeOptions& h) {
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "dest", h.dest);
  yaml_put_optional_string(m, "proxy", h.proxy);
  return m;
}

YamlValue write_simple_obfs(const SimpleObfsInboundOptions& o) {
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", o.enable);
  m.put("mode", o.mode ? text(*o.mode == SimpleObfsMode::kHttp ? "http" : "tls") : YamlValue::null());
  return m;
}

YamlValue write_shadow_tls(const ShadowTlsInboundOptions& o) {
  static constexpr std::string_view kSni[] = {"off", "authed", "all"};
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", o.enable);
  yaml_put_optional_u64(m, "version", o.version);
  yaml_put_optional_string(m, "password", o.password);
  std::vector<YamlValue> users;
  for (const auto& u : o.users) {
    YamlValue um = YamlValue::mapping();
    yaml_put_string(um, "name", u.name);
    yaml_put_string(um, "password", u.password);
    users.push_back(std::move(um));
  }
  m.put("users", YamlValue::sequence(std::move(users)));
  m.put("handshake", o.handshake ? write_handshake(*o.handshake) : YamlValue::null());
  YamlValue names = YamlValue::mapping();
  for (const auto& [name, h] : o.handshake_for_server_name) names.put(name, write_handshake(h));
  m.put("handshake-for-server-name", std::move(names));
  yaml_put_bool(m, "strict-mode", o.strict_mode);
  m.put("wildcard-sni", text(kSni[static_cast<int>(o.wildcard_sni)]));
  return m;
}

YamlValue write_res_tls(const ResTlsInboundOptions& o) {
  YamlValue m = YamlValue::mapping();
  yaml_put_bool(m, "enable", o.enable);
  yaml_put_optional_string(m, "dest", o.dest);
  yaml_put_optional_string(m, "password", o.password);
  yaml_put_optional_string(m, "restls-script", o.restls_script);
  yaml_put_u64(m, "min-record-len", o.min_record_len);
  yaml_put_optional_u64(m, "rate-limit", o.rate_limit);
  yaml_put_optional_string(m, "proxy", o.proxy);
  return m;
}

YamlValue write_obfs(const Hy2ListenerObfs& obfs) {
  if (const auto* t = std::get_if<std::string>(&obfs)) return text(*t);
  const auto& options = std::get<Hy2ObfsOptions>(obfs);
  YamlValue m = YamlValue::mapping();
  if (std::holds_alternative<Hy2ObfsPlain>(options)) {
    m.put("type", text("plain"));
    return m;
  }
  m.put("type", text("salamander"));
  YamlValue s = YamlValue::mapping();
  yaml_put_string(s, "password", std::get<Hy2SalamanderOptions>(options).password);
  m.put("salamander", std::move(s));
  return m;
}

YamlValue write_masquerade(const Hy2Masquerade& masquerade) {
  if (const auto* t = std::get_if<std::string>(&masquerade)) return text(*t);
  const auto& c = std::get<Hy2MasqueradeConfig>(masquerade);
  YamlValue m = YamlValue::mapping();
  yaml_put_optional_string(m, "listen-http", c.listen_http);
  yaml_put_optional_string(m, "listen-https", c.listen_https);
  yaml_put_bool(m, "force-https", c.force_https);
  std::visit(
      [&](const auto& answer) {
        using T = std::decay_t<decltype(answer)>;
        YamlValue r = YamlValue::mapping();
        if constexpr (std::is_same_v<T, Hy2MasqueradeNotFound>) {
          m.put("type", text("404"));
          return;
        } else if constexpr (std::is_same_v<T, Hy2MasqueradeFile>) {
          m.put("type", text("file"));
          yaml_put_string(r, "dir", answer.dir);
          m.put("file", std::move(r));
        } else if constexpr (std::is_same_v<T, Hy2MasqueradeProxy>) {
          m.put("type", text("proxy"));
          yaml_put_string(r, "url", answer.url);
          yaml_put_bool(r, "rewrite-host", answer.rewrite_host);
          yaml_put_bool(r, "x-forwarded", answer.x_forwarded);
          yaml_put_bool(r, "insecure", answer.insecure);
          m.put("proxy", std::move(r));
        } else {
          m.put("type", text("string"));
          yaml_put_string(r, "content", answer.content);
          YamlValue headers = YamlValue::mapping();
          for (const auto& [k, v] : answer.headers) headers.put(k, text(v));
          r.put("headers", std::move(headers));
          yaml_put_u64(r, "status-code", answer.status_code);
          m.put("string", std::move(r));
        }
      },
      c.answer);
  return m;
}

YamlValue write_congestion(const ShadowQuicCongestionControl& c) {
  if (c.algorithm != ShadowQuicCongestion::kBrutal) return text(shadowquic_congestion_word(c.algorithm));
  YamlValue b = YamlValue::mapping();
  yaml_put_u64(b, "bandwidth", c.brutal.bandwidth);
  yaml_put_u64(b, "min-window", c.brutal.min_window);
  b.put("cwnd-gain", YamlValue::floating(c.brutal.cwnd_gain));
  b.put("min-ack-rate", YamlValue::floating(c.brutal.min_ack_rate));
  yaml_put_u64(b, "min-sample-count", c.brutal.min_sample_count);
  yaml_put_bool(b, "ack-compensate", c.brutal.ack_compensate);
  YamlValue m = YamlValue::mapping();
  m.put("brutal", std::move(b));
  return m;
}

constexpr std::string_view kKindWords[] = {"http",        "socks",        "mixed",  "tunnel",    "relay",
                                           "shadowsocks", "shadowsocksr", "anytls", "hysteria2", "shadowquic"};

}  // namespace

YamlValue write_inbound_listener(const InboundOpts& listener) {
  YamlValue m = open_tagged_variant_mapping(kKindWords[listener.index()]);
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, InboundSocks> || std::is_same_v<T, InboundMixed>) {
          yaml_put_bool(m, "udp", l.udp);
        } else if constexpr (std::is_same_v<T, InboundTunnel>) {
          yaml_put_string_list(m, "network", l.network);
          yaml_put_string(m, "target", l.target);
        } else if constexpr (std::is_same_v<T, InboundRelay>) {
          yaml_put_string_list(m, "network", l.network);
          m.put("proxy-protocol", l.proxy_protocol ? [&] {
            YamlValue p = YamlValue::mapping();
            p.put("accept", write_accept(l.proxy_protocol->accept));
            return p;
          }()
                                                   : YamlValue::null());
        } else if constexpr (std::is_same_v<T, InboundShadowsocks>) {
          yaml_put_bool(m, "udp", l.udp);
          yaml_put_string(m, "cipher", l.cipher);
          yaml_put_string(m, "password", l.password);
          m.put("users", write_users(l.users));
          m.put("simple-obfs", l.simple_obfs ? write_simple_obfs(*l.simple_obfs) : YamlValue::null());
          m.put("shadow-tls", l.shadow_tls ? write_shadow_tls(*l.shadow_tls) : YamlValue::null());
          m.put("res-tls", l.res_tls ? write_res_tls(*l.res_tls) : YamlValue::null());
        } else if constexpr (std::is_same_v<T, InboundShadowsocksR>) {
          yaml_put_bool(m, "udp", l.udp);
          yaml_put_string(m, "cipher", l.cipher);
          yaml_put_string(m, "password", l.password);
          yaml_put_string(m, "protocol", l.protocol);
          yaml_put_optional_string(m, "protocol-param", l.protocol_param);
          yaml_put_string(m, "obfs", l.obfs);
          yaml_put_optional_string(m, "obfs-param", l.obfs_param);
          m.put("users", write_users(l.users));
        } else if constexpr (std::is_same_v<T, InboundAnytls>) {
          yaml_put_string(m, "password", l.password);
          yaml_put_optional_string(m, "certificate", l.certificate);
          yaml_put_optional_string(m, "private-key", l.private_key);
          m.put("users", write_users(l.users));
          yaml_put_optional_string(m, "fallback", l.fallback);
        } else if constexpr (std::is_same_v<T, InboundHysteria2>) {
          yaml_put_string(m, "password", l.password);
          yaml_put_optional_string(m, "certificate", l.certificate);
          yaml_put_optional_string(m, "private-key", l.private_key);
          m.put("users", write_users(l.users));
          m.put("obfs", l.obfs ? write_obfs(*l.obfs) : YamlValue::null());
          yaml_put_optional_string(m, "obfs-password", l.obfs_password);
          m.put("masquerade", l.masquerade ? write_masquerade(*l.masquerade) : YamlValue::null());
        } else if constexpr (std::is_same_v<T, InboundShadowQuic>) {
          m.put("users", write_users(l.users));
          YamlValue jls = YamlValue::mapping();
          yaml_put_string(jls, "addr", l.jls_upstream.addr);
          yaml_put_u64(jls, "rate-limit", l.jls_upstream.rate_limit);
          m.put("jls-upstream", std::move(jls));
          yaml_put_optional_string(m, "server-name", l.server_name);
          yaml_put_string_list(m, "alpn", l.alpn);
          m.put("congestion-control", write_congestion(l.congestion_control));
          yaml_put_bool(m, "zero-rtt", l.zero_rtt);
          yaml_put_u64(m, "initial-mtu", l.initial_mtu);
          yaml_put_u64(m, "min-mtu", l.min_mtu);
          yaml_put_bool(m, "gso", l.gso);
          yaml_put_bool(m, "mtu-discovery", l.mtu_discovery);
          yaml_put_bool(m, "blackhole-detection", l.blackhole_detection);
          yaml_put_u64(m, "keep-alive-interval", l.keep_alive_interval);
        }
        put_common(m, l.common);
        if constexpr (std::is_same_v<T, InboundShadowsocks> || std::is_same_v<T, InboundShadowsocksR>) {
          put_governance(m, l.governance);
        }
      },
      listener);
  return m;
}

}  // namespace vx::config::inbound
