#include "config/model/outbounds.h"

#include "config/model/kind_names.h"
#include "config/model/outbound_reading.h"
#include "config/model/provider_values.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config::outbound {
namespace {

constexpr std::string_view kOutboundExpecting = "outbound configuration";

constexpr FieldKey kCommonFields[] = {{"tfo"},
                                      {"mptcp"},
                                      {"name", {}, {}, true},
                                      {"server", {}, {}, true},
                                      {"port", {}, {}, true},
                                      {"interface-name"},
                                      {"routing-mark"},
                                      {"connect-via", "dialer-proxy"},
                                      {"preconnect"}};

constexpr FieldKey kPoolFields[] = {{"enabled", {}, {}, false, true},
                                    {"capacity", {}, {}, false, true},
                                    {"max-idle-ms", {}, {}, false, true},
                                    {"active-window-ms", {}, {}, false, true}};

constexpr FieldKey kDirectFields[] = {{"tfo", {}, {}, false, true},          {"mptcp", {}, {}, false, true},
                                      {"name", {}, {}, true},                {"interface-name"},
                                      {"routing-mark", {}, {}, false, true}, {"ip-version"}};

constexpr FieldKey kRelayNodeFields[] = {
    {"name", {}, {}, true}, {"server", {}, {}, true}, {"port", {}, {}, true}, {"proxy-protocol"}};

// Defaults (or unset) at the positions a short sequence may leave off.
constexpr FieldKey kHysteria2Fields[] = {{"tfo", {}, {}, false, true},
                                         {"mptcp", {}, {}, false, true},
                                         {"name", {}, {}, true},
                                         {"server", {}, {}, true},
                                         {"port", {}, {}, false, true},
                                         {"interface-name"},
                                         {"routing-mark", {}, {}, false, true},
                                         {"connect-via", "dialer-proxy", {}, false, true},
                                         {"ports"},
                                         {"password", {}, {}, true},
                                         {"obfs", {}, {}, false, true},
                                         {"obfs-password"},
                                         {"alpn"},
                                         {"up", {}, {}, false, true},
                                         {"down", {}, {}, false, true},
                                         {"sni"},
                                         {"skip-cert-verify", {}, {}, false, true},
                                         {"ca"},
                                         {"ca-str"},
                                         {"fingerprint"},
                                         {"name-cert-verify"},
                                         {"udp-mtu"},
                                         {"disable-mtu-discovery"},
                                         {"cwnd"},
                                         {"tls-cert"},
                                         {"tls-key"}};

constexpr FieldKey kRequired(std::string_view key) { return FieldKey{key, {}, {}, true}; }

// ---- value forms used by many kinds ----
// A tagged null (only in entries the compiler reads as written) is an empty list.
Result<std::optional<StringList>> opt_list(const YamlValue& v) {
  return read_optional_with<StringList>(v, read_yaml_string_list);
}
template <typename T, typename Read>
Result<std::optional<T>> opt(const YamlValue& v, Read read) {
  return read_optional_with<T>(v, read);
}

thread_local CompilerReading* t_compiler_reading = nullptr;

// The walk of a kind's own keys at the top of an entry. For the compiler the
// entry is read as written: null is an empty mapping, keys must be texts, a
// tagged value set aside fails where it stands, and a failing own value
// leaves its key behind for the compiler's report.
Status read_entry_record(const YamlValue& body, RecordSpec spec, FieldReader read_field, SetAside* aside) {
  CompilerReading* compiler = compiler_reading();
  if (!compiler) return read_record(body, spec, read_field, aside);
  spec.integer_keys = false;
  spec.sequence_expecting = {};
  spec.null_is_empty = true;
  auto noting = [&](std::size_t f, const YamlValue& v) -> Status {
    Status read = read_field(f, v);
    if (!read.ok() && !compiler->failed_key) compiler->failed_key = std::string(spec.fields[f].key);
    return read;
  };
  const YamlValue& v = drop_tags(body);
  if (!spec.set_aside || !v.is_mapping()) return read_record(v, spec, noting, aside);
  const std::vector<YamlPair>& pairs = v.pairs();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const YamlValue& key = drop_tags(pairs[i].first);
    std::optional<Error> bad;
    std::optional<std::string> bad_key;
    if (!key.is_string()) {
      bad = invalid_type(key, "field identifier");
    } else if (match_field_key(spec.fields, key.text()) == spec.fields.size()) {
      Result<YamlValue> held = buffer_value(pairs[i].second);
      if (!held.ok()) {
        bad = std::move(held).error();
        bad_key = key.text();
      }
    }
    if (!bad) continue;
    // The own keys before the bad pair are read first; required keys are not
    // due yet, since the walk ends at the bad pair.
    std::vector<FieldKey> walked(spec.fields.begin(), spec.fields.end());
    for (FieldKey& f : walked) f.required = false;
    RecordSpec prefix_spec = spec;
    prefix_spec.fields = walked;
    SetAside ignored;
    VX_TRY(read_record_pairs(std::vector<YamlPair>(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i)),
                             prefix_spec, noting, &ignored));
    if (bad_key && !compiler->failed_key) compiler->failed_key = std::move(bad_key);
    return std::move(*bad);
  }
  return read_record(v, spec, noting, aside);
}

