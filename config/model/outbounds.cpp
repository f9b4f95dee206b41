#include "config/model/outbounds.h"

#include "config/model/field_table.h"
#include "config/model/kind_names.h"
#include "config/model/outbound_reading.h"
#include "config/model/provider_values.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config::outbound {
namespace {

constexpr std::string_view kOutboundExpecting = "outbound configuration";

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


// ---- value forms of the outbound kinds ----

Result<std::optional<Hysteria2Obfs>> read_hysteria2_obfs(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::optional<std::string> text, read_optional_string(value));
  if (!text || text->empty()) return std::optional<Hysteria2Obfs>();
  if (*text == "salamander") return std::optional<Hysteria2Obfs>(Hysteria2Obfs::kSalamander);
  return unknown_variant(*text, {"salamander"});
}
YamlValue hysteria2_obfs_value(const std::optional<Hysteria2Obfs>& obfs) {
  return obfs ? YamlValue::string("salamander") : YamlValue::null();
}

// The compiler names the count by its machine-word type.
Result<std::uint64_t> read_pool_capacity(const YamlValue& value) {
  return compiler_reading() ? read_yaml_size(value) : read_yaml_u64(value);
}

YamlValue udp_over_tcp_version_value(const UdpOverTcpVersion& version) {
  return YamlValue::unsigned_int(static_cast<std::uint64_t>(version) + 1);
}

using PluginOpts = OrderedMap<std::string, YamlValue>;
YamlValue plugin_opts_value(const std::optional<PluginOpts>& opts) {
  if (!opts) return YamlValue::null();
  YamlMapBuilder b = YamlMapBuilder::for_entries(opts->size());
  for (const auto& [key, value] : *opts) b.put_entry({key, false}, copy_embedded_value(value));
  return std::move(b).finish();
}

YamlValue packet_encoding_value(const std::optional<PacketEncoding>& encoding) {
  if (!encoding) return YamlValue::null();
  return YamlValue::string(*encoding == PacketEncoding::kPacketaddr ? "packetaddr" : "xudp");
}

// Left out when the entry sets none.
std::optional<YamlValue> present_preconnect_value(const std::optional<OutboundPreconnect>& preconnect) {
  if (!preconnect) return std::nullopt;
  return write_preconnect_options(preconnect);
}

using TfoForm = Form<provider::read_override_tfo, optional_bool_value>;
using MptcpForm = Form<provider::read_override_mptcp, optional_bool_value>;
using RoutingMarkForm = Form<provider::read_override_integer, optional_signed_value>;
using NativeIntegerForm = Form<read_native_integer_or_string, signed_value>;
using PreconnectForm =
    Form<read_optional<OutboundPreconnect, read_connection_pool_options>, present_preconnect_value>;
using UotForm = Form<read_outbound_stream_options, write_uot_options>;
using UdpOverTcpVersionForm = Form<read_udp_over_tcp_version, udp_over_tcp_version_value>;
using PluginOptsForm = Form<read_optional<PluginOpts, provider::read_text_value_mapping>, plugin_opts_value>;
using WsForm = Form<read_optional<WsOpts, read_ws_transport>, write_ws_opts>;
using H2Form = Form<read_optional<H2Opts, read_h2_transport>, write_h2_opts>;
using GrpcForm = Form<read_optional<GrpcOpts, read_grpc_transport>, write_grpc_opts>;
using TkwanForm = Form<read_optional<TkwanOpts, read_tkwan_transport>, write_tkwan_opts>;
using RealityForm = Form<read_optional<RealityOpts, read_reality_options>, write_reality_opts>;
using PacketEncodingForm = Form<read_optional<PacketEncoding, read_packet_encoding>, packet_encoding_value>;
using UuidForm = Form<read_uuid, yaml_uuid_value>;
using Hysteria2ObfsForm = Form<read_hysteria2_obfs, hysteria2_obfs_value>;
// "up" and "down" are kept as text.
using RateForm = Form<provider::read_override_string_or_number, optional_text_value>;
using TotpForm = Form<read_optional<TotpOption, read_ssh_totp_option>, write_totp_option>;
using ShadowquicCongestionForm =
    Form<read_optional<ShadowQuicCongestionControlWire, read_shadowquic_congestion_control>,
         write_shadowquic_congestion_control>;
