#include "config/model/listeners.h"

#include <map>

#include "config/model/kind_names.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_writer.h"

namespace vx::config::inbound {
namespace {

constexpr std::string_view kVersionNames[] = {"v1", "v2"};
constexpr std::string_view kOnErrorNames[] = {"skip", "reject"};
constexpr std::string_view kUpdateModeNames[] = {"merge", "replace"};
constexpr std::string_view kUdpWireNames[] = {"default", "shadowsocks"};
constexpr std::string_view kSimpleObfsModeNames[] = {"http", "tls"};
constexpr std::string_view kWildcardSniNames[] = {"off", "authed", "all"};
constexpr std::string_view kCongestionNames[] = {"bbr", "bbr3", "cubic", "new-reno", "brutal"};

constexpr std::string_view kKindDescriptions[] = {
    "struct variant InboundOpts::Http",        "struct variant InboundOpts::Socks",
    "struct variant InboundOpts::Mixed",       "struct variant InboundOpts::Tunnel",
    "struct variant InboundOpts::Relay",       "struct variant InboundOpts::Shadowsocks",
    "struct variant InboundOpts::ShadowsocksR", "struct variant InboundOpts::Anytls",
    "struct variant InboundOpts::Hysteria2",   "struct variant InboundOpts::ShadowQuic"};

// ---- value forms of the listener records ----

Result<IpAddress> read_bind_address(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::string text, read_string(value));
  return parse_bind_address(text);
}
YamlValue bind_address_value(const IpAddress& address) { return YamlValue::string(address.to_string()); }

std::optional<YamlValue> present_accept_value(const std::optional<ProxyProtocolAccept>& accept) {
  if (!accept) return std::nullopt;
  return write_proxy_protocol_accept(*accept);
}

// Defined below, beside the readers of their blocks.
YamlValue relay_proxy_protocol_value(const std::optional<RelayProxyProtocol>& proxy_protocol);
Result<std::vector<ShadowTlsInboundUser>> read_shadow_tls_users(const YamlValue& value);
YamlValue shadow_tls_users_value(const std::vector<ShadowTlsInboundUser>& users);
Result<std::optional<ShadowTlsHandshakeOptions>> read_optional_handshake(const YamlValue& value);
YamlValue optional_handshake_value(const std::optional<ShadowTlsHandshakeOptions>& handshake);
Result<std::map<std::string, ShadowTlsHandshakeOptions>> read_shadow_tls_handshake_map(const YamlValue& value);
std::optional<YamlValue> handshake_map_value(const std::map<std::string, ShadowTlsHandshakeOptions>& by_name);

Result<ShadowQuicJlsUpstream> read_jls_upstream(const YamlValue& value);
Result<InboundCongestionControl> read_congestion_control(const YamlValue& value);

using AcceptForm = Form<read_optional<ProxyProtocolAccept, read_proxy_protocol_accept>, present_accept_value>;
using UsersForm = Form<read_inbound_users, write_inbound_users>;
using UpdateModeForm = UnitEnumForm<GovernanceUserUpdateMode, kUpdateModeNames>;
using UdpWireForm = UnitEnumForm<UdpWireMode, kUdpWireNames>;

// ---- the tables ----

using Common = InboundCommonOpts;
constexpr auto kCommonFields = field_table<Common>({
    field<&Common::name, TextForm>(kRequired("name")),
    field<&Common::listen, Form<read_bind_address, bind_address_value>>(kRequired("listen")),
    field<&Common::allow_lan, FlagForm>("allow-lan"),
    field<&Common::port, U16Form>(kRequired("port")),
    field<&Common::fw_mark, OptU32Form>("fw-mark"),
    field<&Common::governance_profile, OptTextForm>("governance-profile"),
    field<&Common::proxy, PresentTextForm>("proxy"),
    field<&Common::rule, PresentTextForm>("rule"),
    field<&Common::mitm_profile, PresentTextForm>("mitm-profile"),
    field<&Common::accept_proxy_protocol, AcceptForm>("accept-proxy-protocol"),
});

using User = InboundUser;
constexpr auto kUserFields = field_table<User>({
    field<&User::name, TextForm>(kRequired("name")),
    field<&User::password, SecretForm>(kRequired("password")),
    field<&User::user_id, OptU32Form>({"user-id", "user_id", {}, false, true}),
    field<&User::user_pass, OptSecretForm>({"user-pass", "user_pass", {}, false, true}),
    field<&User::upload_bytes_per_sec, U64Form>(kTrailing("upload-bytes-per-sec")),
    field<&User::download_bytes_per_sec, U64Form>(kTrailing("download-bytes-per-sec")),
    field<&User::max_tcp_connections, U32Form>(kTrailing("max-tcp-connections")),
    field<&User::max_udp_sessions, U32Form>(kTrailing("max-udp-sessions")),
});

// Flattened into the listener mapping, after the kind's own keys.
using Governance = GovernanceUserOptions;
constexpr auto kGovernanceFields = field_table<Governance>({
    field<&Governance::tcp, FlagForm>("tcp"),
    field<&Governance::require_multi_user, FlagForm>("require-multi-user"),
    field<&Governance::timestamp_tolerance, U32Form>("timestamp-tolerance"),
    field<&Governance::default_user_id, OptU32Form>("default-user-id"),
    field<&Governance::receive_governance_users, FlagForm>("receive-governance-users"),
    field<&Governance::governance_user_update_mode, UpdateModeForm>("governance-user-update-mode"),
    field<&Governance::shared_user_limits, FlagForm>("shared-user-limits"),
    field<&Governance::tcp_nodelay, FlagForm>("tcp-nodelay"),
    field<&Governance::udp_wire_mode, UdpWireForm>("udp-wire-mode"),
});

using Accept = ProxyProtocolAccept;
constexpr auto kAcceptFields = field_table<Accept>({
    field<&Accept::version, UnitEnumForm<ProxyProtocolVersion, kVersionNames>>(kRequired("version")),
    field<&Accept::cipher, OptTextForm>("cipher"),
    field<&Accept::key, Form<read_proxy_protocol_key, optional_text_value>>("key"),
    field<&Accept::on_error, UnitEnumForm<ProxyProtocolOnError, kOnErrorNames>>("on-error"),
    field<&Accept::timeout_ms, OptU64Form>("timeout-ms"),
});

constexpr auto kRelayProxyProtocolFields = field_table<RelayProxyProtocol>({
    field<&RelayProxyProtocol::accept, Form<read_proxy_protocol_accept, write_proxy_protocol_accept>>(
        kRequired("accept")),
});

using SimpleObfs = SimpleObfsInboundOptions;
constexpr auto kSimpleObfsFields = field_table<SimpleObfs>({
    field<&SimpleObfs::enable, FlagForm>(kTrailing("enable")),
    field<&SimpleObfs::mode, PresentUnitEnumForm<SimpleObfsMode, kSimpleObfsModeNames>>(kTrailing("mode")),
});

using Handshake = ShadowTlsHandshakeOptions;
constexpr auto kHandshakeFields = field_table<Handshake>({
    field<&Handshake::dest, TextForm>(kRequired("dest")),
    field<&Handshake::proxy, OptTextForm>(kTrailing("proxy")),
});

using ShadowTlsUser = ShadowTlsInboundUser;
constexpr auto kShadowTlsUserFields = field_table<ShadowTlsUser>({
    field<&ShadowTlsUser::name, TextForm>(kRequired("name")),
    field<&ShadowTlsUser::password, SecretForm>(kRequired("password")),
});

using ShadowTls = ShadowTlsInboundOptions;
constexpr auto kShadowTlsFields = field_table<ShadowTls>({
    field<&ShadowTls::enable, FlagForm>(kTrailing("enable")),
    field<&ShadowTls::version, OptU64Form>(kTrailing("version")),
    field<&ShadowTls::password, OptSecretForm>(kTrailing("password")),
    field<&ShadowTls::users, Form<read_shadow_tls_users, shadow_tls_users_value>>(kTrailing("users")),
    field<&ShadowTls::handshake, Form<read_optional_handshake, optional_handshake_value>>(kTrailing("handshake")),
    field<&ShadowTls::handshake_for_server_name, Form<read_shadow_tls_handshake_map, handshake_map_value>>(
        kTrailing("handshake-for-server-name")),
    field<&ShadowTls::strict_mode, FlagForm>(kTrailing("strict-mode")),
    field<&ShadowTls::wildcard_sni, UnitEnumForm<WildcardSni, kWildcardSniNames>>(kTrailing("wildcard-sni")),
});

using ResTls = ResTlsInboundOptions;
constexpr auto kResTlsFields = field_table<ResTls>({
    field<&ResTls::enable, FlagForm>(kTrailing("enable")),
    field<&ResTls::dest, OptTextForm>(kTrailing("dest")),
    field<&ResTls::password, OptSecretForm>(kTrailing("password")),
    field<&ResTls::restls_script, OptTextForm>(kTrailing("restls-script")),
    field<&ResTls::min_record_len, SizeForm>(kTrailing("min-record-len")),
    field<&ResTls::rate_limit, OptU64Form>(kTrailing("rate-limit")),
    field<&ResTls::proxy, OptTextForm>(kTrailing("proxy")),
});

constexpr auto kJlsFields = field_table<ShadowQuicJlsUpstream>({
    field<&ShadowQuicJlsUpstream::addr, TextForm>(kRequired("addr")),
    field<&ShadowQuicJlsUpstream::rate_limit, U64Form>(kTrailing("rate-limit")),
});

// ---- the kinds' own keys ----

template <typename Kind>
constexpr auto kUdpKindFields = field_table<Kind>({field<&Kind::udp, FlagForm>("udp")});

constexpr auto kTunnelFields = field_table<TunnelInbound>({
    field<&TunnelInbound::network, TextSequenceForm>(kRequired("network")),
    field<&TunnelInbound::target, TextForm>(kRequired("target")),
});

constexpr auto kRelayFields = field_table<RelayInbound>({
    field<&RelayInbound::network, TextSequenceForm>("network"),
    field<&RelayInbound::proxy_protocol,
          Form<read_optional<RelayProxyProtocol, read_relay_proxy_protocol>, relay_proxy_protocol_value>>(
        "proxy-protocol"),
});

using Shadowsocks = ShadowsocksInbound;
constexpr auto kShadowsocksFields = field_table<Shadowsocks>({
    field<&Shadowsocks::udp, FlagForm>("udp"),
    field<&Shadowsocks::cipher, TextForm>(kRequired("cipher")),
    field<&Shadowsocks::password, SecretForm>(kRequired("password")),
    field<&Shadowsocks::users, UsersForm>("users"),
    field<&Shadowsocks::simple_obfs,
          Form<read_optional<SimpleObfsInboundOptions, read_simple_obfs_options>, write_simple_obfs_options>>(
        "simple-obfs"),
    field<&Shadowsocks::shadow_tls,
          Form<read_optional<ShadowTlsInboundOptions, read_shadow_tls_options>, write_shadow_tls_options>>(
        "shadow-tls"),
    field<&Shadowsocks::res_tls,
          Form<read_optional<ResTlsInboundOptions, read_res_tls_options>, write_res_tls_options>>("res-tls"),
});

using ShadowsocksR = ShadowsocksRInbound;
constexpr auto kShadowsocksRFields = field_table<ShadowsocksR>({
    field<&ShadowsocksR::udp, FlagForm>("udp"),
    field<&ShadowsocksR::cipher, TextForm>(kRequired("cipher")),
    field<&ShadowsocksR::password, SecretForm>(kRequired("password")),
    field<&ShadowsocksR::protocol, TextForm>("protocol"),
    field<&ShadowsocksR::protocol_param, OptTextForm>({"protocol-param", "protocol_param"}),
    field<&ShadowsocksR::obfs, TextForm>("obfs"),
    field<&ShadowsocksR::obfs_param, OptTextForm>({"obfs-param", "obfs_param"}),
    field<&ShadowsocksR::users, UsersForm>("users"),
});

constexpr auto kAnytlsFields = field_table<AnytlsInbound>({
    field<&AnytlsInbound::password, SecretForm>(kRequired("password")),
    field<&AnytlsInbound::certificate, OptTextForm>("certificate"),
    field<&AnytlsInbound::private_key, OptSecretForm>("private-key"),
    field<&AnytlsInbound::users, UsersForm>("users"),
    field<&AnytlsInbound::fallback, OptTextForm>("fallback"),
});

using Hy2 = Hysteria2Inbound;
constexpr auto kHysteria2Fields = field_table<Hy2>({
    field<&Hy2::password, SecretForm>(kRequired("password")),
    field<&Hy2::certificate, OptTextForm>("certificate"),
    field<&Hy2::private_key, OptSecretForm>("private-key"),
    field<&Hy2::users, UsersForm>("users"),
    field<&Hy2::obfs, Form<read_optional<Hy2ListenerObfs, read_hy2_listener_obfs>, write_hy2_obfs>>("obfs"),
    field<&Hy2::obfs_password, OptSecretForm>("obfs-password"),
    field<&Hy2::masquerade, Form<read_optional<Hy2Masquerade, read_hy2_masquerade>, write_hy2_masquerade>>(
        "masquerade"),
});

using ShadowQuic = ShadowQuicInbound;
constexpr auto kShadowQuicFields = field_table<ShadowQuic>({
    field<&ShadowQuic::users, UsersForm>("users"),
    field<&ShadowQuic::jls_upstream, Form<read_jls_upstream, write_jls_upstream>>(kRequired("jls-upstream")),
    field<&ShadowQuic::server_name, OptTextForm>("server-name"),
    field<&ShadowQuic::alpn, TextSequenceForm>("alpn"),
    field<&ShadowQuic::congestion_control, Form<read_congestion_control, write_inbound_congestion_control>>(
        "congestion-control"),
    field<&ShadowQuic::zero_rtt, FlagForm>("zero-rtt"),
    field<&ShadowQuic::initial_mtu, U16Form>("initial-mtu"),
    field<&ShadowQuic::min_mtu, U16Form>("min-mtu"),
    field<&ShadowQuic::gso, FlagForm>("gso"),
    field<&ShadowQuic::mtu_discovery, FlagForm>("mtu-discovery"),
    field<&ShadowQuic::blackhole_detection, FlagForm>("blackhole-detection"),
    field<&ShadowQuic::keep_alive_interval, U32Form>("keep-alive-interval"),
});

// A listener kind's own mapping: own keys read at once, every other text or
// non-negative integer key set aside, the common options read from those,
// and the rest left for the kind's further key groups.
template <typename Kind, std::size_t N>
Status read_kind_mapping(const YamlValue& body, InboundKind kind, const FieldTable<Kind, N>& table, Kind& out,
                         SetAside& aside) {
  const RecordSpec spec{describe_inbound_kind(kind), table.keys, false, true, {}, false};
  VX_TRY(read_record(body, spec, table.into(out), &aside));
  return assign(out.common, read_inbound_common_options(aside));
}

// A sequence record whose type text names its length ("struct X with 2 elements").
template <typename Record, std::size_t N>
Result<Record> read_block(const YamlValue& value, std::string_view expecting, std::string_view sequence_expecting,
                          const FieldTable<Record, N>& table, Record out = {}) {
  const RecordSpec spec{expecting, table.keys, true, false, sequence_expecting, false};
  VX_TRY(read_record(value, spec, table.into(out)));
  return out;
}

}  // namespace