// A kind whose dialer fields are flattened into its mapping: its own keys
// first (then its own missing keys), the dialer keys from what is left.
Status read_flattened(const YamlValue& body, std::span<const FieldKey> fields, FieldReader read_field,
                      OutboundDialerFields& dialer) {
  SetAside aside;
  VX_TRY(read_entry_record(body, RecordSpec{kOutboundExpecting, fields, false, true, {}, false}, read_field, &aside));
  return assign(dialer, read_outbound_common(aside));
}

Result<std::optional<Hysteria2Obfs>> read_hysteria2_obfs(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::optional<std::string> text, read_optional_string(value));
  if (!text || text->empty()) return std::optional<Hysteria2Obfs>();
  if (*text == "salamander") return std::optional<Hysteria2Obfs>(Hysteria2Obfs::kSalamander);
  return unknown_variant(*text, {"salamander"});
}

}  // namespace

CompilerReading* compiler_reading() { return t_compiler_reading; }
CompilerReadingScope::CompilerReadingScope(CompilerReading& reading) : previous_(t_compiler_reading) {
  t_compiler_reading = &reading;
}
CompilerReadingScope::~CompilerReadingScope() { t_compiler_reading = previous_; }

// ---- kinds ----

Result<std::size_t> match_outbound_proxy_tag(const YamlValue& kind) { return match_kind_name(kind, kOutboundKindNames); }

Result<TypedOutboundProxyProtocol> read_outbound(const config::OutboundProxyProtocol& entry) {
  const YamlValue& b = entry.body;
  auto typed = [](auto result) -> Result<TypedOutboundProxyProtocol> {
    if (!result.ok()) return std::move(result).error();
    return TypedOutboundProxyProtocol(std::move(result).value());
  };
  switch (entry.kind) {
    case OutboundKind::kDirect: return typed(read_direct_outbound(b));
    case OutboundKind::kReject: return typed(read_reject_outbound(b));
    case OutboundKind::kRelayNode: return typed(read_relay_node_outbound(b));
    case OutboundKind::kSs: return typed(read_ss_outbound(b));
    case OutboundKind::kSsr: return typed(read_ssr_outbound(b));
    case OutboundKind::kSocks5: return typed(read_socks5_outbound(b));
    case OutboundKind::kHttp: return typed(read_http_outbound(b));
    case OutboundKind::kAnytls: return typed(read_anytls_outbound(b));
    case OutboundKind::kTrojan: return typed(read_trojan_outbound(b));
    case OutboundKind::kVmess: return typed(read_vmess_outbound(b));
    case OutboundKind::kVless: return typed(read_vless_outbound(b));
    case OutboundKind::kTuic: return typed(read_tuic_outbound(b));
    case OutboundKind::kHysteria2: return typed(read_hysteria2_outbound(b));
    case OutboundKind::kSsh: return typed(read_ssh_outbound(b));
    case OutboundKind::kShadowquic: return typed(read_shadowquic_outbound(b));
    case OutboundKind::kDns: return typed(read_dns_outbound(b));
  }
  return read_error("unknown outbound kind");
}

Result<TypedOutboundProxyProtocol> read_outbound_proxy_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "OutboundProxyProtocol", [](const YamlValue& k) {
                        return match_outbound_proxy_tag(k);
                      }));
  return read_outbound(config::OutboundProxyProtocol{static_cast<OutboundKind>(tagged.variant), std::move(tagged.body)});
}

