#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/utf8.h"
#include "common/json_writer.h"
#include "config/compiler/compiler.h"
#include "config/compiler/reference_check.h"
#include "config/compiler/share_links.h"
#include "config/compiler/sources.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kUrlTestWithYaml = "urlTest cannot be combined with a yaml node source";
constexpr std::string_view kUrlTestWithPlan = "urlTest cannot be combined with a selection plan";
constexpr std::string_view kUrlTestWithConfiguration = "urlTest cannot be combined with a proxy configuration";
constexpr std::string_view kBlankYaml = "yaml node source must be a non-empty text";

bool has(const Json& object, std::string_view key) { return object.contains(key); }
bool is_set(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool holds_any(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (has(object, key)) return true;
  }
  return false;
}

CompileResult<CompileResponse> compile_node_source(const Json& request, Json node_source,
                                                   std::optional<DefaultGroup> default_group,
                                                   std::optional<Selection> selection) {
  auto text = write_compiled_document(request, node_source, default_group ? &*default_group : nullptr, selection,
                                      false);
  if (!text.ok()) return std::move(text).error();
  return CompileResponse{std::move(text).value(), std::move(selection), std::nullopt};
}

}  // namespace

namespace {

// Picks the one source of the request and compiles it.
CompileResult<CompileResponse> compile_source(const Json& request) {
  if (!request.is_object()) return compile_error_from_text("Invalid " + std::string(kRequestNoun));

  if (has(request, "rizavDocument")) {
    for (const auto& member : request.items()) {
      if (member.key() != "rizavDocument") {
        return compile_error_from_text(
            "rizavDocument cannot be combined with other configuration sources or settings: " + member.key());
      }
    }
    return compile_rizav_document(request);
  }
  const CompilerSections& sections = compiler_sections();
  if (has(request, "remoteYaml")) {
    VX_TRY(sections.reject_conflicting_keys(request,
                                            {"node", "plan", "yaml", "configuration", "localRules", "smartRouting"}));
    return compile_remote_yaml(request);
  }
  if (has(request, "localRules")) {
    if (holds_any(request, {"node", "plan", "yaml", "configuration", "smartRouting", "urlTest"})) {
      return compile_error_from_text("localRules cannot be combined with another configuration source or urlTest override");
    }
    return compile_local_rules(request);
  }

  if (!has(request, "configuration")) {
    if (has(request, "yaml")) {
      VX_TRY(sections.reject_conflicting_keys(request, {"node", "plan", "configuration"}));
      if (is_set(request, "urlTest")) return compile_error_from_text(kUrlTestWithYaml);
      const Json& yaml = request.at("yaml");
      if (!yaml.is_string() || vx::trim_unicode_white_space(yaml.get_ref<const std::string&>()).empty()) return compile_error_from_text(kBlankYaml);
      Json node_source = Json::object();
      node_source["yaml"] = yaml;
      return compile_node_source(request, std::move(node_source), std::nullopt, std::nullopt);
    }
    if (has(request, "plan")) {
      VX_TRY(sections.reject_conflicting_keys(request, {"node", "configuration"}));
      if (is_set(request, "urlTest")) return compile_error_from_text(kUrlTestWithPlan);
      auto plan = sections.compile_selection_plan(request.at("plan"));
      if (!plan.ok()) return std::move(plan).error();
      return compile_node_source(request, std::move(plan->node_source), std::nullopt, std::move(plan->selection));
    }
    auto node = request.find("node");
    Json node_source = node != request.end() && node->is_object() ? *node : Json::object();
    return compile_node_source(request, std::move(node_source), std::nullopt, std::nullopt);
  }

  VX_TRY(sections.reject_conflicting_keys(request, {"node", "plan", "yaml"}));
  if (is_set(request, "urlTest")) return compile_error_from_text(kUrlTestWithConfiguration);
  auto configuration = sections.compile_proxy_configuration(request.at("configuration"));
  if (!configuration.ok()) return std::move(configuration).error();
  return compile_node_source(request, std::move(configuration->node_source), std::move(configuration->default_group),
                             std::nullopt);
}

}  // namespace

CompileResult<CompileResponse> compile_configuration(const Json& request) {
  auto response = compile_source(request);
  if (!response.ok()) return response;
  // What a compile hands out is what the core is given: every name it refers
  // to must resolve.
  VX_TRY(check_document_references(response->yaml));
  return response;
}

std::string write_compile_response(const CompileResponse& response) {
  std::string out;
  out.reserve(128 + response.yaml.size());
  out += "{\"yaml\":";
  vx::json::append_json_text(out, response.yaml);
  if (response.selection) {
    const Selection& selection = *response.selection;
    out += ",\"selection\":{\"groupName\":";
    vx::json::append_json_text(out, selection.group_name);
    out += ",\"preferredNodeId\":";
    vx::json::append_json_text(out, selection.preferred_node_id);
    out += ",\"nodes\":[";
    for (std::size_t i = 0; i < selection.nodes.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"nodeId\":";
      vx::json::append_json_text(out, selection.nodes[i].node_id);
      out += ",\"proxyName\":";
      vx::json::append_json_text(out, selection.nodes[i].proxy_name);
      out += '}';
    }
    out += "]}";
  }
  if (response.routing) {
    out += ",\"routing\":";
    write_routing_inspection(*response.routing, out);
  }
  out += '}';
  return out;
}

CompileResult<std::string> compile_vpn_configuration(std::string_view request_text) {
  auto request = vx::json::parse_json_document(request_text, compile_request_json_reader_options());
  if (!request.ok()) return compile_error_from_text(request.error().message);
  auto response = compile_configuration(request.value());
  if (!response.ok()) return std::move(response).error();
  return write_compile_response(response.value());
}

}  // namespace vx::compiler
