#include "config/model/providers.h"

#include "config/model/kind_names.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"

namespace vx::config::provider {
namespace {

constexpr std::string_view kBehaviorNames[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kFormatNames[] = {"yaml", "text", "mrs", "srs"};

// Header name to a list of values; a later name replaces the earlier list.
Result<StringListMap> read_header_lists(const YamlValue& value) {
  return read_string_keyed_map<StringListMap>(value, read_string_sequence);
}

Result<std::optional<RuleFormat>> read_optional_format(const YamlValue& v) {
  return read_optional_with<RuleFormat>(v, read_rule_provider_format);
}

Result<std::optional<StringList>> read_optional_rules(const YamlValue& v) {
  return read_optional_with<StringList>(v, read_string_sequence);
}

}  // namespace

Result<std::size_t> match_provider_kind(const YamlValue& kind) { return match_kind_name(kind, kProviderKindNames); }

// ---- rule providers ----

Result<RuleBehavior> read_rule_provider_behavior(const YamlValue& value) {
  return read_unit_enum<RuleBehavior>(value, kBehaviorNames);
}

Result<RuleFormat> read_rule_provider_format(const YamlValue& value) {
  return read_unit_enum<RuleFormat>(value, kFormatNames);
}

Result<TypedRuleProviderDef> read_http_rule_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"url", {}, {}, true},
                                         {"proxy", {}, {}, false, true},
                                         {"header", {}, {}, false, true},
                                         {"size-limit", {}, {}, false, true},
                                         {"interval", {}, {}, false, true},
                                         {"behavior", {}, {}, true},
                                         {"path"},
                                         {"path-in-bundle", {}, {}, false, true},
                                         {"format"},
                                         {"inline-rules", "payload"}};
  static constexpr RecordSpec kSpec{"struct HttpRuleProviderDef", kFields, true, false,
                                    "struct HttpRuleProviderDef with 10 elements", false};
  HttpRuleProviderDef out;
  VX_TRY(read_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.url, read_string(v));
      case 1: return assign(out.proxy, read_string(v));
      case 2: return assign(out.header, read_header_lists(v));
      case 3: return assign(out.size_limit, read_yaml_i64(v));
      case 4: return assign(out.interval, read_yaml_u64(v));
      case 5: return assign(out.behavior, read_rule_provider_behavior(v));
      case 6: return assign(out.path, read_optional_string(v));
      case 7: return assign(out.path_in_bundle, read_string(v));
      case 8: return assign(out.format, read_optional_format(v));
      default: return assign(out.inline_rules, read_optional_rules(v));
    }
  }));
  return TypedRuleProviderDef(std::move(out));
}

Result<TypedRuleProviderDef> read_file_rule_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"path", {}, {}, true},
                                         {"required", {}, {}, false, true},
                                         {"content-sha256", {}, {}, false, true},
                                         {"path-in-bundle", {}, {}, false, true},
                                         {"interval"},
                                         {"behavior", {}, {}, true},
                                         {"format"},
                                         {"inline-rules", "payload"}};
  static constexpr RecordSpec kSpec{"struct FileRuleProviderDef", kFields, true, false,
                                    "struct FileRuleProviderDef with 8 elements", false};
  FileRuleProviderDef out;
  VX_TRY(read_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.path, read_string(v));
      case 1: return assign(out.required, read_bool(v));
      case 2: return assign(out.content_sha256, read_optional_string(v));
      case 3: return assign(out.path_in_bundle, read_string(v));
      case 4: return assign(out.interval, read_optional_u64(v));
      case 5: return assign(out.behavior, read_rule_provider_behavior(v));
      case 6: return assign(out.format, read_optional_format(v));
      default: return assign(out.inline_rules, read_optional_rules(v));
    }
  }));
  return TypedRuleProviderDef(std::move(out));
}

Result<TypedRuleProviderDef> read_inline_rule_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"path"}, {"behavior", {}, {}, true}, {"inline-rules", "payload", {}, true}};
  static constexpr RecordSpec kSpec{"struct InlineRuleProviderDef", kFields, true, false,
                                    "struct InlineRuleProviderDef with 3 elements", false};
  InlineRuleProviderDef out;
  VX_TRY(read_record(body, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.path, read_optional_string(v));
      case 1: return assign(out.behavior, read_rule_provider_behavior(v));
      default: return assign(out.inline_rules, read_string_sequence(v));
    }
  }));
  return TypedRuleProviderDef(std::move(out));
}

