#pragma once
// The typed outbound proxy records as the writers take them (the sixteen
// kinds, the dialer fields and the transport, TLS and stream options) and the
// writers that turn them back into YamlValue. The readers that fill them, and
// the field tables both are driven from, are in outbounds.cpp (the kinds) and
// outbound_blocks.cpp (the nested blocks).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model/listener_model.h"
#include "config/model/ordered_map.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

using OptionalText = std::optional<std::string>;
using OptionalTextList = std::optional<std::vector<std::string>>;

struct OutboundPreconnect {
  bool enabled = false;
  std::uint64_t capacity = 0;
  std::uint64_t max_idle_ms = 0;
  std::uint64_t active_window_ms = 0;
  bool operator==(const OutboundPreconnect&) const = default;
};

struct OutboundDialerFields {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::string name;
  std::string server;
  std::int64_t port = 0;
  OptionalText interface_name;
  std::optional<std::int64_t> routing_mark;
  OptionalText connect_via;  // also read from "dialer-proxy"
  std::optional<OutboundPreconnect> preconnect;
  bool operator==(const OutboundDialerFields&) const = default;
};

enum class UotMode : std::uint8_t { kOff, kPrefer, kForce };
struct UotOptions {
  UotMode mode = UotMode::kOff;
  bool fallback_to_udp = false;
  bool tcp_nodelay = false;
  std::optional<std::uint64_t> connect_timeout_ms;
  bool operator==(const UotOptions&) const = default;
};
enum class UdpOverTcpVersion : std::uint8_t { kV1, kV2 };

struct GrpcOpts {
  OptionalText grpc_service_name;
  bool operator==(const GrpcOpts&) const = default;
};
struct WsOpts {
  OptionalText path;
  std::optional<OrderedMap<std::string, std::string>> headers;
  std::optional<std::int32_t> max_early_data;
  OptionalText early_data_header_name;
  bool operator==(const WsOpts&) const = default;
};
struct H2Opts {
  OptionalTextList host;
  OptionalText path;
  bool operator==(const H2Opts&) const = default;
};
enum class TkwanCompress : std::uint8_t { kNone, kSnappy };
struct TkwanOpts {
  std::string psk;
  TkwanCompress compress = TkwanCompress::kNone;
  bool operator==(const TkwanOpts&) const = default;
};
struct RealityOpts {
  std::string public_key;
  std::string short_id;
  bool operator==(const RealityOpts&) const = default;
};
enum class PacketEncoding : std::uint8_t { kPacketaddr, kXudp };

enum class TotpAlgorithm : std::uint8_t { kSha1, kSha256, kSha512 };
struct TotpCommon {
  std::string secret;
  std::uint8_t screw = 0;
  std::uint64_t step = 0;
  std::uint64_t digits = 0;
  TotpAlgorithm algorithm = TotpAlgorithm::kSha1;
  bool operator==(const TotpCommon&) const = default;
};
struct TotpOtpAuth {
  std::string text;
  bool operator==(const TotpOtpAuth&) const = default;
};
using TotpOption = std::variant<TotpCommon, TotpOtpAuth>;

// A controller name, or brutal with its settings.
using ShadowQuicCongestionControlWire = std::variant<CongestionKind, ShadowQuicBrutalConfig>;

struct ProxyProtocolSend {
  ProxyProtocolVersion version = ProxyProtocolVersion::kV1;
  OptionalText cipher;
  OptionalText key;
  std::optional<bool> udp;
  bool operator==(const ProxyProtocolSend&) const = default;
};

