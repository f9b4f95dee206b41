#include "config/model/listeners.h"

#include <map>

#include "config/model/kind_names.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"

namespace vx::config::inbound {
namespace {

// A listener kind's own mapping: own keys read at once, every other text or
// non-negative integer key set aside, the common options read from those,
// and the rest left for the kind's further key groups.
Status read_kind_mapping(const YamlValue& body, InboundKind kind, std::span<const FieldKey> own, FieldReader read_field,
                         InboundCommonOpts& common, SetAside& aside) {
  const RecordSpec spec{describe_inbound_kind(kind), own, false, true, {}, false};
  VX_TRY(read_record(body, spec, read_field, &aside));
  return assign(common, read_inbound_common_options(aside));
}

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

constexpr FieldKey kAcceptFields[] = {{"version", {}, {}, true}, {"cipher"}, {"key"}, {"on-error"}, {"timeout-ms"}};
constexpr FieldKey kCommonFields[] = {{"name", {}, {}, true},
                                      {"listen", {}, {}, true},
                                      {"allow-lan"},
                                      {"port", {}, {}, true},
                                      {"fw-mark"},
                                      {"governance-profile"},
                                      {"proxy"},
                                      {"rule"},
                                      {"mitm-profile"},
                                      {"accept-proxy-protocol"}};
constexpr FieldKey kUserFields[] = {{"name", {}, {}, true},
                                    {"password", {}, {}, true},
                                    {"user-id", "user_id", {}, false, true},
                                    {"user-pass", "user_pass", {}, false, true},
                                    {"upload-bytes-per-sec", {}, {}, false, true},
                                    {"download-bytes-per-sec", {}, {}, false, true},
                                    {"max-tcp-connections", {}, {}, false, true},
                                    {"max-udp-sessions", {}, {}, false, true}};
constexpr FieldKey kGovernanceFields[] = {{"tcp"},
                                          {"require-multi-user"},
                                          {"timestamp-tolerance"},
                                          {"default-user-id"},
                                          {"receive-governance-users"},
                                          {"governance-user-update-mode"},
                                          {"shared-user-limits"},
                                          {"tcp-nodelay"},
                                          {"udp-wire-mode"}};

}  // namespace

// ---- PROXY protocol ----

std::size_t match_proxy_protocol_accept_key(std::string_view key) { return match_field_key(kAcceptFields, key); }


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
  auto field = [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.version, read_proxy_protocol_version(v));
      case 1: return assign(out.cipher, read_optional_string(v));
      case 2: return assign(out.key, read_proxy_protocol_key(v));
      case 3: return assign(out.on_error, read_proxy_protocol_on_error(v));
      default: return assign(out.timeout_ms, read_optional_u64(v));
    }
  };
  const YamlValue& v = drop_tags(value);
  if (v.is_sequence()) {
    // Every field must be there; a short form reports 0, 1 or 4 elements as
    // the established message does, a long one its own length.
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) VX_TRY(field(i, items[i]));
    if (items.size() < 5) {
      return invalid_length(items.size() < 2 ? items.size() : 4, "struct ProxyProtocolAccept with 5 elements");
    }
    if (items.size() > 5) return invalid_length(items.size(), "5 elements in sequence");
    return out;
  }
  static constexpr RecordSpec kSpec{"struct ProxyProtocolAccept", kAcceptFields, true, false, {}, false};
  VX_TRY(read_record(v, kSpec, field));
  return out;
}

Result<RelayProxyProtocol> read_relay_proxy_protocol(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"accept", {}, {}, true}};
  static constexpr RecordSpec kSpec{"struct RelayProxyProtocol", kFields, true, false,
                                    "struct RelayProxyProtocol with 1 element", false};
  RelayProxyProtocol out;
  VX_TRY(read_record(value, kSpec,
                     [&](std::size_t, const YamlValue& v) { return assign(out.accept, read_proxy_protocol_accept(v)); }));
  return out;
}

// ---- common fields ----

std::size_t match_inbound_common_key(std::string_view key) { return match_field_key(kCommonFields, key); }