Result<TypedRuleProviderDef> read_rule_provider(const config::RuleProviderDef& entry) {
  switch (entry.kind) {
    case ProviderKind::kHttp: return read_http_rule_provider(entry.body);
    case ProviderKind::kFile: return read_file_rule_provider(entry.body);
    case ProviderKind::kInline: return read_inline_rule_provider(entry.body);
  }
  return read_error("unknown rule provider kind");
}

Result<TypedRuleProviderDef> read_rule_provider_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "RuleProviderDef", [](const YamlValue& k) {
                        return match_provider_kind(k);
                      }));
  return read_rule_provider(config::RuleProviderDef{static_cast<ProviderKind>(tagged.variant), std::move(tagged.body)});
}

// ---- proxy-provider parts ----

Result<ProviderHealthCheck> read_health_check(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", kHealthCheckFields, true, false,
                                    "proxy configuration with 6 elements",
                                    false};
  ProviderHealthCheck out;
  VX_TRY(read_record(value, kSpec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.expected_status, read_expected_status(v));
      case 1: return assign(out.enable, read_bool(v));
      case 2: return assign(out.url, read_string(v));
      case 3: return assign(out.interval, read_yaml_u64(v));
      case 4: return assign(out.timeout, read_optional_u64(v));
      default: return assign(out.lazy, read_optional_bool(v));
    }
  }));
  return out;
}

namespace {

// One override block. The two readings share every value rule; the checks
// take text keys only, and read a null list as an empty one.
Result<ProxyOverrideConfig> read_override_block(const YamlValue& value, const RecordSpec& spec, RecordKeys keys) {
  const bool checks = keys == RecordKeys::kText;
  auto list = [checks](const YamlValue& v, auto& target, auto read) -> Status {
    if (checks && drop_tags(v).is_null()) {
      target.clear();
      return ok_status();
    }
    return assign(target, read(v));
  };
  ProxyOverrideConfig out;
  VX_TRY(read_record(value, spec, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.tfo, read_override_tfo(v));
      case 1: return assign(out.mptcp, read_override_mptcp(v));
      case 2: return assign(out.up, read_override_up(v));
      case 3: return assign(out.down, read_override_down(v));
      case 4: return assign(out.routing_mark, read_override_integer(v));
      case 5: return list(v, out.override_expr, read_override_expr_list);
      case 6: return assign(out.udp, read_optional_bool(v));
      case 7: return assign(out.udp_over_tcp, read_optional_bool(v));
      case 8: return assign(out.skip_cert_verify, read_optional_bool(v));
      case 9: return assign(out.name_cert_verify, read_optional_string(v));
      case 10: return assign(out.dialer_proxy, read_optional_string(v));
      case 11: return assign(out.interface_name, read_optional_string(v));
      case 12: return assign(out.ip_version, read_optional_string(v));
      case 13: return assign(out.additional_prefix, read_optional_string(v));
      case 14: return assign(out.additional_suffix, read_optional_string(v));
      default:
        return list(v, out.proxy_name, [keys](const YamlValue& x) { return read_proxy_name_overrides(x, keys); });
    }
  }));
  return out;
}

}  // namespace

Result<ProxyOverrideConfig> read_provider_override(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ProxyOverrideConfig", kProviderOverrideFields, true, false,
                                    "struct ProxyOverrideConfig with 16 elements", false};
  return read_override_block(value, kSpec, RecordKeys::kTextOrPosition);
}

Result<ProxyOverrideConfig> read_provider_override_for_checks(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ProxyOverrideConfig", kProviderOverrideFields};
  return read_override_block(value, kSpec, RecordKeys::kText);
}

Result<std::vector<PayloadMap>> read_provider_payload(const YamlValue& value) {
  return read_sequence_with<PayloadMap>(value, read_text_value_mapping);
}

// ---- proxy providers ----

