#pragma once
// Section writers and editors of the compiled configuration: the desktop
// listeners and general settings, the rules section and its adjustments, the
// proxy groups, the shadowsocks proxy entries and the proxy option block, and
// the tun block. The compile entry calls them in the order it chooses; each is
// a plain function over the text or its line list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/compiler/smart_routing.h"
#include "config/compiler/yaml_lines.h"

namespace vx::compiler {

// ---- General section and local listeners -------------------------------------

inline constexpr std::string_view kHttpListenerName = "vantorix-http";
inline constexpr std::string_view kSocksListenerName = "vantorix-socks";
inline constexpr std::string_view kDirectHttpListenerName = "vantorix-direct-http";
inline constexpr std::string_view kSystemProxyListenerName = "vantorix-system-proxy";
inline constexpr std::uint16_t kSystemProxyPort = 17890;
inline constexpr std::string_view kDesktopProxyCandidatesMarker = "# desktop-proxy-candidates:";

struct DesktopProxyPorts {
  std::uint16_t http = 0;
  std::uint16_t socks5 = 0;
  std::optional<std::uint16_t> direct_http;
};

// `value` is the member's value when present (null included), nullptr when absent.
CompileResult<std::optional<DesktopProxyPorts>> read_desktop_proxy_ports(const Json* value);
Lines desktop_listener_lines(const DesktopProxyPorts& ports);
// The type is written as a YAML scalar: it comes from the request.
Lines system_proxy_listener_lines(std::string_view system_proxy_type);
CompileResult<std::string> patch_general_section(std::string_view text, bool system_proxy,
                                              std::string_view system_proxy_type, bool persist_fake_ip,
                                              const std::optional<DesktopProxyPorts>& ports);
// The patched text led by the candidates line the bridge reads the client's
// listener ports from (no line without ports: the service then keeps its own).
CompileResult<std::string> write_desktop_proxy_section(std::string_view text, bool system_proxy,
                                                    std::string_view system_proxy_type, bool persist_fake_ip,
                                                    const std::optional<DesktopProxyPorts>& ports);
// The candidates line leading a compiled text, with its line feed; empty when
// the text has none.
std::string_view leading_desktop_proxy_candidates_line(std::string_view text);
CompileResult<std::string> apply_desktop_options(const Json& request, std::string_view text);
// The same options read for a remote document's text (its source's wording).
inline CompileResult<std::string> read_desktop_proxy_options(std::string_view text, const Json& options) {
  return apply_desktop_options(options, text);
}
std::string remove_flow_log_section(std::string_view text);

// ---- Rules section -----------------------------------------------------------

enum class RuleAction { Direct = 0, Proxy = 1, Reject = 2 };
std::string_view rule_action_text(RuleAction action);

enum class AclRuleKind { Domain = 0, DomainSuffix, DomainRegex, IpNetwork, GeoIp, GeoSite, ProcessName };

struct AclRule {
  RuleAction action = RuleAction::Reject;
  AclRuleKind kind = AclRuleKind::Domain;
  int ip_version = 4;
  std::string value;
};

struct CompiledAcl {
  RuleAction final_action = RuleAction::Proxy;
  std::vector<AclRule> rules;
};

CompileResult<std::vector<std::string>> write_rules_section(const std::optional<CompiledAcl>& acl, std::string_view mode,
                                                         bool reject_quic,
                                                         const std::vector<std::uint16_t>& blocked_ports,
                                                         const std::vector<std::string>& bypass_domains,
                                                         const std::vector<std::string>& request_rules,
                                                         const std::vector<std::string>& fallback_rules,
                                                         const std::vector<std::string>& leading_rules);
std::vector<std::string> bypass_domain_rules(const std::vector<std::string>& texts);
std::string with_no_resolve(std::string_view rule);
std::vector<std::string> skip_match_rules(const std::vector<std::string>& rules);
// The IPv4-mapped companion of an IP network rule value, without its target.
std::optional<std::string> mapped_companion_rule(int ip_version, std::string_view value, std::string_view target);
// The host of a URL as its serialization holds it; nothing when the text does
// not parse or has no host.
std::optional<std::string> url_host(std::string_view text);

// ---- Rule list adjustments ---------------------------------------------------

inline constexpr std::array<std::string_view, 3> kBtRuleLines = {
    "PROTOCOL,bt_tcp,REJECT", "PROTOCOL,bt_dht,REJECT", "DST-PORT,6969,REJECT"};

std::vector<std::string> geosite_rules(const Json& request, bool china_through_proxy);
std::vector<std::string> apply_bt_rules(std::vector<std::string> rules, std::optional<bool> flag,
                                        const std::vector<std::uint16_t>& ports);
bool keep_bt_rule_line(std::string_view rule, bool flag, const std::vector<std::uint16_t>& ports);
std::vector<std::string> with_no_resolve_all(const std::vector<std::string>& rules);
std::optional<RuleAction> final_match_target(std::optional<RuleAction> given, const Json& request);
// The rules of the text's "rules:" block (the first column-0 line beginning
// "rules:"): each entry line's text after "- ", an entry the rule item writer
// quoted read as the rule it holds; none without the line, "[]" or no
// entries; a message for an inline list.
CompileResult<std::vector<std::string>> read_rules_block(std::string_view text);
CompileResult<std::vector<std::string>> read_rules_block(const Lines& lines);
// That block, header and entries, replaced by "rules:" and one rule item per
// rule (appended when the text has none); the text rebuilt.
std::string replace_rules_block(std::string_view text, const std::vector<std::string>& rules);
void replace_rules_block(Lines& lines, const std::vector<std::string>& rules);

// ---- Rule lines and smart-rule sets -------------------------------------------

void write_rule_lines(Lines& lines, const std::vector<std::string>& rules);
void append_list_item_lines(Lines& lines, const std::vector<std::string>& texts);
std::vector<std::string> write_smart_rule_lines(const std::vector<SmartRule>& rules);
std::string smart_rule_set_name(std::string_view rule_id);
// SHA-256 (32 raw bytes) of {"version":1,"rules":[...]} over the rule texts.
std::string rules_fingerprint(const std::vector<std::string>& rules);
// The routing policy's identity, 64 lower-case hexadecimal digits: the rules'
// fingerprint, extended by each smart rule's set name and resource when there are any.
std::string smart_routing_policy_digest(const std::vector<std::string>& rules, const std::vector<SmartRule>* smart_rules);
// The dns section's line naming the digest, written as a YAML string: a
// digest of decimal digits alone must not read back as a number.
std::string routing_policy_version_line(std::string_view digest);
std::optional<std::vector<std::string>> collect_request_strings(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> resolve_proxy_group_list(std::optional<std::vector<std::string>> given,
                                                                 const Json& object);
bool read_request_ipv6(const Json& object);

// ---- Proxy groups ------------------------------------------------------------

struct FailoverPolicy {
  std::string runtime_strategy;
  std::uint64_t fail_threshold = 0;
  std::uint64_t success_threshold = 0;
  std::uint64_t switch_cooldown_sec = 0;
};

std::string default_test_url();
inline constexpr std::array<std::string_view, 5> kRegionCodes = {"HK", "TW", "JP", "KR", "US"};

void write_proxy_group(Lines& lines, const Json& request, const Json* health_check,
                       const std::optional<DefaultGroup>& default_group, const FailoverPolicy& policy,
                       const std::vector<std::string>& members);
void write_proxy_groups(Lines& lines, const SmartRoutingCatalogue& catalogue, const FailoverPolicy& policy,
                        bool all_regions);

// ---- Proxy entries for shadowsocks servers and the option block --------------

Lines proxy_option_block_lines();
CompileStatus write_proxies(Lines& lines, const Json& server, std::string_view name, const Json* uot_options,
                         bool add_option_block);
std::vector<std::string> unique_outbound_names(const std::vector<Json>& proxies);
CompileResult<std::string> edit_proxy_items(std::string_view text, bool add_option_block);
// Whether the text's "proxies:" block holds an entry, as edit_proxy_items finds them.
bool has_proxy_entries(std::string_view text);

// ---- tun section -------------------------------------------------------------

std::string tun_device_text(std::string_view text);
std::optional<std::string> tun_device_value(const Json* explicit_value, const Json* descriptor_value,
                                            const Json& request);
std::string set_tun_device_id(std::string_view text, const std::optional<std::string>& device);
// Adds a tun block for the device when the text has none.
void add_tun_block(Lines& lines, std::string_view device, bool stack_explicit);

}  // namespace vx::compiler
