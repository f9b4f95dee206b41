#pragma once
// Typed proxy groups: the six kinds, their shared fields and the flattened
// include and filter sets.
//
// The document reader selects each "proxy-groups" entry's kind (config.h
// `OutboundGroupProtocol`: kind and tag-free body); read_group turns the body
// into the record. Every reader returns the whole record or exactly one error.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/provider_values.h"
#include "config/model/value_readers.h"

namespace vx::config::groups {

using provider::ExpectedStatus;
using SetAside = std::vector<const YamlPair*>;

struct GroupIncludeOptions {
  bool include_all = false;
  bool include_all_proxies = false;
  bool include_all_providers = false;
  std::string empty_fallback;
  bool operator==(const GroupIncludeOptions&) const = default;
};
Result<GroupIncludeOptions> read_group_include_all(SetAside& set_aside);

// What every group kind has: its name, its members and how they are checked.
struct GroupBase {
  ExpectedStatus expected_status;
  std::string name;
  std::optional<StringList> proxies;
  std::optional<StringList> use;
  std::optional<std::string> icon;
  GroupIncludeOptions include;
  ProxyFilterConfig filters;
  bool operator==(const GroupBase&) const = default;
};

// The health probe of the kinds that choose among their members by test.
struct GroupProbe {
  std::string url;
  std::uint64_t interval = 0;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> lazy;
  bool operator==(const GroupProbe&) const = default;
};

struct RelayGroup : GroupBase {
  std::optional<std::string> url;
  bool operator==(const RelayGroup&) const = default;
};

struct UrlTestGroup : GroupBase, GroupProbe {
  std::optional<std::uint16_t> tolerance;
  bool operator==(const UrlTestGroup&) const = default;
};

struct FallbackGroup : GroupBase, GroupProbe {
  std::optional<std::uint32_t> fail_threshold;
  std::optional<std::uint32_t> success_threshold;
  std::optional<std::uint64_t> switch_cooldown;
  bool operator==(const FallbackGroup&) const = default;
};

enum class LoadBalanceStrategy : std::uint8_t { kConsistentHashing, kRoundRobin, kStickySessions };

struct LoadBalanceGroup : GroupBase, GroupProbe {
  std::optional<std::vector<std::uint32_t>> weights;
  std::optional<LoadBalanceStrategy> strategy;
  bool operator==(const LoadBalanceGroup&) const = default;
};

struct SmartGroup : GroupBase {
  std::optional<bool> udp;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::uint32_t> max_retries;
  std::optional<double> site_stickiness;
  std::optional<double> bandwidth_weight;
  bool operator==(const SmartGroup&) const = default;
};

struct SelectGroup : GroupBase {
  std::optional<bool> udp;
  std::optional<std::string> url;
  std::uint64_t interval = 0;
  std::optional<std::uint64_t> timeout;
  std::optional<bool> lazy;
  bool operator==(const SelectGroup&) const = default;
};

// In the order of config.h's GroupKind.
using OutboundGroupProtocol =
    std::variant<RelayGroup, UrlTestGroup, FallbackGroup, LoadBalanceGroup, SmartGroup, SelectGroup>;

// Index 0..5 of a "type" text, or the unknown-variant error listing the six.
Result<std::size_t> match_group_type(std::string_view text);
// The "type" value of an entry: tags dropped, a text ("variant identifier")
// matched by match_group_type.
Result<std::size_t> match_group_kind(const YamlValue& kind);

Result<OutboundGroupProtocol> read_relay_group(const YamlValue& body);
Result<OutboundGroupProtocol> read_url_test_group(const YamlValue& body);
Result<OutboundGroupProtocol> read_fallback_group(const YamlValue& body);
Result<OutboundGroupProtocol> read_load_balance_group(const YamlValue& body);
Result<OutboundGroupProtocol> read_smart_group(const YamlValue& body);
Result<OutboundGroupProtocol> read_select_group(const YamlValue& body);

Result<LoadBalanceStrategy> read_load_balance_strategy(const YamlValue& value);
Result<std::size_t> match_load_balance_strategy_name(std::string_view name);

Result<OutboundGroupProtocol> read_group(const config::OutboundGroupProtocol& entry);
Result<OutboundGroupProtocol> read_group_entry(const YamlValue& entry);

// Written back as the mapping a reader takes ("type" first).
YamlValue write_outbound_group_protocol(const OutboundGroupProtocol& group);

}  // namespace vx::config::groups
