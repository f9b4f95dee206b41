/*
 * Holds provider settings as plain values that can be copied and compared, with a std::variant for
 * proxy providers and another for rule providers to select the http, file or inline form. Data
 * passes through in one direction: a reader fills a record, the variant carries it, and the write
 * functions turn it back into YAML values. An empty optional means that a setting was not given,
 * which is kept apart from false, zero or an empty text. Equality is defaulted throughout, so a
 * newly added member takes part in comparisons by itself, and lists compare in order.
 */
#pragma once
// The typed provider records as the writers take them: proxy providers (http,
// file, inline), rule providers (http, file, inline), their health check,
// expected-status ranges, override and filter records, and the writers that
// turn them back into YamlValue. The readers that fill them belong to the
// provider model.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model/ordered_map.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

// One proxy definition of a provider payload, key text to value.
using PayloadMap = OrderedMap<std::string, YamlValue>;
// Header name to its values.
using HeaderMap = OrderedMap<std::string, std::vector<std::string>>;

// Both members are declared as required keys in the field table in provider_values.cpp that reads
// and writes this record.
struct ProxyNameOverride {
  std::string pattern;
  std::string target;
  bool operator==(const ProxyNameOverride&) const = default;
};

// An override expression as written; parsing belongs to the override
// expression language.
struct OverrideExprText {
  // The source text, kept after read_override_expr_list has tokenized and parsed it once; the
  // tokens themselves are not stored.
  std::string text;
  bool operator==(const OverrideExprText&) const = default;
};

// Settings laid over the proxies of a provider. The optional members must stay empty when nothing
// was given: a false in udp, for example, is a setting of its own and not the lack of one.
struct ProxyOverrideConfig {
  // May come from an integer as well as a boolean: 0 reads as false and any other integer as true.
  std::optional<bool> tfo;
  std::optional<bool> mptcp;
  // Stored as text even if the document has a number, so 100 becomes "100" and the float 100.5
  // becomes "1.005E+02".
  std::optional<std::string> up;
  std::optional<std::string> down;
  // Signed, but filled from the 64-bit pattern, so a large unsigned input shows up as a negative
  // number.
  std::optional<std::int64_t> routing_mark;
  // A plain vector, so an absent list and an empty one look the same here, unlike the optional
  // members around it.
  std::vector<OverrideExprText> override_expr;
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

// Plain texts without optionals: a filter that is absent and one that is empty cannot be told
// apart.
struct ProxyFilterConfig {
  std::string filter;
  std::string exclude_filter;
  std::string exclude_type;
  bool operator==(const ProxyFilterConfig&) const = default;
};

// Both ends are inclusive. parse_expected_status sorts the bounds, so first is not above last in
// the ranges it returns; code that fills a range by hand has to keep to that order itself.
struct ExpectedStatusRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;  // equal to first for a single code
  bool operator==(const ExpectedStatusRange&) const = default;
};

struct ProviderHealthCheck {
  // An empty list is written as "*", so it stands for no restriction and not for a check that
  // nothing can pass.
  std::vector<ExpectedStatusRange> expected_status;
  bool enable = false;
  std::string url;
  std::uint64_t interval = 0;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> lazy;
  bool operator==(const ProviderHealthCheck&) const = default;
};

struct HttpProxyProviderDef {
  std::string age_secret_key;
  std::string url;
  std::uint64_t interval = 0;
  std::string path;
  std::vector<PayloadMap> payload;
  HeaderMap header;
  std::int64_t size_limit = 0;
  std::string proxy;
  ProviderHealthCheck health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filter;
  ProxyOverrideConfig override_config;
  bool operator==(const HttpProxyProviderDef&) const = default;
};

struct FileProxyProviderDef {
  std::string age_secret_key;
  std::string path;
  std::vector<PayloadMap> payload;
  // Optional here, while the http form has a plain number starting at 0, so for a file provider an
  // absent interval differs from an explicit 0.
  std::optional<std::uint64_t> interval;
  ProviderHealthCheck health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filter;
  ProxyOverrideConfig override_config;
  bool operator==(const FileProxyProviderDef&) const = default;
};

// Has no url, path or interval member; the proxies are those in payload.
struct OutboundInlineProvider {
  std::string age_secret_key;
  std::vector<PayloadMap> payload;
  ProviderHealthCheck health_check;
  std::string dialer_proxy;
  ProxyFilterConfig filter;
  ProxyOverrideConfig override_config;
  bool operator==(const OutboundInlineProvider&) const = default;
};

using TypedProxyProviderDef = std::variant<HttpProxyProviderDef, FileProxyProviderDef, OutboundInlineProvider>;

enum class RuleBehavior : std::uint8_t { kDomain, kIpcidr, kClassical };
// There is no enumerator for an unknown format, which is why the records hold this type in an
// optional. RuleBehavior has no such state and starts as kDomain.
enum class RuleFormat : std::uint8_t { kYaml, kText, kMrs, kSrs };

struct HttpRuleProviderDef {
  std::string url;
  std::string proxy;
  HeaderMap header;
  std::int64_t size_limit = 0;
  std::uint64_t interval = 0;
  RuleBehavior behavior = RuleBehavior::kDomain;
  std::optional<std::string> path;
  std::string path_in_bundle;
  std::optional<RuleFormat> format;
  // The optional keeps a list that was not given apart from one that was given empty.
  std::optional<std::vector<std::string>> inline_rules;
  bool operator==(const HttpRuleProviderDef&) const = default;
};

struct FileRuleProviderDef {
  std::string path;
  bool required = false;
  std::optional<std::string> content_sha256;
  std::string path_in_bundle;
  std::optional<std::uint64_t> interval;
  RuleBehavior behavior = RuleBehavior::kDomain;
  std::optional<RuleFormat> format;
  std::optional<std::vector<std::string>> inline_rules;
  bool operator==(const FileRuleProviderDef&) const = default;
};

struct InlineRuleProviderDef {
  std::optional<std::string> path;
  RuleBehavior behavior = RuleBehavior::kDomain;
  // Not optional, in contrast to the http and file forms, so an empty list here carries no
  // separate meaning of absence.
  std::vector<std::string> inline_rules;
  bool operator==(const InlineRuleProviderDef&) const = default;
};

using TypedRuleProviderDef = std::variant<HttpRuleProviderDef, FileRuleProviderDef, InlineRuleProviderDef>;

// ---- writers ----
YamlValue write_outbound_proxy_provider_def(const TypedProxyProviderDef& provider);
YamlValue write_rule_provider_def(const TypedRuleProviderDef& provider);
YamlValue write_health_check(const ProviderHealthCheck& check);
// "*" for no range; "200", "200-299", joined with "/".
std::string write_expected_status(const std::vector<ExpectedStatusRange>& ranges);
YamlValue write_proxy_override_config(const ProxyOverrideConfig& override_config);
YamlValue write_provider_payload(const std::vector<PayloadMap>& payload);
YamlValue write_http_headers(const HeaderMap& headers);

}  // namespace vx::config
