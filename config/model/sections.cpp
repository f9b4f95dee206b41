// The section readers of the configuration document: dns, sniffer, profile,
// flow-log, experimental, tun, mitm and governance.

#include "config/model/config_reader.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/section_forms.h"

namespace vx::config {
namespace {

std::optional<std::size_t> index_or_none(std::span<const FieldKey> fields, std::string_view key) {
  std::size_t i = match_field_key(fields, key);
  if (i == fields.size()) return std::nullopt;
  return i;
}

// ---- dns ----

constexpr FieldKey kDnsFields[] = {
    {"enable"},        {"ipv6"},          {"use-hosts"},          {"use-system-hosts"},
    {"nameserver"},    {"fallback"},      {"fallback-filter"},    {"listen"},
    {"enhanced-mode"}, {"fake-ip-range"}, {"fake-ip-filter"},     {"fake-ip-filter-mode"},
    {"fake-ip-ttl"},   {"default-nameserver"}, {"proxy-server-nameserver"}, {"direct-nameserver"},
    {"routing-policy-version"}, {"nameserver-policy"}, {"edns-client-subnet"}, {"respect-rules"},
};
constexpr RecordSpec kDnsSpec{"struct DNS", kDnsFields};

constexpr std::string_view kEnhancedModeNames[] = {"normal", "fake-ip", "redir-host"};
constexpr std::string_view kFakeIpFilterModeNames[] = {"blacklist", "whitelist", "rule"};

constexpr FieldKey kFallbackFilterFields[] = {{"geoip"}, {"geoip-code"}, {"ipcidr"}, {"domain"}};
constexpr RecordSpec kFallbackFilterSpec{"struct FallbackFilter", kFallbackFilterFields};

constexpr FieldKey kEdnsFields[] = {{"ipv4"}, {"ipv6"}};
constexpr RecordSpec kEdnsSpec{"struct EdnsClientSubnet", kEdnsFields};

constexpr FieldKey kDohFields[] = {{"addr", {}, {}, true}, {"ca-cert"}, {"ca-key"}, {"hostname"}};
constexpr RecordSpec kDohSpec{"struct DohListenDef", kDohFields, true, false, "struct DohListenDef with 4 elements"};
constexpr FieldKey kDotFields[] = {{"addr", {}, {}, true}, {"ca-cert"}, {"ca-key"}};
constexpr RecordSpec kDotSpec{"struct DotListenDef", kDotFields, true, false, "struct DotListenDef with 3 elements"};
constexpr FieldKey kMultipleListenFields[] = {{"udp"}, {"tcp"}, {"doh"}, {"dot"}, {"doh3"}};
constexpr RecordSpec kMultipleListenSpec{"struct DnsMultipleListenDef", kMultipleListenFields, true, false,
                                         "struct DnsMultipleListenDef with 5 elements", false};

Result<DohListenDef> read_doh_listener(const YamlValue& value) {
  DohListenDef out;
  VX_TRY(read_record(value, kDohSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(out.addr, read_string(v));
      case 1: return assign(out.ca_cert, read_optional_string(v));
      case 2: return assign(out.ca_key, read_optional_string(v));
      default: return assign(out.hostname, read_optional_string(v));
    }
  }));
  return out;
}

Result<DotListenDef> read_dot_listener(const YamlValue& value) {
  DotListenDef out;
  VX_TRY(read_record(value, kDotSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(out.addr, read_string(v));
      case 1: return assign(out.ca_cert, read_optional_string(v));
      default: return assign(out.ca_key, read_optional_string(v));
    }
  }));
  return out;
}

template <typename T, typename Read>
Result<std::optional<T>> optional_record(const YamlValue& v, Read read) {
  if (is_plain_null(v)) return std::optional<T>();
  VX_ASSIGN_OR_RETURN(T record, read(v));
  return std::optional<T>(std::move(record));
}

Result<StringList> strings_only(const YamlValue& v) {
  if (!v.is_sequence()) return invalid_type(v, "a sequence");
  for (const YamlValue& item : v.items()) {
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return read_yaml_string_elements(v);
}

}  // namespace

DNS default_dns() { return DNS{}; }

std::optional<std::size_t> match_dns_key(std::string_view key) { return index_or_none(kDnsFields, key); }