// ---- dialer fields ----

std::size_t match_outbound_common_key(std::string_view key) { return match_field_key(kCommonFields, key); }

Result<OutboundDialerFields> read_outbound_common(SetAside& set_aside) {
  OutboundDialerFields d;
  VX_TRY(read_key_group(set_aside, kCommonFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(d.tfo, provider::read_override_tfo(v));
      case 1: return assign(d.mptcp, provider::read_override_mptcp(v));
      case 2: return assign(d.name, read_string(v));
      case 3: return assign(d.server, read_string(v));
      case 4: return assign(d.port, read_native_integer_or_string(v));
      case 5: return assign(d.interface_name, read_optional_string(v));
      case 6: return assign(d.routing_mark, provider::read_override_integer(v));
      case 7: return assign(d.connect_via, read_optional_string(v));
      default: return assign(d.preconnect, opt<OutboundPreconnect>(v, read_connection_pool_options));
    }
  }));
  return d;
}

OutboundPreconnect default_connection_pool_options() { return OutboundPreconnect{false, 1, 15000, 30000}; }

Result<std::size_t> match_connection_pool_key(std::string_view key) {
  return match_known_field_key(kPoolFields, key);
}

Result<OutboundPreconnect> read_connection_pool_options(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", kPoolFields, true, false, "proxy configuration", false,
                                    true};
  OutboundPreconnect out = default_connection_pool_options();
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.enabled, read_bool(v));
      // The compiler names the count by its machine-word type.
      case 1: return assign(out.capacity, compiler_reading() ? read_yaml_size(v) : read_yaml_u64(v));
      case 2: return assign(out.max_idle_ms, read_yaml_u64(v));
      default: return assign(out.active_window_ms, read_yaml_u64(v));
    }
  }));
  return out;
}

// ---- direct, reject, dns, relay-node ----

std::size_t match_direct_outbound_key(std::string_view key) { return match_field_key(kDirectFields, key); }
std::size_t match_relay_node_key(std::string_view key) { return match_field_key(kRelayNodeFields, key); }
std::size_t match_hysteria2_key(std::string_view key) { return match_field_key(kHysteria2Fields, key); }

Result<DirectOutbound> read_direct_outbound(const YamlValue& body) {
  static constexpr RecordSpec kSpec{kOutboundExpecting, kDirectFields, true, false, kOutboundExpecting, false};
  DirectOutbound out;
  VX_TRY(read_entry_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.tfo, provider::read_override_tfo(v));
      case 1: return assign(out.mptcp, provider::read_override_mptcp(v));
      case 2: return assign(out.name, read_string(v));
      case 3: return assign(out.interface_name, read_optional_string(v));
      case 4: return assign(out.routing_mark, provider::read_override_integer(v));
      default: return assign(out.ip_version, read_optional_string(v));
    }
  }, nullptr));
  return out;
}

namespace {

Result<std::string> read_name_only(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"name", {}, {}, true}};
  static constexpr RecordSpec kSpec{kOutboundExpecting, kFields, true, false, kOutboundExpecting, false};
  std::string name;
  VX_TRY(read_entry_record(body, kSpec, [&](std::size_t, const YamlValue& v) { return assign(name, read_string(v)); },
                           nullptr));
  return name;
}

}  // namespace

Result<RejectOutbound> read_reject_outbound(const YamlValue& body) {
  VX_ASSIGN_OR_RETURN(std::string name, read_name_only(body));
  return RejectOutbound{std::move(name)};
}

Result<DnsOutbound> read_dns_outbound(const YamlValue& body) {
  VX_ASSIGN_OR_RETURN(std::string name, read_name_only(body));
  return DnsOutbound{std::move(name)};
}

Result<OutboundRelayNode> read_relay_node_outbound(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct OutboundRelayNode", kRelayNodeFields, true, false,
                                    "struct OutboundRelayNode with 4 elements", false};
  OutboundRelayNode out;
  VX_TRY(read_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.name, read_string(v));
      case 1: return assign(out.server, read_string(v));
      case 2: return assign(out.port, read_u16(v));
      default: return assign(out.proxy_protocol, opt<ProxyProtocolSend>(v, read_proxy_protocol_send));
    }
  }));
  return out;
}

// ---- shadowsocks and shadowsocksR ----

