// The section readers of the configuration document: dns, sniffer, profile,
// flow-log, experimental, tun, mitm and governance.

#include "config/model/config_reader.h"
#include "config/model/field_table.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/section_forms.h"
#include "config/model/yaml_writer.h"

namespace vx::config {
namespace {

std::optional<std::size_t> index_or_none(std::span<const FieldKey> fields, std::string_view key) {
  std::size_t i = match_field_key(fields, key);
  if (i == fields.size()) return std::nullopt;
  return i;
}

// ---- dns ----

constexpr std::string_view kEnhancedModeNames[] = {"normal", "fake-ip", "redir-host"};
constexpr std::string_view kFakeIpFilterModeNames[] = {"blacklist", "whitelist", "rule"};

// A unit enumeration written as its name or a YAML tag over null.
template <typename E, const auto& Names>
Result<E> read_name_or_tagged_name(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t i, read_unit_variant_by_name_or_tag(value, Names, TagContentCheck::kAfterName));
  return static_cast<E>(i);
}
template <typename E, const auto& Names>
using NameOrTagForm = Form<read_name_or_tagged_name<E, Names>, name_value<E, Names>>;

constexpr auto kDohFields = field_table<DohListenDef>({
    field<&DohListenDef::addr, TextForm>(kRequired("addr")),
    field<&DohListenDef::ca_cert, OptTextForm>("ca-cert"),
    field<&DohListenDef::ca_key, OptTextForm>("ca-key"),
    field<&DohListenDef::hostname, OptTextForm>("hostname"),
});
constexpr RecordSpec kDohSpec{"struct DohListenDef", kDohFields.keys, true, false, "struct DohListenDef with 4 elements"};
constexpr auto kDotFields = field_table<DotListenDef>({
    field<&DotListenDef::addr, TextForm>(kRequired("addr")),
    field<&DotListenDef::ca_cert, OptTextForm>("ca-cert"),
    field<&DotListenDef::ca_key, OptTextForm>("ca-key"),
});
constexpr RecordSpec kDotSpec{"struct DotListenDef", kDotFields.keys, true, false, "struct DotListenDef with 3 elements"};

Result<DohListenDef> read_doh_listener(const YamlValue& value) {
  DohListenDef out;
  VX_TRY(read_record(value, kDohSpec, kDohFields.into(out)));
  return out;
}
YamlValue doh_listener_value(const std::optional<DohListenDef>& doh) { return kDohFields.optional_mapping(doh); }

Result<DotListenDef> read_dot_listener(const YamlValue& value) {
  DotListenDef out;
  VX_TRY(read_record(value, kDotSpec, kDotFields.into(out)));
  return out;
}
YamlValue dot_listener_value(const std::optional<DotListenDef>& dot) { return kDotFields.optional_mapping(dot); }

using DohForm = Form<read_optional<DohListenDef, read_doh_listener>, doh_listener_value>;
using MultipleListen = DnsMultipleListenDef;
constexpr auto kMultipleListenFields = field_table<MultipleListen>({
    field<&MultipleListen::udp, OptTextForm>("udp"),
    field<&MultipleListen::tcp, OptTextForm>("tcp"),
    field<&MultipleListen::doh, DohForm>("doh"),
    field<&MultipleListen::dot, Form<read_optional<DotListenDef, read_dot_listener>, dot_listener_value>>("dot"),
    field<&MultipleListen::doh3, DohForm>("doh3"),
});
constexpr RecordSpec kMultipleListenSpec{"struct DnsMultipleListenDef", kMultipleListenFields.keys, true, false,
                                         "struct DnsMultipleListenDef with 5 elements", false};

constexpr auto kFallbackFilterFields = field_table<FallbackFilter>({
    field<&FallbackFilter::geoip, FlagForm>("geoip"),
    field<&FallbackFilter::geoip_code, TextForm>("geoip-code"),
    field<&FallbackFilter::ipcidr, TextListForm>("ipcidr"),
    field<&FallbackFilter::domain, TextListForm>("domain"),
});
constexpr RecordSpec kFallbackFilterSpec{"struct FallbackFilter", kFallbackFilterFields.keys};

constexpr auto kEdnsFields = field_table<EdnsClientSubnet>({
    field<&EdnsClientSubnet::ipv4, OptTextForm>("ipv4"),
    field<&EdnsClientSubnet::ipv6, OptTextForm>("ipv6"),
});
constexpr RecordSpec kEdnsSpec{"struct EdnsClientSubnet", kEdnsFields.keys};

Result<StringList> strings_only(const YamlValue& v) {
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  for (const YamlValue& item : v.items()) {
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return read_yaml_string_elements(v);
}

// ---- value forms of the dns section ----

Status read_fallback_filter_section(FallbackFilter& filter, const YamlValue& v) {
  return read_section_into(filter, v, "struct FallbackFilter", NullMeans::kEmpty, read_fallback_filter);
}
YamlValue fallback_filter_value(const FallbackFilter& filter) { return kFallbackFilterFields.mapping(filter); }

Result<std::optional<DNSListen>> read_dns_listen_value(const YamlValue& v) {
  if (is_plain_null(v)) return std::optional<DNSListen>();
  VX_ASSIGN_OR_RETURN(YamlValue buffered, buffer_value(v));
  VX_ASSIGN_OR_RETURN(DNSListen listen, read_untagged<DNSListen>(
                                            "DNSListen",
                                            [&]() -> Result<DNSListen> {
                                              if (!buffered.is_string()) return invalid_type(buffered, "a string");
                                              return DNSListen(buffered.text());
                                            },
                                            [&]() -> Result<DNSListen> {
                                              if (!buffered.is_mapping() && !buffered.is_sequence()) {
                                                return invalid_type(buffered, "struct DnsMultipleListenDef");
                                              }
                                              VX_ASSIGN_OR_RETURN(DnsMultipleListenDef multi, read_dns_listen(buffered));
                                              return DNSListen(std::move(multi));
                                            }));
  return std::optional<DNSListen>(std::move(listen));
}
YamlValue dns_listen_value(const std::optional<DNSListen>& listen) {
  if (!listen) return YamlValue::null();
  if (const auto* single = std::get_if<std::string>(&*listen)) return YamlValue::string(*single);
  return kMultipleListenFields.mapping(std::get<DnsMultipleListenDef>(*listen));
}

using PolicyMap = OrderedMap<std::string, PolicyNameservers>;
Status read_policy_section(PolicyMap& policies, const YamlValue& v) {
  return read_section_into(policies, v, "a map", NullMeans::kEmpty, read_policy_nameservers);
}
YamlValue policy_value(const PolicyMap& policies) {
  YamlMapBuilder policy = YamlMapBuilder::for_entries(policies.size());
  for (const auto& [key, servers] : policies) {
    YamlValue v = std::holds_alternative<std::string>(servers) ? YamlValue::string(std::get<std::string>(servers))
                                                               : yaml_string_list_value(std::get<StringList>(servers));
    policy.put_entry({key, false}, std::move(v));
  }
  return std::move(policy).finish();
}

Result<std::optional<EdnsClientSubnet>> read_edns_section(const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(v, "struct EdnsClientSubnet", NullMeans::kAbsent));
  if (!m) return std::optional<EdnsClientSubnet>();
  VX_ASSIGN_OR_RETURN(EdnsClientSubnet subnet, read_edns_client_subnet(*m));
  return std::optional<EdnsClientSubnet>(std::move(subnet));
}
YamlValue edns_value(const std::optional<EdnsClientSubnet>& subnet) { return kEdnsFields.optional_mapping(subnet); }

constexpr auto kDnsFields = field_table<DNS>({
    field<&DNS::enable, FlagForm>("enable"),
    field<&DNS::ipv6, FlagForm>("ipv6"),
    field<&DNS::use_hosts, FlagForm>("use-hosts"),
    field<&DNS::use_system_hosts, FlagForm>("use-system-hosts"),
    field<&DNS::nameserver, TextListForm>("nameserver"),
    field<&DNS::fallback, TextListForm>("fallback"),
    field<&DNS::fallback_filter, Form<read_fallback_filter_section, fallback_filter_value>>("fallback-filter"),
    field<&DNS::listen, Form<read_dns_listen_value, dns_listen_value>>("listen"),
    field<&DNS::enhanced_mode, NameOrTagForm<DnsEnhancedMode, kEnhancedModeNames>>("enhanced-mode"),
    field<&DNS::fake_ip_range, TextForm>("fake-ip-range"),
    field<&DNS::fake_ip_filter, TextListForm>("fake-ip-filter"),
    field<&DNS::fake_ip_filter_mode, NameOrTagForm<FakeIpFilterMode, kFakeIpFilterModeNames>>("fake-ip-filter-mode"),
    field<&DNS::fake_ip_ttl, U32Form>("fake-ip-ttl"),
    field<&DNS::default_nameserver, TextListForm>("default-nameserver"),
    field<&DNS::proxy_server_nameserver, TextListForm>("proxy-server-nameserver"),
    field<&DNS::direct_nameserver, TextListForm>("direct-nameserver"),
    field<&DNS::routing_policy_version, OptTextForm>("routing-policy-version"),
    field<&DNS::nameserver_policy, Form<read_policy_section, policy_value>>("nameserver-policy"),
    field<&DNS::edns_client_subnet, Form<read_edns_section, edns_value>>("edns-client-subnet"),
    field<&DNS::respect_rules, FlagForm>("respect-rules"),
});
constexpr RecordSpec kDnsSpec{"struct DNS", kDnsFields.keys};

}  // namespace