// ---- PROXY protocol ----

std::size_t match_proxy_protocol_accept_key(std::string_view key) { return match_field_key(kAcceptFields.keys, key); }


Result<ProxyProtocolVersion> read_proxy_protocol_version(const YamlValue& value) {
  return read_unit_enum<ProxyProtocolVersion>(value, kVersionNames);
}

Result<ProxyProtocolOnError> read_proxy_protocol_on_error(const YamlValue& value) {
  return read_unit_enum<ProxyProtocolOnError>(value, kOnErrorNames);
}

Result<std::optional<std::string>> read_proxy_protocol_key(const YamlValue& value) {
  if (is_plain_null(value)) return std::optional<std::string>();
  const YamlValue& v = drop_tags(value);
  if (!v.is_string()) return read_error("PROXY protocol key must be a string");
  if (v.text().empty()) return read_error("PROXY protocol key must not be empty");
  return std::optional<std::string>(v.text());
}

Result<ProxyProtocolAccept> read_proxy_protocol_accept(const YamlValue& value) {
  ProxyProtocolAccept out;
  const YamlValue& v = drop_tags(value);
  if (v.is_sequence()) {
    // Every field must be there; a short form reports 0, 1 or 4 elements as
    // the established message does, a long one its own length.
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) VX_TRY(kAcceptFields.rows[i].read(out, items[i]));
    if (items.size() < 5) {
      return invalid_length(items.size() < 2 ? items.size() : 4, "struct ProxyProtocolAccept with 5 elements");
    }
    if (items.size() > 5) return invalid_length(items.size(), "5 elements in sequence");
    return out;
  }
  static constexpr RecordSpec kSpec{"struct ProxyProtocolAccept", kAcceptFields.keys, true, false, {}, false};
  VX_TRY(read_record(v, kSpec, kAcceptFields.into(out)));
  return out;
}