Result<FallbackFilter> read_fallback_filter(const YamlValue& mapping) {
  FallbackFilter out;
  VX_TRY(read_record(mapping, kFallbackFilterSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(out.geoip, read_bool(v));
      case 1: return assign(out.geoip_code, read_string(v));
      case 2: return assign(out.ipcidr, read_yaml_string_list(v));
      default: return assign(out.domain, read_yaml_string_list(v));
    }
  }));
  return out;
}

Result<DnsMultipleListenDef> read_dns_listen(const YamlValue& value) {
  DnsMultipleListenDef out;
  VX_TRY(read_record(value, kMultipleListenSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(out.udp, read_optional_string(v));
      case 1: return assign(out.tcp, read_optional_string(v));
      case 2: return assign(out.doh, optional_record<DohListenDef>(v, read_doh_listener));
      case 3: return assign(out.dot, optional_record<DotListenDef>(v, read_dot_listener));
      default: return assign(out.doh3, optional_record<DohListenDef>(v, read_doh_listener));
    }
  }));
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
  VX_TRY(read_record(mapping, kEdnsSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    return field == 0 ? assign(out.ipv4, read_optional_string(v)) : assign(out.ipv6, read_optional_string(v));
  }));
  return out;
}

Result<DNS> read_dns_section(const YamlValue& mapping) {
  DNS d = default_dns();
  VX_TRY(read_record(mapping, kDnsSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(d.enable, read_bool(v));
      case 1: return assign(d.ipv6, read_bool(v));
      case 2: return assign(d.use_hosts, read_bool(v));
      case 3: return assign(d.use_system_hosts, read_bool(v));
      case 4: return assign(d.nameserver, read_yaml_string_list(v));
      case 5: return assign(d.fallback, read_yaml_string_list(v));
      case 6:
        return read_section_into(d.fallback_filter, v, "struct FallbackFilter", NullMeans::kEmpty, read_fallback_filter);
      case 7: {
        if (is_plain_null(v)) {
          d.listen.reset();
          return ok_status();
        }
        VX_ASSIGN_OR_RETURN(YamlValue buffered, buffer_value(v));
        return assign(d.listen, read_untagged<DNSListen>(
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
      }
      case 8: {
        VX_ASSIGN_OR_RETURN(std::size_t i, read_unit_variant_by_name_or_tag(v, kEnhancedModeNames));
        d.enhanced_mode = static_cast<DnsEnhancedMode>(i);
        return ok_status();
      }
      case 9: return assign(d.fake_ip_range, read_string(v));
      case 10: return assign(d.fake_ip_filter, read_yaml_string_list(v));
      case 11: {
        VX_ASSIGN_OR_RETURN(std::size_t i, read_unit_variant_by_name_or_tag(v, kFakeIpFilterModeNames));
        d.fake_ip_filter_mode = static_cast<FakeIpFilterMode>(i);
        return ok_status();
      }
      case 12: return assign(d.fake_ip_ttl, read_yaml_u32(v));
      case 13: return assign(d.default_nameserver, read_yaml_string_list(v));
      case 14: return assign(d.proxy_server_nameserver, read_yaml_string_list(v));
      case 15: return assign(d.direct_nameserver, read_yaml_string_list(v));
      case 16: return assign(d.routing_policy_version, read_optional_string(v));
      case 17: return read_section_into(d.nameserver_policy, v, "a map", NullMeans::kEmpty, read_policy_nameservers);
      case 18: {
        VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(v, "struct EdnsClientSubnet", NullMeans::kAbsent));
        if (!m) {
          d.edns_client_subnet.reset();
          return ok_status();
        }
        return assign(d.edns_client_subnet, read_edns_client_subnet(*m));
      }
      default: return assign(d.respect_rules, read_bool(v));
    }
  }));
  return d;
}

// ---- sniffer ----

namespace {

constexpr FieldKey kSnifferFields[] = {
    {"enable"},      {"force-dns-mapping"}, {"parse-pure-ip"}, {"override-destination"},
    {"sniff"},       {"sniffing"},          {"port-whitelist"}, {"force-domain"},
    {"skip-domain"}, {"skip-src-address"},  {"skip-dst-address"},
};
constexpr RecordSpec kSnifferSpec{"struct SnifferConfig", kSnifferFields};
constexpr FieldKey kProtocolConfigFields[] = {{"ports"}, {"override-destination"}};
constexpr RecordSpec kProtocolConfigSpec{"struct ProtocolConfig", kProtocolConfigFields};

Error not_scalar() { return read_error("sniffer: expected scalar string"); }

Status read_bool_or_default(const YamlValue& v, bool& out, bool fallback) {
  if (is_plain_null(v)) {
    out = fallback;
    return ok_status();
  }
  return assign(out, read_bool(v));
}

}  // namespace

