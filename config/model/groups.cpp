#include "config/model/groups.h"

#include "config/model/field_table.h"
#include "config/model/kind_names.h"
#include "config/model/provider_model.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_writer.h"

namespace vx::config::groups {
namespace {

constexpr std::string_view kStrategyNames[] = {"consistent-hashing", "round-robin", "sticky-session", "sticky-sessions"};
constexpr std::size_t kStrategyVariant[] = {0, 1, 2, 2};
constexpr std::string_view kStrategyWords[] = {"consistent-hashing", "round-robin", "sticky-sessions"};

Result<std::vector<std::uint32_t>> read_weights(const YamlValue& value) {
  return read_sequence_with<std::uint32_t>(value, read_yaml_u32);
}

// ---- value forms of the groups ----

// The one optional key left out when absent.
std::optional<YamlValue> present_weights_value(const std::optional<std::vector<std::uint32_t>>& weights) {
  if (!weights) return std::nullopt;
  return write_group_weights(weights);
}
// "sticky-session" reads as the same strategy, so only one spelling comes back.
YamlValue strategy_value(const std::optional<LoadBalanceStrategy>& strategy) {
  return strategy ? YamlValue::string(std::string(kStrategyWords[static_cast<int>(*strategy)])) : YamlValue::null();
}

using WeightsForm = Form<read_optional<std::vector<std::uint32_t>, read_weights>, present_weights_value>;
using StrategyForm = Form<read_optional<LoadBalanceStrategy, read_load_balance_strategy>, strategy_value>;

// ---- the tables ----

constexpr auto kIncludeFields = field_table<GroupIncludeOptions>({
    field<&GroupIncludeOptions::include_all, FlagForm>("include-all"),
    field<&GroupIncludeOptions::include_all_proxies, FlagForm>("include-all-proxies"),
    field<&GroupIncludeOptions::include_all_providers, FlagForm>("include-all-providers"),
    field<&GroupIncludeOptions::empty_fallback, TextForm>("empty-fallback"),
});

// Every kind starts with "expected-status"; its own keys follow from "name"
// on. The include and filter keys are read from the keys the kind leaves
// over and written between the two.
template <typename G>
constexpr std::array<Field<G>, 1> kStatusRow = {
    field<&GroupBase::expected_status, provider::ExpectedStatusForm, G>("expected-status")};
template <typename G>
constexpr Field<G> kNameRow = field<&GroupBase::name, TextForm, G>(kRequired("name"));
template <typename G>
constexpr Field<G> kProxiesRow = field<&GroupBase::proxies, OptTextSequenceForm, G>("proxies");
template <typename G>
constexpr Field<G> kUseRow = field<&GroupBase::use, OptTextSequenceForm, G>("use");
template <typename G>
constexpr Field<G> kIconRow = field<&GroupBase::icon, OptTextForm, G>("icon");
template <typename G>
constexpr Field<G> kLazyRow = field<&G::lazy, OptFlagForm, G>("lazy");
// "url", "interval" and "timeout", in that order: the probe of the kinds
// that test their members.
template <typename G>
constexpr std::array<Field<G>, 3> kProbeRows = {
    field<&GroupProbe::url, TextForm, G>("url"),
    field<&GroupProbe::interval, provider::StringOrNumberForm, G>("interval"),
    field<&GroupProbe::timeout, OptU64Form, G>("timeout"),
};

constexpr auto kRelayFields = split_field_table(kStatusRow<RelayGroup>, std::array{
    kNameRow<RelayGroup>,
    kProxiesRow<RelayGroup>,
    kUseRow<RelayGroup>,
    kIconRow<RelayGroup>,
    field<&RelayGroup::url, OptTextForm>("url"),
});

constexpr auto kUrlTestFields = split_field_table(
    kStatusRow<UrlTestGroup>,
    join_fields(std::array{kNameRow<UrlTestGroup>, kProxiesRow<UrlTestGroup>, kUseRow<UrlTestGroup>},
                kProbeRows<UrlTestGroup>,
                std::array{
                    kLazyRow<UrlTestGroup>,
                    field<&UrlTestGroup::tolerance, OptU16Form>("tolerance"),
                    kIconRow<UrlTestGroup>,
                }));

constexpr auto kFallbackFields = split_field_table(
    kStatusRow<FallbackGroup>,
    join_fields(std::array{kNameRow<FallbackGroup>, kProxiesRow<FallbackGroup>, kUseRow<FallbackGroup>},
                kProbeRows<FallbackGroup>,
                std::array{
                    field<&FallbackGroup::fail_threshold, OptU32Form>("fail-threshold"),
                    field<&FallbackGroup::success_threshold, OptU32Form>("success-threshold"),
                    field<&FallbackGroup::switch_cooldown, OptU64Form>("switch-cooldown"),
                    kLazyRow<FallbackGroup>,
                    kIconRow<FallbackGroup>,
                }));

using LoadBalance = LoadBalanceGroup;
constexpr auto kLoadBalanceFields = split_field_table(
    kStatusRow<LoadBalance>,
    join_fields(std::array{kNameRow<LoadBalance>, kProxiesRow<LoadBalance>,
                           field<&LoadBalance::weights, WeightsForm>("weights"), kUseRow<LoadBalance>},
                kProbeRows<LoadBalance>,
                std::array{
                    kLazyRow<LoadBalance>,
                    field<&LoadBalance::strategy, StrategyForm>("strategy"),
                    kIconRow<LoadBalance>,
                }));

constexpr auto kSmartFields = split_field_table(kStatusRow<SmartGroup>, std::array{
    kNameRow<SmartGroup>,
    kProxiesRow<SmartGroup>,
    field<&SmartGroup::udp, OptFlagForm>("udp"),
    kUseRow<SmartGroup>,
    kLazyRow<SmartGroup>,
    kIconRow<SmartGroup>,
    field<&SmartGroup::url, OptTextForm>("url"),
    field<&SmartGroup::max_retries, OptU32Form>("max-retries"),
    field<&SmartGroup::site_stickiness, OptF64Form>("site-stickiness"),
    field<&SmartGroup::bandwidth_weight, OptF64Form>("bandwidth-weight"),
});

constexpr auto kSelectFields = split_field_table(kStatusRow<SelectGroup>, std::array{
    kNameRow<SelectGroup>,
    kProxiesRow<SelectGroup>,
    kUseRow<SelectGroup>,
    field<&SelectGroup::udp, OptFlagForm>("udp"),
    field<&SelectGroup::url, OptTextForm>("url"),
    field<&SelectGroup::interval, provider::StringOrNumberForm>("interval"),
    field<&SelectGroup::timeout, OptU64Form>("timeout"),
    kLazyRow<SelectGroup>,
    kIconRow<SelectGroup>,
});

template <typename G, std::size_t A, std::size_t B>
Result<OutboundGroupProtocol> read_group_body(const YamlValue& body, const SplitFieldTable<G, A, B>& table) {
  const RecordSpec spec{"outbound configuration", table.whole.keys, false, true, {}, false};
  G out;
  SetAside aside;
  VX_TRY(read_record(body, spec, table.whole.into(out), &aside));
  VX_ASSIGN_OR_RETURN(out.include, read_group_include_all(aside));
  VX_ASSIGN_OR_RETURN(out.filters, provider::read_proxy_filters(aside));
  return OutboundGroupProtocol(std::move(out));
}

// Each kind's table.
struct KindWriter {
  YamlValue& m;