Result<RelayProxyProtocol> read_relay_proxy_protocol(const YamlValue& value) {
  return read_block(value, "struct RelayProxyProtocol", "struct RelayProxyProtocol with 1 element",
                    kRelayProxyProtocolFields);
}

// ---- common fields ----

std::size_t match_inbound_common_key(std::string_view key) { return match_field_key(kCommonFields.keys, key); }

Result<InboundCommonOpts> read_inbound_common_options(SetAside& set_aside) {
  InboundCommonOpts out;
  VX_TRY(read_key_group(set_aside, kCommonFields.keys, kCommonFields.into(out)));
  return out;
}

// ---- users ----

std::size_t match_inbound_user_key(std::string_view key) { return match_field_key(kUserFields.keys, key); }

Result<NextU32> read_next_optional_u32(const std::vector<YamlValue>& items, std::size_t& next) {
  NextU32 out;
  if (next >= items.size()) return out;
  VX_ASSIGN_OR_RETURN(std::optional<std::uint32_t> value, read_optional_u32(items[next++]));
  out.state = value ? NextU32::State::kValue : NextU32::State::kNone;
  out.value = value.value_or(0);
  return out;
}

namespace {

Result<InboundUser> read_inbound_user(const YamlValue& value) {
  return read_block(value, "struct InboundUser", "struct InboundUser with 8 elements", kUserFields);
}

}  // namespace

