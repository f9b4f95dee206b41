// The document writer of the node sources: general settings, proxies, the
// PROXY group, rules, then the text edits (desktop listeners, tun, mitm).
// Everything a request carries is written through the scalar writer or a
// rule item, so no request text adds keys, entries or documents.

#include "config/compiler/document_steps.h"

#include <algorithm>

#include "config/compiler/acl.h"
#include "config/compiler/mitm.h"
#include "config/compiler/section_writers.h"
#include "config/model/yaml_text.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kNodeNotReadable = "The node given as YAML text could not be read";
constexpr std::string_view kNoProxies = "The node source holds no proxy";

Json json_from_yaml(const config::YamlValue& value) {
  const config::YamlValue& v = config::drop_tags(value);
  switch (v.kind()) {
    case config::YamlKind::kNull: return nullptr;
    case config::YamlKind::kBool: return v.as_bool();
    case config::YamlKind::kUnsigned: return v.as_unsigned();
    case config::YamlKind::kNegative: return v.as_negative();
    case config::YamlKind::kFloat: return v.as_float();
    case config::YamlKind::kString: return v.text();
    case config::YamlKind::kSequence: {
      Json out = Json::array();
      for (const auto& item : v.items()) out.push_back(json_from_yaml(item));
      return out;
    }
    case config::YamlKind::kMapping: {
      Json out = Json::object();
      for (const auto& [key, item] : v.pairs()) {
        const config::YamlValue& k = config::drop_tags(key);
        if (k.is_string()) out[k.text()] = json_from_yaml(item);
      }
      return out;
    }
    default: return nullptr;
  }
}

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
    auto parsed = config::parse_yaml_text(yaml->get_ref<const std::string&>());
    if (!parsed.ok()) return compile_message(std::string(kNodeNotReadable) + ": " + parsed.error().message);
    Json document = json_from_yaml(parsed.value());
    std::vector<Json> out;
    if (const Json* proxies = json_member(document, "proxies"); proxies != nullptr && proxies->is_array()) {
      for (const Json& proxy : *proxies) {
        if (proxy.is_object()) out.push_back(proxy);
      }
    } else if (document.is_object()) {
      out.push_back(document);
    }
    if (out.empty()) return compile_message(std::string(kNodeNotReadable));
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

std::string scalar_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: return value.dump();
    case Json::value_t::string: return yaml_scalar(value.get_ref<const std::string&>());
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

std::string request_mode(const Json& request) {
  const Json* mode = json_member(request, "mode");
  return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "global" ? "global" : "rule";
}

CompileStatus write_general(DocumentDraft& draft) {
  bool ipv6 = read_request_ipv6(draft.node_source) || read_request_ipv6(draft.request);
  draft.lines.insert(draft.lines.end(), {"allow-lan: false", "mode: " + request_mode(draft.request), "log-level: info",
                                         std::string("ipv6: ") + (ipv6 ? "true" : "false")});
  return CompileStatus();
}