// ---- the sixteen kinds ----
struct DirectOutbound {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::string name;
  OptionalText interface_name;
  std::optional<std::int64_t> routing_mark;
  OptionalText ip_version;
  bool operator==(const DirectOutbound&) const = default;
};
struct RejectOutbound {
  std::string name;
  bool operator==(const RejectOutbound&) const = default;
};
struct OutboundRelayNode {
  std::string name;
  std::string server;
  std::uint16_t port = 0;
  std::optional<ProxyProtocolSend> proxy_protocol;
  bool operator==(const OutboundRelayNode&) const = default;
};
struct SsOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string cipher;
  std::string password;
  std::optional<std::uint32_t> user_id;
  OptionalText user_pass;
  UotOptions uot;
  std::optional<bool> udp_over_tcp;
  UdpOverTcpVersion udp_over_tcp_version = UdpOverTcpVersion::kV1;
  bool udp = false;
  OptionalText plugin;
  std::optional<OrderedMap<std::string, YamlValue>> plugin_opts;
  bool operator==(const SsOutbound&) const = default;
};
struct SsrOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string cipher;
  std::string password;
  std::string protocol;
  OptionalText protocol_param;
  std::string obfs;
  OptionalText obfs_param;
  std::optional<std::uint32_t> user_id;
  OptionalText user_pass;
  UotOptions uot;
  bool udp = false;
  bool operator==(const SsrOutbound&) const = default;
};
// SOCKS5 and HTTP share their fields; only SOCKS5 has "udp".
struct SocksLikeOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  OptionalText username;
  OptionalText password;
  bool tls = false;
  OptionalText sni;
  bool skip_cert_verify = false;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  bool operator==(const SocksLikeOutbound&) const = default;
};
struct Socks5Outbound : SocksLikeOutbound {
  bool udp = false;
  bool operator==(const Socks5Outbound&) const = default;
};
struct HttpOutbound : SocksLikeOutbound {
  bool operator==(const HttpOutbound&) const = default;
};
struct AnytlsOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string password;
  OptionalTextList alpn;
  OptionalText sni;
  std::optional<bool> skip_cert_verify;
  OptionalText fingerprint;
  OptionalText client_fingerprint;
  std::optional<bool> udp;
  std::optional<std::uint64_t> idle_session_check_interval;
  std::optional<std::uint64_t> idle_session_timeout;
  std::optional<std::uint64_t> min_idle_session;
  OptionalText tls_cert;
  OptionalText tls_key;
  OptionalText name_cert_verify;
  bool operator==(const AnytlsOutbound&) const = default;
};
struct TrojanOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string password;
  OptionalTextList alpn;
  OptionalText sni;
  std::optional<bool> skip_cert_verify;
  std::optional<bool> udp;
  OptionalText network;
  std::optional<GrpcOpts> grpc_opts;
  std::optional<WsOpts> ws_opts;
  OptionalText tls_cert;
  OptionalText tls_key;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  bool operator==(const TrojanOutbound&) const = default;
};
struct VmessOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string uuid;
  std::int64_t alter_id = 0;  // also read from "alterId"
  OptionalText cipher;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  OptionalText server_name;  // also read from "servername"
  OptionalText network;
  std::optional<WsOpts> ws_opts;
  std::optional<H2Opts> h2_opts;
  std::optional<GrpcOpts> grpc_opts;
  OptionalText tls_cert;
  OptionalText tls_key;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  bool operator==(const VmessOutbound&) const = default;
};
struct VlessOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string uuid;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  OptionalText server_name;
  OptionalText network;
  std::optional<WsOpts> ws_opts;
  std::optional<H2Opts> h2_opts;
  std::optional<GrpcOpts> grpc_opts;
  std::optional<TkwanOpts> tkwan_opts;
  std::optional<RealityOpts> reality_opts;
  OptionalText flow;
  OptionalText client_fingerprint;
  std::optional<PacketEncoding> packet_encoding;
  OptionalText tls_cert;
  OptionalText tls_key;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  bool operator==(const VlessOutbound&) const = default;
};
struct TuicOutbound {
  OutboundDialerFields dialer;
  std::array<std::uint8_t, 16> uuid{};
  std::string password;
  OptionalText ip;
  std::optional<std::uint64_t> heartbeat_interval;
  OptionalTextList alpn;
  std::optional<bool> disable_sni;
  std::optional<bool> reduce_rtt;
  std::optional<std::uint64_t> request_timeout;
  OptionalText udp_relay_mode;
  OptionalText congestion_controller;
  std::optional<std::uint64_t> max_udp_relay_packet_size;
  std::optional<bool> fast_open;
  std::optional<bool> skip_cert_verify;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  std::optional<std::uint64_t> max_open_stream;
  OptionalText sni;
  std::optional<std::uint64_t> gc_interval;
  std::optional<std::uint64_t> gc_lifetime;
  std::optional<std::uint64_t> send_window;
  std::optional<std::uint64_t> receive_window;
  OptionalText tls_cert;
  OptionalText tls_key;
  bool operator==(const TuicOutbound&) const = default;
};
enum class Hysteria2Obfs : std::uint8_t { kSalamander };
struct Hysteria2Outbound {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::string name;
  std::string server;
  std::int64_t port = 0;
  OptionalText interface_name;
  std::optional<std::int64_t> routing_mark;
  OptionalText connect_via;
  OptionalText ports;
  std::string password;
  std::optional<Hysteria2Obfs> obfs;
  OptionalText obfs_password;
  OptionalTextList alpn;
  OptionalText up;
  OptionalText down;
  OptionalText sni;
  bool skip_cert_verify = false;
  OptionalText ca;
  OptionalText ca_str;
  OptionalText fingerprint;
  OptionalText name_cert_verify;
  std::optional<std::uint32_t> udp_mtu;
  std::optional<bool> disable_mtu_discovery;
  std::optional<std::uint64_t> cwnd;
  OptionalText tls_cert;
  OptionalText tls_key;
  bool operator==(const Hysteria2Outbound&) const = default;
};
struct SshOutbound {
  OutboundDialerFields dialer;
  OptionalText ip_version;
  std::string username;
  OptionalText password;
  OptionalText private_key;
  OptionalText private_key_passphrase;
  OptionalTextList host_key;
  OptionalTextList host_key_algorithms;
  std::optional<TotpOption> totp_opt;
  bool operator==(const SshOutbound&) const = default;
};
struct ShadowquicOutbound {
  OutboundDialerFields dialer;
  std::string password;
  std::string username;
  std::string server_name;
  OptionalTextList alpn;
  std::optional<std::uint16_t> initial_mtu;
  std::optional<ShadowQuicCongestionControlWire> congestion_control;
  std::optional<bool> zero_rtt;
  std::optional<bool> over_stream;
  std::optional<std::uint16_t> min_mtu;
  std::optional<std::uint32_t> keep_alive_interval;
  std::optional<bool> gso;
  std::optional<bool> mtu_discovery;
  bool operator==(const ShadowquicOutbound&) const = default;
};
struct DnsOutbound {
  std::string name;
  bool operator==(const DnsOutbound&) const = default;
};