Result<std::vector<InboundUser>> read_inbound_users(const YamlValue& value) {
  return read_sequence_with<InboundUser>(value, read_inbound_user);
}

// ---- governance user options ----

GovernanceUserOptions default_governance_user_options() {
  GovernanceUserOptions out;
  out.tcp = true;
  out.timestamp_tolerance = 300;
  out.receive_governance_users = true;
  out.tcp_nodelay = true;
  return out;
}

Result<GovernanceUserOptions> read_governance_user_options(SetAside& set_aside) {
  GovernanceUserOptions out = default_governance_user_options();
  VX_TRY(read_key_group(set_aside, kGovernanceFields.keys, kGovernanceFields.into(out)));
  return out;
}

// ---- shadowsocks plugins ----

Result<SimpleObfsInboundOptions> read_simple_obfs_options(const YamlValue& value) {
  return read_block(value, "struct SimpleObfsInboundOptions", "struct SimpleObfsInboundOptions with 2 elements",
                    kSimpleObfsFields);
}

namespace {

Result<ShadowTlsHandshakeOptions> read_shadow_tls_handshake(const YamlValue& value) {
  return read_block(value, "struct ShadowTlsHandshakeOptions", "struct ShadowTlsHandshakeOptions with 2 elements",
                    kHandshakeFields);
}
Result<std::optional<ShadowTlsHandshakeOptions>> read_optional_handshake(const YamlValue& value) {
  return read_optional_with<ShadowTlsHandshakeOptions>(value, read_shadow_tls_handshake);
}
YamlValue optional_handshake_value(const std::optional<ShadowTlsHandshakeOptions>& handshake) {
  return kHandshakeFields.optional_mapping(handshake);
}

Result<ShadowTlsInboundUser> read_shadow_tls_user(const YamlValue& value) {
  return read_block(value, "struct ShadowTlsInboundUser", "struct ShadowTlsInboundUser with 2 elements",
                    kShadowTlsUserFields);
}
Result<std::vector<ShadowTlsInboundUser>> read_shadow_tls_users(const YamlValue& value) {
  return read_sequence_with<ShadowTlsInboundUser>(value, read_shadow_tls_user);
}
YamlValue shadow_tls_users_value(const std::vector<ShadowTlsInboundUser>& users) {
  std::vector<YamlValue> items;
  for (const ShadowTlsInboundUser& u : users) items.push_back(kShadowTlsUserFields.mapping(u));
  return YamlValue::sequence(std::move(items));
}

Result<std::map<std::string, ShadowTlsHandshakeOptions>> read_shadow_tls_handshake_map(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_mapping()) return invalid_type(v, "a map");
  std::map<std::string, ShadowTlsHandshakeOptions> out;
  for (const YamlPair& pair : v.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string name, read_string(pair.first));
    VX_ASSIGN_OR_RETURN(ShadowTlsHandshakeOptions options, read_shadow_tls_handshake(pair.second));
    out.insert_or_assign(std::move(name), std::move(options));
  }
  return out;
}
// Left out when empty.
std::optional<YamlValue> handshake_map_value(const std::map<std::string, ShadowTlsHandshakeOptions>& by_name) {
  if (by_name.empty()) return std::nullopt;
  YamlValue m = YamlValue::mapping();
  for (const auto& [name, handshake] : by_name) m.put(name, kHandshakeFields.mapping(handshake));
  return m;
}

YamlValue relay_proxy_protocol_value(const std::optional<RelayProxyProtocol>& proxy_protocol) {
  return kRelayProxyProtocolFields.optional_mapping(proxy_protocol);
}

}  // namespace