using ProxyProtocolSendForm =
    Form<read_optional<ProxyProtocolSend, read_proxy_protocol_send>, write_proxy_protocol_send>;

// ---- the tables ----

using Dialer = OutboundDialerFields;
constexpr auto kDialerFields = field_table<Dialer>({
    field<&Dialer::tfo, TfoForm>("tfo"),
    field<&Dialer::mptcp, MptcpForm>("mptcp"),
    field<&Dialer::name, TextForm>(kRequired("name")),
    field<&Dialer::server, TextForm>(kRequired("server")),
    field<&Dialer::port, NativeIntegerForm>(kRequired("port")),
    field<&Dialer::interface_name, OptTextForm>("interface-name"),
    field<&Dialer::routing_mark, RoutingMarkForm>("routing-mark"),
    field<&Dialer::connect_via, OptTextForm>({"connect-via", "dialer-proxy"}),
    field<&Dialer::preconnect, PreconnectForm>("preconnect"),
});

using Pool = OutboundPreconnect;
constexpr auto kPoolFields = field_table<Pool>({
    field<&Pool::enabled, FlagForm>(kTrailing("enabled")),
    field<&Pool::capacity, Form<read_pool_capacity, unsigned_value<std::uint64_t>>>(kTrailing("capacity")),
    field<&Pool::max_idle_ms, U64Form>(kTrailing("max-idle-ms")),
    field<&Pool::active_window_ms, U64Form>(kTrailing("active-window-ms")),
});

constexpr auto kDirectFields = field_table<DirectOutbound>({
    field<&DirectOutbound::tfo, TfoForm>(kTrailing("tfo")),
    field<&DirectOutbound::mptcp, MptcpForm>(kTrailing("mptcp")),
    field<&DirectOutbound::name, TextForm>(kRequired("name")),
    field<&DirectOutbound::interface_name, OptTextForm>("interface-name"),
    field<&DirectOutbound::routing_mark, RoutingMarkForm>(kTrailing("routing-mark")),
    field<&DirectOutbound::ip_version, OptTextForm>("ip-version"),
});

// Reject and dns entries: a name alone.
template <typename Kind>
constexpr auto kNameOnlyFields = field_table<Kind>({field<&Kind::name, TextForm>(kRequired("name"))});

using RelayNode = OutboundRelayNode;
constexpr auto kRelayNodeFields = field_table<RelayNode>({
    field<&RelayNode::name, TextForm>(kRequired("name")),
    field<&RelayNode::server, TextForm>(kRequired("server")),
    field<&RelayNode::port, U16Form>(kRequired("port")),
    field<&RelayNode::proxy_protocol, ProxyProtocolSendForm>("proxy-protocol"),
});

constexpr auto kSsFields = field_table<SsOutbound>({
    field<&SsOutbound::ip_version, OptTextForm>("ip-version"),
    field<&SsOutbound::cipher, TextForm>(kRequired("cipher")),
    field<&SsOutbound::password, SecretForm>(kRequired("password")),
    field<&SsOutbound::user_id, OptU32Form>("user-id"),
    field<&SsOutbound::user_pass, OptSecretForm>("user-pass"),
    field<&SsOutbound::uot, UotForm>("uot"),
    field<&SsOutbound::udp_over_tcp, OptFlagForm>("udp-over-tcp"),
    field<&SsOutbound::udp_over_tcp_version, UdpOverTcpVersionForm>("udp-over-tcp-version"),
    field<&SsOutbound::udp, FlagForm>("udp"),
    field<&SsOutbound::plugin, OptTextForm>("plugin"),
    field<&SsOutbound::plugin_opts, PluginOptsForm>("plugin-opts"),
});

constexpr auto kSsrFields = field_table<SsrOutbound>({
    field<&SsrOutbound::ip_version, OptTextForm>("ip-version"),
    field<&SsrOutbound::cipher, TextForm>(kRequired("cipher")),
    field<&SsrOutbound::password, SecretForm>(kRequired("password")),
    field<&SsrOutbound::protocol, TextForm>("protocol"),
    field<&SsrOutbound::protocol_param, OptTextForm>("protocol-param"),
    field<&SsrOutbound::obfs, TextForm>("obfs"),
    field<&SsrOutbound::obfs_param, OptTextForm>("obfs-param"),
    field<&SsrOutbound::user_id, OptU32Form>("user-id"),
    field<&SsrOutbound::user_pass, OptSecretForm>("user-pass"),
    field<&SsrOutbound::uot, UotForm>("uot"),
    field<&SsrOutbound::udp, FlagForm>("udp"),
});

