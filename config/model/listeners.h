#pragma once
// Typed inbound listeners: the ten listener kinds with their common fields,
// users, PROXY-protocol acceptance, governance user options and plugins.
//
// The document reader buffers each "listeners" entry and selects its kind
// (config.h `InboundOpts`, a kind and a tag-free body); read_inbound_listener
// turns that body into the typed record here. Every reader returns the whole
// record or exactly one error; none keeps state. Passwords and other secrets
// are never echoed in a message: a wrong kind names only the kind found.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/value_readers.h"
#include "config/model/yaml_value.h"

namespace vx::config::inbound {

// ---- PROXY protocol ----
enum class ProxyProtocolVersion : std::uint8_t { kV1, kV2 };
enum class ProxyProtocolOnError : std::uint8_t { kSkip, kReject };

struct ProxyProtocolAccept {
  ProxyProtocolVersion version = ProxyProtocolVersion::kV1;
  std::optional<std::string> cipher;
  std::optional<std::string> key;  // never empty
  ProxyProtocolOnError on_error = ProxyProtocolOnError::kSkip;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const ProxyProtocolAccept&) const = default;
};

struct RelayProxyProtocol {
  ProxyProtocolAccept accept;
  bool operator==(const RelayProxyProtocol&) const = default;
};

Result<ProxyProtocolAccept> read_proxy_protocol_accept(const YamlValue& value);
Result<RelayProxyProtocol> read_relay_proxy_protocol(const YamlValue& value);
Result<ProxyProtocolVersion> read_proxy_protocol_version(const YamlValue& value);
Result<std::optional<std::string>> read_proxy_protocol_key(const YamlValue& value);
Result<ProxyProtocolOnError> read_proxy_protocol_on_error(const YamlValue& value);
// Position 0..4 of a key, 5 for none.
std::size_t match_proxy_protocol_accept_key(std::string_view key);
std::string_view proxy_protocol_version_word(ProxyProtocolVersion v);
std::string_view proxy_protocol_on_error_word(ProxyProtocolOnError e);

// ---- common fields ----
struct InboundCommonOptions {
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
  bool operator==(const InboundCommonOptions&) const = default;
};

using SetAside = std::vector<const YamlPair*>;

// Takes the common keys out of a kind reader's set-aside entries.
Result<InboundCommonOptions> read_inbound_common_options(SetAside& set_aside);
// Position 0..9 of a common key, 10 for none.
std::size_t match_inbound_common_key(std::string_view key);

// ---- users ----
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

Result<std::vector<InboundUser>> read_inbound_users(const YamlValue& value);
// Position 0..7 of a user key (both spellings), 8 for none.
std::size_t match_inbound_user_key(std::string_view key);

// The next element of a sequence form read as an optional u32: no element
// left gives NextU32::kAbsent, a null kNone, an integer kValue.
struct NextU32 {
  enum class State : std::uint8_t { kAbsent, kNone, kValue } state = State::kAbsent;
  std::uint32_t value = 0;
};
Result<NextU32> read_next_optional_u32(const std::vector<YamlValue>& items, std::size_t& next);

// ---- governance user options ----
enum class GovernanceUserUpdateMode : std::uint8_t { kMerge, kReplace };
enum class UdpWireMode : std::uint8_t { kDefault, kShadowsocks };

struct GovernanceUserOptions {
  bool tcp = true;
  bool require_multi_user = false;
  std::uint32_t timestamp_tolerance = 300;
  std::optional<std::uint32_t> default_user_id;
  bool receive_governance_users = true;
  GovernanceUserUpdateMode governance_user_update_mode = GovernanceUserUpdateMode::kMerge;
  bool shared_user_limits = false;
  bool tcp_nodelay = true;
  UdpWireMode udp_wire_mode = UdpWireMode::kDefault;
  bool operator==(const GovernanceUserOptions&) const = default;
};

Result<GovernanceUserOptions> read_governance_user_options(SetAside& set_aside);

// ---- shadowsocks plugins ----
enum class SimpleObfsMode : std::uint8_t { kHttp, kTls };
enum class ShadowTlsWildcardSni : std::uint8_t { kOff, kAuthed, kAll };

