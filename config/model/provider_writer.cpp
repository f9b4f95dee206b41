#include "config/model/provider_model.h"
#include "config/model/yaml_writer.h"

namespace vx::config {
namespace {

void write_proxy_filter_config(YamlMapBuilder& b, const ProxyFilterConfig& f) {
  b.put_entry({"filter", false}, YamlValue::string(f.filter));
  b.put_entry({"exclude-filter", false}, YamlValue::string(f.exclude_filter));
  b.put_entry({"exclude-type", false}, YamlValue::string(f.exclude_type));
}

void put_string(YamlMapBuilder& b, std::string_view key, const std::string& text) {
  b.put_entry({std::string(key), false}, YamlValue::string(text));
}

// The keys every proxy-provider kind ends with.
void put_common_tail(YamlMapBuilder& b, const ProviderHealthCheck& check, const std::string& dialer_proxy,
                     const ProxyFilterConfig& filter, const ProxyOverrideConfig& override_config) {
  b.put_entry({"health-check", false}, write_health_check(check));
  put_string(b, "dialer-proxy", dialer_proxy);
  write_proxy_filter_config(b, filter);
  b.put_entry({"override", false}, write_proxy_override_config(override_config));
}

}  // namespace

std::string write_expected_status(const std::vector<ExpectedStatusRange>& ranges) {
  if (ranges.empty()) return "*";
  std::string out;
  for (const ExpectedStatusRange& r : ranges) {
    if (!out.empty()) out += '/';
    out += std::to_string(r.first);
    if (r.last != r.first) {
      out += '-';
      out += std::to_string(r.last);
    }
  }
  return out;
}

YamlValue write_health_check(const ProviderHealthCheck& check) {
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "expected-status", write_expected_status(check.expected_status));
  yaml_put_bool(m, "enable", check.enable);
  yaml_put_string(m, "url", check.url);
  yaml_put_interval(m, check.interval);
  yaml_put_optional_u64(m, "timeout", check.timeout);
  yaml_put_optional_bool(m, "lazy", check.lazy);
  return m;
}

void write_proxy_name_overrides(YamlValue& mapping, const std::vector<ProxyNameOverride>& rules) {
  std::vector<YamlValue> items;
  items.reserve(rules.size());
  for (const ProxyNameOverride& rule : rules) {
    YamlValue r = YamlValue::mapping();
    yaml_put_string(r, "pattern", rule.pattern);
    yaml_put_string(r, "target", rule.target);
    items.push_back(std::move(r));
  }
  mapping.put("proxy-name", YamlValue::sequence(std::move(items)));
}

YamlValue write_proxy_override_config(const ProxyOverrideConfig& o) {
  YamlValue m = YamlValue::mapping();
  yaml_put_optional_bool(m, "tfo", o.tfo);
  yaml_put_optional_bool(m, "mptcp", o.mptcp);
  yaml_put_optional_string(m, "up", o.up);
  yaml_put_optional_string(m, "down", o.down);
  m.put("routing-mark", o.routing_mark ? YamlValue::signed_int(*o.routing_mark) : YamlValue::null());
  std::vector<std::string> exprs;
  exprs.reserve(o.override_expr.size());
  for (const OverrideExprText& e : o.override_expr) exprs.push_back(e.text);
  yaml_put_string_list(m, "override-expr", exprs);
  yaml_put_optional_bool(m, "udp", o.udp);
  yaml_put_optional_bool(m, "udp-over-tcp", o.udp_over_tcp);
  yaml_put_optional_bool(m, "skip-cert-verify", o.skip_cert_verify);
  yaml_put_optional_string(m, "name-cert-verify", o.name_cert_verify);
  yaml_put_optional_string(m, "dialer-proxy", o.dialer_proxy);
  yaml_put_optional_string(m, "interface-name", o.interface_name);
  yaml_put_optional_string(m, "ip-version", o.ip_version);
  yaml_put_optional_string(m, "additional-prefix", o.additional_prefix);
  yaml_put_optional_string(m, "additional-suffix", o.additional_suffix);
  write_proxy_name_overrides(m, o.proxy_name);
  return m;
}

YamlValue write_provider_payload(const std::vector<PayloadMap>& payload) {
  std::vector<YamlValue> items;
  items.reserve(payload.size());
  for (const PayloadMap& entry : payload) {
    YamlMapBuilder b = YamlMapBuilder::for_entries(entry.size());
    for (const auto& [key, value] : entry) b.put_entry({key, false}, copy_embedded_value(value));
    items.push_back(std::move(b).finish());
  }
  return YamlValue::sequence(std::move(items));
}

