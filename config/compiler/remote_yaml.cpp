// The remote YAML source: a whole proxy-core document fetched elsewhere,
// checked like an imported document and described by a routing inspection.
#include <set>

#include "common/crypto.h"
#include "common/utf8.h"
#include "config/compiler/proxies_import.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/sources.h"
#include "config/model/config_reader.h"
#include "config/model/yaml_text.h"

namespace vx::compiler {
namespace {

constexpr std::size_t kMaxRemoteYamlBytes = 8u * 1024 * 1024;
constexpr std::string_view kInvalidRemoteYaml = "Invalid remoteYaml";

using config::YamlValue;

const YamlValue* find_value(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.is_mapping() ? mapping.find(key) : nullptr;
  return value == nullptr ? nullptr : &config::drop_tags(*value);
}

std::optional<std::string> text_of(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = find_value(mapping, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->text();
}

const std::vector<YamlValue>& sequence_of(const YamlValue& mapping, std::string_view key) {
  static const std::vector<YamlValue> kEmpty;
  const YamlValue* value = find_value(mapping, key);
  return value != nullptr && value->is_sequence() ? value->items() : kEmpty;
}

std::vector<std::string> split_fields(std::string_view rule) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = rule.find(',', start);
    std::string_view field = rule.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    fields.emplace_back(trim_unicode_white_space(is_valid_utf8(field) ? field : std::string_view()));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

RoutingInspection inspect_document(const YamlValue& root, std::string_view content) {
  RoutingInspection inspection;
  inspection.digest = vx::sha256_hex(content);
  std::set<std::string> outbounds = {"DIRECT", "REJECT", "GLOBAL"};

  for (const YamlValue& raw : sequence_of(root, "proxies")) {
    const YamlValue& entry = config::drop_tags(raw);
    RoutingInspection::Proxy proxy;
    proxy.name = text_of(entry, "name").value_or("");
    proxy.server = text_of(entry, "server");
    if (const YamlValue* port = find_value(entry, "port");
        port != nullptr && port->kind() == config::YamlKind::kUnsigned && port->as_unsigned() <= 65535) {
      proxy.port = static_cast<std::uint16_t>(port->as_unsigned());
    }
    if (const YamlValue* skip = find_value(entry, "skip-cert-verify"); skip != nullptr && skip->is_bool() && skip->as_bool()) {
      inspection.diagnostics.push_back("proxy '" + proxy.name + "' turns off certificate checks");
    }
    outbounds.insert(proxy.name);
    inspection.proxies.push_back(std::move(proxy));
  }

  for (const YamlValue& raw : sequence_of(root, "proxy-groups")) {
    const YamlValue& entry = config::drop_tags(raw);
    RoutingInspection::Group group;
    group.name = text_of(entry, "name").value_or("");
    group.type = text_of(entry, "type").value_or("");
    for (const YamlValue& member : sequence_of(entry, "proxies")) {
      if (config::drop_tags(member).is_string()) group.members.push_back(config::drop_tags(member).text());
    }
    const YamlValue* hidden = find_value(entry, "hidden");
    group.visible = !(hidden != nullptr && hidden->is_bool() && hidden->as_bool());
    // The core starts a select group on its first member.
    if (group.type == "select" && !group.members.empty()) inspection.selections[group.name] = group.members.front();
    outbounds.insert(group.name);
    inspection.groups.push_back(std::move(group));
  }

  if (const YamlValue* providers = find_value(root, "rule-providers"); providers != nullptr && providers->is_mapping()) {
    for (const auto& [key, raw] : providers->pairs()) {
      const YamlValue& name = config::drop_tags(key);
      const YamlValue& entry = config::drop_tags(raw);
      RoutingInspection::Resource resource;
      resource.name = name.is_string() ? name.text() : "";
      resource.url = text_of(entry, "url").value_or("");
      resource.behavior = text_of(entry, "behavior").value_or("");
      resource.format = text_of(entry, "format").value_or("");
      resource.proxy = text_of(entry, "proxy").value_or("");
      if (const YamlValue* interval = find_value(entry, "interval");
          interval != nullptr && interval->kind() == config::YamlKind::kUnsigned) {
        resource.interval = interval->as_unsigned();
      }
      inspection.resources.push_back(std::move(resource));
    }
  }

  for (const YamlValue& raw : sequence_of(root, "rules")) {
    const YamlValue& rule = config::drop_tags(raw);
    if (!rule.is_string()) continue;
    std::vector<std::string> fields = split_fields(rule.text());
    std::string type = fields.front();
    for (char& c : type) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Logical rules nest their sub-rules in parentheses; their target is not
    // at a fixed field.
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") continue;
    std::size_t target_index = type == "MATCH" ? 1 : 2;
    if (fields.size() <= target_index) continue;
    const std::string& target = fields[target_index];
    if (type == "MATCH") inspection.default_target = target;
    if (outbounds.count(target) == 0) inspection.diagnostics.push_back("rule target '" + target + "' names no proxy or group");
  }
  return inspection;
}

}  // namespace

CompileResult<CompileResponse> compile_remote_yaml(const Json& request) {
  const Json& remote = request.at("remoteYaml");
  if (!remote.is_object()) return compile_error_from_text(kInvalidRemoteYaml);
  for (const auto& member : remote.items()) {
    if (member.key() != "content" && member.key() != "inspectOnly") return compile_error_from_text(kInvalidRemoteYaml);
  }
  bool inspect_only = false;
  if (auto it = remote.find("inspectOnly"); it != remote.end()) {
    if (!it->is_boolean()) return compile_error_from_text(kInvalidRemoteYaml);
    inspect_only = it->get<bool>();
  }
  auto content_it = remote.find("content");
  if (content_it == remote.end() || !content_it->is_string() ||
      trim_unicode_white_space(content_it->get_ref<const std::string&>()).empty()) {
    return compile_error_from_text("remoteYaml requires a non-empty content text");
  }
  const std::string& content = content_it->get_ref<const std::string&>();
  if (content.size() > kMaxRemoteYamlBytes) return compile_error_from_text("remoteYaml content is too large");

  auto parsed = config::parse_yaml_text(content);
  if (!parsed.ok()) return compile_error_from_text("Invalid remote YAML: " + parsed.error().message);
  const YamlValue& root = config::drop_tags(parsed.value());
  if (!root.is_mapping()) return compile_error_from_text("Remote YAML must be a mapping");

  if (auto imported = parse_document_proxies(root); !imported.ok()) return std::move(imported).error();
  // The listener checks read the whole document as the core would; their own
  // text may quote document values, so only the verdict is reported.
  if (!config::read_document_for_checks(root).ok()) return compile_error_from_text("remoteYaml is not supported");

  CompileResponse response;
  response.routing = inspect_document(root, content);
  if (inspect_only) {
    response.yaml = content;
    return response;
  }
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
  std::optional<Selection> selection;
  Json empty_node = Json::object();
  DocumentDraft draft{request, empty_node, nullptr, selection, false, nullptr, std::move(lines)};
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
