// The "localRules" source: the service's line catalogue compiled through the
// smart-routing path, with a "PROXY" group of the selected lines put in.
#include "config/compiler/local_proxy_group.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/section_writers.h"
#include "config/compiler/smart_routing.h"
#include "config/compiler/sources.h"
#include "config/compiler/writer_options.h"

#include "common/utf8.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kInvalidLocalRules = "Invalid localRules configuration";
constexpr std::string_view kSelectionMessage = "localRules selection must be auto or a region selection";

struct LocalRulesSelection {
  bool automatic = true;
  std::string region;
};

CompileResult<LocalRulesSelection> read_selection(const Json& local_rules) {
  auto it = local_rules.find("selection");
  if (it == local_rules.end() || !it->is_object()) return compile_error_from_text("Invalid localRules selection");
  const Json& selection = *it;
  auto kind = selection.find("kind");
  if (kind == selection.end() || !kind->is_string()) return compile_error_from_text(kSelectionMessage);
  const std::string& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "auto") {
    if (selection.size() != 1) return compile_error_from_text(kSelectionMessage);
    return LocalRulesSelection{};
  }
  if (kind_text != "region") return compile_error_from_text(kSelectionMessage);
  for (const auto& member : selection.items()) {
    if (member.key() != "kind" && member.key() != "region") return compile_error_from_text(kSelectionMessage);
  }
  auto region = selection.find("region");
  if (region == selection.end() || !region->is_string() ||
      trim_unicode_white_space(region->get_ref<const std::string&>()).empty()) {
    return compile_error_from_text("localRules region selection requires a region");
  }
  std::string code(trim_unicode_white_space(region->get_ref<const std::string&>()));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return LocalRulesSelection{false, std::move(code)};
}

}  // namespace

CompileResult<CompileResponse> compile_local_rules(const Json& request) {
  const Json& local_rules = request.at("localRules");
  if (!local_rules.is_object()) return compile_error_from_text("localRules must be an object");
  for (const auto& member : local_rules.items()) {
    if (member.key() != "selection" && member.key() != "nodes" && member.key() != "rules") {
      return compile_error_from_text(kInvalidLocalRules);
    }
  }
  auto nodes = local_rules.find("nodes");
  if (nodes == local_rules.end() || !nodes->is_array() || nodes->empty()) {
    return compile_error_from_text("localRules requires a non-empty node catalogue");
  }
  auto selection = read_selection(local_rules);
  if (!selection.ok()) return std::move(selection).error();
  bool global = is_global_proxy_mode(request);
  Json rules = Json::array();
  if (auto it = local_rules.find("rules"); it != local_rules.end()) {
    if (!global && !it->is_array()) return compile_error_from_text("localRules requires a rules array");
    if (!global) rules = *it;
  }

  Json default_node = Json::object();
  const Json& first = nodes->front();
  if (first.is_object() && first.contains("id")) default_node["id"] = first.at("id");
  Json smart_routing = Json::object();
  smart_routing["nodes"] = *nodes;
  smart_routing["rules"] = std::move(rules);
  Json smart_request = Json::object();
  smart_request["smartRouting"] = smart_routing;
  auto catalogue = compile_smart_routing(smart_request, default_node);
  if (!catalogue.ok()) return std::move(catalogue).error();
  if (!catalogue.value()) return compile_error_from_text(kInvalidLocalRules);

  const std::vector<Json>& catalogue_nodes = catalogue.value()->nodes;
  std::vector<std::string> names = selection->automatic
                                       ? collect_node_names(catalogue_nodes)
                                       : collect_node_names_by_flag(catalogue_nodes, selection->region);
  if (!selection->automatic && names.empty()) {
    return compile_error_from_text("localRules region selection has no authorized nodes: " + selection->region);
  }
  const CompilerSections& sections = compiler_sections();
  Json group = sections.build_local_proxy_group(selection->automatic ? "url-test" : "fallback", names);

  // The request without its catalogue, which can be large, rather than a
  // copy that then drops it.
  Json writer_request = Json::object();
  for (const auto& member : request.items()) {
    if (member.key() != "localRules") writer_request[member.key()] = member.value();
  }
  Json node_source;
  if (global) {
    Json servers = Json::array();
    for (const Json& node : catalogue_nodes) servers.push_back(node);
    node_source = Json::object({{"servers", std::move(servers)}});
  } else {
    writer_request["smartRouting"] = std::move(smart_routing);
    node_source = std::move(default_node);
  }
  std::optional<Selection> slot;
  auto text = write_compiled_document(writer_request, node_source, nullptr, slot, true);
  if (!text.ok()) return std::move(text).error();
  // Putting the group in rewrites the whole document, which keeps no comment;
  // the candidates line is the bridge's, not the core's, and is carried over.
  std::string compiled = std::move(text).value();
  std::string candidates(leading_desktop_proxy_candidates_line(compiled));
  auto with_group = sections.put_proxy_group(compiled.substr(candidates.size()), std::move(group));
  if (!with_group.ok()) return std::move(with_group).error();
  return CompileResponse{candidates + std::move(with_group).value(), std::nullopt, std::nullopt};
}

}  // namespace vx::compiler
