#include "config/model/groups.h"

#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/kind_names.h"
#include "config/model/provider_model.h"
#include "config/model/yaml_writer.h"

namespace vx::config::groups {
namespace {

constexpr std::string_view kStrategyNames[] = {"consistent-hashing", "round-robin", "sticky-session", "sticky-sessions"};
constexpr std::size_t kStrategyVariant[] = {0, 1, 2, 2};
constexpr std::string_view kStrategyWords[] = {"consistent-hashing", "round-robin", "sticky-sessions"};

// Every key any group kind knows; each kind lists the ones it has.
enum class Key : std::uint8_t {
  kExpectedStatus, kName, kProxies, kUse, kIcon, kUrl, kUrlText, kInterval, kTimeout, kLazy, kUdp, kTolerance,
  kFailThreshold, kSuccessThreshold, kSwitchCooldown, kWeights, kStrategy, kMaxRetries, kSiteStickiness,
  kBandwidthWeight
};

struct KindKeys {
  std::span<const FieldKey> fields;
  std::span<const Key> keys;
};

// The fields of every kind, filled as read.
struct Fields {
  GroupBase base;
  GroupProbe probe;
  std::optional<std::string> url;
  std::optional<std::uint64_t> switch_cooldown;
  std::optional<bool> udp;
  std::optional<std::uint16_t> tolerance;
  std::optional<std::uint32_t> fail_threshold, success_threshold, max_retries;
  std::optional<std::vector<std::uint32_t>> weights;
  std::optional<LoadBalanceStrategy> strategy;
  std::optional<double> site_stickiness, bandwidth_weight;
};

Result<std::vector<std::uint32_t>> read_weights(const YamlValue& value) {
  return read_sequence_with<std::uint32_t>(value, read_yaml_u32);
}

Status read_key(Fields& f, Key key, const YamlValue& v) {
  switch (key) {
    case Key::kExpectedStatus: return assign(f.base.expected_status, provider::read_expected_status(v));
    case Key::kName: return assign(f.base.name, read_string(v));
    case Key::kProxies: return assign(f.base.proxies, read_optional_with<StringList>(v, read_string_sequence));
    case Key::kUse: return assign(f.base.use, read_optional_with<StringList>(v, read_string_sequence));
    case Key::kIcon: return assign(f.base.icon, read_optional_string(v));
    case Key::kUrl: return assign(f.url, read_optional_string(v));
    case Key::kUrlText: return assign(f.probe.url, read_string(v));
    case Key::kInterval: return assign(f.probe.interval, provider::read_string_or_num_u64(v));
    case Key::kTimeout: return assign(f.probe.timeout, read_optional_u64(v));
    case Key::kLazy: return assign(f.probe.lazy, read_optional_bool(v));
    case Key::kUdp: return assign(f.udp, read_optional_bool(v));
    case Key::kTolerance: return assign(f.tolerance, read_optional_with<std::uint16_t>(v, read_u16));
    case Key::kFailThreshold: return assign(f.fail_threshold, read_optional_u32(v));
    case Key::kSuccessThreshold: return assign(f.success_threshold, read_optional_u32(v));
    case Key::kSwitchCooldown: return assign(f.switch_cooldown, read_optional_u64(v));
    case Key::kWeights: return assign(f.weights, read_optional_with<std::vector<std::uint32_t>>(v, read_weights));
    case Key::kStrategy: return assign(f.strategy, read_optional_with<LoadBalanceStrategy>(v, read_load_balance_strategy));
    case Key::kMaxRetries: return assign(f.max_retries, read_optional_u32(v));
    case Key::kSiteStickiness: return assign(f.site_stickiness, read_optional_with<double>(v, read_f64));
    case Key::kBandwidthWeight: return assign(f.bandwidth_weight, read_optional_with<double>(v, read_f64));
  }
  return ok_status();
}

Result<Fields> read_group_fields(const YamlValue& body, const KindKeys& kind) {
  const RecordSpec spec{"outbound configuration", kind.fields, false, true, {}, false};
  Fields f;
  SetAside aside;
  VX_TRY(read_record(body, spec, [&](std::size_t i, const YamlValue& v) { return read_key(f, kind.keys[i], v); },
                     &aside));
  VX_ASSIGN_OR_RETURN(f.base.include, read_group_include_all(aside));
  VX_ASSIGN_OR_RETURN(f.base.filters, provider::read_proxy_filters(aside));
  return f;
}

constexpr FieldKey kRequiredName{"name", {}, {}, true};

}  // namespace

Result<GroupIncludeOptions> read_group_include_all(SetAside& set_aside) {
  static constexpr FieldKey kFields[] = {
      {"include-all"}, {"include-all-proxies"}, {"include-all-providers"}, {"empty-fallback"}};
  GroupIncludeOptions out;
  VX_TRY(read_key_group(set_aside, kFields, [&](std::size_t f, const YamlValue& v) -> Status {
    switch (f) {
      case 0: return assign(out.include_all, read_bool(v));
      case 1: return assign(out.include_all_proxies, read_bool(v));
      case 2: return assign(out.include_all_providers, read_bool(v));
      default: return assign(out.empty_fallback, read_string(v));
    }
  }));
  return out;
}

Result<std::size_t> match_group_type(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kGroupKindNames); ++i) {
    if (kGroupKindNames[i] == text) return i;
  }
  return unknown_variant(text, kGroupKindNames);
}