DNS default_dns() { return DNS{}; }

std::optional<std::size_t> match_dns_key(std::string_view key) { return index_or_none(kDnsFields.keys, key); }

Result<FallbackFilter> read_fallback_filter(const YamlValue& mapping) {
  FallbackFilter out;
  VX_TRY(read_record(mapping, kFallbackFilterSpec, kFallbackFilterFields.into(out)));
  return out;
}

Result<DnsMultipleListenDef> read_dns_listen(const YamlValue& value) {
  DnsMultipleListenDef out;
  VX_TRY(read_record(value, kMultipleListenSpec, kMultipleListenFields.into(out)));
  return out;
}

Result<OrderedMap<std::string, PolicyNameservers>> read_policy_nameservers(const YamlValue& mapping) {
  OrderedMap<std::string, PolicyNameservers> out;
  for (const YamlPair& pair : mapping.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string key, next_text_map_key(pair));
    VX_ASSIGN_OR_RETURN(PolicyNameservers servers, read_at_key(key, [&]() -> Result<PolicyNameservers> {
      VX_ASSIGN_OR_RETURN(YamlValue buffered, buffer_value(pair.second));
      return read_untagged<PolicyNameservers>(
                            "PolicyNameservers",
                            [&]() -> Result<PolicyNameservers> {
                              if (!buffered.is_string()) return invalid_type(buffered, "a string");
                              return PolicyNameservers(buffered.text());
                            },
                            [&]() -> Result<PolicyNameservers> {
                              VX_ASSIGN_OR_RETURN(StringList list, strings_only(buffered));
                              return PolicyNameservers(std::move(list));
                            });
    }));
    out.insert_or_replace(std::move(key), std::move(servers));
  }
  return out;
}

