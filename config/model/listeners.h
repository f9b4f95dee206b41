#pragma once
// Readers of the inbound listeners: the ten listener kinds with their common
// fields, users, PROXY-protocol acceptance, governance user options and
// plugins.
//
// The document reader buffers each "listeners" entry and selects its kind
// (config.h `InboundOpts`: a kind and a tag-free body); read_inbound_listener
// turns that body into the typed record of listener_model.h, the record the
// configuration writers take. Every reader returns the whole record or
// exactly one error; none keeps state. Passwords and other secrets are never
// echoed in a message: a wrong kind names only the kind found.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/field_table.h"
#include "config/model/listener_model.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_tree.h"

namespace vx::config::inbound {

using SetAside = std::vector<const YamlPair*>;

// ---- PROXY protocol ----
Result<ProxyProtocolAccept> read_proxy_protocol_accept(const YamlValue& value);
Result<RelayProxyProtocol> read_relay_proxy_protocol(const YamlValue& value);
Result<ProxyProtocolVersion> read_proxy_protocol_version(const YamlValue& value);
Result<std::optional<std::string>> read_proxy_protocol_key(const YamlValue& value);
Result<ProxyProtocolOnError> read_proxy_protocol_on_error(const YamlValue& value);
// Position 0..4 of a key, 5 for none.
std::size_t match_proxy_protocol_accept_key(std::string_view key);

// ---- common fields ----
// Takes the common keys out of a kind reader's set-aside entries.
Result<InboundCommonOpts> read_inbound_common_options(SetAside& set_aside);
// Position 0..9 of a common key, 10 for none.
std::size_t match_inbound_common_key(std::string_view key);

// ---- users ----
Result<std::vector<InboundUser>> read_inbound_users(const YamlValue& value);
// Position 0..7 of a user key (both spellings), 8 for none.
std::size_t match_inbound_user_key(std::string_view key);

// The next element of a sequence form read as an optional u32: no element
// left gives kAbsent, a null kNone, an integer kValue.
struct NextU32 {
  enum class State : std::uint8_t { kAbsent, kNone, kValue } state = State::kAbsent;
  std::uint32_t value = 0;
};
Result<NextU32> read_next_optional_u32(const std::vector<YamlValue>& items, std::size_t& next);

// ---- governance user options ----
// The defaults a listener gets when it names none of the nine keys.
GovernanceUserOptions default_governance_user_options();
Result<GovernanceUserOptions> read_governance_user_options(SetAside& set_aside);

// ---- shadowsocks plugins ----
Result<SimpleObfsInboundOptions> read_simple_obfs_options(const YamlValue& value);
Result<ShadowTlsInboundOptions> read_shadow_tls_options(const YamlValue& value);
Result<ResTlsInboundOptions> read_res_tls_options(const YamlValue& value);

// ---- hysteria2 obfuscation and masquerade ----
Result<Hy2ListenerObfs> read_hy2_listener_obfs(const YamlValue& value);
Result<Hy2Masquerade> read_hy2_masquerade(const YamlValue& value);

// ---- shadowquic ----
// 0..4: bbr, bbr3, cubic, new-reno, brutal.
Result<std::size_t> match_shadowquic_congestion_name(std::string_view name);
// Position 0..5 of a brutal key, 6 for none.
std::size_t match_shadowquic_brutal_key(std::string_view key);
ShadowQuicBrutalConfig default_brutal_config();
// The brutal keys over the defaults, also those of the outbound
// "congestion-control" block, which reads the bandwidth as a rate as well.
template <auto ReadBandwidth>
inline constexpr auto kBrutalFields = field_table<ShadowQuicBrutalConfig>({
    field<&ShadowQuicBrutalConfig::bandwidth, Form<ReadBandwidth, unsigned_value<std::uint64_t>>>(
        kTrailing("bandwidth")),
    field<&ShadowQuicBrutalConfig::min_window, U64Form>(kTrailing("min-window")),
    field<&ShadowQuicBrutalConfig::cwnd_gain, F64Form>(kTrailing("cwnd-gain")),
    field<&ShadowQuicBrutalConfig::min_ack_rate, F64Form>(kTrailing("min-ack-rate")),
    field<&ShadowQuicBrutalConfig::min_sample_count, U64Form>(kTrailing("min-sample-count")),
    field<&ShadowQuicBrutalConfig::ack_compensate, FlagForm>(kTrailing("ack-compensate")),
});
// A brutal record over the defaults, read under `spec` (whose fields are the
// keys of kBrutalFields).
template <auto ReadBandwidth>
Result<ShadowQuicBrutalConfig> read_brutal_record(const YamlValue& value, const RecordSpec& spec) {
  ShadowQuicBrutalConfig out = default_brutal_config();
  VX_TRY(read_record(value, spec, kBrutalFields<ReadBandwidth>.into(out)));
  return out;
}

// ---- the kinds ----
// Kind selection: index 0..9 of a type text, or the unknown-variant error
// listing the thirteen accepted texts.
Result<std::size_t> match_inbound_listener_tag(std::string_view text);
// The "type" value of a listener: tags dropped, a text ("variant
// identifier") matched by match_inbound_listener_tag.
Result<std::size_t> match_inbound_kind(const YamlValue& kind);

Result<TypedInboundOpts> read_inbound_http(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_socks(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_mixed(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_tunnel(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_relay(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_shadowsocks(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_shadowsocksr(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_anytls(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_hysteria2(const YamlValue& body);
Result<TypedInboundOpts> read_inbound_shadowquic(const YamlValue& body);

// The kind reader of a selected entry.
Result<TypedInboundOpts> read_inbound_listener(const config::InboundOpts& entry);
// A whole "listeners" item: kind selection, then the kind's reader.
Result<TypedInboundOpts> read_inbound_listener_entry(const YamlValue& entry);

// "struct variant InboundOpts::Socks" and so on.
std::string_view describe_inbound_kind(InboundKind kind);

}  // namespace vx::config::inbound