Result<InboundCommonOpts> read_inbound_common_options(SetAside& set_aside) {
  InboundCommonOpts out;
  VX_TRY(read_key_group(set_aside, kCommonFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.name, read_string(v));
      case 1: {
        VX_ASSIGN_OR_RETURN(std::string text, read_string(v));
        return assign(out.listen, parse_bind_address(text));
      }
      case 2: return assign(out.allow_lan, read_bool(v));
      case 3: return assign(out.port, read_u16(v));
      case 4: return assign(out.fw_mark, read_optional_u32(v));
      case 5: return assign(out.governance_profile, read_optional_string(v));
      case 6: return assign(out.proxy, read_optional_string(v));
      case 7: return assign(out.rule, read_optional_string(v));
      case 8: return assign(out.mitm_profile, read_optional_string(v));
      default: return assign(out.accept_proxy_protocol, read_optional_with<ProxyProtocolAccept>(v, read_proxy_protocol_accept));
    }
  }));
  return out;
}

// ---- users ----

std::size_t match_inbound_user_key(std::string_view key) { return match_field_key(kUserFields, key); }

Result<NextU32> read_next_optional_u32(const std::vector<YamlValue>& items, std::size_t& next) {
  NextU32 out;
  if (next >= items.size()) return out;
  const YamlValue& v = items[next++];
  if (is_plain_null(v)) {
    out.state = NextU32::State::kNone;
    return out;
  }
  VX_ASSIGN_OR_RETURN(out.value, read_yaml_u32(v));
  out.state = NextU32::State::kValue;
  return out;
}

namespace {

Result<InboundUser> read_inbound_user(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct InboundUser", kUserFields, true, false,
                                    "struct InboundUser with 8 elements", false};
  InboundUser out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.name, read_string(v));
      case 1: return assign(out.password, read_secret_string(v));
      case 2: return assign(out.user_id, read_optional_u32(v));
      case 3: return assign(out.user_pass, read_optional_secret_string(v));
      case 4: return assign(out.upload_bytes_per_sec, read_yaml_u64(v));
      case 5: return assign(out.download_bytes_per_sec, read_yaml_u64(v));
      case 6: return assign(out.max_tcp_connections, read_yaml_u32(v));
      default: return assign(out.max_udp_sessions, read_yaml_u32(v));
    }
  }));
  return out;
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
  VX_TRY(read_key_group(set_aside, kGovernanceFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.tcp, read_bool(v));
      case 1: return assign(out.require_multi_user, read_bool(v));
      case 2: return assign(out.timestamp_tolerance, read_yaml_u32(v));
      case 3: return assign(out.default_user_id, read_optional_u32(v));
      case 4: return assign(out.receive_governance_users, read_bool(v));
      case 5: return assign(out.governance_user_update_mode, read_unit_enum<GovernanceUserUpdateMode>(v, kUpdateModeNames));
      case 6: return assign(out.shared_user_limits, read_bool(v));
      case 7: return assign(out.tcp_nodelay, read_bool(v));
      default: return assign(out.udp_wire_mode, read_unit_enum<UdpWireMode>(v, kUdpWireNames));
    }
  }));
  return out;
}

// ---- shadowsocks plugins ----

Result<SimpleObfsInboundOptions> read_simple_obfs_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"enable", {}, {}, false, true}, {"mode", {}, {}, false, true}};
  static constexpr RecordSpec kSpec{"struct SimpleObfsInboundOptions", kFields, true, false,
                                    "struct SimpleObfsInboundOptions with 2 elements", false};
  SimpleObfsInboundOptions out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.enable, read_bool(v));
    return assign(out.mode, read_optional_with<SimpleObfsMode>(v, [](const YamlValue& m) {
                    return read_unit_enum<SimpleObfsMode>(m, kSimpleObfsModeNames);
                  }));
  }));
  return out;
}

namespace {

Result<ShadowTlsHandshakeOptions> read_shadow_tls_handshake(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"dest", {}, {}, true}, {"proxy", {}, {}, false, true}};
  static constexpr RecordSpec kSpec{"struct ShadowTlsHandshakeOptions", kFields, true, false,
                                    "struct ShadowTlsHandshakeOptions with 2 elements", false};
  ShadowTlsHandshakeOptions out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.dest, read_string(v));
    return assign(out.proxy, read_optional_string(v));
  }));
  return out;
}

