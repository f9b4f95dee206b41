// The nested blocks of outbound entries: stream transports, REALITY, packet
// encoding, the "uot" options, PROXY-protocol sending, ssh one-time
// passwords and shadowquic congestion control.


#include "config/model/listeners.h"
#include "config/model/outbound_reading.h"
#include "config/model/outbounds.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"

namespace vx::config::outbound {
namespace {

constexpr std::string_view kTransportExpecting = "transport configuration";

// A nested block: the document readers take integer keys and the sequence
// form; the compiler takes text keys only, and a tagged null as no keys.
RecordSpec block_spec(std::string_view expecting, std::span<const FieldKey> fields) {
  if (compiler_reading()) return RecordSpec{expecting, fields, false, false, {}, true};
  return RecordSpec{expecting, fields, true, false, expecting, false};
}

RecordSpec transport_spec(std::span<const FieldKey> fields) { return block_spec(kTransportExpecting, fields); }

// A unit enumeration: a name or a one-entry mapping for the document
// readers, a name or a YAML tag over null for the compiler.
Result<std::size_t> read_outbound_enum(const YamlValue& value, std::span<const std::string_view> names,
                                       std::span<const std::size_t> variant_of, std::size_t variant_count) {
  if (!compiler_reading()) return read_unit_choice(value, EnumSpec{names, variant_of, variant_count});
  VX_ASSIGN_OR_RETURN(std::size_t spelling, read_unit_variant_by_name_or_tag(value, names));
  return variant_of.empty() ? spelling : variant_of[spelling];
}

constexpr std::string_view kPacketEncodingNames[] = {"packet", "packetaddr", "xudp"};
constexpr std::size_t kPacketEncodingVariant[] = {0, 0, 1};
constexpr std::string_view kCompressionNames[] = {"none", "snappy"};
constexpr std::string_view kUotModeNames[] = {"off", "prefer", "force"};
constexpr std::string_view kTotpFormNames[] = {"otp-auth", "common"};
// In the order of the outbound "congestion-control" names.
constexpr std::string_view kCongestionNames[] = {"bbr", "cubic", "new-reno", "bbr3"};
constexpr CongestionKind kCongestionKinds[] = {CongestionKind::kBbr, CongestionKind::kCubic, CongestionKind::kNewReno,
                                               CongestionKind::kBbr3};

}  // namespace

// ---- transports ----

Result<WsOpts> read_ws_transport(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"path"}, {"headers"}, {"max-early-data"}, {"early-data-header-name"}};
  WsOpts out;
  VX_TRY(read_record(value, transport_spec(kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.path, read_optional_string(v));
      case 1: return assign(out.headers, read_optional_with<StringMap>(v, read_yaml_string_map));
      case 2: return assign(out.max_early_data, read_optional_with<std::int32_t>(v, read_i32));
      default: return assign(out.early_data_header_name, read_optional_string(v));
    }
  }));
  return out;
}

Result<H2Opts> read_h2_transport(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"host"}, {"path"}};
  H2Opts out;
  VX_TRY(read_record(value, transport_spec(kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.host, read_optional_with<StringList>(v, read_yaml_string_list));
    return assign(out.path, read_optional_string(v));
  }));
  return out;
}

Result<GrpcOpts> read_grpc_transport(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"grpc-service-name"}};
  GrpcOpts out;
  VX_TRY(read_record(value, transport_spec(kFields), [&](std::size_t, const YamlValue& v) -> Status {
    return assign(out.grpc_service_name, read_optional_string(v));
  }));
  return out;
}

Result<TkwanCompress> read_tkwan_compression(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kCompressionNames, {}, 2));
  return static_cast<TkwanCompress>(variant);
}

Result<TkwanOpts> read_tkwan_transport(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"psk", {}, {}, true}, {"compress", {}, {}, false, true}};
  TkwanOpts out;
  VX_TRY(read_record(value, transport_spec(kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.psk, read_secret_string(v));
    return assign(out.compress, read_tkwan_compression(v));
  }));
  return out;
}

Result<RealityOpts> read_reality_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"public-key", {}, {}, true}, {"short-id", {}, {}, true}};
  RealityOpts out;
  VX_TRY(read_record(value, transport_spec(kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    if (f == 0) return assign(out.public_key, read_string(v));
    return assign(out.short_id, read_string(v));
  }));
  return out;
}

Result<PacketEncoding> read_packet_encoding(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kPacketEncodingNames, kPacketEncodingVariant, 2));
  return static_cast<PacketEncoding>(variant);
}

// ---- uot ----

UotOptions default_uot_options() {
  UotOptions out;
  out.fallback_to_udp = true;
  out.tcp_nodelay = true;
  return out;
}

Result<UotMode> read_uot_mode(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kUotModeNames, {}, 3));
  return static_cast<UotMode>(variant);
}

Result<UotOptions> read_outbound_stream_options(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"mode", {}, {}, false, true},
                                         {"fallback-to-udp", {}, {}, false, true},
                                         {"tcp-nodelay", {}, {}, false, true},
                                         {"connect-timeout-ms"}};
  UotOptions out = default_uot_options();
  VX_TRY(read_record(value, block_spec("proxy configuration", kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.mode, read_uot_mode(v));
      case 1: return assign(out.fallback_to_udp, read_bool(v));
      case 2: return assign(out.tcp_nodelay, read_bool(v));
      default: return assign(out.connect_timeout_ms, read_optional_u64(v));
    }
  }));
  return out;
}

Result<UdpOverTcpVersion> read_udp_over_tcp_version(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::uint8_t version, read_u8(value));
  if (version <= 1) return UdpOverTcpVersion::kV1;
  if (version == 2) return UdpOverTcpVersion::kV2;
  return read_error("unsupported udp-over-tcp-version: " + std::to_string(version));
}