  template <typename G, std::size_t A, std::size_t B>
  void write(const SplitFieldTable<G, A, B>& table, const G& g) const {
    table.write(m, g, [&g](YamlValue& mapping) {
      kIncludeFields.write(mapping, g.include);
      provider::write_proxy_filter_config(mapping, g.filters);
    });
  }

  void operator()(const RelayGroup& g) const { write(kRelayFields, g); }
  void operator()(const UrlTestGroup& g) const { write(kUrlTestFields, g); }
  void operator()(const FallbackGroup& g) const { write(kFallbackFields, g); }
  void operator()(const LoadBalanceGroup& g) const { write(kLoadBalanceFields, g); }
  void operator()(const SmartGroup& g) const { write(kSmartFields, g); }
  void operator()(const SelectGroup& g) const { write(kSelectFields, g); }
};

}  // namespace

Result<GroupIncludeOptions> read_group_include_all(SetAside& set_aside) {
  GroupIncludeOptions out;
  VX_TRY(read_key_group(set_aside, kIncludeFields.keys, kIncludeFields.into(out)));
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

Result<OutboundGroupProtocol> read_relay_group(const YamlValue& body) { return read_group_body(body, kRelayFields); }
Result<OutboundGroupProtocol> read_url_test_group(const YamlValue& body) { return read_group_body(body, kUrlTestFields); }
Result<OutboundGroupProtocol> read_fallback_group(const YamlValue& body) {
  return read_group_body(body, kFallbackFields);
}
Result<OutboundGroupProtocol> read_load_balance_group(const YamlValue& body) {
  return read_group_body(body, kLoadBalanceFields);
}
Result<OutboundGroupProtocol> read_smart_group(const YamlValue& body) { return read_group_body(body, kSmartFields); }
Result<OutboundGroupProtocol> read_select_group(const YamlValue& body) { return read_group_body(body, kSelectFields); }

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

YamlValue write_outbound_group_protocol(const OutboundGroupProtocol& group) {
  YamlValue m = open_tagged_variant_mapping(kGroupKindNames[group.index()]);
  std::visit(KindWriter{m}, group);
  return m;
}

}  // namespace vx::config::groups