Result<ShadowTlsInboundUser> read_shadow_tls_user(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"name", {}, {}, true}, {"password", {}, {}, true}};
  static constexpr RecordSpec kSpec{"struct ShadowTlsInboundUser", kFields, true, false,
                                    "struct ShadowTlsInboundUser with 2 elements", false};
  ShadowTlsInboundUser user;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& x) -> Status {
    if (f == 0) return assign(user.name, read_string(x));
    return assign(user.password, read_secret_string(x));
  }));
  return user;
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

}  // namespace

Result<ShadowTlsInboundOptions> read_shadow_tls_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {
      {"enable", {}, {}, false, true},    {"version", {}, {}, false, true},
      {"password", {}, {}, false, true},  {"users", {}, {}, false, true},
      {"handshake", {}, {}, false, true}, {"handshake-for-server-name", {}, {}, false, true},
      {"strict-mode", {}, {}, false, true}, {"wildcard-sni", {}, {}, false, true}};
  static constexpr RecordSpec kSpec{"struct ShadowTlsInboundOptions", kFields, true, false,
                                    "struct ShadowTlsInboundOptions with 8 elements", false};
  ShadowTlsInboundOptions out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.enable, read_bool(v));
      case 1: return assign(out.version, read_optional_u64(v));
      case 2: return assign(out.password, read_optional_secret_string(v));
      case 3: return assign(out.users, read_sequence_with<ShadowTlsInboundUser>(v, read_shadow_tls_user));
      case 4: return assign(out.handshake, read_optional_with<ShadowTlsHandshakeOptions>(v, read_shadow_tls_handshake));
      case 5: return assign(out.handshake_for_server_name, read_shadow_tls_handshake_map(v));
      case 6: return assign(out.strict_mode, read_bool(v));
      default: return assign(out.wildcard_sni, read_unit_enum<WildcardSni>(v, kWildcardSniNames));
    }
  }));
  return out;
}

Result<ResTlsInboundOptions> read_res_tls_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {
      {"enable", {}, {}, false, true},         {"dest", {}, {}, false, true},
      {"password", {}, {}, false, true},       {"restls-script", {}, {}, false, true},
      {"min-record-len", {}, {}, false, true}, {"rate-limit", {}, {}, false, true},
      {"proxy", {}, {}, false, true}};
  static constexpr RecordSpec kSpec{"struct ResTlsInboundOptions", kFields, true, false,
                                    "struct ResTlsInboundOptions with 7 elements", false};
  ResTlsInboundOptions out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.enable, read_bool(v));
      case 1: return assign(out.dest, read_optional_string(v));
      case 2: return assign(out.password, read_optional_secret_string(v));
      case 3: return assign(out.restls_script, read_optional_string(v));
      case 4: return assign(out.min_record_len, read_yaml_size(v));
      case 5: return assign(out.rate_limit, read_optional_u64(v));
      default: return assign(out.proxy, read_optional_string(v));
    }
  }));
  return out;
}

// ---- hysteria2 obfuscation and masquerade ----
// Every inner failure collapses into the untagged message of the outer
// value, so these helpers return plain errors that the caller drops.

namespace {

Result<Hy2SalamanderOptions> read_hy2_salamander_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"password", {}, {}, true}};
  static constexpr RecordSpec kSpec{"struct Hy2SalamanderOptions", kFields, true, false,
                                    "struct Hy2SalamanderOptions with 1 element", false};
  Hy2SalamanderOptions out;
  VX_TRY(read_record(value, kSpec,
                     [&](std::size_t, const YamlValue& v) { return assign(out.password, read_secret_string(v)); }));
  return out;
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

Result<std::map<std::string, std::string>> read_header_map(const YamlValue& value) {
  return read_string_keyed_map<std::map<std::string, std::string>>(value, read_string);
}