// ---- PROXY protocol sending ----

Result<ProxyProtocolSend> read_proxy_protocol_send(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {
      {"version", {}, {}, true}, {"cipher"}, {"key", {}, {}, false, true}, {"udp"}};
  static constexpr RecordSpec kSpec{"struct ProxyProtocolSend", kFields, true, false,
                                    "struct ProxyProtocolSend with 4 elements", false};
  ProxyProtocolSend out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.version, inbound::read_proxy_protocol_version(v));
      case 1: return assign(out.cipher, read_optional_string(v));
      case 2: return assign(out.key, inbound::read_proxy_protocol_key(v));
      default: return assign(out.udp, read_optional_bool(v));
    }
  }));
  return out;
}

// ---- ssh one-time passwords ----

std::optional<TotpAlgorithm> parse_totp_algorithm(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "sha1") return TotpAlgorithm::kSha1;
  if (folded == "sha256") return TotpAlgorithm::kSha256;
  if (folded == "sha512") return TotpAlgorithm::kSha512;
  return std::nullopt;
}

Error unsupported_algorithm_error(std::string_view text) {
  return read_error("Unsupported Algorithm: " + std::string(text));
}

Result<TotpCommon> read_ssh_totp_parameters(const YamlValue& value) {
  static constexpr FieldKey kFields[] = {{"secret", {}, {}, true},
                                         {"screw", {}, {}, true},
                                         {"step", {}, {}, true},
                                         {"digits", {}, {}, true},
                                         {"algorithm", {}, {}, true}};
  TotpCommon out;
  VX_TRY(read_record(value, block_spec("proxy configuration", kFields), [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.secret, read_secret_string(v));
      case 1: return assign(out.screw, read_u8(v));
      case 2: return assign(out.step, read_yaml_u64(v));
      case 3: return assign(out.digits, read_yaml_size(v));
      default: {
        VX_ASSIGN_OR_RETURN(std::string text, read_string(v));
        std::optional<TotpAlgorithm> algorithm = parse_totp_algorithm(text);
        if (!algorithm) return unsupported_algorithm_error(text);
        out.algorithm = *algorithm;
        return ok_status();
      }
    }
  }));
  return out;
}

namespace {

// The compiler names the form by a YAML tag over its value; a bare name
// carries no value, and the one-entry mapping of the document readers is refused.
Result<EnumChoice> read_tagged_totp_form(const YamlValue& value) {
  auto form = [](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < std::size(kTotpFormNames); ++i) {
      if (kTotpFormNames[i] == name) return i;
    }
    return unknown_variant(name, kTotpFormNames);
  };
  if (value.is_tagged()) {
    VX_ASSIGN_OR_RETURN(std::size_t variant, form(tag_name(value.text())));
    return EnumChoice{variant, &value.inner()};
  }
  if (value.is_string()) {
    VX_ASSIGN_OR_RETURN(std::size_t variant, form(value.text()));
    return EnumChoice{variant, nullptr};
  }
  return invalid_type(value, "a Value::Tagged enum");
}

}  // namespace

Result<TotpOption> read_ssh_totp_option(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(EnumChoice choice, compiler_reading() ? read_tagged_totp_form(value)
                                                            : read_enum_choice(value, EnumSpec{kTotpFormNames, {}, 2}));
  VX_TRY(expect_settings(choice));
  if (choice.variant == 0) {
    VX_ASSIGN_OR_RETURN(std::string text, read_secret_string(*choice.settings));
    return TotpOption(TotpOtpAuth{std::move(text)});
  }
  VX_ASSIGN_OR_RETURN(TotpCommon common, read_ssh_totp_parameters(*choice.settings));
  return TotpOption(std::move(common));
}

// ---- shadowquic congestion control ----

Result<CongestionKind> read_congestion_control_name(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(EnumChoice choice, read_enum_choice(value, EnumSpec{kCongestionNames, {}, 4}));
  // Only null is a unit here: {0: {}} must fall through to the brutal shape.
  if (choice.settings && !drop_tags(*choice.settings).is_null()) {
    return invalid_type(drop_tags(*choice.settings), "unit");
  }
  return kCongestionKinds[choice.variant];
}

Result<std::size_t> match_congestion_option_key(std::string_view key) {
  return match_known_field_key(inbound::kBrutalFields, key);
}

Result<ShadowQuicBrutalConfig> read_brutal_options(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", inbound::kBrutalFields, true, false, "proxy configuration",
                                    false, true};
  return inbound::read_brutal_record(value, kSpec, read_brutal_bandwidth);
}

Result<ShadowQuicCongestionControlWire> read_shadowquic_congestion_control(const YamlValue& value) {
  using Wire = ShadowQuicCongestionControlWire;
  // The alternatives are tried on a tag-free copy; a tag fails on its own.
  VX_TRY(buffer_value(value));
  return read_untagged<Wire>(
      "ShadowQuicCongestionControlWire",
      [&]() -> Result<Wire> {
        VX_ASSIGN_OR_RETURN(CongestionKind kind, read_congestion_control_name(value));
        return Wire(kind);
      },
      [&]() -> Result<Wire> {
        static constexpr FieldKey kFields[] = {{"brutal", {}, {}, true}};
        static constexpr RecordSpec kSpec{"struct Brutal", kFields, true, false, {}, false};
        const YamlValue& v = drop_tags(value);
        if (!v.is_mapping()) return invalid_type(v, "struct Brutal");
        ShadowQuicBrutalConfig brutal;
        VX_TRY(read_record_pairs(v.pairs(), kSpec, [&](std::size_t, const YamlValue& options) {
          return assign(brutal, read_brutal_options(options));
        }));
        return Wire(brutal);
      });
}

}  // namespace vx::config::outbound