Result<std::size_t> match_group_kind(const YamlValue& kind) {
  return match_kind_text(kind, [](std::string_view text) { return match_group_type(text); });
}

Result<std::size_t> match_load_balance_strategy_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStrategyNames); ++i) {
    if (kStrategyNames[i] == name) return kStrategyVariant[i];
  }
  return unknown_variant(name, kStrategyNames);
}

Result<LoadBalanceStrategy> read_load_balance_strategy(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(std::size_t variant, read_unit_choice(value, EnumSpec{kStrategyNames, kStrategyVariant, 3}));
  return static_cast<LoadBalanceStrategy>(variant);
}

Result<OutboundGroupProtocol> read_relay_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName, {"proxies"}, {"use"}, {"icon"}, {"url"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName, Key::kProxies, Key::kUse, Key::kIcon, Key::kUrl};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(RelayGroup{std::move(f.base), std::move(f.url)});
}

Result<OutboundGroupProtocol> read_url_test_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName, {"proxies"},   {"use"},
                                         {"url"},             {"interval"},  {"timeout"},   {"lazy"},
                                         {"tolerance"},       {"icon"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName,    Key::kProxies, Key::kUse,       Key::kUrlText,
                                  Key::kInterval,       Key::kTimeout, Key::kLazy,    Key::kTolerance, Key::kIcon};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(UrlTestGroup{std::move(f.base), std::move(f.probe), f.tolerance});
}

Result<OutboundGroupProtocol> read_fallback_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName,         {"proxies"},
                                         {"use"},             {"url"},               {"interval"},
                                         {"timeout"},         {"fail-threshold"},    {"success-threshold"},
                                         {"switch-cooldown"}, {"lazy"},              {"icon"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName,          Key::kProxies,          Key::kUse,
                                  Key::kUrlText,        Key::kInterval,      Key::kTimeout,          Key::kFailThreshold,
                                  Key::kSuccessThreshold, Key::kSwitchCooldown, Key::kLazy,          Key::kIcon};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(FallbackGroup{std::move(f.base), std::move(f.probe), f.fail_threshold,
                                             f.success_threshold, f.switch_cooldown});
}