// SOCKS5 and HTTP share their keys; only SOCKS5 has "udp", between the two runs.
using SocksLike = SocksLikeOutbound;
template <typename Kind>
constexpr std::array<Field<Kind>, 6> kSocksLikeHead = {
    field<&SocksLike::ip_version, OptTextForm, Kind>("ip-version"),
    field<&SocksLike::username, OptTextForm, Kind>("username"),
    field<&SocksLike::password, OptSecretForm, Kind>("password"),
    field<&SocksLike::tls, FlagForm, Kind>("tls"),
    field<&SocksLike::sni, OptTextForm, Kind>("sni"),
    field<&SocksLike::skip_cert_verify, FlagForm, Kind>("skip-cert-verify"),
};
template <typename Kind>
constexpr std::array<Field<Kind>, 2> kSocksLikeTail = {
    field<&SocksLike::fingerprint, OptTextForm, Kind>("fingerprint"),
    field<&SocksLike::name_cert_verify, OptTextForm, Kind>("name-cert-verify"),
};
constexpr auto kSocks5Fields = field_table(join_fields(kSocksLikeHead<Socks5Outbound>,
                                                       std::array{field<&Socks5Outbound::udp, FlagForm>("udp")},
                                                       kSocksLikeTail<Socks5Outbound>));
constexpr auto kHttpFields = field_table(join_fields(kSocksLikeHead<HttpOutbound>, kSocksLikeTail<HttpOutbound>));

constexpr auto kAnytlsFields = field_table<AnytlsOutbound>({
    field<&AnytlsOutbound::ip_version, OptTextForm>("ip-version"),
    field<&AnytlsOutbound::password, SecretForm>(kRequired("password")),
    field<&AnytlsOutbound::alpn, OptTextListForm>("alpn"),
    field<&AnytlsOutbound::sni, OptTextForm>("sni"),
    field<&AnytlsOutbound::skip_cert_verify, OptFlagForm>("skip-cert-verify"),
    field<&AnytlsOutbound::fingerprint, OptTextForm>("fingerprint"),
    field<&AnytlsOutbound::client_fingerprint, OptTextForm>("client-fingerprint"),
    field<&AnytlsOutbound::udp, OptFlagForm>("udp"),
    field<&AnytlsOutbound::idle_session_check_interval, OptU64Form>("idle-session-check-interval"),
    field<&AnytlsOutbound::idle_session_timeout, OptU64Form>("idle-session-timeout"),
    field<&AnytlsOutbound::min_idle_session, OptU64Form>("min-idle-session"),
    field<&AnytlsOutbound::tls_cert, OptTextForm>("tls-cert"),
    field<&AnytlsOutbound::tls_key, OptSecretForm>("tls-key"),
    field<&AnytlsOutbound::name_cert_verify, OptTextForm>("name-cert-verify"),
});

// The client certificate and verification fields that close the TLS kinds.
template <typename Kind>
constexpr std::array<Field<Kind>, 4> kClientCertificateTail = {
    field<&Kind::tls_cert, OptTextForm>("tls-cert"),
    field<&Kind::tls_key, OptSecretForm>("tls-key"),
    field<&Kind::fingerprint, OptTextForm>("fingerprint"),
    field<&Kind::name_cert_verify, OptTextForm>("name-cert-verify"),
};

using Trojan = TrojanOutbound;
constexpr auto kTrojanFields = field_table(join_fields(
    std::array{
        field<&Trojan::ip_version, OptTextForm>("ip-version"),
        field<&Trojan::password, SecretForm>(kRequired("password")),
        field<&Trojan::alpn, OptTextListForm>("alpn"),
        field<&Trojan::sni, OptTextForm>("sni"),
        field<&Trojan::skip_cert_verify, OptFlagForm>("skip-cert-verify"),
        field<&Trojan::udp, OptFlagForm>("udp"),
        field<&Trojan::network, OptTextForm>("network"),
        field<&Trojan::grpc_opts, GrpcForm>("grpc-opts"),
        field<&Trojan::ws_opts, WsForm>("ws-opts"),
    },
    kClientCertificateTail<Trojan>));

