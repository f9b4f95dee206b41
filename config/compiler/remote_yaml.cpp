// The remote YAML source: a whole proxy-core document fetched elsewhere,
// checked like an imported document and described by a routing inspection.
#include <algorithm>
#include <map>

#include "common/utf8.h"
#include "config/compiler/proxies_import.h"
#include "config/compiler/remote_model.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/sources.h"
#include "config/compiler/section_writers.h"
#include "config/compiler/writer_options.h"
#include "config/expr/listener_checks.h"
#include "yaml/yaml_text.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kInvalidRemoteYaml = "Invalid remote YAML source";
constexpr std::string_view kUnsupported = "Remote configuration is not supported";

using yaml::YamlValue;

// The inspection shows what the routing model accepted; the only diagnostics
// left are proxies that the model lets through but that weaken the tunnel.
RoutingInspection inspect_model(const RemoteRoutingModel& model, const YamlValue& document) {
  RoutingInspection inspection;
  inspection.digest = model.digest;
  inspection.default_target = model.final_target;
  for (const RemoteProxy& proxy : model.proxies) inspection.proxies.push_back({proxy.name, proxy.server, proxy.port});
  for (const RemoteGroup& group : model.groups) {
    inspection.groups.push_back({group.name, group.type, group.members, group.visible});
  }
  for (const RemoteRuleProvider& provider : model.rule_providers) {
    RoutingInspection::Resource resource;
    resource.name = provider.name;
    resource.url = provider.url;
    resource.behavior = provider.behavior;
    resource.format = provider.format;
    resource.proxy = provider.proxy;
    resource.interval = provider.interval;
    inspection.resources.push_back(std::move(resource));
  }
  inspection.selections = model.selections;

  const YamlValue& top = yaml::drop_tags(document);
  const YamlValue* proxies = top.find("proxies");
  if (proxies == nullptr || !yaml::drop_tags(*proxies).is_sequence()) return inspection;
  const auto& entries = yaml::drop_tags(*proxies).items();
  for (std::size_t i = 0; i < entries.size() && i < model.proxies.size(); ++i) {
    const YamlValue& entry = yaml::drop_tags(entries[i]);
    const YamlValue* skip = entry.is_mapping() ? entry.find("skip-cert-verify") : nullptr;
    if (skip != nullptr && yaml::drop_tags(*skip).is_bool() && yaml::drop_tags(*skip).as_bool()) {
      inspection.diagnostics.push_back("proxy '" + model.proxies[i].name + "' turns off certificate checks");
    }
  }
  return inspection;
}

// The user's earlier choice of a select group becomes its first member, the
// member the core starts with; the other members keep their order.
void put_selections_first(YamlValue& document, const std::map<std::string, std::string>& selections) {
  const YamlValue& top = yaml::drop_tags(document);
  const YamlValue* groups = top.find("proxy-groups");
  if (groups == nullptr || selections.empty()) return;
  YamlValue edited = yaml::drop_tags(*groups);
  for (YamlValue& entry : edited.mutable_items()) {
    YamlValue& group = entry.is_tagged() ? entry.mutable_inner() : entry;
    if (!group.is_mapping()) continue;
    const YamlValue* name = group.find("name");
    if (name == nullptr || !yaml::drop_tags(*name).is_string()) continue;
    auto chosen = selections.find(yaml::drop_tags(*name).text());
    if (chosen == selections.end()) continue;
    for (auto& [key, value] : group.mutable_pairs()) {
      if (!key.is_string() || key.text() != "proxies") continue;
      YamlValue& members = value.is_tagged() ? value.mutable_inner() : value;
      if (!members.is_sequence()) break;
      auto& items = members.mutable_items();
      auto it = std::find_if(items.begin(), items.end(), [&](const YamlValue& m) {
        return yaml::drop_tags(m).is_string() && yaml::drop_tags(m).text() == chosen->second;
      });
      if (it != items.end()) std::rotate(items.begin(), it, it + 1);
      break;
    }
  }
  set_top_level_key(document, "proxy-groups", std::move(edited));
}

// "isVisible" is the client's own mark on a group (the inspection shows it);
// the core is not given it.
void drop_group_visibility(YamlValue& document) {
  const YamlValue* groups = yaml::drop_tags(document).find("proxy-groups");
  if (groups == nullptr || !yaml::drop_tags(*groups).is_sequence()) return;
  YamlValue edited = yaml::drop_tags(*groups);
  for (YamlValue& entry : edited.mutable_items()) {
    YamlValue& group = entry.is_tagged() ? entry.mutable_inner() : entry;
    if (!group.is_mapping()) continue;
    auto& pairs = group.mutable_pairs();
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const yaml::YamlPair& p) { return p.first.is_string() && p.first.text() == "isVisible"; }),
                pairs.end());
  }
  set_top_level_key(document, "proxy-groups", std::move(edited));
}

