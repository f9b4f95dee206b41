#pragma once
// Typed rule providers and proxy providers, with a proxy provider's health
// check, override settings, payload, age identities and name filters.
//
// The document reader selects each definition's kind (config.h
// `RuleProviderDef` / `OutboundProxyProviderDef`: kind and tag-free body);
// the readers here turn the body into the record. Every reader returns the
// whole record or exactly one error and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/model/age_identity.h"
#include "config/model/config.h"
#include "config/model/provider_values.h"
#include "config/model/value_readers.h"

namespace vx::config::provider {

// ---- rule providers ----
enum class RuleProviderBehavior : std::uint8_t { kDomain, kIpcidr, kClassical };
enum class RuleProviderFormat : std::uint8_t { kYaml, kText, kMrs, kSrs };

struct HttpRuleProviderDef {
  std::string url;
  std::string proxy;
  StringListMap header;
  std::int64_t size_limit = 0;
  std::uint64_t interval = 0;
  RuleProviderBehavior behavior = RuleProviderBehavior::kDomain;
  std::optional<std::string> path;
  std::string path_in_bundle;
  std::optional<RuleProviderFormat> format;
  std::optional<StringList> inline_rules;
  bool operator==(const HttpRuleProviderDef&) const = default;
};

struct FileRuleProviderDef {
  std::string path;
  bool required = false;
  std::optional<std::string> content_sha256;
  std::string path_in_bundle;
  std::optional<std::uint64_t> interval;
  RuleProviderBehavior behavior = RuleProviderBehavior::kDomain;
  std::optional<RuleProviderFormat> format;
  std::optional<StringList> inline_rules;
  bool operator==(const FileRuleProviderDef&) const = default;
};

struct InlineRuleProviderDef {
  std::optional<std::string> path;
  RuleProviderBehavior behavior = RuleProviderBehavior::kDomain;
  StringList inline_rules;
  bool operator==(const InlineRuleProviderDef&) const = default;
};

// In the order of config.h's ProviderKind.
using RuleProviderDef = std::variant<HttpRuleProviderDef, FileRuleProviderDef, InlineRuleProviderDef>;

Result<RuleProviderDef> read_http_rule_provider(const YamlValue& body);
Result<RuleProviderDef> read_file_rule_provider(const YamlValue& body);
Result<RuleProviderDef> read_inline_rule_provider(const YamlValue& body);
Result<RuleProviderBehavior> read_rule_provider_behavior(const YamlValue& value);
Result<RuleProviderFormat> read_rule_provider_format(const YamlValue& value);
Result<RuleProviderDef> read_rule_provider(const config::RuleProviderDef& entry);
// A whole "rule-providers" value entry: kind selection, then the kind's reader.
Result<RuleProviderDef> read_rule_provider_entry(const YamlValue& entry);

// ---- proxy-provider parts ----
struct HealthCheckConfig {
  ExpectedStatus expected_status;
  bool enable = false;
  std::string url;
  std::uint64_t interval = 0;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> lazy;
  bool operator==(const HealthCheckConfig&) const = default;
};
Result<HealthCheckConfig> read_health_check(const YamlValue& value);

struct ProxyOverrideConfig {
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  std::optional<std::string> up;
  std::optional<std::string> down;
  std::optional<std::int64_t> routing_mark;
  std::vector<OverrideExprEntry> override_expr;
  std::optional<bool> udp;
  std::optional<bool> udp_over_tcp;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> dialer_proxy;
  std::optional<std::string> interface_name;
  std::optional<std::string> ip_version;
  std::optional<std::string> additional_prefix;
  std::optional<std::string> additional_suffix;
  std::vector<ProxyNameOverride> proxy_name;
  bool operator==(const ProxyOverrideConfig&) const = default;
};
Result<ProxyOverrideConfig> read_provider_override(const YamlValue& value);

Result<std::vector<ProxyMapping>> read_provider_payload(const YamlValue& value);

// ---- proxy providers ----
struct OutboundHttpProvider {
  std::string name;  // set by no key
  std::string age_secret_key;
  std::string url;
  std::uint64_t interval = 0;
  std::string path;
  std::vector<ProxyMapping> payload;
  StringListMap header;
  std::int64_t size_limit = 0;
  std::string proxy;
  HealthCheckConfig health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filters;
  ProxyOverrideConfig override_config;
  bool operator==(const OutboundHttpProvider&) const = default;
};

struct OutboundFileProvider {
  std::string name;
  std::string age_secret_key;
  std::string path;
  std::vector<ProxyMapping> payload;
  std::optional<std::uint64_t> interval;
  HealthCheckConfig health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filters;
  ProxyOverrideConfig override_config;
  bool operator==(const OutboundFileProvider&) const = default;
};

struct OutboundInlineProvider {
  std::string name;
  std::string age_secret_key;
  std::vector<ProxyMapping> payload;
  HealthCheckConfig health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filters;
  ProxyOverrideConfig override_config;
  bool operator==(const OutboundInlineProvider&) const = default;
};

using OutboundProxyProviderDef = std::variant<OutboundHttpProvider, OutboundFileProvider, OutboundInlineProvider>;

Result<OutboundProxyProviderDef> read_http_proxy_provider(const YamlValue& body);
Result<OutboundProxyProviderDef> read_file_proxy_provider(const YamlValue& body);
Result<OutboundProxyProviderDef> read_inline_proxy_provider(const YamlValue& body);
Result<OutboundProxyProviderDef> read_proxy_provider(const config::OutboundProxyProviderDef& entry);
Result<OutboundProxyProviderDef> read_proxy_provider_entry(const YamlValue& entry);

// Written back as the mappings the readers take ("type" first).
YamlValue write_rule_provider(const RuleProviderDef& provider);
YamlValue write_proxy_provider(const OutboundProxyProviderDef& provider);

}  // namespace vx::config::provider