using Vmess = VmessOutbound;
constexpr auto kVmessFields = field_table(join_fields(
    std::array{
        field<&Vmess::ip_version, OptTextForm>("ip-version"),
        field<&Vmess::uuid, SecretForm>(kRequired("uuid")),
        field<&Vmess::alter_id, NativeIntegerForm>({"alter-id", "alterId", {}, true}),
        field<&Vmess::cipher, OptTextForm>("cipher"),
        field<&Vmess::udp, OptFlagForm>("udp"),
        field<&Vmess::tls, OptFlagForm>("tls"),
        field<&Vmess::skip_cert_verify, OptFlagForm>("skip-cert-verify"),
        field<&Vmess::server_name, OptTextForm>({"server-name", "servername"}),
        field<&Vmess::network, OptTextForm>("network"),
        field<&Vmess::ws_opts, WsForm>("ws-opts"),
        field<&Vmess::h2_opts, H2Form>("h2-opts"),
        field<&Vmess::grpc_opts, GrpcForm>("grpc-opts"),
    },
    kClientCertificateTail<Vmess>));

using Vless = VlessOutbound;
constexpr auto kVlessFields = field_table(join_fields(
    std::array{
        field<&Vless::ip_version, OptTextForm>("ip-version"),
        field<&Vless::uuid, SecretForm>(kRequired("uuid")),
        field<&Vless::udp, OptFlagForm>("udp"),
        field<&Vless::tls, OptFlagForm>("tls"),
        field<&Vless::skip_cert_verify, OptFlagForm>("skip-cert-verify"),
        field<&Vless::server_name, OptTextForm>({"server-name", "servername"}),
        field<&Vless::network, OptTextForm>("network"),
        field<&Vless::ws_opts, WsForm>("ws-opts"),
        field<&Vless::h2_opts, H2Form>("h2-opts"),
        field<&Vless::grpc_opts, GrpcForm>("grpc-opts"),
        field<&Vless::tkwan_opts, TkwanForm>("tkwan-opts"),
        field<&Vless::reality_opts, RealityForm>("reality-opts"),
        field<&Vless::flow, OptTextForm>("flow"),
        field<&Vless::client_fingerprint, OptTextForm>("client-fingerprint"),
        field<&Vless::packet_encoding, PacketEncodingForm>("packet-encoding"),
    },
    kClientCertificateTail<Vless>));

using Tuic = TuicOutbound;
constexpr auto kTuicFields = field_table<Tuic>({
    field<&Tuic::uuid, UuidForm>(kRequired("uuid")),
    field<&Tuic::password, SecretForm>(kRequired("password")),
    field<&Tuic::ip, OptTextForm>("ip"),
    field<&Tuic::heartbeat_interval, OptU64Form>("heartbeat-interval"),
    field<&Tuic::alpn, OptTextListForm>("alpn"),
    field<&Tuic::disable_sni, OptFlagForm>("disable-sni"),
    field<&Tuic::reduce_rtt, OptFlagForm>("reduce-rtt"),
    field<&Tuic::request_timeout, OptU64Form>("request-timeout"),
    field<&Tuic::udp_relay_mode, OptTextForm>("udp-relay-mode"),
    field<&Tuic::congestion_controller, OptTextForm>("congestion-controller"),
    field<&Tuic::max_udp_relay_packet_size, OptU64Form>("max-udp-relay-packet-size"),
    field<&Tuic::fast_open, OptFlagForm>("fast-open"),
    field<&Tuic::skip_cert_verify, OptFlagForm>("skip-cert-verify"),
    field<&Tuic::fingerprint, OptTextForm>("fingerprint"),
    field<&Tuic::name_cert_verify, OptTextForm>("name-cert-verify"),
    field<&Tuic::max_open_stream, OptU64Form>("max-open-stream"),
    field<&Tuic::sni, OptTextForm>("sni"),
    field<&Tuic::gc_interval, OptU64Form>("gc-interval"),
    field<&Tuic::gc_lifetime, OptU64Form>("gc-lifetime"),
    field<&Tuic::send_window, OptU64Form>("send-window"),
    field<&Tuic::receive_window, OptU64Form>("receive-window"),
    field<&Tuic::tls_cert, OptTextForm>("tls-cert"),
    field<&Tuic::tls_key, OptSecretForm>("tls-key"),
});