std::optional<std::size_t> match_sniffer_key(std::string_view key) { return index_or_none(kSnifferFields, key); }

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
      case YamlKind::kNegative: out.push_back(format_number(item)); break;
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
  VX_TRY(read_record(*m, kProtocolConfigSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    return field == 0 ? assign(config.ports, check_sniffer_scalar(v))
                      : assign(config.override_destination, read_optional_bool(v));
  }));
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
  VX_TRY(read_record(mapping, kSnifferSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return read_bool_or_default(v, s.enable, false);
      case 1: return read_bool_or_default(v, s.force_dns_mapping, true);
      case 2: return read_bool_or_default(v, s.parse_pure_ip, true);
      case 3: return read_bool_or_default(v, s.override_destination, true);
      case 4: {
        // A tagged null is an empty table in every read; a plain one is what
        // an absent key gives.
        const NullMeans plain_null = left_out == LeftOut::kNone ? NullMeans::kAbsent : NullMeans::kEmpty;
        VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(v, "a map", plain_null));
        if (!m) return ok_status();
        return assign(s.sniff, read_sniffer_protocol_config(*m));
      }
      case 5: return assign(s.sniffing, check_sniffer_scalar(v));
      case 6: return assign(s.port_whitelist, check_sniffer_scalar(v));
      case 7: return assign(s.force_domain, check_sniffer_scalar(v));
      case 8: return assign(s.skip_domain, check_sniffer_scalar(v));
      case 9: return assign(s.skip_src_address, check_sniffer_scalar(v));
      default: return assign(s.skip_dst_address, check_sniffer_scalar(v));
    }
  }));
  if (!s.sniff && left_out == LeftOut::kFilled) s.sniff.emplace();
  return s;
}

// The main document read runs without a reading context, the listener
// checks' read under one.
Result<SnifferConfig> read_sniffer_section(const YamlValue& mapping) {
  return read_sniffer_mapping(mapping, ReadingContext::active() ? LeftOut::kFilled : LeftOut::kNone);
}

// ---- profile, flow-log, experimental ----

Result<Profile> read_profile_section(const YamlValue& mapping) {
  static constexpr FieldKey kFields[] = {
      {"store-selected"}, {"store-fake-ip"}, {"store-smart-stats"}, {"initial-selections"}};
  static constexpr RecordSpec kSpec{"struct Profile", kFields};
  Profile p;
  VX_TRY(read_record(mapping, kSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(p.store_selected, read_bool(v));
      case 1: return assign(p.store_fake_ip, read_bool(v));
      case 2: return assign(p.store_smart_stats, read_bool(v));
      default: return assign(p.initial_selections, read_yaml_string_map(v));
    }
  }));
  return p;
}

Result<FlowLogConfig> read_flow_log_section(const YamlValue& mapping) {
  static constexpr FieldKey kFields[] = {{"path", {}, {}, true}, {"expires-at-unix-ms"}};
  static constexpr RecordSpec kSpec{"struct FlowLogConfig", kFields};
  FlowLogConfig f;
  VX_TRY(read_record(mapping, kSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    return field == 0 ? assign(f.path, read_string(v)) : assign(f.expires_at_unix_ms, read_optional_u64(v));
  }));
  return f;
}

Result<Experimental> read_experimental(const YamlValue& mapping) {
  static constexpr FieldKey kFields[] = {{"tcp-buffer-size"}};
  static constexpr RecordSpec kSpec{"struct Experimental", kFields};
  Experimental e;
  VX_TRY(read_record(mapping, kSpec, [&](std::size_t, const YamlValue& v) -> Status {
    if (is_plain_null(v)) return ok_status();
    VX_ASSIGN_OR_RETURN(std::uint64_t size, read_yaml_size(v));
    e.tcp_buffer_size = size;
    return ok_status();
  }));
  return e;
}

// ---- tun ----

namespace {

constexpr FieldKey kTunFields[] = {
    {"enable", {}, {}, true}, {"device-id", "device", "device-url"}, {"gateway"}, {"gateway-v6"}, {"routes"},
    {"route-all"}, {"mtu"}, {"so-mark"}, {"route-table"}, {"dns-hijack"}, {"dot-reject"}, {"stack"},
    {"accept-proxy-protocol"},
};
constexpr RecordSpec kTunSpec{"struct TunConfig", kTunFields};

}  // namespace