Result<OutboundGroupProtocol> read_load_balance_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName, {"proxies"}, {"weights"},
                                         {"use"},             {"url"},       {"interval"}, {"timeout"},
                                         {"lazy"},            {"strategy"},  {"icon"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName,     Key::kProxies, Key::kWeights,
                                  Key::kUse,            Key::kUrlText,  Key::kInterval, Key::kTimeout,
                                  Key::kLazy,           Key::kStrategy, Key::kIcon};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(
      LoadBalanceGroup{std::move(f.base), std::move(f.probe), std::move(f.weights), f.strategy});
}

Result<OutboundGroupProtocol> read_smart_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName,  {"proxies"},         {"udp"},
                                         {"use"},             {"lazy"},       {"icon"},            {"url"},
                                         {"max-retries"},     {"site-stickiness"}, {"bandwidth-weight"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName, Key::kProxies,    Key::kUdp,
                                  Key::kUse,            Key::kLazy, Key::kIcon,       Key::kUrl,
                                  Key::kMaxRetries,     Key::kSiteStickiness, Key::kBandwidthWeight};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(SmartGroup{std::move(f.base), f.udp, f.probe.lazy, std::move(f.url), f.max_retries,
                                          f.site_stickiness, f.bandwidth_weight});
}

Result<OutboundGroupProtocol> read_select_group(const YamlValue& body) {
  static constexpr FieldKey kFields[] = {{"expected-status"}, kRequiredName, {"proxies"}, {"use"},  {"udp"},
                                         {"url"},             {"interval"},  {"timeout"}, {"lazy"}, {"icon"}};
  static constexpr Key kKeys[] = {Key::kExpectedStatus, Key::kName,     Key::kProxies, Key::kUse,  Key::kUdp,
                                  Key::kUrl,            Key::kInterval, Key::kTimeout, Key::kLazy, Key::kIcon};
  VX_ASSIGN_OR_RETURN(Fields f, read_group_fields(body, {kFields, kKeys}));
  return OutboundGroupProtocol(SelectGroup{std::move(f.base), f.udp, std::move(f.url), f.probe.interval,
                                           f.probe.timeout, f.probe.lazy});
}

Result<OutboundGroupProtocol> read_group(const config::OutboundGroupProtocol& entry) {
  switch (entry.kind) {
    case GroupKind::kRelay: return read_relay_group(entry.body);
    case GroupKind::kUrlTest: return read_url_test_group(entry.body);
    case GroupKind::kFallback: return read_fallback_group(entry.body);
    case GroupKind::kLoadBalance: return read_load_balance_group(entry.body);
    case GroupKind::kSmart: return read_smart_group(entry.body);
    case GroupKind::kSelect: return read_select_group(entry.body);
  }
  return read_error("unknown group kind");
}

Result<OutboundGroupProtocol> read_group_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged,
                      read_tagged_entry(entry, "OutboundGroupProtocol",
                                        [](const YamlValue& k) { return match_group_kind(k); }));
  return read_group(config::OutboundGroupProtocol{static_cast<GroupKind>(tagged.variant), std::move(tagged.body)});
}

// ---- writer ----

namespace {

void put_optional_list(YamlValue& m, std::string_view key, const std::optional<StringList>& list) {
  yaml_put_optional_string_list(m, key, list);
}

void put_opt_u64(YamlValue& m, std::string_view key, std::optional<std::uint64_t> v) { yaml_put_optional_u64(m, key, v); }

// "use", "url", "interval" and "timeout", in that order: the run of keys the
// url-test, fallback and load-balance forms share.
template <class Group>
void put_probe_keys(YamlValue& m, const Group& g) {
  put_optional_list(m, "use", g.use);
  yaml_put_string(m, "url", g.url);
  yaml_put_interval(m, g.interval);
  put_opt_u64(m, "timeout", g.timeout);
}

// "sticky-session" reads as the same strategy, so only one spelling comes back.
void serialize_strategy_entry(YamlValue& m, std::optional<LoadBalanceStrategy> strategy) {
  m.put("strategy", strategy ? YamlValue::string(std::string(kStrategyWords[static_cast<int>(*strategy)]))
                             : YamlValue::null());
}

}  // namespace