// In the order of the kind table (the OutboundKind numbers).
using TypedOutboundProxyProtocol =
    std::variant<DirectOutbound, RejectOutbound, OutboundRelayNode, SsOutbound, SsrOutbound, Socks5Outbound,
                 HttpOutbound, AnytlsOutbound, TrojanOutbound, VmessOutbound, VlessOutbound, TuicOutbound,
                 Hysteria2Outbound, SshOutbound, ShadowquicOutbound, DnsOutbound>;

// ---- writers ----
YamlValue write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound);
// The same written into `out`, keeping the room of the mapping it held: a
// long list is written back entry by entry into one record.
void write_outbound_proxy_protocol(const TypedOutboundProxyProtocol& outbound, YamlValue& out);
void write_outbound_dialer_fields(YamlValue& mapping, const OutboundDialerFields& dialer);
YamlValue yaml_uuid_value(const std::array<std::uint8_t, 16>& uuid);
YamlValue write_preconnect_options(const std::optional<OutboundPreconnect>& preconnect);
YamlValue write_uot_options(const UotOptions& uot);
YamlValue write_grpc_opts(const std::optional<GrpcOpts>& opts);
YamlValue write_ws_opts(const std::optional<WsOpts>& opts);
YamlValue write_h2_opts(const std::optional<H2Opts>& opts);
YamlValue write_tkwan_opts(const std::optional<TkwanOpts>& opts);
YamlValue write_reality_opts(const std::optional<RealityOpts>& opts);
YamlValue write_proxy_protocol_send(const std::optional<ProxyProtocolSend>& send);
YamlValue write_totp_option(const std::optional<TotpOption>& totp);
YamlValue write_shadowquic_congestion_control(const std::optional<ShadowQuicCongestionControlWire>& control);

}  // namespace vx::config
