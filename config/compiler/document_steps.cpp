// The document writer of the node sources: general settings, proxies, the
// PROXY group, rule providers and rules, the adjustments of the written rules
// block, then the text edits (desktop listeners, flow log, tun, mitm, the
// proxy option block).
// Everything a request carries is written through the scalar writer or a
// rule item, so no request text adds keys, entries or documents.

#include "config/compiler/document_steps.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "config/compiler/acl.h"
#include "config/compiler/mitm.h"
#include "config/compiler/section_writers.h"
#include "config/compiler/writer_options.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kNodeNotReadable = "The node given as YAML text could not be read";

// The proxy objects of the node source: "servers", a node given as YAML text
// (one proxy mapping, or a document with "proxies"), or the node object itself.
CompileResult<std::vector<Json>> node_proxies(const Json& node_source) {
  if (const Json* servers = json_member(node_source, "servers"); servers != nullptr && servers->is_array()) {
    std::vector<Json> out;
    for (const Json& server : *servers) {
      if (server.is_object()) out.push_back(server);
    }
    return out;
  }
  if (const Json* yaml = json_member(node_source, "yaml"); yaml != nullptr && yaml->is_string()) {
    auto parsed = yaml::parse_yaml_text(yaml->get_ref<const std::string&>());
    if (!parsed.ok()) return compile_message(std::string(kNodeNotReadable) + ": " + parsed.error().message);
    Json document = yaml_to_json(parsed.value());
    // A document whose "proxies" list is empty names no proxy, like an empty
    // node object; only text that is no mapping is unreadable as a node.
    std::vector<Json> out;
    if (const Json* proxies = json_member(document, "proxies"); proxies != nullptr && proxies->is_array()) {
      for (const Json& proxy : *proxies) {
        if (proxy.is_object()) out.push_back(proxy);
      }
    } else if (document.is_object()) {
      out.push_back(document);
    } else {
      return compile_message(std::string(kNodeNotReadable));
    }
    return out;
  }
  if (node_source.is_object() && !node_source.empty()) return std::vector<Json>{node_source};
  return std::vector<Json>{};
}

bool is_shadowsocks_entry(const Json& proxy) {
  for (auto key : {"type", "protocolType"}) {
    const Json* value = json_member(proxy, key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return true;  // write_proxies names the bad key
    std::string kind = ascii_lower(trim_white(value->get_ref<const std::string&>()));
    if (kind.empty()) continue;
    return kind == "ss" || kind == "shadowsocks" || kind == "ssr" || kind == "shadowsocksr";
  }
  return true;
}

// A member's value as the node gave it: a node given as YAML text may hold
// what JSON has no numeral for (an integer past 64 bits, an infinity, NaN),
// which YAML spells so that it reads back as the same number.
std::string scalar_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return value.dump();
    case Json::value_t::number_float: {
      const double f = value.get<double>();
      if (std::isnan(f)) return ".nan";
      if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
      return value.dump();
    }
    case Json::value_t::string: return yaml_scalar(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      if (auto digits = yaml_big_integer_text(value)) return *digits;
      return "null";
    default: return "null";
  }
}

// A JSON value as block YAML under a key at `indent`; keys and strings are
// scalars, so a member of a server object stays inside its entry.
void write_member(Lines& lines, std::size_t indent, std::string_view key, const Json& value) {
  std::string head = std::string(indent, ' ') + yaml_scalar(key) + ":";
  if (value.is_object() && !value.empty()) {
    lines.push_back(head);
    for (const auto& item : value.items()) write_member(lines, indent + 2, item.key(), item.value());
  } else if (value.is_array() && !value.empty()) {
    lines.push_back(head);
    for (const Json& item : value) {
      if (item.is_object() && !item.empty()) {
        bool first = true;
        for (const auto& member : item.items()) {
          Lines nested;
          write_member(nested, indent + 4, member.key(), member.value());
          nested.front().replace(0, indent + 4, std::string(indent + 2, ' ') + (first ? "- " : "  "));
          lines.insert(lines.end(), nested.begin(), nested.end());
          first = false;
        }
      } else if (item.is_object() || item.is_array()) {
        lines.push_back(std::string(indent + 2, ' ') + "- " + (item.is_object() ? "{}" : "[]"));
      } else {
        lines.push_back(std::string(indent + 2, ' ') + "- " + scalar_text(item));
      }
    }
  } else if (value.is_object()) {
    lines.push_back(head + " {}");
  } else if (value.is_array()) {
    lines.push_back(head + " []");
  } else {
    lines.push_back(head + " " + scalar_text(value));
  }
}

FailoverPolicy failover_policy(const Json& node_source) {
  FailoverPolicy policy{"", 3, 2, 60};
  const Json* selection = json_member(node_source, "selection");
  if (selection == nullptr) return policy;
  if (const Json* strategy = json_member(*selection, "strategy"); strategy != nullptr && strategy->is_string()) {
    policy.runtime_strategy = strategy->get<std::string>();
  }
  if (const Json* failover = json_member(*selection, "failover")) {
    if (auto n = json_unsigned(json_member(*failover, "failThreshold"))) policy.fail_threshold = *n;
    if (auto n = json_unsigned(json_member(*failover, "successThreshold"))) policy.success_threshold = *n;
    if (auto n = json_unsigned(json_member(*failover, "switchCooldownSec"))) policy.switch_cooldown_sec = *n;
  }
  return policy;
}

