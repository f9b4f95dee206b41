#pragma once
// Readers of rule providers and proxy providers, with a proxy provider's
// health check, override settings, payload, age identities and name filters.
//
// The document reader selects each definition's kind (config.h
// `RuleProviderDef` / `OutboundProxyProviderDef`: kind and tag-free body);
// the readers here turn the body into the record of provider_model.h, the
// record the configuration writers take. Every reader returns the
// whole record or exactly one error and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/model/age_identity.h"
#include "config/model/config.h"
#include "config/model/provider_model.h"
#include "config/model/provider_values.h"
#include "config/model/value_readers.h"

namespace vx::config::provider {

// ---- rule providers ----
Result<TypedRuleProviderDef> read_http_rule_provider(const YamlValue& body);
Result<TypedRuleProviderDef> read_file_rule_provider(const YamlValue& body);
Result<TypedRuleProviderDef> read_inline_rule_provider(const YamlValue& body);
Result<RuleBehavior> read_rule_provider_behavior(const YamlValue& value);
Result<RuleFormat> read_rule_provider_format(const YamlValue& value);
Result<TypedRuleProviderDef> read_rule_provider(const config::RuleProviderDef& entry);
// A rule or proxy provider's "type" value: tags dropped, a text
// ("variant identifier"), one of "http", "file", "inline".
Result<std::size_t> match_provider_kind(const YamlValue& kind);
// A whole "rule-providers" value entry: kind selection, then the kind's reader.
Result<TypedRuleProviderDef> read_rule_provider_entry(const YamlValue& entry);

// ---- proxy-provider parts ----
Result<ProviderHealthCheck> read_health_check(const YamlValue& value);
Result<ProxyOverrideConfig> read_provider_override(const YamlValue& value);
// The override block as the configuration checks read it from a provider
// already read as a document entry: text keys only (a key of another kind is
// refused, "field identifier"), no list forms, and a null block or list read
// as an empty one.
Result<ProxyOverrideConfig> read_provider_override_for_checks(const YamlValue& value);
Result<std::vector<PayloadMap>> read_provider_payload(const YamlValue& value);
// Position 0..15 of an override key, 16 for none.
std::size_t match_provider_override_key(std::string_view key);
// Position 0..5 of a health-check key, 6 for none.
std::size_t match_health_check_key(std::string_view key);

// ---- proxy providers ----
Result<TypedProxyProviderDef> read_http_proxy_provider(const YamlValue& body);
Result<TypedProxyProviderDef> read_file_proxy_provider(const YamlValue& body);
Result<TypedProxyProviderDef> read_inline_proxy_provider(const YamlValue& body);
Result<TypedProxyProviderDef> read_proxy_provider(const config::OutboundProxyProviderDef& entry);
Result<TypedProxyProviderDef> read_proxy_provider_entry(const YamlValue& entry);

}  // namespace vx::config::provider