Result<EdnsClientSubnet> read_edns_client_subnet(const YamlValue& mapping) {
  EdnsClientSubnet out;
  VX_TRY(read_record(mapping, kEdnsSpec, kEdnsFields.into(out)));
  return out;
}

Result<DNS> read_dns_section(const YamlValue& mapping) {
  DNS d = default_dns();
  VX_TRY(read_record(mapping, kDnsSpec, kDnsFields.into(d)));
  return d;
}

YamlValue write_dns_section(const DNS& dns) { return kDnsFields.mapping(dns); }

// ---- sniffer ----

namespace {

Error not_scalar() { return read_error("sniffer: expected scalar string"); }

// A switch: a plain null gives its default.
template <bool Default>
Status read_switch(bool& out, const YamlValue& v) {
  if (is_plain_null(v)) {
    out = Default;
    return ok_status();
  }
  return assign(out, read_bool(v));
}

// A plain null is what an absent key gives; a tagged null is an empty table.
Status read_sniff_table(std::optional<SnifferProtocolTable>& sniff, const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(v, "a map", NullMeans::kAbsent));
  if (!m) return ok_status();
  return assign(sniff, read_sniffer_protocol_config(*m));
}

using ScalarListForm = Form<check_sniffer_scalar>;
constexpr auto kSnifferFields = field_table<SnifferConfig>({
    field<&SnifferConfig::enable, Form<read_switch<false>>>("enable"),
    field<&SnifferConfig::force_dns_mapping, Form<read_switch<true>>>("force-dns-mapping"),
    field<&SnifferConfig::parse_pure_ip, Form<read_switch<true>>>("parse-pure-ip"),
    field<&SnifferConfig::override_destination, Form<read_switch<true>>>("override-destination"),
    field<&SnifferConfig::sniff, Form<read_sniff_table>>("sniff"),
    field<&SnifferConfig::sniffing, ScalarListForm>("sniffing"),
    field<&SnifferConfig::port_whitelist, ScalarListForm>("port-whitelist"),
    field<&SnifferConfig::force_domain, ScalarListForm>("force-domain"),
    field<&SnifferConfig::skip_domain, ScalarListForm>("skip-domain"),
    field<&SnifferConfig::skip_src_address, ScalarListForm>("skip-src-address"),
    field<&SnifferConfig::skip_dst_address, ScalarListForm>("skip-dst-address"),
});
constexpr RecordSpec kSnifferSpec{"struct SnifferConfig", kSnifferFields.keys};