Result<ShadowTlsInboundOptions> read_shadow_tls_options(const YamlValue& value) {
  return read_block(value, "struct ShadowTlsInboundOptions", "struct ShadowTlsInboundOptions with 8 elements",
                    kShadowTlsFields);
}

Result<ResTlsInboundOptions> read_res_tls_options(const YamlValue& value) {
  return read_block(value, "struct ResTlsInboundOptions", "struct ResTlsInboundOptions with 7 elements",
                    kResTlsFields);
}

// ---- hysteria2 obfuscation and masquerade ----
// Every inner failure collapses into the untagged message of the outer
// value, so these helpers return plain errors that the caller drops.

namespace {

constexpr auto kSalamanderFields = field_table<Hy2SalamanderOptions>({
    field<&Hy2SalamanderOptions::password, SecretForm>(kRequired("password")),
});

using MasqueradeProxy = Hy2MasqueradeProxy;
constexpr auto kMasqueradeFileFields = field_table<Hy2MasqueradeFile>({
    field<&Hy2MasqueradeFile::dir, TextForm>(kRequired("dir")),
});
constexpr auto kMasqueradeProxyFields = field_table<MasqueradeProxy>({
    field<&MasqueradeProxy::url, TextForm>(kRequired("url")),
    field<&MasqueradeProxy::rewrite_host, FlagForm>({"rewrite-host", "rewriteHost", {}, false, true}),
    field<&MasqueradeProxy::x_forwarded, FlagForm>({"x-forwarded", "xForwarded", {}, false, true}),
    field<&MasqueradeProxy::insecure, FlagForm>(kTrailing("insecure")),
});

using HeaderMap = std::map<std::string, std::string>;
Result<HeaderMap> read_header_map(const YamlValue& value) {
  return read_string_keyed_map<HeaderMap>(value, read_string);
}
YamlValue header_map_value(const HeaderMap& headers) {
  YamlValue m = YamlValue::mapping();
  for (const auto& [name, value] : headers) yaml_put_string(m, name, value);
  return m;
}

constexpr auto kMasqueradeStringFields = field_table<Hy2MasqueradeString>({
    field<&Hy2MasqueradeString::content, TextForm>(kRequired("content")),
    field<&Hy2MasqueradeString::headers, Form<read_header_map, header_map_value>>(kTrailing("headers")),
    field<&Hy2MasqueradeString::status_code, U16Form>({"status-code", "statusCode", {}, false, true}),
});

// Written after the answer kind and its settings.
using MasqueradeConfig = Hy2MasqueradeConfig;
constexpr auto kMasqueradeConfigFields = field_table<MasqueradeConfig>({
    field<&MasqueradeConfig::listen_http, OptTextForm>({"listen-http", "listenHTTP"}),
    field<&MasqueradeConfig::listen_https, OptTextForm>({"listen-https", "listenHTTPS"}),
    field<&MasqueradeConfig::force_https, FlagForm>({"force-https", "forceHTTPS"}),
});

Result<Hy2SalamanderOptions> read_hy2_salamander_options(const YamlValue& value) {
  return read_block(value, "struct Hy2SalamanderOptions", "struct Hy2SalamanderOptions with 1 element",
                    kSalamanderFields);
}

// 0 plain, 1 salamander.
Result<std::size_t> hy2_obfs_kind(const YamlValue& kind) {
  const YamlValue& k = drop_tags(kind);
  if (k.is_string()) {
    if (k.text() == "plain" || k.text().empty()) return std::size_t{0};
    if (k.text() == "salamander") return std::size_t{1};
  } else if (k.kind() == YamlKind::kUnsigned && k.as_unsigned() < 2) {
    return static_cast<std::size_t>(k.as_unsigned());
  }
  return read_error("obfs kind");
}

Result<Hy2ObfsOptions> read_hy2_obfs_options(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (v.is_mapping()) {
    const YamlValue* kind = nullptr;
    std::vector<const YamlPair*> settings;
    for (const YamlPair& pair : v.pairs()) {
      const YamlValue& key = drop_tags(pair.first);
      if (key.is_string() && key.text() == "type") {
        if (kind) return read_error("type twice");
        kind = &pair.second;
      } else {
        settings.push_back(&pair);
      }
    }
    if (!kind) return read_error("no type");
    VX_ASSIGN_OR_RETURN(std::size_t variant, hy2_obfs_kind(*kind));
    if (variant == 0) return Hy2ObfsOptions(Hy2ObfsPlain{});
    const YamlValue* options = nullptr;
    for (const YamlPair* pair : settings) {
      const YamlValue& key = drop_tags(pair->first);
      if (key.is_string() && key.text() == "salamander") {
        if (options) return read_error("salamander twice");
        options = &pair->second;
      }
    }
    if (!options) return read_error("no salamander");
    VX_ASSIGN_OR_RETURN(Hy2SalamanderOptions s, read_hy2_salamander_options(*options));
    return Hy2ObfsOptions(std::move(s));
  }
  if (v.is_sequence()) {
    const auto& items = v.items();
    if (items.empty()) return read_error("no type");
    VX_ASSIGN_OR_RETURN(std::size_t variant, hy2_obfs_kind(items[0]));
    if (variant == 0) {
      if (items.size() != 1) return read_error("plain settings");
      return Hy2ObfsOptions(Hy2ObfsPlain{});
    }
    if (items.size() != 2) return read_error("salamander settings");
    VX_ASSIGN_OR_RETURN(Hy2SalamanderOptions s, read_hy2_salamander_options(items[1]));
    return Hy2ObfsOptions(std::move(s));
  }
  return read_error("obfs shape");
}

// A dispatch on the answer kind (its place in kMasqueradeKinds; the 404
// answer has no settings), not on a field: each kind is a record of its own.
Result<Hy2MasqueradeOptions> read_masquerade_answer(std::size_t variant, const YamlValue& value) {
  auto answer = [](auto read) -> Result<Hy2MasqueradeOptions> {
    if (!read.ok()) return std::move(read).error();
    return Hy2MasqueradeOptions(std::move(read).value());
  };
  switch (variant) {
    case 1:
      return answer(read_block(value, "struct Hy2MasqueradeFile", "struct Hy2MasqueradeFile with 1 element",
                               kMasqueradeFileFields));
    case 2:
      return answer(read_block(value, "struct Hy2MasqueradeProxy", "struct Hy2MasqueradeProxy with 4 elements",
                               kMasqueradeProxyFields));
    default:
      return answer(read_block(value, "struct Hy2MasqueradeString", "struct Hy2MasqueradeString with 3 elements",
                               kMasqueradeStringFields));
  }
}

constexpr std::string_view kMasqueradeKinds[] = {"404", "file", "proxy", "string"};

Result<Hy2MasqueradeConfig> read_hy2_masquerade_config(const YamlValue& value) {
  constexpr auto& kFields = kMasqueradeConfigFields;
  constexpr std::size_t kNone = kFields.keys.size();
  Hy2MasqueradeConfig out;
  // Own keys are read at once; every other entry, whatever its key, is kept
  // for the answer kind and its settings.
  SetAside aside;
  bool seen[kNone] = {};
  for (const YamlPair& pair : drop_tags(value).pairs()) {
    const YamlValue& key = drop_tags(pair.first);
    std::size_t f = key.is_string() ? match_field_key(kFields.keys, key.text()) : kNone;
    if (f == kNone) {
      aside.push_back(&pair);
      continue;
    }
    if (seen[f]) return duplicate_field(kFields.keys[f].key);
    seen[f] = true;
    VX_TRY(kFields.rows[f].read(out, pair.second));
  }
  const YamlValue* kind = nullptr;
  for (const YamlPair* pair : aside) {
    const YamlValue& key = drop_tags(pair->first);
    if (key.is_string() && key.text() == "type") {
      if (kind) return read_error("type twice");
      kind = &drop_tags(pair->second);
    }
  }
  if (!kind) return read_error("no type");
  std::size_t variant = 4;
  if (kind->is_string()) {
    if (kind->text().empty()) variant = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (kind->text() == kMasqueradeKinds[i]) variant = i;
    }
  } else if (kind->kind() == YamlKind::kUnsigned && kind->as_unsigned() < 4) {
    variant = static_cast<std::size_t>(kind->as_unsigned());
  }
  if (variant == 4) return read_error("masquerade kind");
  if (variant == 0) {
    out.kind = Hy2MasqueradeNotFound{};
    return out;
  }
  const YamlValue* settings = nullptr;
  for (const YamlPair* pair : aside) {
    const YamlValue& key = drop_tags(pair->first);
    if (key.is_string() && key.text() == kMasqueradeKinds[variant]) {
      if (settings) return read_error("settings twice");
      settings = &pair->second;
    }
  }
  if (!settings) return read_error("no settings");
  VX_TRY(assign(out.kind, read_masquerade_answer(variant, *settings)));
  return out;
}

}  // namespace