// Routing modes are expressed by the rules (global mode ends in MATCH,PROXY
// after the local-network lines), so the core always runs in rule mode.
CompileStatus write_general(DocumentDraft& draft) {
  bool ipv6 = read_request_ipv6(draft.node_source) || read_request_ipv6(draft.request);
  draft.lines.insert(draft.lines.end(), {"allow-lan: false", "mode: rule", "log-level: info",
                                         std::string("ipv6: ") + (ipv6 ? "true" : "false")});
  if (draft.options.fake_ip) draft.lines.insert(draft.lines.end(), {"dns:", "  enable: true", "  enhanced-mode: fake-ip"});
  return CompileStatus();
}

// One proxy entry: shadowsocks servers through their own writer, anything else
// member by member. Catalogue nodes carry their id and flag for the compiler
// only; those stay out of the entry.
CompileStatus write_proxy_entry(Lines& lines, const Json& proxy, const std::string& name, bool catalogue_node) {
  if (is_shadowsocks_entry(proxy)) return write_proxies(lines, proxy, name, nullptr, false);
  lines.push_back("  - name: " + yaml_scalar(name));
  for (const auto& member : proxy.items()) {
    if (member.key() == "name") continue;
    if (catalogue_node && (member.key() == "id" || member.key() == "flag")) continue;
    write_member(lines, 4, member.key(), member.value());
  }
  return CompileStatus();
}

CompileStatus write_proxies_and_groups(DocumentDraft& draft) {
  Lines& lines = draft.lines;
  FailoverPolicy policy = failover_policy(draft.node_source);
  if (draft.smart_routing != nullptr) {
    // Smart routing: the catalogue's nodes are the proxies, under the node
    // proxy names its groups and rules name.
    lines.emplace_back("proxies:");
    for (const Json& node : draft.smart_routing->nodes) {
      VX_TRY(write_proxy_entry(lines, node, json_member(node, "name")->get<std::string>(), true));
    }
    lines.emplace_back("proxy-groups:");
    write_proxy_groups(lines, *draft.smart_routing, policy, false);
    return CompileStatus();
  }

  // A node source without proxies (an empty request among them) compiles to
  // a document with none and a "PROXY" group without members.
  VX_ASSIGN_OR_RETURN(std::vector<Json> proxies, node_proxies(draft.node_source));
  std::vector<std::string> names = unique_outbound_names(proxies);
  lines.emplace_back(proxies.empty() ? "proxies: []" : "proxies:");
  // In global mode the local-rules source hands its catalogue over as servers.
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    VX_TRY(write_proxy_entry(lines, proxies[i], names[i], draft.local_rules));
  }

  lines.emplace_back("proxy-groups:");
  const Json* url_test = json_member(draft.node_source, "urlTest");
  std::optional<DefaultGroup> group;
  if (draft.default_group != nullptr) group = *draft.default_group;
  write_proxy_group(lines, draft.request, url_test != nullptr && url_test->is_object() ? url_test : nullptr, group,
                    policy, names);
  // Further groups named by a proxy configuration: a choice among all proxies.
  auto extra = resolve_proxy_group_list(collect_request_strings(draft.node_source, "proxyGroups"), draft.request);
  if (extra) {
    std::unordered_set<std::string> taken(names.begin(), names.end());
    std::unordered_set<std::string> seen = {"PROXY", "DIRECT", "REJECT", "GLOBAL"};
    for (const std::string& name : *extra) {
      if (!seen.insert(name).second) continue;
      if (taken.count(name) != 0) return compile_message("proxyGroups names a proxy: " + name);
      lines.push_back("  - name: " + yaml_scalar(name));
      lines.emplace_back("    type: select");
      lines.emplace_back("    proxies:");
      for (const auto& member : names) lines.push_back("      - " + yaml_scalar(member));
    }
  }
  return CompileStatus();
}

std::string rule_set_format_of_path(std::string_view path) {
  std::string lower = ascii_lower(path);
  auto ends_with = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".mrs")) return "mrs";
  if (ends_with(".yaml") || ends_with(".yml")) return "yaml";
  return "text";
}

void write_file_rule_provider(Lines& lines, std::string_view name, std::string_view behavior, std::string_view format,
                              std::string_view path) {
  lines.push_back("  " + yaml_scalar(name) + ":");
  lines.emplace_back("    type: file");
  lines.push_back("    behavior: " + yaml_scalar(behavior));
  lines.push_back("    format: " + yaml_scalar(format));
  lines.push_back("    path: " + yaml_scalar(path));
}