Result<Hy2MasqueradeOptions> read_masquerade_answer(std::size_t variant, const YamlValue& value) {
  switch (variant) {
    case 1: {
      static constexpr FieldKey kFields[] = {{"dir", {}, {}, true}};
      static constexpr RecordSpec kSpec{"struct Hy2MasqueradeFile", kFields, true, false,
                                        "struct Hy2MasqueradeFile with 1 element", false};
      Hy2MasqueradeFile out;
      VX_TRY(read_record(value, kSpec, [&](std::size_t, const YamlValue& v) { return assign(out.dir, read_string(v)); }));
      return Hy2MasqueradeOptions(std::move(out));
    }
    case 2: {
      static constexpr FieldKey kFields[] = {{"url", {}, {}, true},
                                             {"rewrite-host", "rewriteHost", {}, false, true},
                                             {"x-forwarded", "xForwarded", {}, false, true},
                                             {"insecure", {}, {}, false, true}};
      static constexpr RecordSpec kSpec{"struct Hy2MasqueradeProxy", kFields, true, false,
                                        "struct Hy2MasqueradeProxy with 4 elements", false};
      Hy2MasqueradeProxy out;
      VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
        switch (f) {
          case 0: return assign(out.url, read_string(v));
          case 1: return assign(out.rewrite_host, read_bool(v));
          case 2: return assign(out.x_forwarded, read_bool(v));
          default: return assign(out.insecure, read_bool(v));
        }
      }));
      return Hy2MasqueradeOptions(std::move(out));
    }
    default: {
      static constexpr FieldKey kFields[] = {{"content", {}, {}, true},
                                             {"headers", {}, {}, false, true},
                                             {"status-code", "statusCode", {}, false, true}};
      static constexpr RecordSpec kSpec{"struct Hy2MasqueradeString", kFields, true, false,
                                        "struct Hy2MasqueradeString with 3 elements", false};
      Hy2MasqueradeString out;
      VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
        switch (f) {
          case 0: return assign(out.content, read_string(v));
          case 1: return assign(out.headers, read_header_map(v));
          default: return assign(out.status_code, read_u16(v));
        }
      }));
      return Hy2MasqueradeOptions(std::move(out));
    }
  }
}

constexpr std::string_view kMasqueradeKinds[] = {"404", "file", "proxy", "string"};

Result<Hy2MasqueradeConfig> read_hy2_masquerade_config(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {
      {"listen-http", "listenHTTP"}, {"listen-https", "listenHTTPS"}, {"force-https", "forceHTTPS"}};
  Hy2MasqueradeConfig out;
  // Own keys are read at once; every other entry, whatever its key, is kept
  // for the answer kind and its settings.
  SetAside aside;
  bool seen[3] = {};
  for (const YamlPair& pair : drop_tags(value).pairs()) {
    const YamlValue& key = drop_tags(pair.first);
    std::size_t f = key.is_string() ? match_field_key(kFields, key.text()) : 3;
    if (f == 3) {
      aside.push_back(&pair);
      continue;
    }
    if (seen[f]) return duplicate_field(kFields[f].key);
    seen[f] = true;
    switch (f) {
      case 0: VX_TRY(assign(out.listen_http, read_optional_string(pair.second))); break;
      case 1: VX_TRY(assign(out.listen_https, read_optional_string(pair.second))); break;
      default: VX_TRY(assign(out.force_https, read_bool(pair.second))); break;
    }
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

std::size_t match_shadowquic_brutal_key(std::string_view key) { return match_field_key(kBrutalFields, key); }

ShadowQuicBrutalConfig default_brutal_config() {
  ShadowQuicBrutalConfig out;
  out.bandwidth = 10000000;
  out.min_window = 16384;
  out.cwnd_gain = 1.1;
  out.min_ack_rate = 0.8;
  out.min_sample_count = 50;
  return out;
}

Result<ShadowQuicBrutalConfig> read_brutal_record(const YamlValue& value, const RecordSpec& spec,
                                                  Result<std::uint64_t> (*read_bandwidth)(const YamlValue&)) {
  ShadowQuicBrutalConfig out = default_brutal_config();
  VX_TRY(read_record(value, spec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.bandwidth, read_bandwidth(v));
      case 1: return assign(out.min_window, read_yaml_u64(v));
      case 2: return assign(out.cwnd_gain, read_f64(v));
      case 3: return assign(out.min_ack_rate, read_f64(v));
      case 4: return assign(out.min_sample_count, read_yaml_u64(v));
      default: return assign(out.ack_compensate, read_bool(v));
    }
  }));
  return out;
}