std::optional<std::size_t> match_tun_config_key(std::string_view key) { return index_or_none(kTunFields, key); }

Result<TunConfig> read_tun_mapping(const YamlValue& mapping, LeftOut left_out) {
  TunConfig t;
  VX_TRY(read_record(mapping, kTunSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(t.enable, read_bool(v));
      case 1: return assign(t.device_id, read_string(v));
      case 2: return assign(t.gateway, read_string(v));
      case 3: return assign(t.gateway_v6, read_optional_string(v));
      case 4:
        if (is_plain_null(v)) return ok_status();
        return assign(t.routes, read_yaml_string_list(v));
      case 5: return assign(t.route_all, read_bool(v));
      case 6:
        if (is_plain_null(v)) return ok_status();
        return assign(t.mtu, read_u16(v));
      case 7: return assign(t.so_mark, read_optional_u32(v));
      case 8: return assign(t.route_table, read_yaml_u32(v));
      case 9: {
        VX_ASSIGN_OR_RETURN(YamlValue buffered, buffer_value(v));
        if (buffered.is_bool()) {
          t.dns_hijack = DnsHijack(buffered.as_bool());
          return ok_status();
        }
        if (buffered.is_sequence()) {
          auto list = strings_only(buffered);
          if (list.ok()) {
            t.dns_hijack = DnsHijack(std::move(list).value());
            return ok_status();
          }
        }
        return untagged_no_match("DnsHijack");
      }
      case 10: return assign(t.dot_reject, read_bool(v));
      case 11:
        VX_TRY(check_held_keys(v));
        if (v.is_string()) {
          t.stack = v.text();
          return ok_status();
        }
        if (v.is_null()) return read_error("stack must be a string stack name, not null");
        return read_error("stack must be a string stack name");
      default:
        return read_error("tun.accept-proxy-protocol is unsupported: TUN obtains the source address from the kernel");
    }
  }));
  if (!t.dns_hijack && left_out == LeftOut::kFilled) t.dns_hijack = DnsHijack(false);
  return t;
}

Result<TunConfig> read_tun_section(const YamlValue& mapping) {
  return read_tun_mapping(mapping, ReadingContext::active() ? LeftOut::kFilled : LeftOut::kNone);
}

// ---- mitm ----

namespace {

constexpr FieldKey kMitmProfileFields[] = {
    {"certificate"}, {"private-key"}, {"certificate-path"}, {"private-key-path"}, {"bypass-hosts"}};
constexpr RecordSpec kMitmProfileSpec{"struct MitmProfileDef", kMitmProfileFields};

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
  MitmProfileDef p;
  VX_TRY(read_record(value, kMitmProfileSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(p.certificate, read_optional_string(v));
      case 1: return assign(p.private_key, read_optional_secret_string(v));
      case 2: return assign(p.certificate_path, read_optional_string(v));
      case 3: return assign(p.private_key_path, read_optional_string(v));
      default: return assign(p.bypass_hosts, read_yaml_string_list(v));
    }
  }));
  return p;
}

}  // namespace

std::optional<std::size_t> match_mitm_profile_key(std::string_view key) {
  return index_or_none(kMitmProfileFields, key);
}

std::optional<MitmProfileDef> insert_mitm_profile(MitmConfig& config, std::string name, MitmProfileDef profile) {
  return config.profiles.insert_or_replace(std::move(name), std::move(profile));
}

Result<MitmConfig> read_mitm_section(const YamlValue& mapping) {
  static constexpr FieldKey kFields[] = {{"profiles"}};
  static constexpr RecordSpec kSpec{"struct MitmConfig", kFields};
  MitmConfig c;
  VX_TRY(read_record(mapping, kSpec, [&](std::size_t, const YamlValue& v) -> Status {
    return assign(c.profiles, read_profiles<MitmProfileDef>(v, read_mitm_profile));
  }));
  return c;
}

// ---- governance ----