Result<Hy2ListenerObfs> read_hy2_listener_obfs(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  return read_untagged<Hy2ListenerObfs>(
      "Hy2ListenerObfs",
      [&]() -> Result<Hy2ListenerObfs> {
        if (!v.is_string()) return read_error("not a text");
        return Hy2ListenerObfs(v.text());
      },
      [&]() -> Result<Hy2ListenerObfs> {
        VX_ASSIGN_OR_RETURN(Hy2ObfsOptions o, read_hy2_obfs_options(v));
        return Hy2ListenerObfs(std::move(o));
      });
}

Result<Hy2Masquerade> read_hy2_masquerade(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  return read_untagged<Hy2Masquerade>(
      "Hy2Masquerade",
      [&]() -> Result<Hy2Masquerade> {
        if (!v.is_string()) return read_error("not a text");
        return Hy2Masquerade(v.text());
      },
      [&]() -> Result<Hy2Masquerade> {
        if (!v.is_mapping()) return read_error("not a map");
        VX_ASSIGN_OR_RETURN(Hy2MasqueradeConfig c, read_hy2_masquerade_config(v));
        return Hy2Masquerade(std::move(c));
      });
}

// ---- shadowquic ----

Result<std::size_t> match_shadowquic_congestion_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kCongestionNames); ++i) {
    if (kCongestionNames[i] == name) return i;
  }
  return unknown_variant(name, kCongestionNames);
}

std::size_t match_shadowquic_brutal_key(std::string_view key) {
  return match_field_key(kBrutalFields<read_yaml_u64>.keys, key);
}

ShadowQuicBrutalConfig default_brutal_config() {
  ShadowQuicBrutalConfig out;
  out.bandwidth = 10000000;
  out.min_window = 16384;
  out.cwnd_gain = 1.1;
  out.min_ack_rate = 0.8;
  out.min_sample_count = 50;
  return out;
}

namespace {

Result<ShadowQuicBrutalConfig> read_brutal_config(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ShadowQuicBrutalConfig", kBrutalFields<read_yaml_u64>.keys, true, false,
                                    "struct ShadowQuicBrutalConfig with 6 elements", false};
  return read_brutal_record<read_yaml_u64>(value, kSpec);
}

