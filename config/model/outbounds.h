#pragma once
// Typed outbound proxies: the sixteen kinds, their flattened dialer fields,
// the transport, TLS and stream blocks, and the value forms that only
// outbounds use (UUID texts, bandwidth counts, native-integer-or-text).
//
// The document reader selects each "proxies" entry's kind (config.h
// `OutboundProxyProtocol`: kind and tag-free body); read_outbound turns the
// body into the record of outbound_model.h. Every reader returns the whole
// record or exactly one error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/outbound_model.h"

namespace vx::config::outbound {

using SetAside = std::vector<const YamlPair*>;

// ---- kinds ----
// Index 0..15 of a "type" value (tags dropped; a text is required).
Result<std::size_t> match_outbound_proxy_tag(const YamlValue& kind);

// The kind reader of a selected entry.
Result<TypedOutboundProxyProtocol> read_outbound(const config::OutboundProxyProtocol& entry);
// A whole "proxies" item: kind selection, buffering, then the kind's reader.
Result<TypedOutboundProxyProtocol> read_outbound_proxy_entry(const YamlValue& entry);

// ---- dialer fields ----
// Position 0..8 in the dialer fields ("dialer-proxy" is 7 like "connect-via"), 9 for none.
std::size_t match_outbound_common_key(std::string_view key);
// Takes the dialer keys out of a kind reader's set-aside pairs; the rest stay.
Result<OutboundDialerFields> read_outbound_common(SetAside& set_aside);
// null 0, an integer by its 64-bit pattern, a float truncated and clamped,
// or an integer text; a tagged value is refused, never looked through.
Result<std::int64_t> read_native_integer_or_string(const YamlValue& value);
// Position 0..3 of a preconnect key, or the unknown-field error listing the four.
Result<std::size_t> match_connection_pool_key(std::string_view key);
Result<OutboundPreconnect> read_connection_pool_options(const YamlValue& value);
OutboundPreconnect default_connection_pool_options();

// ---- the kinds' readers (body: the entry without "type") ----
std::size_t match_direct_outbound_key(std::string_view key);  // 0..5, 6 for none
std::size_t match_relay_node_key(std::string_view key);       // 0..3, 4 for none
std::size_t match_hysteria2_key(std::string_view key);        // 0..25, 26 for none
Result<DirectOutbound> read_direct_outbound(const YamlValue& body);
Result<RejectOutbound> read_reject_outbound(const YamlValue& body);
Result<DnsOutbound> read_dns_outbound(const YamlValue& body);
Result<OutboundRelayNode> read_relay_node_outbound(const YamlValue& body);
Result<SsOutbound> read_ss_outbound(const YamlValue& body);
Result<SsrOutbound> read_ssr_outbound(const YamlValue& body);
Result<Socks5Outbound> read_socks5_outbound(const YamlValue& body);
Result<HttpOutbound> read_http_outbound(const YamlValue& body);
Result<AnytlsOutbound> read_anytls_outbound(const YamlValue& body);
Result<TrojanOutbound> read_trojan_outbound(const YamlValue& body);
Result<VmessOutbound> read_vmess_outbound(const YamlValue& body);
Result<VlessOutbound> read_vless_outbound(const YamlValue& body);
Result<TuicOutbound> read_tuic_outbound(const YamlValue& body);
Result<Hysteria2Outbound> read_hysteria2_outbound(const YamlValue& body);
Result<SshOutbound> read_ssh_outbound(const YamlValue& body);
Result<ShadowquicOutbound> read_shadowquic_outbound(const YamlValue& body);

// ---- blocks ----
Result<WsOpts> read_ws_transport(const YamlValue& value);
Result<H2Opts> read_h2_transport(const YamlValue& value);
Result<GrpcOpts> read_grpc_transport(const YamlValue& value);
Result<TkwanOpts> read_tkwan_transport(const YamlValue& value);
Result<RealityOpts> read_reality_options(const YamlValue& value);
Result<PacketEncoding> read_packet_encoding(const YamlValue& value);
Result<TkwanCompress> read_tkwan_compression(const YamlValue& value);

// The "uot" block of ss and ssr, with its defaults (off, true, true, none).
UotOptions default_uot_options();
Result<UotOptions> read_outbound_stream_options(const YamlValue& value);
Result<UotMode> read_uot_mode(const YamlValue& value);
Result<ProxyProtocolSend> read_proxy_protocol_send(const YamlValue& value);
Result<UdpOverTcpVersion> read_udp_over_tcp_version(const YamlValue& value);

// ---- ssh one-time passwords ----
Result<TotpOption> read_ssh_totp_option(const YamlValue& value);
Result<TotpCommon> read_ssh_totp_parameters(const YamlValue& value);
// sha1, sha256, sha512 with ASCII capitals folded; none for anything else.
std::optional<TotpAlgorithm> parse_totp_algorithm(std::string_view text);
Error unsupported_algorithm_error(std::string_view text);

// ---- UUID texts ----
// 32 hex digits, the hyphenated 8-4-4-4-12 form, braced, or "urn:uuid:";
// failures read "UUID parsing failed: <fault>".
Result<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text);
// A YAML string through parse_uuid_text ("a formatted UUID string").
Result<std::array<std::uint8_t, 16>> read_uuid(const YamlValue& value);

// ---- shadowquic congestion control ----
// bbr, cubic, new-reno, bbr3 by name or position, as a text or a one-entry mapping.
Result<CongestionKind> read_congestion_control_name(const YamlValue& value);
// Position 0..5 of a brutal option, or the unknown-field error listing the six.
Result<std::size_t> match_congestion_option_key(std::string_view key);
Result<ShadowQuicBrutalConfig> read_brutal_options(const YamlValue& value);
Result<ShadowQuicCongestionControlWire> read_shadowquic_congestion_control(const YamlValue& value);
// A non-negative integer, a finite float rounded half away from zero, or a bandwidth text.
Result<std::uint64_t> read_brutal_bandwidth(const YamlValue& value);
// "100M", "1.5 g", "10 k", "2.5": a decimal number times 1, 1024, 1024^2 or
// 1024^3, rounded half away from zero, within the unsigned 64-bit range.
Result<std::uint64_t> read_bandwidth_value(std::string_view text);

}  // namespace vx::config::outbound
