#pragma once
// The routing-rule model the compiler checks rule lines with: one rule from its
// type, payload, target and options, the parenthesized conditions of AND, OR,
// NOT and SUB-RULE, and the rule-provider names a rule refers to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vx::compiler {

enum class RuleKind : std::uint8_t {
  Protocol, Domain, DomainSuffix, DomainRegex, DomainRegexSuffix, DomainKeyword, GeoIp, GeoSite, IpCidr, SrcIpCidr,
  SrcPort, DstPort, DstPortRange, DstUdpPort, DstTcpPort, ProcessName, ProcessPath, RuleSet, SubRule, Match, Network,
  InName, InPort, InType, Logical,
};

struct RoutingRule {
  RuleKind kind = RuleKind::Match;
  // The payload in its held form: the text, the upper-cased GeoIP code, the
  // suffix domain, the network; for Logical the raw payload.
  std::string payload;
  std::string logical_operator;  // Logical: as written
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // port kinds and IN-PORT
  std::vector<std::string> names;  // IN-NAME, IN-TYPE
  std::shared_ptr<const RoutingRule> condition;  // SubRule
  std::string target;
  bool no_resolve = false;
  std::optional<std::string> interface;
};

using RuleResult = vx::Result<RoutingRule, std::string>;

// Parenthesized conditions nest at most this many levels: the conditions of
// AND, OR and NOT and the predicate of a SUB-RULE are one level below their
// rule, the top-level rule being level 0. The walks keep what they have still
// to read on the heap, so the depth costs no stack; the bound is the depth the
// other readers of outside text take.
inline constexpr std::size_t kRuleConditionLevels = 1024;

RuleResult parse_rule(std::string_view type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& options);
RuleResult parse_rule_condition(std::string_view text);
RuleResult parse_sub_rule_predicate(std::string_view text);
// `rule` is a SUB-RULE predicate: its own conditions are at level 2.
vx::Result<void, std::string> check_sub_rule_predicate(const RoutingRule& rule);
// The conditions of a logical rule, read from its payload.
vx::Result<std::vector<RoutingRule>, std::string> logical_conditions(const RoutingRule& rule);
vx::Result<std::vector<std::string>, std::string> collect_rule_set_names(const RoutingRule& rule);
bool payload_may_hold_commas(std::string_view type, std::string_view payload);
std::string join_rule_fields(const std::vector<std::string>& fields);

}  // namespace vx::compiler