Result<InboundCongestionControl> read_congestion_control(const YamlValue& value) {
  EnumSpec spec{kCongestionNames, {}, std::size(kCongestionNames)};
  VX_ASSIGN_OR_RETURN(EnumChoice choice, read_enum_choice(value, spec));
  if (choice.variant < 4) {
    VX_TRY(expect_unit_settings(choice));
    return InboundCongestionControl(static_cast<CongestionKind>(choice.variant));
  }
  VX_TRY(expect_settings(choice));
  VX_ASSIGN_OR_RETURN(ShadowQuicBrutalConfig brutal, read_brutal_config(*choice.settings));
  return InboundCongestionControl(brutal);
}

Result<ShadowQuicJlsUpstream> read_jls_upstream(const YamlValue& value) {
  ShadowQuicJlsUpstream out;
  out.rate_limit = UINT64_MAX;
  return read_block(value, "struct ShadowQuicJlsUpstream", "struct ShadowQuicJlsUpstream with 2 elements",
                    kJlsFields, std::move(out));
}

}  // namespace

// ---- the kinds ----

std::string_view describe_inbound_kind(InboundKind kind) { return kKindDescriptions[static_cast<int>(kind)]; }

Result<std::size_t> match_inbound_kind(const YamlValue& kind) {
  return match_kind_text(kind, [](std::string_view text) { return match_inbound_listener_tag(text); });
}

Result<std::size_t> match_inbound_listener_tag(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kInboundKindNames); ++i) {
    if (kInboundKindNames[i] == text) return kInboundKindVariant[i];
  }
  return unknown_variant(text, kInboundKindNames);
}

namespace {

constexpr FieldTable<HttpInbound, 0> kHttpFields{};

template <typename Kind, std::size_t N>
Result<TypedInboundOpts> read_kind(const YamlValue& body, InboundKind kind, const FieldTable<Kind, N>& table,
                                   Kind out = {}) {
  SetAside aside;
  VX_TRY(read_kind_mapping(body, kind, table, out, aside));
  if constexpr (requires { out.governance; }) {
    VX_ASSIGN_OR_RETURN(out.governance, read_governance_user_options(aside));
  }
  return TypedInboundOpts(std::move(out));
}

}  // namespace

Result<TypedInboundOpts> read_inbound_http(const YamlValue& body) {
  return read_kind(body, InboundKind::kHttp, kHttpFields);
}

Result<TypedInboundOpts> read_inbound_socks(const YamlValue& body) {
  SocksInbound out;
  out.udp = true;
  return read_kind(body, InboundKind::kSocks, kUdpKindFields<SocksInbound>, std::move(out));
}

Result<TypedInboundOpts> read_inbound_mixed(const YamlValue& body) {
  MixedInbound out;
  out.udp = true;
  return read_kind(body, InboundKind::kMixed, kUdpKindFields<MixedInbound>, std::move(out));
}

Result<TypedInboundOpts> read_inbound_tunnel(const YamlValue& body) {
  return read_kind(body, InboundKind::kTunnel, kTunnelFields);
}

Result<TypedInboundOpts> read_inbound_relay(const YamlValue& body) {
  RelayInbound out;
  out.network = {"tcp"};
  return read_kind(body, InboundKind::kRelay, kRelayFields, std::move(out));
}

Result<TypedInboundOpts> read_inbound_shadowsocks(const YamlValue& body) {
  ShadowsocksInbound out;
  out.udp = true;
  return read_kind(body, InboundKind::kShadowsocks, kShadowsocksFields, std::move(out));
}

Result<TypedInboundOpts> read_inbound_shadowsocksr(const YamlValue& body) {
  ShadowsocksRInbound out;
  out.udp = true;
  out.protocol = "origin";
  out.obfs = "plain";
  return read_kind(body, InboundKind::kShadowsocksR, kShadowsocksRFields, std::move(out));
}

Result<TypedInboundOpts> read_inbound_anytls(const YamlValue& body) {
  return read_kind(body, InboundKind::kAnytls, kAnytlsFields);
}

Result<TypedInboundOpts> read_inbound_hysteria2(const YamlValue& body) {
  return read_kind(body, InboundKind::kHysteria2, kHysteria2Fields);
}

Result<TypedInboundOpts> read_inbound_shadowquic(const YamlValue& body) {
  ShadowQuicInbound out;
  out.alpn = {"h3"};
  out.zero_rtt = true;
  out.initial_mtu = 1300;
  out.min_mtu = 1290;
  out.gso = true;
  out.mtu_discovery = true;
  return read_kind(body, InboundKind::kShadowQuic, kShadowQuicFields, std::move(out));
}

Result<TypedInboundOpts> read_inbound_listener(const config::InboundOpts& entry) {
  const YamlValue& body = entry.body;
  switch (entry.kind) {
    case InboundKind::kHttp: return read_inbound_http(body);
    case InboundKind::kSocks: return read_inbound_socks(body);
    case InboundKind::kMixed: return read_inbound_mixed(body);
    case InboundKind::kTunnel: return read_inbound_tunnel(body);
    case InboundKind::kRelay: return read_inbound_relay(body);
    case InboundKind::kShadowsocks: return read_inbound_shadowsocks(body);
    case InboundKind::kShadowsocksR: return read_inbound_shadowsocksr(body);
    case InboundKind::kAnytls: return read_inbound_anytls(body);
    case InboundKind::kHysteria2: return read_inbound_hysteria2(body);
    case InboundKind::kShadowQuic: return read_inbound_shadowquic(body);
  }
  return read_error("unknown listener kind");
}