constexpr auto kProtocolConfigFields = field_table<ProtocolConfig>({
    field<&ProtocolConfig::ports, ScalarListForm>("ports"),
    field<&ProtocolConfig::override_destination, OptFlagForm>("override-destination"),
});
constexpr RecordSpec kProtocolConfigSpec{"struct ProtocolConfig", kProtocolConfigFields.keys};

}  // namespace

std::optional<std::size_t> match_sniffer_key(std::string_view key) { return index_or_none(kSnifferFields.keys, key); }

Result<StringList> check_sniffer_scalar(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(YamlValueList list, read_optional_yaml_value_list(value));
  StringList out;
  if (!list) return out;
  out.reserve(list->size());
  for (const YamlValue& item : *list) {
    if (item.is_tagged()) {
      if (drop_tags(item).is_null()) continue;
      return not_scalar();
    }
    switch (item.kind()) {
      case YamlKind::kNull: break;
      case YamlKind::kBool: out.emplace_back(item.as_bool() ? "true" : "false"); break;
      case YamlKind::kUnsigned:
      case YamlKind::kNegative:
      case YamlKind::kBigInteger: out.push_back(format_number(item)); break;
      case YamlKind::kFloat: out.push_back(format_float_yaml(item.as_float())); break;
      case YamlKind::kString: out.push_back(item.text()); break;
      default: return not_scalar();
    }
  }
  return out;
}

// One protocol's settings; a null under a tag reads as an empty mapping (the
// plain null, an entry without settings, is the caller's).
Result<ProtocolConfig> read_protocol_config_entry(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(value, "struct ProtocolConfig", NullMeans::kEmpty));
  ProtocolConfig config;
  VX_TRY(read_record(*m, kProtocolConfigSpec, kProtocolConfigFields.into(config)));
  return config;
}

Result<SnifferProtocolTable> read_sniffer_protocol_config(const YamlValue& mapping) {
  SnifferProtocolTable table;
  for (const YamlPair& pair : mapping.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string name, next_text_map_key(pair));
    if (is_plain_null(pair.second)) {
      table.insert_or_assign(std::move(name), std::nullopt);
      continue;
    }
    VX_ASSIGN_OR_RETURN(ProtocolConfig config,
                        read_at_key(name, [&] { return read_protocol_config_entry(pair.second); }));
    table.insert_or_assign(std::move(name), std::move(config));
  }
  return table;
}