// The dialer keys are hysteria2's own: a failure keeps its key, "port" is
// optional, and a short sequence may leave off the positions with defaults.
using Hy2 = Hysteria2Outbound;
constexpr auto kHysteria2Fields = field_table<Hy2>({
    field<&Hy2::tfo, TfoForm>(kTrailing("tfo")),
    field<&Hy2::mptcp, MptcpForm>(kTrailing("mptcp")),
    field<&Hy2::name, TextForm>(kRequired("name")),
    field<&Hy2::server, TextForm>(kRequired("server")),
    field<&Hy2::port, NativeIntegerForm>(kTrailing("port")),
    field<&Hy2::interface_name, OptTextForm>("interface-name"),
    field<&Hy2::routing_mark, RoutingMarkForm>(kTrailing("routing-mark")),
    field<&Hy2::connect_via, OptTextForm>({"connect-via", "dialer-proxy", {}, false, true}),
    field<&Hy2::ports, OptTextForm>("ports"),
    field<&Hy2::password, SecretForm>(kRequired("password")),
    field<&Hy2::obfs, Hysteria2ObfsForm>(kTrailing("obfs")),
    field<&Hy2::obfs_password, OptSecretForm>("obfs-password"),
    field<&Hy2::alpn, OptTextListForm>("alpn"),
    field<&Hy2::up, RateForm>(kTrailing("up")),
    field<&Hy2::down, RateForm>(kTrailing("down")),
    field<&Hy2::sni, OptTextForm>("sni"),
    field<&Hy2::skip_cert_verify, FlagForm>(kTrailing("skip-cert-verify")),
    field<&Hy2::ca, OptTextForm>("ca"),
    field<&Hy2::ca_str, OptTextForm>("ca-str"),
    field<&Hy2::fingerprint, OptTextForm>("fingerprint"),
    field<&Hy2::name_cert_verify, OptTextForm>("name-cert-verify"),
    field<&Hy2::udp_mtu, OptU32Form>("udp-mtu"),
    field<&Hy2::disable_mtu_discovery, OptFlagForm>("disable-mtu-discovery"),
    field<&Hy2::cwnd, OptU64Form>("cwnd"),
    field<&Hy2::tls_cert, OptTextForm>("tls-cert"),
    field<&Hy2::tls_key, OptSecretForm>("tls-key"),
});

using Ssh = SshOutbound;
constexpr auto kSshFields = field_table<Ssh>({
    field<&Ssh::ip_version, OptTextForm>("ip-version"),
    field<&Ssh::username, TextForm>(kRequired("username")),
    field<&Ssh::password, OptSecretForm>("password"),
    field<&Ssh::private_key, OptSecretForm>("private-key"),
    field<&Ssh::private_key_passphrase, OptSecretForm>("private-key-passphrase"),
    field<&Ssh::host_key, OptTextListForm>("host-key"),
    field<&Ssh::host_key_algorithms, OptTextListForm>("host-key-algorithms"),
    field<&Ssh::totp_opt, TotpForm>("totp-opt"),
});

using Shadowquic = ShadowquicOutbound;
constexpr auto kShadowquicFields = field_table<Shadowquic>({
    field<&Shadowquic::password, SecretForm>(kRequired("password")),
    field<&Shadowquic::username, TextForm>(kRequired("username")),
    field<&Shadowquic::server_name, TextForm>(kRequired("server-name")),
    field<&Shadowquic::alpn, OptTextListForm>("alpn"),
    field<&Shadowquic::initial_mtu, OptU16Form>("initial-mtu"),
    field<&Shadowquic::congestion_control, ShadowquicCongestionForm>("congestion-control"),
    field<&Shadowquic::zero_rtt, OptFlagForm>("zero-rtt"),
    field<&Shadowquic::over_stream, OptFlagForm>("over-stream"),
    field<&Shadowquic::min_mtu, OptU16Form>("min-mtu"),
    field<&Shadowquic::keep_alive_interval, OptU32Form>("keep-alive-interval"),
    field<&Shadowquic::gso, OptFlagForm>("gso"),
    field<&Shadowquic::mtu_discovery, OptFlagForm>("mtu-discovery"),
});