Result<TypedInboundOpts> read_inbound_listener_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged,
                      read_tagged_entry(entry, "InboundOpts", [](const YamlValue& k) { return match_inbound_kind(k); }));
  return read_inbound_listener(config::InboundOpts{static_cast<InboundKind>(tagged.variant), std::move(tagged.body)});
}

}  // namespace vx::config::inbound

namespace vx::config {
namespace {

using namespace inbound;

// Each kind's table: the common keys first, then the kind's own, then the
// governance options of the kinds that have them.
struct KindWriter {
  YamlValue& m;

  template <typename Kind, std::size_t N>
  void kind(const FieldTable<Kind, N>& table, const Kind& listener) const {
    kCommonFields.write(m, listener.common);
    table.write(m, listener);
  }

  void operator()(const HttpInbound& l) const { kind(kHttpFields, l); }
  void operator()(const SocksInbound& l) const { kind(kUdpKindFields<SocksInbound>, l); }
  void operator()(const MixedInbound& l) const { kind(kUdpKindFields<MixedInbound>, l); }
  void operator()(const TunnelInbound& l) const { kind(kTunnelFields, l); }
  void operator()(const RelayInbound& l) const { kind(kRelayFields, l); }
  void operator()(const ShadowsocksInbound& l) const {
    kind(kShadowsocksFields, l);
    kGovernanceFields.write(m, l.governance);
  }
  void operator()(const ShadowsocksRInbound& l) const {
    kind(kShadowsocksRFields, l);
    kGovernanceFields.write(m, l.governance);
  }
  void operator()(const AnytlsInbound& l) const { kind(kAnytlsFields, l); }
  void operator()(const Hysteria2Inbound& l) const { kind(kHysteria2Fields, l); }
  void operator()(const ShadowQuicInbound& l) const { kind(kShadowQuicFields, l); }
};

constexpr std::string_view kKindWords[] = {"http",          "socks",  "mixed",     "tunnel",    "relay",
                                           "shadowsocks",   "shadowsocks-r", "anytls", "hysteria2", "shadowquic"};

}  // namespace

YamlValue write_inbound_opts(const TypedInboundOpts& listener) {
  YamlValue m = open_tagged_variant_mapping(kKindWords[listener.index()]);
  std::visit(KindWriter{m}, listener);
  return m;
}

YamlValue write_inbound_users(const std::vector<InboundUser>& users) {
  std::vector<YamlValue> items;
  items.reserve(users.size());
  for (const InboundUser& u : users) items.push_back(kUserFields.mapping(u));
  return YamlValue::sequence(std::move(items));
}

YamlValue write_simple_obfs_options(const std::optional<SimpleObfsInboundOptions>& options) {
  return kSimpleObfsFields.optional_mapping(options);
}

YamlValue write_shadow_tls_options(const std::optional<ShadowTlsInboundOptions>& options) {
  return kShadowTlsFields.optional_mapping(options);
}

YamlValue write_res_tls_options(const std::optional<ResTlsInboundOptions>& options) {
  return kResTlsFields.optional_mapping(options);
}

YamlValue write_hy2_obfs(const std::optional<Hy2ListenerObfs>& obfs) {
  if (!obfs) return YamlValue::null();
  if (const auto* text = std::get_if<std::string>(&*obfs)) return YamlValue::string(*text);
  const auto& options = std::get<Hy2ObfsOptions>(*obfs);
  if (std::holds_alternative<Hy2ObfsPlain>(options)) return open_tagged_variant_mapping("plain");
  YamlValue m = open_tagged_variant_mapping("salamander");
  m.put("salamander", kSalamanderFields.mapping(std::get<Hy2SalamanderOptions>(options)));
  return m;
}

YamlValue write_hy2_masquerade(const std::optional<Hy2Masquerade>& masquerade) {
  if (!masquerade) return YamlValue::null();
  if (const auto* text = std::get_if<std::string>(&*masquerade)) return YamlValue::string(*text);
  const auto& config = std::get<Hy2MasqueradeConfig>(*masquerade);
  YamlValue m = open_tagged_variant_mapping(kMasqueradeKinds[config.kind.index()]);
  if (const auto* file = std::get_if<Hy2MasqueradeFile>(&config.kind)) {
    m.put("file", kMasqueradeFileFields.mapping(*file));
  } else if (const auto* proxy = std::get_if<Hy2MasqueradeProxy>(&config.kind)) {
    m.put("proxy", kMasqueradeProxyFields.mapping(*proxy));
  } else if (const auto* text = std::get_if<Hy2MasqueradeString>(&config.kind)) {
    m.put("string", kMasqueradeStringFields.mapping(*text));
  }
  kMasqueradeConfigFields.write(m, config);
  return m;
}

YamlValue write_jls_upstream(const ShadowQuicJlsUpstream& upstream) { return kJlsFields.mapping(upstream); }

YamlValue write_brutal_settings(const ShadowQuicBrutalConfig& brutal) {
  return kBrutalFields<read_yaml_u64>.mapping(brutal);
}

YamlValue write_inbound_congestion_control(const InboundCongestionControl& control) {
  if (const auto* kind = std::get_if<CongestionKind>(&control)) {
    return YamlValue::string(std::string(kCongestionNames[static_cast<std::size_t>(*kind)]));
  }
  return YamlValue::tagged("brutal", write_brutal_settings(std::get<ShadowQuicBrutalConfig>(control)));
}

YamlValue write_proxy_protocol_accept(const ProxyProtocolAccept& accept) { return kAcceptFields.mapping(accept); }

YamlValue proxy_protocol_version_value(const ProxyProtocolVersion& version) {
  return name_value<ProxyProtocolVersion, kVersionNames>(version);
}

}  // namespace vx::config