Result<SsOutbound> read_ss_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"},   kRequired("cipher"), kRequired("password"),
                                         {"user-id"},      {"user-pass"},       {"uot"},
                                         {"udp-over-tcp"}, {"udp-over-tcp-version"},
                                         {"udp"},          {"plugin"},          {"plugin-opts"}};
  SsOutbound out;
  out.uot = default_uot_options();
  out.udp = true;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.cipher, read_string(v));
      case 2: return assign(out.password, read_secret_string(v));
      case 3: return assign(out.user_id, read_optional_u32(v));
      case 4: return assign(out.user_pass, read_optional_secret_string(v));
      case 5: return assign(out.uot, read_outbound_stream_options(v));
      case 6: return assign(out.udp_over_tcp, read_optional_bool(v));
      case 7: return assign(out.udp_over_tcp_version, read_udp_over_tcp_version(v));
      case 8: return assign(out.udp, read_bool(v));
      case 9: return assign(out.plugin, read_optional_string(v));
      default: return assign(out.plugin_opts, opt<OrderedMap<std::string, YamlValue>>(v, provider::read_text_value_mapping));
    }
  }, out.dialer));
  return out;
}

Result<SsrOutbound> read_ssr_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"}, kRequired("cipher"), kRequired("password"),
                                         {"protocol"},   {"protocol-param"},  {"obfs"},
                                         {"obfs-param"}, {"user-id"},         {"user-pass"},
                                         {"uot"},        {"udp"}};
  SsrOutbound out;
  out.protocol = "origin";
  out.obfs = "plain";
  out.uot = default_uot_options();
  out.udp = true;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.cipher, read_string(v));
      case 2: return assign(out.password, read_secret_string(v));
      case 3: return assign(out.protocol, read_string(v));
      case 4: return assign(out.protocol_param, read_optional_string(v));
      case 5: return assign(out.obfs, read_string(v));
      case 6: return assign(out.obfs_param, read_optional_string(v));
      case 7: return assign(out.user_id, read_optional_u32(v));
      case 8: return assign(out.user_pass, read_optional_secret_string(v));
      case 9: return assign(out.uot, read_outbound_stream_options(v));
      default: return assign(out.udp, read_bool(v));
    }
  }, out.dialer));
  return out;
}

// ---- socks5 and http ----

namespace {

// SOCKS5 and HTTP share their keys; HTTP has no "udp".
template <typename Record>
Result<Record> read_socks_like(const YamlValue& body, std::span<const FieldKey> fields) {
  Record out;
  if constexpr (std::is_same_v<Record, Socks5Outbound>) out.udp = true;
  VX_TRY(read_flattened(body, fields, [&](std::size_t f, const YamlValue& v) -> Status {
    std::string_view key = fields[f].key;
    if (key == "ip-version") return assign(out.ip_version, read_optional_string(v));
    if (key == "username") return assign(out.username, read_optional_string(v));
    if (key == "password") return assign(out.password, read_optional_secret_string(v));
    if (key == "tls") return assign(out.tls, read_bool(v));
    if (key == "sni") return assign(out.sni, read_optional_string(v));
    if (key == "skip-cert-verify") return assign(out.skip_cert_verify, read_bool(v));
    if (key == "fingerprint") return assign(out.fingerprint, read_optional_string(v));
    if (key == "name-cert-verify") return assign(out.name_cert_verify, read_optional_string(v));
    if constexpr (std::is_same_v<Record, Socks5Outbound>) return assign(out.udp, read_bool(v));
    return ok_status();
  }, out.dialer));
  return out;
}

}  // namespace

Result<Socks5Outbound> read_socks5_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"}, {"username"}, {"password"},
                                         {"tls"},        {"sni"},      {"skip-cert-verify"},
                                         {"udp"},        {"fingerprint"}, {"name-cert-verify"}};
  return read_socks_like<Socks5Outbound>(body, kFields);
}

Result<HttpOutbound> read_http_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"}, {"username"},         {"password"},    {"tls"},
                                         {"sni"},        {"skip-cert-verify"}, {"fingerprint"}, {"name-cert-verify"}};
  return read_socks_like<HttpOutbound>(body, kFields);
}

// ---- trojan, anytls, vmess, vless ----