struct SimpleObfsInboundOptions {
  bool enable = false;
  std::optional<SimpleObfsMode> mode;
  bool operator==(const SimpleObfsInboundOptions&) const = default;
};

struct ShadowTlsInboundUser {
  std::string name;
  std::string password;
  bool operator==(const ShadowTlsInboundUser&) const = default;
};

struct ShadowTlsHandshakeOptions {
  std::string dest;
  std::optional<std::string> proxy;
  bool operator==(const ShadowTlsHandshakeOptions&) const = default;
};

struct ShadowTlsInboundOptions {
  bool enable = false;
  std::optional<std::uint64_t> version;
  std::optional<std::string> password;
  std::vector<ShadowTlsInboundUser> users;
  std::optional<ShadowTlsHandshakeOptions> handshake;
  std::map<std::string, ShadowTlsHandshakeOptions> handshake_for_server_name;  // byte order
  bool strict_mode = false;
  ShadowTlsWildcardSni wildcard_sni = ShadowTlsWildcardSni::kOff;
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

Result<SimpleObfsInboundOptions> read_simple_obfs_options(const YamlValue& value);
Result<ShadowTlsInboundOptions> read_shadow_tls_options(const YamlValue& value);
Result<ResTlsInboundOptions> read_res_tls_options(const YamlValue& value);

// ---- hysteria2 obfuscation and masquerade ----
struct Hy2SalamanderOptions {
  std::string password;
  bool operator==(const Hy2SalamanderOptions&) const = default;
};
struct Hy2ObfsPlain {
  bool operator==(const Hy2ObfsPlain&) const = default;
};
using Hy2ObfsOptions = std::variant<Hy2ObfsPlain, Hy2SalamanderOptions>;
// The text form, or the options form.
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
  StringMap headers;
  std::uint16_t status_code = 0;
  bool operator==(const Hy2MasqueradeString&) const = default;
};
using Hy2MasqueradeOptions =
    std::variant<Hy2MasqueradeNotFound, Hy2MasqueradeFile, Hy2MasqueradeProxy, Hy2MasqueradeString>;

struct Hy2MasqueradeConfig {
  std::optional<std::string> listen_http;
  std::optional<std::string> listen_https;
  bool force_https = false;
  Hy2MasqueradeOptions answer;
  bool operator==(const Hy2MasqueradeConfig&) const = default;
};
using Hy2Masquerade = std::variant<std::string, Hy2MasqueradeConfig>;

Result<Hy2ListenerObfs> read_hy2_listener_obfs(const YamlValue& value);
Result<Hy2Masquerade> read_hy2_masquerade(const YamlValue& value);

// ---- shadowquic ----
struct ShadowQuicJlsUpstream {
  std::string addr;
  std::uint64_t rate_limit = UINT64_MAX;
  bool operator==(const ShadowQuicJlsUpstream&) const = default;
};
struct ShadowQuicBrutalConfig {
  std::uint64_t bandwidth = 10000000;
  std::uint64_t min_window = 16384;
  double cwnd_gain = 1.1;
  double min_ack_rate = 0.8;
  std::uint64_t min_sample_count = 50;
  bool ack_compensate = false;
  bool operator==(const ShadowQuicBrutalConfig&) const = default;
};
enum class ShadowQuicCongestion : std::uint8_t { kBbr, kBbr3, kCubic, kNewReno, kBrutal };
struct ShadowQuicCongestionControl {
  ShadowQuicCongestion algorithm = ShadowQuicCongestion::kBbr;
  ShadowQuicBrutalConfig brutal;  // meaningful for kBrutal only
  bool operator==(const ShadowQuicCongestionControl&) const = default;
};

Result<std::size_t> match_shadowquic_congestion_name(std::string_view name);
// Position 0..5 of a brutal key, 6 for none.
std::size_t match_shadowquic_brutal_key(std::string_view key);
std::string_view shadowquic_congestion_word(ShadowQuicCongestion c);