namespace {

Result<ShadowQuicBrutalConfig> read_brutal_config(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ShadowQuicBrutalConfig", kBrutalFields, true, false,
                                    "struct ShadowQuicBrutalConfig with 6 elements", false};
  return read_brutal_record(value, kSpec, read_yaml_u64);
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
  static constexpr FieldKey kFields[] = {{"addr", {}, {}, true}, {"rate-limit", {}, {}, false, true}};
  static constexpr RecordSpec kSpec{"struct ShadowQuicJlsUpstream", kFields, true, false,
                                    "struct ShadowQuicJlsUpstream with 2 elements", false};
  ShadowQuicJlsUpstream out;
  out.rate_limit = UINT64_MAX;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.addr, read_string(v));
    return assign(out.rate_limit, read_yaml_u64(v));
  }));
  return out;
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

Result<TypedInboundOpts> read_udp_kind(const YamlValue& body, InboundKind kind) {
  static constexpr FieldKey kFields[] = {{"udp"}};
  bool udp = true;
  InboundCommonOpts common;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, kind, kFields,
                           [&](std::size_t, const YamlValue& v) { return assign(udp, read_bool(v)); }, common, aside));
  if (kind == InboundKind::kSocks) return TypedInboundOpts(SocksInbound{std::move(common), udp});
  return TypedInboundOpts(MixedInbound{std::move(common), udp});
}

}  // namespace

Result<TypedInboundOpts> read_inbound_http(const YamlValue& body) {
  InboundCommonOpts common;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kHttp, {},
                           [](std::size_t, const YamlValue&) { return ok_status(); }, common, aside));
  return TypedInboundOpts(HttpInbound{std::move(common)});
}

Result<TypedInboundOpts> read_inbound_socks(const YamlValue& body) { return read_udp_kind(body, InboundKind::kSocks); }
Result<TypedInboundOpts> read_inbound_mixed(const YamlValue& body) { return read_udp_kind(body, InboundKind::kMixed); }