namespace {

// The keys that every proxy-provider kind shares, read into any of the records.
template <typename P>
Status read_shared_key(P& out, std::string_view key, const YamlValue& v) {
  if (key == "age-secret-key") return assign(out.age_secret_key, read_age_identities(v));
  if (key == "payload") return assign(out.payload, read_provider_payload(v));
  if (key == "health-check") return assign(out.health_check, read_health_check(v));
  if (key == "dialer-proxy") return assign(out.dialer_proxy, read_string(v));
  return assign(out.override_config, read_provider_override(v));  // "override"
}

template <typename P>
Result<TypedProxyProviderDef> read_proxy_provider_body(const YamlValue& body, std::string_view expecting,
                                                          std::span<const FieldKey> fields,
                                                          FunctionRef<Status(P&, std::size_t, const YamlValue&)> own) {
  const RecordSpec spec{expecting, fields, false, true, {}, false};
  P out;
  SetAside aside;
  VX_TRY(read_record(body, spec, [&](std::size_t f, const YamlValue& v) { return own(out, f, v); }, &aside));
  VX_ASSIGN_OR_RETURN(out.filter, read_proxy_filters(aside));
  return TypedProxyProviderDef(std::move(out));
}

}  // namespace

Result<TypedProxyProviderDef> read_http_proxy_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"age-secret-key"}, {"url", {}, {}, true}, {"interval"}, {"path"},
                                         {"payload"},        {"header"},             {"size-limit"}, {"proxy"},
                                         {"health-check"},   {"dialer-proxy"},       {"override"}};
  return read_proxy_provider_body<HttpProxyProviderDef>(
      body, "outbound configuration", kFields, [](HttpProxyProviderDef& out, std::size_t f, const YamlValue& v) -> Status {
        switch (f) {
          case 1: return assign(out.url, read_string(v));
          case 2: return assign(out.interval, read_string_or_num_u64(v));
          case 3: return assign(out.path, read_string(v));
          case 5: return assign(out.header, read_header_lists(v));
          case 6: return assign(out.size_limit, read_yaml_i64(v));
          case 7: return assign(out.proxy, read_string(v));
          default: return read_shared_key(out, kFields[f].key, v);
        }
      });
}

Result<TypedProxyProviderDef> read_file_proxy_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"age-secret-key"}, {"path", {}, {}, true}, {"payload"},     {"interval"},
                                         {"health-check"},   {"dialer-proxy"},        {"override"}};
  return read_proxy_provider_body<FileProxyProviderDef>(
      body, "outbound configuration", kFields, [](FileProxyProviderDef& out, std::size_t f, const YamlValue& v) -> Status {
        switch (f) {
          case 1: return assign(out.path, read_string(v));
          case 3: return assign(out.interval, read_optional_u64(v));
          default: return read_shared_key(out, kFields[f].key, v);
        }
      });
}

Result<TypedProxyProviderDef> read_inline_proxy_provider(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {
      {"age-secret-key"}, {"payload"}, {"health-check"}, {"dialer-proxy"}, {"override"}};
  return read_proxy_provider_body<OutboundInlineProvider>(
      body, "struct OutboundInlineProvider", kFields,
      [](OutboundInlineProvider& out, std::size_t f, const YamlValue& v) -> Status {
        return read_shared_key(out, kFields[f].key, v);
      });
}

Result<TypedProxyProviderDef> read_proxy_provider(const config::OutboundProxyProviderDef& entry) {
  switch (entry.kind) {
    case ProviderKind::kHttp: return read_http_proxy_provider(entry.body);
    case ProviderKind::kFile: return read_file_proxy_provider(entry.body);
    case ProviderKind::kInline: return read_inline_proxy_provider(entry.body);
  }
  return read_error("unknown proxy provider kind");
}

Result<TypedProxyProviderDef> read_proxy_provider_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "OutboundProxyProviderDef", [](const YamlValue& k) {
                        return match_provider_kind(k);
                      }));
  return read_proxy_provider(
      config::OutboundProxyProviderDef{static_cast<ProviderKind>(tagged.variant), std::move(tagged.body)});
}

}  // namespace vx::config::provider