Result<TrojanOutbound> read_trojan_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"}, kRequired("password"), {"alpn"},     {"sni"},
                                         {"skip-cert-verify"}, {"udp"},         {"network"},  {"grpc-opts"},
                                         {"ws-opts"},    {"tls-cert"},          {"tls-key"},  {"fingerprint"},
                                         {"name-cert-verify"}};
  TrojanOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.password, read_secret_string(v));
      case 2: return assign(out.alpn, opt_list(v));
      case 3: return assign(out.sni, read_optional_string(v));
      case 4: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 5: return assign(out.udp, read_optional_bool(v));
      case 6: return assign(out.network, read_optional_string(v));
      case 7: return assign(out.grpc_opts, opt<GrpcOpts>(v, read_grpc_transport));
      case 8: return assign(out.ws_opts, opt<WsOpts>(v, read_ws_transport));
      case 9: return assign(out.tls_cert, read_optional_string(v));
      case 10: return assign(out.tls_key, read_optional_secret_string(v));
      case 11: return assign(out.fingerprint, read_optional_string(v));
      default: return assign(out.name_cert_verify, read_optional_string(v));
    }
  }, out.dialer));
  return out;
}

Result<AnytlsOutbound> read_anytls_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"},
                                         kRequired("password"),
                                         {"alpn"},
                                         {"sni"},
                                         {"skip-cert-verify"},
                                         {"fingerprint"},
                                         {"client-fingerprint"},
                                         {"udp"},
                                         {"idle-session-check-interval"},
                                         {"idle-session-timeout"},
                                         {"min-idle-session"},
                                         {"tls-cert"},
                                         {"tls-key"},
                                         {"name-cert-verify"}};
  AnytlsOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.password, read_secret_string(v));
      case 2: return assign(out.alpn, opt_list(v));
      case 3: return assign(out.sni, read_optional_string(v));
      case 4: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 5: return assign(out.fingerprint, read_optional_string(v));
      case 6: return assign(out.client_fingerprint, read_optional_string(v));
      case 7: return assign(out.udp, read_optional_bool(v));
      case 8: return assign(out.idle_session_check_interval, read_optional_u64(v));
      case 9: return assign(out.idle_session_timeout, read_optional_u64(v));
      case 10: return assign(out.min_idle_session, read_optional_u64(v));
      case 11: return assign(out.tls_cert, read_optional_string(v));
      case 12: return assign(out.tls_key, read_optional_secret_string(v));
      default: return assign(out.name_cert_verify, read_optional_string(v));
    }
  }, out.dialer));
  return out;
}

Result<VmessOutbound> read_vmess_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"},
                                         kRequired("uuid"),
                                         {"alter-id", "alterId", {}, true},
                                         {"cipher"},
                                         {"udp"},
                                         {"tls"},
                                         {"skip-cert-verify"},
                                         {"server-name", "servername"},
                                         {"network"},
                                         {"ws-opts"},
                                         {"h2-opts"},
                                         {"grpc-opts"},
                                         {"tls-cert"},
                                         {"tls-key"},
                                         {"fingerprint"},
                                         {"name-cert-verify"}};
  VmessOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.uuid, read_secret_string(v));
      case 2: return assign(out.alter_id, read_native_integer_or_string(v));
      case 3: return assign(out.cipher, read_optional_string(v));
      case 4: return assign(out.udp, read_optional_bool(v));
      case 5: return assign(out.tls, read_optional_bool(v));
      case 6: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 7: return assign(out.server_name, read_optional_string(v));
      case 8: return assign(out.network, read_optional_string(v));
      case 9: return assign(out.ws_opts, opt<WsOpts>(v, read_ws_transport));
      case 10: return assign(out.h2_opts, opt<H2Opts>(v, read_h2_transport));
      case 11: return assign(out.grpc_opts, opt<GrpcOpts>(v, read_grpc_transport));
      case 12: return assign(out.tls_cert, read_optional_string(v));
      case 13: return assign(out.tls_key, read_optional_secret_string(v));
      case 14: return assign(out.fingerprint, read_optional_string(v));
      default: return assign(out.name_cert_verify, read_optional_string(v));
    }
  }, out.dialer));
  return out;
}

