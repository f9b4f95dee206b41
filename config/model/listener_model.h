#pragma once
// The typed listener records as the writers take them (the ten listener
// kinds with their shared fields and protocol options) and the writers that
// turn them back into YamlValue. The readers that fill them, and the field
// tables both are driven from, are in listeners.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model/value_readers.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

enum class ProxyProtocolVersion : std::uint8_t { kV1, kV2 };
enum class ProxyProtocolOnError : std::uint8_t { kSkip, kReject };

struct ProxyProtocolAccept {
  ProxyProtocolVersion version = ProxyProtocolVersion::kV1;
  std::optional<std::string> cipher;
  std::optional<std::string> key;
  ProxyProtocolOnError on_error = ProxyProtocolOnError::kSkip;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const ProxyProtocolAccept&) const = default;
};

struct RelayProxyProtocol {
  ProxyProtocolAccept accept;
  bool operator==(const RelayProxyProtocol&) const = default;
};

struct InboundCommonOpts {
  std::string name;
  IpAddress listen;
  bool allow_lan = false;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> fw_mark;
  std::optional<std::string> governance_profile;
  std::optional<std::string> proxy;
  std::optional<std::string> rule;
  std::optional<std::string> mitm_profile;
  std::optional<ProxyProtocolAccept> accept_proxy_protocol;
  bool operator==(const InboundCommonOpts&) const = default;
};

struct InboundUser {
  std::string name;
  std::string password;
  std::optional<std::uint32_t> user_id;
  std::optional<std::string> user_pass;
  std::uint64_t upload_bytes_per_sec = 0;
  std::uint64_t download_bytes_per_sec = 0;
  std::uint32_t max_tcp_connections = 0;
  std::uint32_t max_udp_sessions = 0;
  bool operator==(const InboundUser&) const = default;
};

enum class GovernanceUserUpdateMode : std::uint8_t { kMerge, kReplace };
enum class UdpWireMode : std::uint8_t { kDefault, kShadowsocks };

struct GovernanceUserOptions {
  bool tcp = false;
  bool require_multi_user = false;
  std::uint32_t timestamp_tolerance = 0;
  std::optional<std::uint32_t> default_user_id;
  bool receive_governance_users = false;
  GovernanceUserUpdateMode governance_user_update_mode = GovernanceUserUpdateMode::kMerge;
  bool shared_user_limits = false;
  bool tcp_nodelay = false;
  UdpWireMode udp_wire_mode = UdpWireMode::kDefault;
  bool operator==(const GovernanceUserOptions&) const = default;
};

enum class SimpleObfsMode : std::uint8_t { kHttp, kTls };
struct SimpleObfsInboundOptions {
  bool enable = false;
  std::optional<SimpleObfsMode> mode;
  bool operator==(const SimpleObfsInboundOptions&) const = default;
};

struct ShadowTlsHandshakeOptions {
  std::string dest;
  std::optional<std::string> proxy;
  bool operator==(const ShadowTlsHandshakeOptions&) const = default;
};
struct ShadowTlsInboundUser {
  std::string name;
  std::string password;
  bool operator==(const ShadowTlsInboundUser&) const = default;
};
enum class WildcardSni : std::uint8_t { kOff, kAuthed, kAll };
struct ShadowTlsInboundOptions {
  bool enable = false;
  std::optional<std::uint64_t> version;
  std::optional<std::string> password;
  std::vector<ShadowTlsInboundUser> users;
  std::optional<ShadowTlsHandshakeOptions> handshake;
  std::map<std::string, ShadowTlsHandshakeOptions> handshake_for_server_name;  // ordered by name bytes
  bool strict_mode = false;
  WildcardSni wildcard_sni = WildcardSni::kOff;
  bool operator==(const ShadowTlsInboundOptions&) const = default;
};

struct ResTlsInboundOptions {
  bool enable = false;
  std::optional<std::string> dest;
  std::optional<std::string> password;
  std::optional<std::string> restls_script;
  std::uint64_t min_record_len = 0;
  std::optional<std::uint64_t> rate_limit;
  std::optional<std::string> proxy;
  bool operator==(const ResTlsInboundOptions&) const = default;
};

struct Hy2ObfsPlain {
  bool operator==(const Hy2ObfsPlain&) const = default;
};
struct Hy2SalamanderOptions {
  std::string password;
  bool operator==(const Hy2SalamanderOptions&) const = default;
};
using Hy2ObfsOptions = std::variant<Hy2ObfsPlain, Hy2SalamanderOptions>;
// Plain text, or the options.
using Hy2ListenerObfs = std::variant<std::string, Hy2ObfsOptions>;

struct Hy2MasqueradeNotFound {
  bool operator==(const Hy2MasqueradeNotFound&) const = default;
};
struct Hy2MasqueradeFile {
  std::string dir;
  bool operator==(const Hy2MasqueradeFile&) const = default;
};
struct Hy2MasqueradeProxy {
  std::string url;
  bool rewrite_host = false;
  bool x_forwarded = false;
  bool insecure = false;
  bool operator==(const Hy2MasqueradeProxy&) const = default;
};
struct Hy2MasqueradeString {
  std::string content;
  std::map<std::string, std::string> headers;  // ordered by name bytes
  std::uint16_t status_code = 0;
  bool operator==(const Hy2MasqueradeString&) const = default;
};
using Hy2MasqueradeOptions =
    std::variant<Hy2MasqueradeNotFound, Hy2MasqueradeFile, Hy2MasqueradeProxy, Hy2MasqueradeString>;