namespace {

constexpr FieldKey kGovernanceProfileFields[] = {
    {"server-id", {}, {}, true}, {"bearer-token"}, {"user-sync"}, {"audit-rules-sync"}, {"reports"}, {"spool"}};
constexpr RecordSpec kGovernanceProfileSpec{"struct GovernanceProfile", kGovernanceProfileFields};
constexpr FieldKey kGovernanceReportsFields[] = {
    {"traffic-url"},          {"audit-url"},           {"flow-record-url"},
    {"status-url"},           {"interval-secs"},       {"traffic-interval-secs"},
    {"audit-interval-secs"},  {"flow-record-interval-secs"}, {"status-interval-secs"}};
constexpr RecordSpec kGovernanceReportsSpec{"struct GovernanceReports", kGovernanceReportsFields};
constexpr FieldKey kGovernanceSyncFields[] = {{"url", {}, {}, true}, {"interval-secs"}, {"timeout-secs"}};
constexpr RecordSpec kGovernanceSyncSpec{"struct GovernanceSync", kGovernanceSyncFields};
constexpr FieldKey kGovernanceSpoolFields[] = {{"path"}, {"max-files"}, {"segment-bytes"}, {"max-age-secs"}};
constexpr RecordSpec kGovernanceSpoolSpec{"struct GovernanceSpool", kGovernanceSpoolFields};

Result<GovernanceSync> read_governance_sync(const YamlValue& value) {
  GovernanceSync s;
  VX_TRY(read_record(value, kGovernanceSyncSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(s.url, read_string(v));
      case 1: return assign(s.interval_secs, read_yaml_u64(v));
      default: return assign(s.timeout_secs, read_yaml_u64(v));
    }
  }));
  return s;
}

Result<GovernanceReports> read_governance_reports(const YamlValue& value) {
  GovernanceReports r;
  VX_TRY(read_record(value, kGovernanceReportsSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(r.traffic_url, read_optional_string(v));
      case 1: return assign(r.audit_url, read_optional_string(v));
      case 2: return assign(r.flow_record_url, read_optional_string(v));
      case 3: return assign(r.status_url, read_optional_string(v));
      case 4: return assign(r.interval_secs, read_yaml_u64(v));
      case 5: return assign(r.traffic_interval_secs, read_optional_u64(v));
      case 6: return assign(r.audit_interval_secs, read_optional_u64(v));
      case 7: return assign(r.flow_record_interval_secs, read_optional_u64(v));
      default: return assign(r.status_interval_secs, read_optional_u64(v));
    }
  }));
  return r;
}

Result<GovernanceSpool> read_governance_spool(const YamlValue& value) {
  GovernanceSpool s;
  VX_TRY(read_record(value, kGovernanceSpoolSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(s.path, read_string(v));
      case 1: return assign(s.max_files, read_yaml_size(v));
      case 2: return assign(s.segment_bytes, read_yaml_u64(v));
      default: return assign(s.max_age_secs, read_yaml_u64(v));
    }
  }));
  return s;
}

Result<GovernanceProfile> read_governance_profile(const YamlValue& value) {
  GovernanceProfile p;
  VX_TRY(read_record(value, kGovernanceProfileSpec, [&](std::size_t field, const YamlValue& v) -> Status {
    switch (field) {
      case 0: return assign(p.server_id, read_string(v));
      case 1: return assign(p.bearer_token, read_optional_secret_string(v));
      case 2: return assign(p.user_sync, optional_record<GovernanceSync>(v, read_governance_sync));
      case 3: return assign(p.audit_rules_sync, optional_record<GovernanceSync>(v, read_governance_sync));
      case 4: return assign(p.reports, read_governance_reports(v));
      default: return assign(p.spool, read_governance_spool(v));
    }
  }));
  return p;
}

}  // namespace

std::optional<std::size_t> match_governance_profile_key(std::string_view key) {
  return index_or_none(kGovernanceProfileFields, key);
}
std::optional<std::size_t> match_governance_reports_key(std::string_view key) {
  return index_or_none(kGovernanceReportsFields, key);
}

std::optional<GovernanceProfile> insert_governance_profile(GovernanceConfig& config, std::string name,
                                                           GovernanceProfile profile) {
  return config.profiles.insert_or_replace(std::move(name), std::move(profile));
}

Result<GovernanceConfig> read_governance_section(const YamlValue& mapping) {
  static constexpr FieldKey kFields[] = {{"profiles"}};
  static constexpr RecordSpec kSpec{"struct GovernanceConfig", kFields};
  GovernanceConfig c;
  VX_TRY(read_record(mapping, kSpec, [&](std::size_t, const YamlValue& v) -> Status {
    return assign(c.profiles, read_profiles<GovernanceProfile>(v, read_governance_profile));
  }));
  return c;
}

}  // namespace vx::config