Result<SnifferConfig> read_sniffer_mapping(const YamlValue& mapping, LeftOut left_out) {
  SnifferConfig s;
  VX_TRY(read_record(mapping, kSnifferSpec, kSnifferFields.into(s)));
  if (!s.sniff && left_out == LeftOut::kFilled) s.sniff.emplace();
  return s;
}

// The main document read runs without a reading context, the listener
// checks' read under one.
Result<SnifferConfig> read_sniffer_section(const YamlValue& mapping) {
  return read_sniffer_mapping(mapping, ReadingContext::active() ? LeftOut::kFilled : LeftOut::kNone);
}

// ---- profile, flow-log, experimental ----

namespace {

constexpr auto kProfileFields = field_table<Profile>({
    field<&Profile::store_selected, FlagForm>("store-selected"),
    field<&Profile::store_fake_ip, FlagForm>("store-fake-ip"),
    field<&Profile::store_smart_stats, FlagForm>("store-smart-stats"),
    field<&Profile::initial_selections, Form<read_yaml_string_map>>("initial-selections"),
});
constexpr auto kFlowLogFields = field_table<FlowLogConfig>({
    field<&FlowLogConfig::path, TextForm>(kRequired("path")),
    field<&FlowLogConfig::expires_at_unix_ms, OptU64Form>("expires-at-unix-ms"),
});
constexpr auto kExperimentalFields = field_table<Experimental>({
    field<&Experimental::tcp_buffer_size, Form<read_optional<std::uint64_t, read_yaml_size>>>("tcp-buffer-size"),
});

// A section record in its mapping form only.
template <typename Record, std::size_t N>
Result<Record> read_section_record(const YamlValue& mapping, std::string_view expecting,
                                   const FieldTable<Record, N>& table, Record out = {}) {
  VX_TRY(read_record(mapping, RecordSpec{expecting, table.keys}, table.into(out)));
  return out;
}

}  // namespace

Result<Profile> read_profile_section(const YamlValue& mapping) {
  return read_section_record(mapping, "struct Profile", kProfileFields);
}

Result<FlowLogConfig> read_flow_log_section(const YamlValue& mapping) {
  return read_section_record(mapping, "struct FlowLogConfig", kFlowLogFields);
}

Result<Experimental> read_experimental(const YamlValue& mapping) {
  return read_section_record(mapping, "struct Experimental", kExperimentalFields);
}

// ---- tun ----

namespace {

Status read_dns_hijack(std::optional<DnsHijack>& dns_hijack, const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(YamlValue buffered, buffer_value(v));
  if (buffered.is_bool()) {
    dns_hijack = DnsHijack(buffered.as_bool());
    return ok_status();
  }
  if (buffered.is_sequence()) {
    auto list = strings_only(buffered);
    if (list.ok()) {
      dns_hijack = DnsHijack(std::move(list).value());
      return ok_status();
    }
  }
  return untagged_no_match("DnsHijack");
}

Status read_stack(std::optional<std::string>& stack, const YamlValue& v) {
  VX_TRY(check_held_keys(v));
  if (v.is_string()) {
    stack = v.text();
    return ok_status();
  }
  if (v.is_null()) return read_error("stack must be a string stack name, not null");
  return read_error("stack must be a string stack name");
}

Status refuse_tun_proxy_protocol(bool&, const YamlValue&) {
  return read_error("tun.accept-proxy-protocol is unsupported: TUN obtains the source address from the kernel");
}

// "accept-proxy-protocol" is read only to be refused: the record has no
// member for it, the reading does.
struct TunReading : TunConfig {
  bool accept_proxy_protocol = false;
};

constexpr auto kTunFields = field_table<TunReading>({
    field<&TunConfig::enable, FlagForm, TunReading>(kRequired("enable")),
    field<&TunConfig::device_id, TextForm, TunReading>({"device-id", "device", "device-url"}),
    field<&TunConfig::gateway, TextForm, TunReading>("gateway"),
    field<&TunConfig::gateway_v6, OptTextForm, TunReading>("gateway-v6"),
    field<&TunConfig::routes, OptTextListForm, TunReading>("routes"),
    field<&TunConfig::route_all, FlagForm, TunReading>("route-all"),
    field<&TunConfig::mtu, Form<read_optional<std::uint16_t, read_u16>>, TunReading>("mtu"),
    field<&TunConfig::so_mark, OptU32Form, TunReading>("so-mark"),
    field<&TunConfig::route_table, U32Form, TunReading>("route-table"),
    field<&TunConfig::dns_hijack, Form<read_dns_hijack>, TunReading>("dns-hijack"),
    field<&TunConfig::dot_reject, FlagForm, TunReading>("dot-reject"),
    field<&TunConfig::stack, Form<read_stack>, TunReading>("stack"),
    field<&TunReading::accept_proxy_protocol, Form<refuse_tun_proxy_protocol>>("accept-proxy-protocol"),
});
constexpr RecordSpec kTunSpec{"struct TunConfig", kTunFields.keys};

}  // namespace