Result<TypedInboundOpts> read_inbound_tunnel(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"network", {}, {}, true}, {"target", {}, {}, true}};
  TunnelInbound out;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kTunnel, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             if (f == 0) return assign(out.network, read_string_sequence(v));
                             return assign(out.target, read_string(v));
                           },
                           out.common, aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_relay(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"network"}, {"proxy-protocol"}};
  RelayInbound out;
  out.network = {"tcp"};
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kRelay, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             if (f == 0) return assign(out.network, read_string_sequence(v));
                             return assign(out.proxy_protocol,
                                           read_optional_with<RelayProxyProtocol>(v, read_relay_proxy_protocol));
                           },
                           out.common, aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_shadowsocks(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"udp"},        {"cipher", {}, {}, true}, {"password", {}, {}, true},
                                         {"users"},      {"simple-obfs"},          {"shadow-tls"},
                                         {"res-tls"}};
  ShadowsocksInbound out;
  out.udp = true;
  SetAside aside;
  VX_TRY(read_kind_mapping(
      body, InboundKind::kShadowsocks, kFields,
      [&](std::size_t f, const YamlValue& v) -> Status {
        switch (f) {
          case 0: return assign(out.udp, read_bool(v));
          case 1: return assign(out.cipher, read_string(v));
          case 2: return assign(out.password, read_secret_string(v));
          case 3: return assign(out.users, read_inbound_users(v));
          case 4: return assign(out.simple_obfs, read_optional_with<SimpleObfsInboundOptions>(v, read_simple_obfs_options));
          case 5: return assign(out.shadow_tls, read_optional_with<ShadowTlsInboundOptions>(v, read_shadow_tls_options));
          default: return assign(out.res_tls, read_optional_with<ResTlsInboundOptions>(v, read_res_tls_options));
        }
      },
      out.common, aside));
  VX_ASSIGN_OR_RETURN(out.governance, read_governance_user_options(aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_shadowsocksr(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"udp"},
                                         {"cipher", {}, {}, true},
                                         {"password", {}, {}, true},
                                         {"protocol"},
                                         {"protocol-param", "protocol_param"},
                                         {"obfs"},
                                         {"obfs-param", "obfs_param"},
                                         {"users"}};
  ShadowsocksRInbound out;
  out.udp = true;
  out.protocol = "origin";
  out.obfs = "plain";
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kShadowsocksR, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             switch (f) {
                               case 0: return assign(out.udp, read_bool(v));
                               case 1: return assign(out.cipher, read_string(v));
                               case 2: return assign(out.password, read_secret_string(v));
                               case 3: return assign(out.protocol, read_string(v));
                               case 4: return assign(out.protocol_param, read_optional_string(v));
                               case 5: return assign(out.obfs, read_string(v));
                               case 6: return assign(out.obfs_param, read_optional_string(v));
                               default: return assign(out.users, read_inbound_users(v));
                             }
                           },
                           out.common, aside));
  VX_ASSIGN_OR_RETURN(out.governance, read_governance_user_options(aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_anytls(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {
      {"password", {}, {}, true}, {"certificate"}, {"private-key"}, {"users"}, {"fallback"}};
  AnytlsInbound out;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kAnytls, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             switch (f) {
                               case 0: return assign(out.password, read_secret_string(v));
                               case 1: return assign(out.certificate, read_optional_string(v));
                               case 2: return assign(out.private_key, read_optional_secret_string(v));
                               case 3: return assign(out.users, read_inbound_users(v));
                               default: return assign(out.fallback, read_optional_string(v));
                             }
                           },
                           out.common, aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_hysteria2(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"password", {}, {}, true}, {"certificate"}, {"private-key"}, {"users"},
                                         {"obfs"},                   {"obfs-password"}, {"masquerade"}};
  Hysteria2Inbound out;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kHysteria2, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             switch (f) {
                               case 0: return assign(out.password, read_secret_string(v));
                               case 1: return assign(out.certificate, read_optional_string(v));
                               case 2: return assign(out.private_key, read_optional_secret_string(v));
                               case 3: return assign(out.users, read_inbound_users(v));
                               case 4: return assign(out.obfs, read_optional_with<Hy2ListenerObfs>(v, read_hy2_listener_obfs));
                               case 5: return assign(out.obfs_password, read_optional_secret_string(v));
                               default: return assign(out.masquerade, read_optional_with<Hy2Masquerade>(v, read_hy2_masquerade));
                             }
                           },
                           out.common, aside));
  return TypedInboundOpts(std::move(out));
}

Result<TypedInboundOpts> read_inbound_shadowquic(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"users"},
                                         {"jls-upstream", {}, {}, true},
                                         {"server-name"},
                                         {"alpn"},
                                         {"congestion-control"},
                                         {"zero-rtt"},
                                         {"initial-mtu"},
                                         {"min-mtu"},
                                         {"gso"},
                                         {"mtu-discovery"},
                                         {"blackhole-detection"},
                                         {"keep-alive-interval"}};
  ShadowQuicInbound out;
  out.alpn = {"h3"};
  out.zero_rtt = true;
  out.initial_mtu = 1300;
  out.min_mtu = 1290;
  out.gso = true;
  out.mtu_discovery = true;
  SetAside aside;
  VX_TRY(read_kind_mapping(body, InboundKind::kShadowQuic, kFields,
                           [&](std::size_t f, const YamlValue& v) -> Status {
                             switch (f) {
                               case 0: return assign(out.users, read_inbound_users(v));
                               case 1: return assign(out.jls_upstream, read_jls_upstream(v));
                               case 2: return assign(out.server_name, read_optional_string(v));
                               case 3: return assign(out.alpn, read_string_sequence(v));
                               case 4: return assign(out.congestion_control, read_congestion_control(v));
                               case 5: return assign(out.zero_rtt, read_bool(v));
                               case 6: return assign(out.initial_mtu, read_u16(v));
                               case 7: return assign(out.min_mtu, read_u16(v));
                               case 8: return assign(out.gso, read_bool(v));
                               case 9: return assign(out.mtu_discovery, read_bool(v));
                               case 10: return assign(out.blackhole_detection, read_bool(v));
                               default: return assign(out.keep_alive_interval, read_yaml_u32(v));
                             }
                           },
                           out.common, aside));
  return TypedInboundOpts(std::move(out));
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
