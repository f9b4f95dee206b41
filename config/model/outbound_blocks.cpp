// The nested blocks of outbound entries: stream transports, REALITY, packet
// encoding, the "uot" options, PROXY-protocol sending, ssh one-time
// passwords and shadowquic congestion control.


#include <cstdio>

#include "config/model/field_table.h"
#include "config/model/listeners.h"
#include "config/model/outbound_reading.h"
#include "config/model/outbounds.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/value_readers.h"
#include "config/model/yaml_writer.h"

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
// readers, a name or a YAML tag over null for the compiler, which checks the
// content under a tag before the name for "compress" and "packet-encoding"
// and after it for the "uot" mode.
Result<std::size_t> read_outbound_enum(const YamlValue& value, std::span<const std::string_view> names,
                                       std::span<const std::size_t> variant_of, std::size_t variant_count,
                                       TagContentCheck order) {
  if (!compiler_reading()) return read_unit_choice(value, EnumSpec{names, variant_of, variant_count});
  VX_ASSIGN_OR_RETURN(std::size_t spelling, read_unit_variant_by_name_or_tag(value, names, order));
  return variant_of.empty() ? spelling : variant_of[spelling];
}

constexpr std::string_view kPacketEncodingNames[] = {"packet", "packetaddr", "xudp"};
constexpr std::size_t kPacketEncodingVariant[] = {0, 0, 1};
constexpr std::string_view kCompressionNames[] = {"none", "snappy"};
constexpr std::string_view kUotModeNames[] = {"off", "prefer", "force"};
constexpr std::string_view kTotpFormNames[] = {"otp-auth", "common"};
constexpr std::string_view kTotpAlgorithmNames[] = {"SHA1", "SHA256", "SHA512"};
// In the order of the outbound "congestion-control" names.
constexpr std::string_view kCongestionNames[] = {"bbr", "cubic", "new-reno", "bbr3"};
constexpr CongestionKind kCongestionKinds[] = {CongestionKind::kBbr, CongestionKind::kCubic, CongestionKind::kNewReno,
                                               CongestionKind::kBbr3};
// In the order of CongestionKind.
constexpr std::string_view kCongestionWords[] = {"bbr", "bbr3", "cubic", "new-reno"};

// ---- value forms of the blocks ----

YamlValue header_map_value(const std::optional<StringMap>& headers) {
  if (!headers) return YamlValue::null();
  YamlMapBuilder b = YamlMapBuilder::for_entries(headers->size());
  for (const auto& [name, value] : *headers) b.put_entry({name, false}, YamlValue::string(value));
  return std::move(b).finish();
}
YamlValue optional_int32_value(const std::optional<std::int32_t>& number) {
  return number ? YamlValue::signed_int(*number) : YamlValue::null();
}

Result<TotpAlgorithm> read_totp_algorithm(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::string text, read_string(value));
  std::optional<TotpAlgorithm> algorithm = parse_totp_algorithm(text);
  if (!algorithm) return unsupported_algorithm_error(text);
  return *algorithm;
}

// ---- the tables ----

constexpr auto kWsFields = field_table<WsOpts>({
    field<&WsOpts::path, OptTextForm>("path"),
    field<&WsOpts::headers, Form<read_optional<StringMap, read_yaml_string_map>, header_map_value>>("headers"),
    field<&WsOpts::max_early_data, Form<read_optional<std::int32_t, read_i32>, optional_int32_value>>(
        "max-early-data"),
    field<&WsOpts::early_data_header_name, OptTextForm>("early-data-header-name"),
});

constexpr auto kH2Fields = field_table<H2Opts>({
    field<&H2Opts::host, OptTextListForm>("host"),
    field<&H2Opts::path, OptTextForm>("path"),
});

constexpr auto kGrpcFields = field_table<GrpcOpts>({
    field<&GrpcOpts::grpc_service_name, OptTextForm>("grpc-service-name"),
});

constexpr auto kTkwanFields = field_table<TkwanOpts>({
    field<&TkwanOpts::psk, SecretForm>(kRequired("psk")),
    field<&TkwanOpts::compress, Form<read_tkwan_compression, name_value<TkwanCompress, kCompressionNames>>>(
        kTrailing("compress")),
});

constexpr auto kRealityFields = field_table<RealityOpts>({
    field<&RealityOpts::public_key, TextForm>(kRequired("public-key")),
    field<&RealityOpts::short_id, TextForm>(kRequired("short-id")),
});

constexpr auto kUotFields = field_table<UotOptions>({
    field<&UotOptions::mode, Form<read_uot_mode, name_value<UotMode, kUotModeNames>>>(kTrailing("mode")),
    field<&UotOptions::fallback_to_udp, FlagForm>(kTrailing("fallback-to-udp")),
    field<&UotOptions::tcp_nodelay, FlagForm>(kTrailing("tcp-nodelay")),
    field<&UotOptions::connect_timeout_ms, OptU64Form>("connect-timeout-ms"),
});

using Send = ProxyProtocolSend;
constexpr auto kSendFields = field_table<Send>({
    field<&Send::version, Form<inbound::read_proxy_protocol_version, proxy_protocol_version_value>>(
        kRequired("version")),
    field<&Send::cipher, OptTextForm>("cipher"),
    field<&Send::key, Form<inbound::read_proxy_protocol_key, optional_text_value>>(kTrailing("key")),
    field<&Send::udp, OptFlagForm>("udp"),
});