Result<VlessOutbound> read_vless_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"},
                                         kRequired("uuid"),
                                         {"udp"},
                                         {"tls"},
                                         {"skip-cert-verify"},
                                         {"server-name", "servername"},
                                         {"network"},
                                         {"ws-opts"},
                                         {"h2-opts"},
                                         {"grpc-opts"},
                                         {"tkwan-opts"},
                                         {"reality-opts"},
                                         {"flow"},
                                         {"client-fingerprint"},
                                         {"packet-encoding"},
                                         {"tls-cert"},
                                         {"tls-key"},
                                         {"fingerprint"},
                                         {"name-cert-verify"}};
  VlessOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.uuid, read_secret_string(v));
      case 2: return assign(out.udp, read_optional_bool(v));
      case 3: return assign(out.tls, read_optional_bool(v));
      case 4: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 5: return assign(out.server_name, read_optional_string(v));
      case 6: return assign(out.network, read_optional_string(v));
      case 7: return assign(out.ws_opts, opt<WsOpts>(v, read_ws_transport));
      case 8: return assign(out.h2_opts, opt<H2Opts>(v, read_h2_transport));
      case 9: return assign(out.grpc_opts, opt<GrpcOpts>(v, read_grpc_transport));
      case 10: return assign(out.tkwan_opts, opt<TkwanOpts>(v, read_tkwan_transport));
      case 11: return assign(out.reality_opts, opt<RealityOpts>(v, read_reality_options));
      case 12: return assign(out.flow, read_optional_string(v));
      case 13: return assign(out.client_fingerprint, read_optional_string(v));
      case 14: return assign(out.packet_encoding, opt<PacketEncoding>(v, read_packet_encoding));
      case 15: return assign(out.tls_cert, read_optional_string(v));
      case 16: return assign(out.tls_key, read_optional_secret_string(v));
      case 17: return assign(out.fingerprint, read_optional_string(v));
      default: return assign(out.name_cert_verify, read_optional_string(v));
    }
  }, out.dialer));
  return out;
}

// ---- tuic ----

Result<TuicOutbound> read_tuic_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {kRequired("uuid"),
                                         kRequired("password"),
                                         {"ip"},
                                         {"heartbeat-interval"},
                                         {"alpn"},
                                         {"disable-sni"},
                                         {"reduce-rtt"},
                                         {"request-timeout"},
                                         {"udp-relay-mode"},
                                         {"congestion-controller"},
                                         {"max-udp-relay-packet-size"},
                                         {"fast-open"},
                                         {"skip-cert-verify"},
                                         {"fingerprint"},
                                         {"name-cert-verify"},
                                         {"max-open-stream"},
                                         {"sni"},
                                         {"gc-interval"},
                                         {"gc-lifetime"},
                                         {"send-window"},
                                         {"receive-window"},
                                         {"tls-cert"},
                                         {"tls-key"}};
  TuicOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.uuid, read_uuid(v));
      case 1: return assign(out.password, read_secret_string(v));
      case 2: return assign(out.ip, read_optional_string(v));
      case 3: return assign(out.heartbeat_interval, read_optional_u64(v));
      case 4: return assign(out.alpn, opt_list(v));
      case 5: return assign(out.disable_sni, read_optional_bool(v));
      case 6: return assign(out.reduce_rtt, read_optional_bool(v));
      case 7: return assign(out.request_timeout, read_optional_u64(v));
      case 8: return assign(out.udp_relay_mode, read_optional_string(v));
      case 9: return assign(out.congestion_controller, read_optional_string(v));
      case 10: return assign(out.max_udp_relay_packet_size, read_optional_u64(v));
      case 11: return assign(out.fast_open, read_optional_bool(v));
      case 12: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 13: return assign(out.fingerprint, read_optional_string(v));
      case 14: return assign(out.name_cert_verify, read_optional_string(v));
      case 15: return assign(out.max_open_stream, read_optional_u64(v));
      case 16: return assign(out.sni, read_optional_string(v));
      case 17: return assign(out.gc_interval, read_optional_u64(v));
      case 18: return assign(out.gc_lifetime, read_optional_u64(v));
      case 19: return assign(out.send_window, read_optional_u64(v));
      case 20: return assign(out.receive_window, read_optional_u64(v));
      case 21: return assign(out.tls_cert, read_optional_string(v));
      default: return assign(out.tls_key, read_optional_secret_string(v));
    }
  }, out.dialer));
  return out;
}

// ---- hysteria2 ----