// A kind whose dialer fields are flattened into its mapping: its own keys
// first (then its own missing keys), the dialer keys from what is left.
template <typename Kind, std::size_t N>
Status read_flattened(const YamlValue& body, const FieldTable<Kind, N>& table, Kind& out) {
  const RecordSpec spec{kOutboundExpecting, table.keys, false, true, {}, false};
  SetAside aside;
  VX_TRY(read_entry_record(body, spec, table.into(out), &aside));
  return assign(out.dialer, read_outbound_common(aside));
}

// A kind read by its own keys alone, in the mapping or the sequence form.
template <typename Kind, std::size_t N>
Status read_own_fields(const YamlValue& body, const FieldTable<Kind, N>& table, Kind& out) {
  const RecordSpec spec{kOutboundExpecting, table.keys, true, false, kOutboundExpecting, false};
  return read_entry_record(body, spec, table.into(out), nullptr);
}

// Each kind's table and whether its dialer fields are flattened into it
// (written first, as the dialer's own record).
struct KindWriter {
  YamlValue& m;

  template <typename Kind, std::size_t N>
  void flattened(const FieldTable<Kind, N>& table, const Kind& o) const {
    kDialerFields.write(m, o.dialer);
    table.write(m, o);
  }

  void operator()(const DirectOutbound& o) const { kDirectFields.write(m, o); }
  void operator()(const RejectOutbound& o) const { kNameOnlyFields<RejectOutbound>.write(m, o); }
  void operator()(const DnsOutbound& o) const { kNameOnlyFields<DnsOutbound>.write(m, o); }
  void operator()(const OutboundRelayNode& o) const { kRelayNodeFields.write(m, o); }
  void operator()(const SsOutbound& o) const { flattened(kSsFields, o); }
  void operator()(const SsrOutbound& o) const { flattened(kSsrFields, o); }
  void operator()(const Socks5Outbound& o) const { flattened(kSocks5Fields, o); }
  void operator()(const HttpOutbound& o) const { flattened(kHttpFields, o); }
  void operator()(const AnytlsOutbound& o) const { flattened(kAnytlsFields, o); }
  void operator()(const TrojanOutbound& o) const { flattened(kTrojanFields, o); }
  void operator()(const VmessOutbound& o) const { flattened(kVmessFields, o); }
  void operator()(const VlessOutbound& o) const { flattened(kVlessFields, o); }
  void operator()(const TuicOutbound& o) const { flattened(kTuicFields, o); }
  void operator()(const Hysteria2Outbound& o) const { kHysteria2Fields.write(m, o); }
  void operator()(const SshOutbound& o) const { flattened(kSshFields, o); }
  void operator()(const ShadowquicOutbound& o) const { flattened(kShadowquicFields, o); }
};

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

std::size_t match_outbound_common_key(std::string_view key) { return match_field_key(kDialerFields.keys, key); }

Result<OutboundDialerFields> read_outbound_common(SetAside& set_aside) {
  OutboundDialerFields d;
  VX_TRY(read_key_group(set_aside, kDialerFields.keys, kDialerFields.into(d)));
  return d;
}

OutboundPreconnect default_connection_pool_options() { return OutboundPreconnect{false, 1, 15000, 30000}; }

Result<std::size_t> match_connection_pool_key(std::string_view key) {
  return match_known_field_key(kPoolFields.keys, key);
}

Result<OutboundPreconnect> read_connection_pool_options(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", kPoolFields.keys, true, false, "proxy configuration",
                                    false, true};
  OutboundPreconnect out = default_connection_pool_options();
  VX_TRY(read_record(value, kSpec, kPoolFields.into(out)));
  return out;
}

// ---- the kinds' readers ----

std::size_t match_direct_outbound_key(std::string_view key) { return match_field_key(kDirectFields.keys, key); }
std::size_t match_relay_node_key(std::string_view key) { return match_field_key(kRelayNodeFields.keys, key); }
std::size_t match_hysteria2_key(std::string_view key) { return match_field_key(kHysteria2Fields.keys, key); }

Result<DirectOutbound> read_direct_outbound(const YamlValue& body) {
  DirectOutbound out;
  VX_TRY(read_own_fields(body, kDirectFields, out));
  return out;
}