std::size_t match_tun_config_key(std::string_view key) { return match_field_key(kTunFields.keys, key); }

Result<TunConfig> read_tun_mapping(const YamlValue& mapping, LeftOut left_out) {
  TunReading t;
  VX_TRY(read_record(mapping, kTunSpec, kTunFields.into(t)));
  if (!t.dns_hijack && left_out == LeftOut::kFilled) t.dns_hijack = DnsHijack(false);
  return TunConfig(std::move(t));
}

Result<TunConfig> read_tun_section(const YamlValue& mapping) {
  return read_tun_mapping(mapping, ReadingContext::active() ? LeftOut::kFilled : LeftOut::kNone);
}

// ---- mitm ----

namespace {

constexpr auto kMitmProfileFields = field_table<MitmProfileDef>({
    field<&MitmProfileDef::certificate, OptTextForm>("certificate"),
    field<&MitmProfileDef::private_key, OptSecretForm>("private-key"),
    field<&MitmProfileDef::certificate_path, OptTextForm>("certificate-path"),
    field<&MitmProfileDef::private_key_path, OptTextForm>("private-key-path"),
    field<&MitmProfileDef::bypass_hosts, TextListForm>("bypass-hosts"),
});

template <typename Profile, typename ReadProfile>
Result<OrderedMap<std::string, Profile>> read_profiles(const YamlValue& value, ReadProfile read_profile) {
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(value, "a map", NullMeans::kEmpty));
  OrderedMap<std::string, Profile> out;
  for (const YamlPair& pair : m->pairs()) {
    VX_ASSIGN_OR_RETURN(std::string name, next_text_map_key(pair));
    VX_ASSIGN_OR_RETURN(Profile profile, read_at_key(name, [&] { return read_profile(pair.second); }));
    out.insert_or_replace(std::move(name), std::move(profile));
  }
  return out;
}

Result<MitmProfileDef> read_mitm_profile(const YamlValue& value) {
  return read_section_record(value, "struct MitmProfileDef", kMitmProfileFields);
}

Result<OrderedMap<std::string, MitmProfileDef>> read_mitm_profiles(const YamlValue& value) {
  return read_profiles<MitmProfileDef>(value, read_mitm_profile);
}

constexpr auto kMitmFields = field_table<MitmConfig>({
    field<&MitmConfig::profiles, Form<read_mitm_profiles>>("profiles"),
});

}  // namespace

std::optional<std::size_t> match_mitm_profile_key(std::string_view key) {
  return index_or_none(kMitmProfileFields.keys, key);
}

std::optional<MitmProfileDef> insert_mitm_profile(MitmConfig& config, std::string name, MitmProfileDef profile) {
  return config.profiles.insert_or_replace(std::move(name), std::move(profile));
}

Result<MitmConfig> read_mitm_section(const YamlValue& mapping) {
  return read_section_record(mapping, "struct MitmConfig", kMitmFields);
}

// ---- governance ----