Result<Hysteria2Outbound> read_hysteria2_outbound(const YamlValue& body) {
  static constexpr RecordSpec kSpec{kOutboundExpecting, kHysteria2Fields, true, false, kOutboundExpecting, false};
  Hysteria2Outbound out;
  VX_TRY(read_entry_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.tfo, provider::read_override_tfo(v));
      case 1: return assign(out.mptcp, provider::read_override_mptcp(v));
      case 2: return assign(out.name, read_string(v));
      case 3: return assign(out.server, read_string(v));
      case 4: return assign(out.port, read_native_integer_or_string(v));
      case 5: return assign(out.interface_name, read_optional_string(v));
      case 6: return assign(out.routing_mark, provider::read_override_integer(v));
      case 7: return assign(out.connect_via, read_optional_string(v));
      case 8: return assign(out.ports, read_optional_string(v));
      case 9: return assign(out.password, read_secret_string(v));
      case 10: return assign(out.obfs, read_hysteria2_obfs(v));
      case 11: return assign(out.obfs_password, read_optional_secret_string(v));
      case 12: return assign(out.alpn, opt_list(v));
      case 13: return assign(out.up, provider::read_override_string_or_number(v));
      case 14: return assign(out.down, provider::read_override_string_or_number(v));
      case 15: return assign(out.sni, read_optional_string(v));
      case 16: return assign(out.skip_cert_verify, read_bool(v));
      case 17: return assign(out.ca, read_optional_string(v));
      case 18: return assign(out.ca_str, read_optional_string(v));
      case 19: return assign(out.fingerprint, read_optional_string(v));
      case 20: return assign(out.name_cert_verify, read_optional_string(v));
      case 21: return assign(out.udp_mtu, read_optional_u32(v));
      case 22: return assign(out.disable_mtu_discovery, read_optional_bool(v));
      case 23: return assign(out.cwnd, read_optional_u64(v));
      case 24: return assign(out.tls_cert, read_optional_string(v));
      default: return assign(out.tls_key, read_optional_secret_string(v));
    }
  }, nullptr));
  return out;
}

// ---- ssh ----

Result<SshOutbound> read_ssh_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"ip-version"},  kRequired("username"), {"password"},
                                         {"private-key"}, {"private-key-passphrase"}, {"host-key"},
                                         {"host-key-algorithms"}, {"totp-opt"}};
  SshOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.ip_version, read_optional_string(v));
      case 1: return assign(out.username, read_string(v));
      case 2: return assign(out.password, read_optional_secret_string(v));
      case 3: return assign(out.private_key, read_optional_secret_string(v));
      case 4: return assign(out.private_key_passphrase, read_optional_secret_string(v));
      case 5: return assign(out.host_key, opt_list(v));
      case 6: return assign(out.host_key_algorithms, opt_list(v));
      default: return assign(out.totp_opt, opt<TotpOption>(v, read_ssh_totp_option));
    }
  }, out.dialer));
  return out;
}

// ---- shadowquic ----

Result<ShadowquicOutbound> read_shadowquic_outbound(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {kRequired("password"), kRequired("username"), kRequired("server-name"),
                                         {"alpn"},              {"initial-mtu"},       {"congestion-control"},
                                         {"zero-rtt"},          {"over-stream"},       {"min-mtu"},
                                         {"keep-alive-interval"}, {"gso"},             {"mtu-discovery"}};
  ShadowquicOutbound out;
  VX_TRY(read_flattened(body, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.password, read_secret_string(v));
      case 1: return assign(out.username, read_string(v));
      case 2: return assign(out.server_name, read_string(v));
      case 3: return assign(out.alpn, opt_list(v));
      case 4: return assign(out.initial_mtu, opt<std::uint16_t>(v, read_u16));
      case 5:
        return assign(out.congestion_control,
                      opt<ShadowQuicCongestionControlWire>(v, read_shadowquic_congestion_control));
      case 6: return assign(out.zero_rtt, read_optional_bool(v));
      case 7: return assign(out.over_stream, read_optional_bool(v));
      case 8: return assign(out.min_mtu, opt<std::uint16_t>(v, read_u16));
      case 9: return assign(out.keep_alive_interval, read_optional_u32(v));
      case 10: return assign(out.gso, read_optional_bool(v));
      default: return assign(out.mtu_discovery, read_optional_bool(v));
    }
  }, out.dialer));
  return out;
}

}  // namespace vx::config::outbound
