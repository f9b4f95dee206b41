// The remote YAML source: a whole proxy-core document fetched elsewhere,
// checked like an imported document and described by a routing inspection.
#include "common/utf8.h"
#include "config/compiler/proxies_import.h"
#include "config/compiler/remote_model.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/sources.h"
#include "config/model/config_reader.h"

namespace vx::compiler {
namespace {

constexpr std::size_t kMaxRemoteYamlBytes = 8u * 1024 * 1024;
constexpr std::string_view kInvalidRemoteYaml = "Invalid remote YAML source";

using config::YamlValue;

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

  const YamlValue& top = config::drop_tags(document);
  const YamlValue* proxies = top.find("proxies");
  if (proxies == nullptr || !config::drop_tags(*proxies).is_sequence()) return inspection;
  const auto& entries = config::drop_tags(*proxies).items();
  for (std::size_t i = 0; i < entries.size() && i < model.proxies.size(); ++i) {
    const YamlValue& entry = config::drop_tags(entries[i]);
    const YamlValue* skip = entry.is_mapping() ? entry.find("skip-cert-verify") : nullptr;
    if (skip != nullptr && config::drop_tags(*skip).is_bool() && config::drop_tags(*skip).as_bool()) {
      inspection.diagnostics.push_back("proxy '" + model.proxies[i].name + "' turns off certificate checks");
    }
  }
  return inspection;
}

std::vector<std::string> content_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t lf = content.find('\n', start);
    std::size_t end = lf == std::string::npos ? content.size() : lf;
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

CompileResult<CompileResponse> compile_remote_yaml(const Json& request) {
  const Json& remote = request.at("remoteYaml");
  if (!remote.is_object()) return compile_error_from_text(kInvalidRemoteYaml);
  for (const auto& member : remote.items()) {
    if (member.key() != "content" && member.key() != "inspectOnly" && member.key() != "selections") {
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
  auto content_it = remote.find("content");
  if (content_it == remote.end() || !content_it->is_string() ||
      trim_unicode_white_space(content_it->get_ref<const std::string&>()).empty()) {
    return compile_error_from_text("Remote YAML content is required");
  }
  const std::string& content = content_it->get_ref<const std::string&>();
  if (content.size() > kMaxRemoteYamlBytes) return compile_error_from_text("Remote YAML content is too large");

  VX_ASSIGN_OR_RETURN(YamlValue document, parse_remote_yaml(content));
  VX_TRY(normalize_remote_top_level_keys(document));
  // Routing first: its refusals name what the compiled document could not run.
  VX_ASSIGN_OR_RETURN(RemoteRoutingModel model, read_remote_routing_model(content, document, initial_selections));
  if (auto imported = parse_document_proxies(document); !imported.ok()) return std::move(imported).error();
  // The listener checks read the whole document as the core would; their own
  // text may quote document values, so only the verdict is reported.
  if (!config::read_document_for_checks(document).ok()) return remote_error(11, "Remote configuration is not supported");

  CompileResponse response;
  response.routing = inspect_model(model, document);
  if (inspect_only) {
    response.yaml = content;
    return response;
  }
  std::optional<Selection> selection;
  Json empty_node = Json::object();
  DocumentDraft draft{request, empty_node, nullptr, selection, false, nullptr, content_lines(content)};
  for (DocumentStep step : compiler_sections().remote_document_steps) {
    auto status = step(draft);
    if (!status.ok()) return std::move(status).error();
  }
  for (const std::string& line : draft.lines) {
    response.yaml += line;
    response.yaml += '\n';
  }
  response.selection = std::move(selection);
  return response;
}

}  // namespace vx::compiler