CompileStatus write_rules(DocumentDraft& draft) {
  const Json& request = draft.request;
  const WriterOptions& options = draft.options;
  std::optional<CompiledAcl> acl;
  std::vector<std::string> leading;
  if (!options.global) {
    VX_ASSIGN_OR_RETURN(acl, read_writer_acl(options));
    if (!acl) acl = CompiledAcl{RuleAction::Proxy, {}};
    if (auto target = final_match_target(options.smart_fallback, request)) acl->final_action = *target;
    leading = geosite_rules(request, options.china_through_proxy);
    if (draft.smart_routing != nullptr) {
      for (auto& line : write_smart_rule_lines(draft.smart_routing->rules)) leading.push_back(std::move(line));
    }
    // The rule sets the smart lines name: the geosite file and each smart
    // rule's downloaded snapshot.
    bool geosite = options.geosite_rule_set_path.has_value();
    bool smart = draft.smart_routing != nullptr && !draft.smart_routing->rules.empty();
    if (geosite || smart) draft.lines.emplace_back("rule-providers:");
    if (geosite) {
      write_file_rule_provider(draft.lines, kGeositeRuleSetName, "domain",
                               rule_set_format_of_path(*options.geosite_rule_set_path), *options.geosite_rule_set_path);
    }
    if (smart) {
      for (const SmartRule& rule : draft.smart_routing->rules) {
        write_file_rule_provider(draft.lines, smart_rule_set_name(rule.id), rule.resource.behavior,
                                 rule.resource.format, rule.resource.path);
      }
    }
  }
  std::vector<std::string> request_rules = read_text_list(json_member(draft.node_source, "rules"));
  if (request_rules.empty()) request_rules = read_text_list(json_member(request, "rules"));
  VX_ASSIGN_OR_RETURN(std::vector<std::string> rules,
                      write_rules_section(acl, options.global ? "global" : "rule", options.block_quic,
                                          options.blocked_ports, options.direct_domains, request_rules, {}, leading));
  write_rule_lines(draft.lines, rules);
  return CompileStatus();
}

// The adjustments of the written rules block: the BitTorrent lines, and the
// routing policy's version taken from the rules the block then holds, so
// the version names exactly the policy the document carries.
CompileStatus adjust_rules(DocumentDraft& draft) {
  const WriterOptions& options = draft.options;
  if (!options.block_bt.has_value() && !options.fake_ip) return CompileStatus();
  VX_ASSIGN_OR_RETURN(std::vector<std::string> rules, read_rules_block(draft.lines));
  if (options.block_bt.has_value()) {
    rules = apply_bt_rules(std::move(rules), options.block_bt, options.blocked_ports);
    replace_rules_block(draft.lines, rules);
  }
  if (options.fake_ip) {
    // Fake addresses stand for answers the routing policy gave: the DNS
    // section names the policy it serves, so a changed policy reads as new.
    const bool smart = draft.smart_routing != nullptr;
    std::string digest = smart_routing_policy_digest(rules, smart ? &draft.smart_routing->rules : nullptr);
    auto dns = std::find(draft.lines.begin(), draft.lines.end(), "dns:");
    if (dns != draft.lines.end()) {
      const auto end = find_section_end(draft.lines, static_cast<std::size_t>(dns - draft.lines.begin()));
      draft.lines.insert(draft.lines.begin() + static_cast<std::ptrdiff_t>(end), routing_policy_version_line(digest));
    }
  }
  return CompileStatus();
}

// The request's flow log replaces any flow-log block of the text: a document
// never picks the file the core writes.
std::string apply_flow_log(std::string text, const WriterOptions& options) {
  text = remove_flow_log_section(text);
  if (!options.flow_log_path) return text;
  text += "flow-log:\n  path: " + yaml_scalar(*options.flow_log_path) + "\n";
  if (options.flow_log_expires_at_unix_ms) {
    text += "  expires-at-unix-ms: " + std::to_string(*options.flow_log_expires_at_unix_ms) + "\n";
  }
  return text;
}

CompileStatus apply_text_edits(DocumentDraft& draft) {
  const WriterOptions& options = draft.options;
  std::string text = join_yaml_lines(draft.lines);
  VX_ASSIGN_OR_RETURN(text, apply_desktop_options(draft.request, text));
  text = apply_flow_log(std::move(text), options);
  text = set_tun_device_id(text, options.tun_device);
  VX_ASSIGN_OR_RETURN(text, write_mitm_section(std::move(text), draft.request));
  if (options.tcp_pre_optimization) {
    // The block goes to the entries there are: a document without proxies
    // compiles with the option as it does without it.
    const bool add = *options.tcp_pre_optimization && has_proxy_entries(text);
    VX_ASSIGN_OR_RETURN(text, edit_proxy_items(text, add));
  }
  draft.lines = split_yaml_lines(text);
  return CompileStatus();
}

}  // namespace

std::vector<DocumentStep> node_document_steps() {
  return {write_general, write_proxies_and_groups, write_rules, adjust_rules, apply_text_edits};
}

std::vector<DocumentStep> remote_document_steps() { return {apply_text_edits}; }

}  // namespace vx::compiler