// Global mode: the local-network lines and the user's blocked ports and direct
// domains of the node documents, then everything else to the chosen outbound.
CompileStatus route_everything_to(YamlValue& document, const WriterOptions& options, const std::string& target) {
  VX_ASSIGN_OR_RETURN(std::vector<std::string> rules,
                      write_rules_section(std::nullopt, "global", options.block_quic, options.blocked_ports,
                                          options.direct_domains, {}, {}, {}));
  drop_match_rules(rules);
  rules.push_back("MATCH," + target);
  set_top_level_key(document, "rules", string_list_to_sequence(rules));
  return CompileStatus();
}

}  // namespace

CompileResult<CompileResponse> compile_remote_yaml(const Json& request) {
  const Json& remote = request.at("remoteYaml");
  if (!remote.is_object()) return compile_error_from_text(kInvalidRemoteYaml);
  for (const auto& member : remote.items()) {
    if (member.key() != "content" && member.key() != "inspectOnly" && member.key() != "selections" &&
        member.key() != "globalTarget") {
      return compile_error_from_text(kInvalidRemoteYaml);
    }
  }
  bool inspect_only = false;
  if (auto it = remote.find("inspectOnly"); it != remote.end()) {
    if (!it->is_boolean()) return compile_error_from_text(kInvalidRemoteYaml);
    inspect_only = it->get<bool>();
  }
  // The user's earlier choices in the document's select groups; null counts as none.
  const Json* initial_selections = nullptr;
  if (auto it = remote.find("selections"); it != remote.end() && !it->is_null()) initial_selections = &*it;
  // The outbound that takes all traffic in global mode; null counts as none.
  std::optional<std::string> global_target;
  if (auto it = remote.find("globalTarget"); it != remote.end() && !it->is_null()) {
    if (!it->is_string()) return compile_error_from_text(kInvalidRemoteYaml);
    global_target = it->get<std::string>();
  }
  auto content_it = remote.find("content");
  if (content_it == remote.end() || !content_it->is_string() ||
      trim_unicode_white_space(content_it->get_ref<const std::string&>()).empty()) {
    return compile_error_from_text("Remote YAML content is required");
  }
  const std::string& content = content_it->get_ref<const std::string&>();
  VX_ASSIGN_OR_RETURN(WriterOptions options, read_writer_options(request));
  std::optional<bool> ipv6;
  if (const Json* value = json_member(request, "ipv6"); value != nullptr && !value->is_null()) {
    if (!value->is_boolean()) return remote_error(11, "Invalid ipv6 setting");
    ipv6 = value->get<bool>();
  }

  VX_ASSIGN_OR_RETURN(YamlValue document, parse_remote_yaml(content));
  VX_TRY(normalize_remote_top_level_keys(document));
  // Routing first: its refusals name what the compiled document could not run.
  VX_ASSIGN_OR_RETURN(RemoteRoutingModel model, read_remote_routing_model(content, document, initial_selections));
  VX_TRY(parse_document_proxies(document));
  drop_group_visibility(document);
  // The configuration checks read the document as the core will; their own
  // text may quote document values, so only the verdict and the first
  // unsupported field's path are reported.
  auto checks = expr::check_document_listeners(yaml::emit_yaml_text(document));
  if (!checks.ok()) return remote_error(11, std::string(kUnsupported));
  if (!checks->unsupported.empty()) {
    return remote_error(11, std::string(kUnsupported) + ": " + checks->unsupported.front().path);
  }

  CompileResponse response;
  response.routing = inspect_model(model, document);
  if (inspect_only) {
    response.yaml = content;
    return response;
  }
  set_top_level_key(document, "mode", YamlValue::string("rule"));
  if (ipv6) set_top_level_key(document, "ipv6", YamlValue::boolean(*ipv6));
  put_selections_first(document, model.selections);
  if (options.global) {
    if (!global_target) return compile_error_from_text("Choose a global outbound for this remote document");
    bool known = std::any_of(model.proxies.begin(), model.proxies.end(),
                             [&](const RemoteProxy& p) { return p.name == *global_target; }) ||
                 std::any_of(model.groups.begin(), model.groups.end(),
                             [&](const RemoteGroup& g) { return g.name == *global_target; });
    if (!known) return compile_error_from_text("Remote global outbound is missing");
    VX_TRY(route_everything_to(document, options, *global_target));
  }

  std::optional<Selection> selection;
  Json empty_node = Json::object();
  DocumentDraft draft{request, options, empty_node, nullptr, selection, false, nullptr,
                      split_yaml_lines(yaml::emit_yaml_text(document))};
  for (DocumentStep step : compiler_sections().remote_document_steps) {
    auto status = step(draft);
    if (!status.ok()) return std::move(status).error();
  }
  response.yaml = join_yaml_lines(draft.lines);
  response.selection = std::move(selection);
  return response;
}

}  // namespace vx::compiler