YamlValue write_http_headers(const HeaderMap& headers) {
  YamlMapBuilder b = YamlMapBuilder::for_entries(headers.size());
  for (const auto& [name, values] : headers) b.put_entry({name, false}, yaml_string_list_value(values));
  return std::move(b).finish();
}

void write_rule_behavior(YamlValue& mapping, RuleBehavior behavior) {
  static constexpr std::string_view kWords[] = {"domain", "ipcidr", "classical"};
  yaml_put_string(mapping, "behavior", kWords[static_cast<std::size_t>(behavior)]);
}

void write_rule_format(YamlValue& mapping, const std::optional<RuleFormat>& format) {
  static constexpr std::string_view kWords[] = {"yaml", "text", "mrs", "srs"};
  if (format) {
    yaml_put_string(mapping, "format", kWords[static_cast<std::size_t>(*format)]);
  } else {
    mapping.put("format", YamlValue::null());
  }
}

YamlValue write_outbound_proxy_provider_def(const TypedProxyProviderDef& provider) {
  YamlMapBuilder b = YamlMapBuilder::for_entries(std::nullopt);
  if (const auto* http = std::get_if<HttpProxyProviderDef>(&provider)) {
    put_string(b, "type", "http");
    put_string(b, "age-secret-key", http->age_secret_key);
    put_string(b, "url", http->url);
    b.put_entry({"interval", false}, YamlValue::unsigned_int(http->interval));
    put_string(b, "path", http->path);
    b.put_entry({"payload", false}, write_provider_payload(http->payload));
    b.put_entry({"header", false}, write_http_headers(http->header));
    b.put_entry({"size-limit", false}, YamlValue::signed_int(http->size_limit));
    put_string(b, "proxy", http->proxy);
    put_common_tail(b, http->health_check, http->dialer_proxy, http->filter, http->override_config);
  } else if (const auto* file = std::get_if<FileProxyProviderDef>(&provider)) {
    put_string(b, "type", "file");
    put_string(b, "age-secret-key", file->age_secret_key);
    put_string(b, "path", file->path);
    b.put_entry({"payload", false}, write_provider_payload(file->payload));
    b.put_entry({"interval", false},
                file->interval ? YamlValue::unsigned_int(*file->interval) : YamlValue::null());
    put_common_tail(b, file->health_check, file->dialer_proxy, file->filter, file->override_config);
  } else {
    const auto& inline_provider = std::get<OutboundInlineProvider>(provider);
    put_string(b, "type", "inline");
    put_string(b, "age-secret-key", inline_provider.age_secret_key);
    b.put_entry({"payload", false}, write_provider_payload(inline_provider.payload));
    put_common_tail(b, inline_provider.health_check, inline_provider.dialer_proxy, inline_provider.filter,
                    inline_provider.override_config);
  }
  return std::move(b).finish();
}

YamlValue write_rule_provider_def(const TypedRuleProviderDef& provider) {
  if (const auto* http = std::get_if<HttpRuleProviderDef>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("http");
    yaml_put_string(m, "url", http->url);
    yaml_put_string(m, "proxy", http->proxy);
    m.put("header", write_http_headers(http->header));
    yaml_put_i64(m, "size-limit", http->size_limit);
    yaml_put_interval(m, http->interval);
    write_rule_behavior(m, http->behavior);
    yaml_put_optional_string(m, "path", http->path);
    yaml_put_string(m, "path-in-bundle", http->path_in_bundle);
    write_rule_format(m, http->format);
    yaml_put_optional_string_list(m, "inline-rules", http->inline_rules);
    return m;
  }
  if (const auto* file = std::get_if<FileRuleProviderDef>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("file");
    yaml_put_string(m, "path", file->path);
    yaml_put_bool(m, "required", file->required);
    yaml_put_optional_string(m, "content-sha256", file->content_sha256);
    yaml_put_string(m, "path-in-bundle", file->path_in_bundle);
    yaml_put_optional_u64(m, "interval", file->interval);
    write_rule_behavior(m, file->behavior);
    write_rule_format(m, file->format);
    yaml_put_optional_string_list(m, "inline-rules", file->inline_rules);
    return m;
  }
  const auto& inline_provider = std::get<InlineRuleProviderDef>(provider);
  YamlValue m = open_tagged_variant_mapping("inline");
  yaml_put_optional_string(m, "path", inline_provider.path);
  write_rule_behavior(m, inline_provider.behavior);
  yaml_put_string_list(m, "inline-rules", inline_provider.inline_rules);
  return m;
}

}  // namespace vx::config