Result<RejectOutbound> read_reject_outbound(const YamlValue& body) {
  RejectOutbound out;
  VX_TRY(read_own_fields(body, kNameOnlyFields<RejectOutbound>, out));
  return out;
}

Result<DnsOutbound> read_dns_outbound(const YamlValue& body) {
  DnsOutbound out;
  VX_TRY(read_own_fields(body, kNameOnlyFields<DnsOutbound>, out));
  return out;
}

Result<OutboundRelayNode> read_relay_node_outbound(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct OutboundRelayNode", kRelayNodeFields.keys, true, false,
                                    "struct OutboundRelayNode with 4 elements", false};
  OutboundRelayNode out;
  VX_TRY(read_record(body, kSpec, kRelayNodeFields.into(out)));
  return out;
}

Result<SsOutbound> read_ss_outbound(const YamlValue& body) {
  SsOutbound out;
  out.uot = default_uot_options();
  out.udp = true;
  VX_TRY(read_flattened(body, kSsFields, out));
  return out;
}

Result<SsrOutbound> read_ssr_outbound(const YamlValue& body) {
  SsrOutbound out;
  out.protocol = "origin";
  out.obfs = "plain";
  out.uot = default_uot_options();
  out.udp = true;
  VX_TRY(read_flattened(body, kSsrFields, out));
  return out;
}

Result<Socks5Outbound> read_socks5_outbound(const YamlValue& body) {
  Socks5Outbound out;
  out.udp = true;
  VX_TRY(read_flattened(body, kSocks5Fields, out));
  return out;
}

Result<HttpOutbound> read_http_outbound(const YamlValue& body) {
  HttpOutbound out;
  VX_TRY(read_flattened(body, kHttpFields, out));
  return out;
}

Result<TrojanOutbound> read_trojan_outbound(const YamlValue& body) {
  TrojanOutbound out;
  VX_TRY(read_flattened(body, kTrojanFields, out));
  return out;
}

Result<AnytlsOutbound> read_anytls_outbound(const YamlValue& body) {
  AnytlsOutbound out;
  VX_TRY(read_flattened(body, kAnytlsFields, out));
  return out;
}

Result<VmessOutbound> read_vmess_outbound(const YamlValue& body) {
  VmessOutbound out;
  VX_TRY(read_flattened(body, kVmessFields, out));
  return out;
}

Result<VlessOutbound> read_vless_outbound(const YamlValue& body) {
  VlessOutbound out;
  VX_TRY(read_flattened(body, kVlessFields, out));
  return out;
}

Result<TuicOutbound> read_tuic_outbound(const YamlValue& body) {
  TuicOutbound out;
  VX_TRY(read_flattened(body, kTuicFields, out));
  return out;
}

Result<Hysteria2Outbound> read_hysteria2_outbound(const YamlValue& body) {
  Hysteria2Outbound out;
  VX_TRY(read_own_fields(body, kHysteria2Fields, out));
  return out;
}

Result<SshOutbound> read_ssh_outbound(const YamlValue& body) {
  SshOutbound out;
  VX_TRY(read_flattened(body, kSshFields, out));
  return out;
}

Result<ShadowquicOutbound> read_shadowquic_outbound(const YamlValue& body) {
  ShadowquicOutbound out;
  VX_TRY(read_flattened(body, kShadowquicFields, out));
  return out;
}

}  // namespace vx::config::outbound

namespace vx::config {

YamlValue write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound) {
  YamlValue m;
  write_outbound_proxy_protocol(outbound, m);
  return m;
}

void write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound, YamlValue& out) {
  const std::string_view word = kOutboundKindNames[outbound.index()];
  if (out.is_mapping()) {
    out.mutable_pairs().clear();
    out.put("type", YamlValue::string(std::string(word)));
  } else {
    out = open_tagged_variant_mapping(word);
  }
  std::visit(outbound::KindWriter{out}, outbound);
}

void write_outbound_dialer_fields(YamlValue& mapping, const OutboundDialerFields& dialer) {
  outbound::kDialerFields.write(mapping, dialer);
}

YamlValue write_preconnect_options(const std::optional<OutboundPreconnect>& preconnect) {
  return outbound::kPoolFields.optional_mapping(preconnect);
}

}  // namespace vx::config