struct Hy2MasqueradeConfig {
  Hy2MasqueradeOptions kind;
  std::optional<std::string> listen_http;
  std::optional<std::string> listen_https;
  bool force_https = false;
  bool operator==(const Hy2MasqueradeConfig&) const = default;
};
// Plain text, or the settings.
using Hy2Masquerade = std::variant<std::string, Hy2MasqueradeConfig>;

struct ShadowQuicJlsUpstream {
  std::string addr;
  std::uint64_t rate_limit = 0;
  bool operator==(const ShadowQuicJlsUpstream&) const = default;
};

struct ShadowQuicBrutalConfig {
  std::uint64_t bandwidth = 0;
  std::uint64_t min_window = 0;
  double cwnd_gain = 0;
  double min_ack_rate = 0;
  std::uint64_t min_sample_count = 0;
  bool ack_compensate = false;
  bool operator==(const ShadowQuicBrutalConfig&) const = default;
};
enum class CongestionKind : std::uint8_t { kBbr, kBbr3, kCubic, kNewReno };
using InboundCongestionControl = std::variant<CongestionKind, ShadowQuicBrutalConfig>;

// ---- the ten listener kinds ----
struct HttpInbound {
  InboundCommonOpts common;
  bool operator==(const HttpInbound&) const = default;
};
struct SocksInbound {
  InboundCommonOpts common;
  bool udp = false;
  bool operator==(const SocksInbound&) const = default;
};
struct MixedInbound {
  InboundCommonOpts common;
  bool udp = false;
  bool operator==(const MixedInbound&) const = default;
};
struct TunnelInbound {
  InboundCommonOpts common;
  std::vector<std::string> network;
  std::string target;
  bool operator==(const TunnelInbound&) const = default;
};
struct RelayInbound {
  InboundCommonOpts common;
  std::vector<std::string> network;
  std::optional<RelayProxyProtocol> proxy_protocol;
  bool operator==(const RelayInbound&) const = default;
};
struct ShadowsocksInbound {
  InboundCommonOpts common;
  bool udp = false;
  std::string cipher;
  std::string password;
  std::vector<InboundUser> users;
  std::optional<SimpleObfsInboundOptions> simple_obfs;
  std::optional<ShadowTlsInboundOptions> shadow_tls;
  std::optional<ResTlsInboundOptions> res_tls;
  GovernanceUserOptions governance;
  bool operator==(const ShadowsocksInbound&) const = default;
};
struct ShadowsocksRInbound {
  InboundCommonOpts common;
  bool udp = false;
  std::string cipher;
  std::string password;
  std::string protocol;
  std::optional<std::string> protocol_param;
  std::string obfs;
  std::optional<std::string> obfs_param;
  std::vector<InboundUser> users;
  GovernanceUserOptions governance;
  bool operator==(const ShadowsocksRInbound&) const = default;
};
struct AnytlsInbound {
  InboundCommonOpts common;
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<std::string> fallback;
  bool operator==(const AnytlsInbound&) const = default;
};
struct Hysteria2Inbound {
  InboundCommonOpts common;
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<Hy2ListenerObfs> obfs;
  std::optional<std::string> obfs_password;
  std::optional<Hy2Masquerade> masquerade;
  bool operator==(const Hysteria2Inbound&) const = default;
};
struct ShadowQuicInbound {
  InboundCommonOpts common;
  std::vector<InboundUser> users;
  ShadowQuicJlsUpstream jls_upstream;
  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
  InboundCongestionControl congestion_control = CongestionKind::kBbr;
  bool zero_rtt = false;
  std::uint16_t initial_mtu = 0;
  std::uint16_t min_mtu = 0;
  bool gso = false;
  bool mtu_discovery = false;
  bool blackhole_detection = false;
  std::uint32_t keep_alive_interval = 0;
  bool operator==(const ShadowQuicInbound&) const = default;
};

using TypedInboundOpts =
    std::variant<HttpInbound, SocksInbound, MixedInbound, TunnelInbound, RelayInbound, ShadowsocksInbound,
                 ShadowsocksRInbound, AnytlsInbound, Hysteria2Inbound, ShadowQuicInbound>;

// ---- writers ----
YamlValue write_inbound_opts(const TypedInboundOpts& listener);
YamlValue write_inbound_users(const std::vector<InboundUser>& users);
YamlValue write_simple_obfs_options(const std::optional<SimpleObfsInboundOptions>& options);
YamlValue write_shadow_tls_options(const std::optional<ShadowTlsInboundOptions>& options);
YamlValue write_res_tls_options(const std::optional<ResTlsInboundOptions>& options);
YamlValue write_hy2_obfs(const std::optional<Hy2ListenerObfs>& obfs);
YamlValue write_hy2_masquerade(const std::optional<Hy2Masquerade>& masquerade);
YamlValue write_jls_upstream(const ShadowQuicJlsUpstream& upstream);
YamlValue write_inbound_congestion_control(const InboundCongestionControl& control);
// The brutal settings as a mapping, for listeners and outbounds alike.
YamlValue write_brutal_settings(const ShadowQuicBrutalConfig& brutal);
YamlValue write_proxy_protocol_accept(const ProxyProtocolAccept& accept);
YamlValue proxy_protocol_version_value(const ProxyProtocolVersion& version);

}  // namespace vx::config