namespace {

using Reports = GovernanceReports;
constexpr auto kGovernanceReportsFields = field_table<Reports>({
    field<&Reports::traffic_url, OptTextForm>("traffic-url"),
    field<&Reports::audit_url, OptTextForm>("audit-url"),
    field<&Reports::flow_record_url, OptTextForm>("flow-record-url"),
    field<&Reports::status_url, OptTextForm>("status-url"),
    field<&Reports::interval_secs, U64Form>("interval-secs"),
    field<&Reports::traffic_interval_secs, OptU64Form>("traffic-interval-secs"),
    field<&Reports::audit_interval_secs, OptU64Form>("audit-interval-secs"),
    field<&Reports::flow_record_interval_secs, OptU64Form>("flow-record-interval-secs"),
    field<&Reports::status_interval_secs, OptU64Form>("status-interval-secs"),
});
constexpr auto kGovernanceSyncFields = field_table<GovernanceSync>({
    field<&GovernanceSync::url, TextForm>(kRequired("url")),
    field<&GovernanceSync::interval_secs, U64Form>("interval-secs"),
    field<&GovernanceSync::timeout_secs, U64Form>("timeout-secs"),
});
constexpr auto kGovernanceSpoolFields = field_table<GovernanceSpool>({
    field<&GovernanceSpool::path, TextForm>("path"),
    field<&GovernanceSpool::max_files, SizeForm>("max-files"),
    field<&GovernanceSpool::segment_bytes, U64Form>("segment-bytes"),
    field<&GovernanceSpool::max_age_secs, U64Form>("max-age-secs"),
});

Result<GovernanceSync> read_governance_sync(const YamlValue& value) {
  return read_section_record(value, "struct GovernanceSync", kGovernanceSyncFields);
}
Result<GovernanceReports> read_governance_reports(const YamlValue& value) {
  return read_section_record(value, "struct GovernanceReports", kGovernanceReportsFields);
}
Result<GovernanceSpool> read_governance_spool(const YamlValue& value) {
  return read_section_record(value, "struct GovernanceSpool", kGovernanceSpoolFields);
}

using SyncForm = Form<read_optional<GovernanceSync, read_governance_sync>>;
using GovernanceProfileDef = GovernanceProfile;
constexpr auto kGovernanceProfileFields = field_table<GovernanceProfileDef>({
    field<&GovernanceProfileDef::server_id, TextForm>(kRequired("server-id")),
    field<&GovernanceProfileDef::bearer_token, OptSecretForm>("bearer-token"),
    field<&GovernanceProfileDef::user_sync, SyncForm>("user-sync"),
    field<&GovernanceProfileDef::audit_rules_sync, SyncForm>("audit-rules-sync"),
    field<&GovernanceProfileDef::reports, Form<read_governance_reports>>("reports"),
    field<&GovernanceProfileDef::spool, Form<read_governance_spool>>("spool"),
});

Result<GovernanceProfile> read_governance_profile(const YamlValue& value) {
  return read_section_record(value, "struct GovernanceProfile", kGovernanceProfileFields);
}

Result<OrderedMap<std::string, GovernanceProfile>> read_governance_profiles(const YamlValue& value) {
  return read_profiles<GovernanceProfile>(value, read_governance_profile);
}

constexpr auto kGovernanceFields = field_table<GovernanceConfig>({
    field<&GovernanceConfig::profiles, Form<read_governance_profiles>>("profiles"),
});

}  // namespace

std::optional<std::size_t> match_governance_profile_key(std::string_view key) {
  return index_or_none(kGovernanceProfileFields.keys, key);
}
std::optional<std::size_t> match_governance_reports_key(std::string_view key) {
  return index_or_none(kGovernanceReportsFields.keys, key);
}

std::optional<GovernanceProfile> insert_governance_profile(GovernanceConfig& config, std::string name,
                                                           GovernanceProfile profile) {
  return config.profiles.insert_or_replace(std::move(name), std::move(profile));
}

Result<GovernanceConfig> read_governance_section(const YamlValue& mapping) {
  return read_section_record(mapping, "struct GovernanceConfig", kGovernanceFields);
}

}  // namespace vx::config