// ---- the kinds ----
struct InboundHttp {
  InboundCommonOptions common;
  bool operator==(const InboundHttp&) const = default;
};
struct InboundSocks {
  bool udp = true;
  InboundCommonOptions common;
  bool operator==(const InboundSocks&) const = default;
};
struct InboundMixed {
  bool udp = true;
  InboundCommonOptions common;
  bool operator==(const InboundMixed&) const = default;
};
struct InboundTunnel {
  StringList network;
  std::string target;
  InboundCommonOptions common;
  bool operator==(const InboundTunnel&) const = default;
};
struct InboundRelay {
  StringList network{"tcp"};
  std::optional<RelayProxyProtocol> proxy_protocol;
  InboundCommonOptions common;
  bool operator==(const InboundRelay&) const = default;
};
struct InboundShadowsocks {
  bool udp = true;
  std::string cipher;
  std::string password;
  std::vector<InboundUser> users;
  std::optional<SimpleObfsInboundOptions> simple_obfs;
  std::optional<ShadowTlsInboundOptions> shadow_tls;
  std::optional<ResTlsInboundOptions> res_tls;
  InboundCommonOptions common;
  GovernanceUserOptions governance;
  bool operator==(const InboundShadowsocks&) const = default;
};
struct InboundShadowsocksR {
  bool udp = true;
  std::string cipher;
  std::string password;
  std::string protocol = "origin";
  std::optional<std::string> protocol_param;
  std::string obfs = "plain";
  std::optional<std::string> obfs_param;
  std::vector<InboundUser> users;
  InboundCommonOptions common;
  GovernanceUserOptions governance;
  bool operator==(const InboundShadowsocksR&) const = default;
};
struct InboundAnytls {
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<std::string> fallback;
  InboundCommonOptions common;
  bool operator==(const InboundAnytls&) const = default;
};
struct InboundHysteria2 {
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<InboundUser> users;
  std::optional<Hy2ListenerObfs> obfs;
  std::optional<std::string> obfs_password;
  std::optional<Hy2Masquerade> masquerade;
  InboundCommonOptions common;
  bool operator==(const InboundHysteria2&) const = default;
};
struct InboundShadowQuic {
  std::vector<InboundUser> users;
  ShadowQuicJlsUpstream jls_upstream;
  std::optional<std::string> server_name;
  StringList alpn{"h3"};
  ShadowQuicCongestionControl congestion_control;
  bool zero_rtt = true;
  std::uint16_t initial_mtu = 1300;
  std::uint16_t min_mtu = 1290;
  bool gso = true;
  bool mtu_discovery = true;
  bool blackhole_detection = false;
  std::uint32_t keep_alive_interval = 0;
  InboundCommonOptions common;
  bool operator==(const InboundShadowQuic&) const = default;
};

// In the order of config.h's InboundKind.
using InboundOpts = std::variant<InboundHttp, InboundSocks, InboundMixed, InboundTunnel, InboundRelay,
                                 InboundShadowsocks, InboundShadowsocksR, InboundAnytls, InboundHysteria2,
                                 InboundShadowQuic>;

// Kind selection: index 0..9 of a type text, or the unknown-variant error
// listing the thirteen accepted texts.
Result<std::size_t> match_inbound_listener_tag(std::string_view text);

Result<InboundOpts> read_inbound_http(const YamlValue& body);
Result<InboundOpts> read_inbound_socks(const YamlValue& body);
Result<InboundOpts> read_inbound_mixed(const YamlValue& body);
Result<InboundOpts> read_inbound_tunnel(const YamlValue& body);
Result<InboundOpts> read_inbound_relay(const YamlValue& body);
Result<InboundOpts> read_inbound_shadowsocks(const YamlValue& body);
Result<InboundOpts> read_inbound_shadowsocksr(const YamlValue& body);
Result<InboundOpts> read_inbound_anytls(const YamlValue& body);
Result<InboundOpts> read_inbound_hysteria2(const YamlValue& body);
Result<InboundOpts> read_inbound_shadowquic(const YamlValue& body);

// The kind reader of a selected entry.
Result<InboundOpts> read_inbound_listener(const config::InboundOpts& entry);
// A whole "listeners" item: kind selection, then the kind's reader.
Result<InboundOpts> read_inbound_listener_entry(const YamlValue& entry);

// "struct variant InboundOpts::Socks" and so on.
std::string_view describe_inbound_kind(InboundKind kind);

// Written back as the mapping a reader takes ("type" first).
YamlValue write_inbound_listener(const InboundOpts& listener);

}  // namespace vx::config::inbound