CompileStatus write_proxies_and_groups(DocumentDraft& draft) {
  VX_ASSIGN_OR_RETURN(std::vector<Json> proxies, node_proxies(draft.node_source));
  if (proxies.empty()) return compile_message(std::string(kNoProxies));
  std::vector<std::string> names = unique_outbound_names(proxies);
  const Json* uot = json_member(draft.request, "uot");
  Lines& lines = draft.lines;
  lines.emplace_back("proxies:");
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if (is_shadowsocks_entry(proxies[i])) {
      VX_TRY(write_proxies(lines, proxies[i], names[i], uot, false));
      continue;
    }
    lines.push_back("  - name: " + yaml_scalar(names[i]));
    for (const auto& member : proxies[i].items()) {
      if (member.key() == "name") continue;
      write_member(lines, 4, member.key(), member.value());
    }
  }

  lines.emplace_back("proxy-groups:");
  const Json* url_test = json_member(draft.node_source, "urlTest");
  std::optional<DefaultGroup> group;
  if (draft.default_group != nullptr) group = *draft.default_group;
  FailoverPolicy policy = failover_policy(draft.node_source);
  if (draft.smart_routing != nullptr) {
    write_proxy_groups(lines, *draft.smart_routing, policy, false);
  } else {
    write_proxy_group(lines, draft.request, url_test != nullptr && url_test->is_object() ? url_test : nullptr, group,
                      policy, names);
  }
  // Further groups named by a proxy configuration: a choice among all proxies.
  if (const Json* extra = json_member(draft.node_source, "proxyGroups"); extra != nullptr && extra->is_array()) {
    std::vector<std::string> seen = {"PROXY", "DIRECT", "REJECT", "GLOBAL"};
    for (const Json& name : *extra) {
      if (!name.is_string()) continue;
      std::string trimmed(trim_white(name.get_ref<const std::string&>()));
      if (trimmed.empty() || std::find(seen.begin(), seen.end(), trimmed) != seen.end()) continue;
      seen.push_back(trimmed);
      lines.push_back("  - name: " + yaml_scalar(trimmed));
      lines.emplace_back("    type: select");
      lines.emplace_back("    proxies:");
      for (const auto& member : names) lines.push_back("      - " + yaml_scalar(member));
    }
  }
  return CompileStatus();
}

CompileStatus write_rules(DocumentDraft& draft) {
  const Json& request = draft.request;
  std::optional<CompiledAcl> acl;
  if (const Json* text = json_member(request, "acl"); text != nullptr && text->is_string()) {
    VX_ASSIGN_OR_RETURN(acl, compile_acl_text(sanitize_acl_text(text->get_ref<const std::string&>())));
  } else {
    acl = CompiledAcl{RuleAction::Proxy, {}};
  }
  if (auto target = final_match_target(std::nullopt, request)) acl->final_action = *target;
  const Json* flag = json_member(request, "rejectQuic");
  bool reject_quic = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  std::vector<std::uint16_t> blocked = read_port_list(json_member(request, "blockedPorts"));
  std::vector<std::string> request_rules = read_text_list(json_member(draft.node_source, "rules"));
  if (request_rules.empty()) request_rules = read_text_list(json_member(request, "rules"));
  const Json* china = json_member(request, "routeChinaThroughProxy");
  std::vector<std::string> leading =
      geosite_rules(request, china != nullptr && china->is_boolean() && china->get<bool>());
  if (draft.smart_routing != nullptr) {
    for (auto& line : write_smart_rule_lines(draft.smart_routing->rules)) leading.push_back(std::move(line));
  }
  VX_ASSIGN_OR_RETURN(std::vector<std::string> rules,
                      write_rules_section(acl, request_mode(request), reject_quic, blocked,
                                          read_text_list(json_member(request, "bypassDomains")), request_rules, {},
                                          leading));
  std::optional<bool> bt;
  if (const Json* block = json_member(request, "blockBitTorrent"); block != nullptr && block->is_boolean()) {
    bt = block->get<bool>();
  }
  write_rule_lines(draft.lines, apply_bt_rules(rules, bt, blocked));
  return CompileStatus();
}

CompileStatus apply_text_edits(DocumentDraft& draft) {
  std::string text = join_yaml_lines(draft.lines);
  VX_ASSIGN_OR_RETURN(text, apply_desktop_options(draft.request, text));
  text = set_tun_device_id(text, tun_device_value(json_member(draft.request, "tunDevice"),
                                                  json_member(draft.request, "tunDescriptor"), draft.request));
  VX_ASSIGN_OR_RETURN(text, write_mitm_section(std::move(text), draft.request));
  if (const Json* flag = json_member(draft.request, "preconnect"); flag != nullptr && flag->is_boolean()) {
    VX_ASSIGN_OR_RETURN(text, edit_proxy_items(text, flag->get<bool>()));
  }
  draft.lines = split_yaml_lines(text);
  return CompileStatus();
}

}  // namespace

std::vector<DocumentStep> node_document_steps() {
  return {write_general, write_proxies_and_groups, write_rules, apply_text_edits};
}

std::vector<DocumentStep> remote_document_steps() { return {apply_text_edits}; }

}  // namespace vx::compiler
