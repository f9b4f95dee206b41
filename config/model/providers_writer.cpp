// Providers written back as the mappings their readers take.
#include "config/model/providers.h"
#include "config/model/yaml_writer.h"

namespace vx::config::provider {
namespace {

constexpr std::string_view kBehaviorWords[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kFormatWords[] = {"yaml", "text", "mrs", "srs"};

YamlValue text(std::string_view t) { return YamlValue::string(std::string(t)); }

YamlValue write_headers(const StringListMap& header) {
  YamlValue m = YamlValue::mapping();
  for (const auto& [name, values] : header) m.put(name, yaml_string_list_value(values));
  return m;
}

void put_format(YamlValue& m, const std::optional<RuleProviderFormat>& format) {
  m.put("format", format ? text(kFormatWords[static_cast<int>(*format)]) : YamlValue::null());
}

YamlValue write_health_check(const HealthCheckConfig& h) {
  YamlValue m = YamlValue::mapping();
  yaml_put_string(m, "expected-status", expected_status_text(h.expected_status));
  yaml_put_bool(m, "enable", h.enable);
  yaml_put_string(m, "url", h.url);
  yaml_put_u64(m, "interval", h.interval);
  yaml_put_optional_u64(m, "timeout", h.timeout);
  yaml_put_optional_bool(m, "lazy", h.lazy);
  return m;
}

YamlValue write_override(const ProxyOverrideConfig& o) {
  YamlValue m = YamlValue::mapping();
  yaml_put_optional_bool(m, "tfo", o.tfo);
  yaml_put_optional_bool(m, "mptcp", o.mptcp);
  yaml_put_optional_string(m, "up", o.up);
  yaml_put_optional_string(m, "down", o.down);
  m.put("routing-mark", o.routing_mark ? YamlValue::signed_int(*o.routing_mark) : YamlValue::null());
  std::vector<YamlValue> exprs;
  for (const auto& e : o.override_expr) exprs.push_back(text(e.source));
  m.put("override-expr", YamlValue::sequence(std::move(exprs)));
  yaml_put_optional_bool(m, "udp", o.udp);
  yaml_put_optional_bool(m, "udp-over-tcp", o.udp_over_tcp);
  yaml_put_optional_bool(m, "skip-cert-verify", o.skip_cert_verify);
  yaml_put_optional_string(m, "name-cert-verify", o.name_cert_verify);
  yaml_put_optional_string(m, "dialer-proxy", o.dialer_proxy);
  yaml_put_optional_string(m, "interface-name", o.interface_name);
  yaml_put_optional_string(m, "ip-version", o.ip_version);
  yaml_put_optional_string(m, "additional-prefix", o.additional_prefix);
  yaml_put_optional_string(m, "additional-suffix", o.additional_suffix);
  std::vector<YamlValue> names;
  for (const auto& n : o.proxy_name) {
    YamlValue r = YamlValue::mapping();
    yaml_put_string(r, "pattern", n.pattern);
    yaml_put_string(r, "target", n.target);
    names.push_back(std::move(r));
  }
  m.put("proxy-name", YamlValue::sequence(std::move(names)));
  return m;
}

YamlValue write_payload(const std::vector<ProxyMapping>& payload) {
  std::vector<YamlValue> items;
  for (const ProxyMapping& proxy : payload) {
    YamlValue m = YamlValue::mapping();
    for (const auto& [key, value] : proxy) m.put(key, copy_embedded_value(value));
    items.push_back(std::move(m));
  }
  return YamlValue::sequence(std::move(items));
}

template <typename P>
void put_shared_head(YamlValue& m, const P& p) {
  yaml_put_string(m, "age-secret-key", p.age_secret_key);
}

template <typename P>
void put_shared_tail(YamlValue& m, const P& p) {
  m.put("health-check", write_health_check(p.health_check));
  yaml_put_string(m, "dialer-proxy", p.dialer_proxy);
  yaml_put_string(m, "filter", p.filters.filter);
  yaml_put_string(m, "exclude-filter", p.filters.exclude_filter);
  yaml_put_string(m, "exclude-type", p.filters.exclude_type);
  m.put("override", write_override(p.override_config));
}

}  // namespace

YamlValue write_rule_provider(const RuleProviderDef& provider) {
  if (const auto* h = std::get_if<HttpRuleProviderDef>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("http");
    yaml_put_string(m, "url", h->url);
    yaml_put_string(m, "proxy", h->proxy);
    m.put("header", write_headers(h->header));
    yaml_put_i64(m, "size-limit", h->size_limit);
    yaml_put_u64(m, "interval", h->interval);
    m.put("behavior", text(kBehaviorWords[static_cast<int>(h->behavior)]));
    yaml_put_optional_string(m, "path", h->path);
    yaml_put_string(m, "path-in-bundle", h->path_in_bundle);
    put_format(m, h->format);
    yaml_put_optional_string_list(m, "inline-rules", h->inline_rules);
    return m;
  }
  if (const auto* f = std::get_if<FileRuleProviderDef>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("file");
    yaml_put_string(m, "path", f->path);
    yaml_put_bool(m, "required", f->required);
    yaml_put_optional_string(m, "content-sha256", f->content_sha256);
    yaml_put_string(m, "path-in-bundle", f->path_in_bundle);
    yaml_put_optional_u64(m, "interval", f->interval);
    m.put("behavior", text(kBehaviorWords[static_cast<int>(f->behavior)]));
    put_format(m, f->format);
    yaml_put_optional_string_list(m, "inline-rules", f->inline_rules);
    return m;
  }
  const auto& i = std::get<InlineRuleProviderDef>(provider);
  YamlValue m = open_tagged_variant_mapping("inline");
  yaml_put_optional_string(m, "path", i.path);
  m.put("behavior", text(kBehaviorWords[static_cast<int>(i.behavior)]));
  yaml_put_string_list(m, "inline-rules", i.inline_rules);
  return m;
}

YamlValue write_proxy_provider(const OutboundProxyProviderDef& provider) {
  if (const auto* h = std::get_if<OutboundHttpProvider>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("http");
    put_shared_head(m, *h);
    yaml_put_string(m, "url", h->url);
    yaml_put_u64(m, "interval", h->interval);
    yaml_put_string(m, "path", h->path);
    m.put("payload", write_payload(h->payload));
    m.put("header", write_headers(h->header));
    yaml_put_i64(m, "size-limit", h->size_limit);
    yaml_put_string(m, "proxy", h->proxy);
    put_shared_tail(m, *h);
    return m;
  }
  if (const auto* f = std::get_if<OutboundFileProvider>(&provider)) {
    YamlValue m = open_tagged_variant_mapping("file");
    put_shared_head(m, *f);
    yaml_put_string(m, "path", f->path);
    m.put("payload", write_payload(f->payload));
    yaml_put_optional_u64(m, "interval", f->interval);
    put_shared_tail(m, *f);
    return m;
  }
  const auto& i = std::get<OutboundInlineProvider>(provider);
  YamlValue m = open_tagged_variant_mapping("inline");
  put_shared_head(m, i);
  m.put("payload", write_payload(i.payload));
  put_shared_tail(m, i);
  return m;
}

}  // namespace vx::config::provider