YamlValue write_outbound_group_protocol(const OutboundGroupProtocol& group) {
  YamlValue m = open_tagged_variant_mapping(kGroupKindNames[group.index()]);
  std::visit(
      [&](const auto& g) {
        using T = std::decay_t<decltype(g)>;
        yaml_put_string(m, "expected-status", write_expected_status(g.expected_status));
        yaml_put_bool(m, "include-all", g.include.include_all);
        yaml_put_bool(m, "include-all-proxies", g.include.include_all_proxies);
        yaml_put_bool(m, "include-all-providers", g.include.include_all_providers);
        yaml_put_string(m, "empty-fallback", g.include.empty_fallback);
        yaml_put_string(m, "filter", g.filters.filter);
        yaml_put_string(m, "exclude-filter", g.filters.exclude_filter);
        yaml_put_string(m, "exclude-type", g.filters.exclude_type);
        yaml_put_string(m, "name", g.name);
        put_optional_list(m, "proxies", g.proxies);
        // Each type's own keys, in the order of its form.
        if constexpr (std::is_same_v<T, RelayGroup>) {
          put_optional_list(m, "use", g.use);
          yaml_put_optional_string(m, "icon", g.icon);
          yaml_put_optional_string(m, "url", g.url);
        } else if constexpr (std::is_same_v<T, UrlTestGroup>) {
          put_probe_keys(m, g);
          yaml_put_optional_bool(m, "lazy", g.lazy);
          put_opt_u64(m, "tolerance", g.tolerance ? std::optional<std::uint64_t>(*g.tolerance) : std::nullopt);
          yaml_put_optional_string(m, "icon", g.icon);
        } else if constexpr (std::is_same_v<T, FallbackGroup>) {
          put_probe_keys(m, g);
          put_opt_u64(m, "fail-threshold", g.fail_threshold ? std::optional<std::uint64_t>(*g.fail_threshold) : std::nullopt);
          put_opt_u64(m, "success-threshold",
                      g.success_threshold ? std::optional<std::uint64_t>(*g.success_threshold) : std::nullopt);
          put_opt_u64(m, "switch-cooldown", g.switch_cooldown);
          yaml_put_optional_bool(m, "lazy", g.lazy);
          yaml_put_optional_string(m, "icon", g.icon);
        } else if constexpr (std::is_same_v<T, LoadBalanceGroup>) {
          // The one optional key left out when absent.
          if (g.weights) m.put("weights", write_group_weights(g.weights));
          put_probe_keys(m, g);
          yaml_put_optional_bool(m, "lazy", g.lazy);
          serialize_strategy_entry(m, g.strategy);
          yaml_put_optional_string(m, "icon", g.icon);
        } else if constexpr (std::is_same_v<T, SmartGroup>) {
          yaml_put_optional_bool(m, "udp", g.udp);
          put_optional_list(m, "use", g.use);
          yaml_put_optional_bool(m, "lazy", g.lazy);
          yaml_put_optional_string(m, "icon", g.icon);
          yaml_put_optional_string(m, "url", g.url);
          put_opt_u64(m, "max-retries", g.max_retries ? std::optional<std::uint64_t>(*g.max_retries) : std::nullopt);
          yaml_put_optional_f64(m, "site-stickiness", g.site_stickiness);
          yaml_put_optional_f64(m, "bandwidth-weight", g.bandwidth_weight);
        } else {
          static_assert(std::is_same_v<T, SelectGroup>);
          put_optional_list(m, "use", g.use);
          yaml_put_optional_bool(m, "udp", g.udp);
          yaml_put_optional_string(m, "url", g.url);
          yaml_put_interval(m, g.interval);
          put_opt_u64(m, "timeout", g.timeout);
          yaml_put_optional_bool(m, "lazy", g.lazy);
          yaml_put_optional_string(m, "icon", g.icon);
        }
      },
      group);
  return m;
}

}  // namespace vx::config::groups