constexpr auto kTotpFields = field_table<TotpCommon>({
    field<&TotpCommon::secret, SecretForm>(kRequired("secret")),
    field<&TotpCommon::screw, Form<read_u8, unsigned_value<std::uint8_t>>>(kRequired("screw")),
    field<&TotpCommon::step, U64Form>(kRequired("step")),
    field<&TotpCommon::digits, SizeForm>(kRequired("digits")),
    field<&TotpCommon::algorithm, Form<read_totp_algorithm, name_value<TotpAlgorithm, kTotpAlgorithmNames>>>(
        kRequired("algorithm")),
});


}  // namespace

// ---- transports ----

Result<WsOpts> read_ws_transport(const YamlValue& value) {
  WsOpts out;
  VX_TRY(read_record(value, transport_spec(kWsFields.keys), kWsFields.into(out)));
  return out;
}

Result<H2Opts> read_h2_transport(const YamlValue& value) {
  H2Opts out;
  VX_TRY(read_record(value, transport_spec(kH2Fields.keys), kH2Fields.into(out)));
  return out;
}

Result<GrpcOpts> read_grpc_transport(const YamlValue& value) {
  GrpcOpts out;
  VX_TRY(read_record(value, transport_spec(kGrpcFields.keys), kGrpcFields.into(out)));
  return out;
}

Result<TkwanCompress> read_tkwan_compression(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kCompressionNames, {}, 2, TagContentCheck::kBeforeName));
  return static_cast<TkwanCompress>(variant);
}

Result<TkwanOpts> read_tkwan_transport(const YamlValue& value) {
  TkwanOpts out;
  VX_TRY(read_record(value, transport_spec(kTkwanFields.keys), kTkwanFields.into(out)));
  return out;
}

Result<RealityOpts> read_reality_options(const YamlValue& value) {
  RealityOpts out;
  VX_TRY(read_record(value, transport_spec(kRealityFields.keys), kRealityFields.into(out)));
  return out;
}

Result<PacketEncoding> read_packet_encoding(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kPacketEncodingNames, kPacketEncodingVariant, 2,
                                                              TagContentCheck::kBeforeName));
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
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_outbound_enum(value, kUotModeNames, {}, 3, TagContentCheck::kAfterName));
  return static_cast<UotMode>(variant);
}

Result<UotOptions> read_outbound_stream_options(const YamlValue& value) {
  UotOptions out = default_uot_options();
  VX_TRY(read_record(value, block_spec("proxy configuration", kUotFields.keys), kUotFields.into(out)));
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
  static constexpr RecordSpec kSpec{"struct ProxyProtocolSend", kSendFields.keys, true, false,
                                    "struct ProxyProtocolSend with 4 elements", false};
  ProxyProtocolSend out;
  VX_TRY(read_record(value, kSpec, kSendFields.into(out)));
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
  TotpCommon out;
  VX_TRY(read_record(value, block_spec("proxy configuration", kTotpFields.keys), kTotpFields.into(out)));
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
  return match_known_field_key(inbound::kBrutalFields<read_brutal_bandwidth>.keys, key);
}

Result<ShadowQuicBrutalConfig> read_brutal_options(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", inbound::kBrutalFields<read_brutal_bandwidth>.keys, true,
                                    false, "proxy configuration", false, true};
  return inbound::read_brutal_record<read_brutal_bandwidth>(value, kSpec);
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

namespace vx::config {

YamlValue yaml_uuid_value(const std::array<std::uint8_t, 16>& uuid) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02x", uuid[i]);
    out += buf;
  }
  return YamlValue::string(std::move(out));
}

YamlValue write_uot_options(const UotOptions& uot) { return outbound::kUotFields.mapping(uot); }
YamlValue write_grpc_opts(const std::optional<GrpcOpts>& opts) {
  return outbound::kGrpcFields.optional_mapping(opts);
}
YamlValue write_ws_opts(const std::optional<WsOpts>& opts) { return outbound::kWsFields.optional_mapping(opts); }
YamlValue write_h2_opts(const std::optional<H2Opts>& opts) { return outbound::kH2Fields.optional_mapping(opts); }
YamlValue write_tkwan_opts(const std::optional<TkwanOpts>& opts) {
  return outbound::kTkwanFields.optional_mapping(opts);
}
YamlValue write_reality_opts(const std::optional<RealityOpts>& opts) {
  return outbound::kRealityFields.optional_mapping(opts);
}
YamlValue write_proxy_protocol_send(const std::optional<ProxyProtocolSend>& send) {
  return outbound::kSendFields.optional_mapping(send);
}

YamlValue write_totp_option(const std::optional<TotpOption>& totp) {
  if (!totp) return YamlValue::null();
  if (const auto* text = std::get_if<TotpOtpAuth>(&*totp)) {
    return YamlValue::tagged("otp-auth", YamlValue::string(text->text));
  }
  return YamlValue::tagged("common", outbound::kTotpFields.mapping(std::get<TotpCommon>(*totp)));
}

YamlValue write_shadowquic_congestion_control(const std::optional<ShadowQuicCongestionControlWire>& control) {
  if (!control) return YamlValue::null();
  if (const auto* kind = std::get_if<CongestionKind>(&*control)) {
    return YamlValue::string(std::string(outbound::kCongestionWords[static_cast<std::size_t>(*kind)]));
  }
  YamlValue m = YamlValue::mapping();
  m.put("brutal", write_brutal_settings(std::get<ShadowQuicBrutalConfig>(*control)));
  return m;
}

}  // namespace vx::config
