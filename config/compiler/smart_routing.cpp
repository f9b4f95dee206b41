#include "config/compiler/smart_routing.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/crypto.h"
#include "common/utf8.h"
#include "config/compiler/url.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kOneSource = "smartRouting requires one node configuration source";
constexpr std::string_view kInvalid = "Invalid smartRouting configuration";
constexpr std::string_view kStableId = "smartRouting requires a stable node id";

// Keep in step with the request checks' list of nested configuration sources.
constexpr std::string_view kNestedSourceKeys[] = {"yaml",      "rizavDocument", "remoteYaml",  "servers",
                                                  "selection", "urlTest",       "proxyGroups", "proxy-groups"};
// Keep in step with the proxy names of plan candidates.
constexpr std::string_view kNodeProxyPrefix = "vx-node-";
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;

bool has_nested_source(const Json& node) {
  if (!node.is_object()) return false;
  for (std::string_view key : kNestedSourceKeys) {
    if (node.contains(key)) return true;
  }
  return false;
}

std::optional<std::string> stable_node_id(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find("id");
  if (it == node.end()) return std::nullopt;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    if (it->is_number_integer() && it->get<std::int64_t>() < 1) return std::nullopt;
    auto value = it->get<std::uint64_t>();
    if (value < 1 || value > kMaxSafeInteger) return std::nullopt;
    return std::to_string(value);
  }
  if (it->is_string()) {
    std::string_view trimmed = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The members of an object in a fixed order, or of an array in that order.
std::optional<std::vector<const Json*>> record_members(const Json& value,
                                                        std::initializer_list<std::string_view> names) {
  std::vector<const Json*> members;
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (const Json& element : value) members.push_back(&element);
    return members;
  }
  if (!value.is_object() || value.size() != names.size()) return std::nullopt;
  for (std::string_view name : names) {
    auto it = value.find(name);
    if (it == value.end()) return std::nullopt;
    members.push_back(&*it);
  }
  return members;
}

std::optional<RuleResource> read_resource(const Json& value) {
  auto m = record_members(value, {"url", "format", "behavior", "ruleCount", "sha256", "path", "updatedAt"});
  if (!m) return std::nullopt;
  const auto& f = *m;
  for (int i : {0, 1, 2, 4, 5}) {
    if (!f[static_cast<std::size_t>(i)]->is_string()) return std::nullopt;
  }
  auto is_u64 = [](const Json* v) {
    return v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
  };
  if (!is_u64(f[3]) || !is_u64(f[6])) return std::nullopt;
  return RuleResource{f[0]->get<std::string>(), f[1]->get<std::string>(), f[2]->get<std::string>(),
                      f[3]->get<std::uint64_t>(), f[4]->get<std::string>(), f[5]->get<std::string>(),
                      f[6]->get<std::uint64_t>()};
}

std::optional<SmartRule> read_rule(const Json& value) {
  auto m = record_members(value, {"id", "outbound", "resource"});
  if (!m) return std::nullopt;
  if (!(*m)[0]->is_string() || !(*m)[1]->is_string()) return std::nullopt;
  auto resource = read_resource(*(*m)[2]);
  if (!resource) return std::nullopt;
  return SmartRule{(*m)[0]->get<std::string>(), (*m)[1]->get<std::string>(), std::move(*resource)};
}

bool valid_resource_url(const std::string& text) {
  auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty() &&
         url->username.empty() && url->password.empty();
}

bool valid_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool valid_snapshot_path(std::string_view path) {
  if (!is_valid_utf8(path)) return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    char32_t cp = decode_utf8_at(path, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  std::string replaced(path);
  for (char& c : replaced) {
    if (c == '\\') c = '/';
  }
  if (replaced.empty()) return false;
  bool drive = replaced.size() >= 3 && ((replaced[0] >= 'a' && replaced[0] <= 'z') || (replaced[0] >= 'A' && replaced[0] <= 'Z')) &&
               replaced[1] == ':' && replaced[2] == '/';
  if (replaced[0] != '/' && !drive) return false;
  std::size_t start = 0;
  while (start <= replaced.size()) {
    std::size_t slash = replaced.find('/', start);
    std::string_view segment = std::string_view(replaced).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Same members with equal values, member order ignored.
bool same_node(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (const auto& item : a.items()) {
    auto it = b.find(item.key());
    if (it == b.end() || *it != item.value()) return false;
  }
  return true;
}

}  // namespace

std::string catalogue_node_proxy_name(std::string_view node_id) {
  return std::string(kNodeProxyPrefix) + vx::sha256_hex(node_id);
}

CompileResult<std::optional<SmartRoutingCatalogue>> compile_smart_routing(const Json& request,
                                                                         const Json& default_node) {
  if (!request.is_object() || !request.contains("smartRouting")) return std::optional<SmartRoutingCatalogue>{};
  for (std::string_view key : {"configuration", "plan", "yaml", "urlTest"}) {
    if (request.contains(key)) return compile_error_from_text(kOneSource);
  }
  if (has_nested_source(default_node)) return compile_error_from_text(kOneSource);

  auto input = record_members(request.at("smartRouting"), {"nodes", "rules"});
  if (!input || !(*input)[0]->is_array() || !(*input)[1]->is_array()) return compile_error_from_text(kInvalid);
  const Json& nodes = *(*input)[0];
  std::vector<SmartRule> rules;
  for (const Json& rule : *(*input)[1]) {
    auto read = read_rule(rule);
    if (!read) return compile_error_from_text(kInvalid);
    rules.push_back(std::move(*read));
  }
  for (const Json& node : nodes) {
    if (!node.is_object()) return compile_error_from_text(kInvalid);
  }
  if (nodes.empty()) return compile_error_from_text("smartRouting requires a non-empty node catalogue");

  auto default_id = stable_node_id(default_node);
  if (!default_id) return compile_error_from_text(kStableId);

  std::map<std::string, Json> catalogue;
  for (const Json& original : nodes) {
    if (has_nested_source(original)) {
      return compile_error_from_text("smartRouting node contains a nested configuration source");
    }
    auto id = stable_node_id(original);
    if (!id) return compile_error_from_text(kStableId);
    std::string flag;
    auto flag_it = original.find("flag");
    if (flag_it != original.end() && !flag_it->is_null()) {
      if (!flag_it->is_string()) return compile_error_from_text("smartRouting node flag must be a string");
      flag = std::string(trim_unicode_white_space(flag_it->get_ref<const std::string&>()));
      for (char& c : flag) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    Json node = original;
    node["id"] = *id;
    node["flag"] = flag;
    auto [it, inserted] = catalogue.try_emplace(*id, node);
    if (!inserted && !same_node(it->second, node)) {
      return compile_error_from_text("smartRouting contains a conflicting duplicate node id");
    }
  }
  if (catalogue.count(*default_id) == 0) {
    return compile_error_from_text("smartRouting default node is absent from the current catalogue");
  }

  std::set<std::string> rule_ids;
  for (const SmartRule& rule : rules) {
    if (rule.id.empty() || trim_unicode_white_space(rule.id).size() != rule.id.size()) {
      return compile_error_from_text("smartRouting requires a non-empty rule id");
    }
    if (!rule_ids.insert(rule.id).second) return compile_error_from_text("smartRouting contains a duplicate rule id");
    static constexpr std::string_view kOutbounds[] = {"HK", "TW", "JP", "KR", "US", "reject", "direct", "default"};
    if (std::find(std::begin(kOutbounds), std::end(kOutbounds), rule.outbound) == std::end(kOutbounds)) {
      return compile_error_from_text("Invalid smartRouting outbound");
    }
    const RuleResource& resource = rule.resource;
    if (!valid_resource_url(resource.url)) return compile_error_from_text("Invalid smartRouting resource URL");
    bool format_ok = resource.format == "yaml" || resource.format == "text" || resource.format == "mrs";
    bool behavior_ok = resource.behavior == "domain" || resource.behavior == "ipcidr" || resource.behavior == "classical";
    if (!format_ok || !behavior_ok || (resource.format == "mrs" && resource.behavior == "classical")) {
      return compile_error_from_text("Invalid smartRouting resource format or behavior");
    }
    if (resource.rule_count < 1 || resource.rule_count > kMaxSafeInteger || resource.updated_at > kMaxSafeInteger ||
        !valid_sha256(resource.sha256)) {
      return compile_error_from_text("Invalid smartRouting resource metadata");
    }
    if (!valid_snapshot_path(resource.path)) return compile_error_from_text("Invalid smartRouting resource snapshot path");
  }

  SmartRoutingCatalogue result;
  for (auto& [id, node] : catalogue) {
    node["name"] = catalogue_node_proxy_name(id);
    result.nodes.push_back(std::move(node));
  }
  result.rules = std::move(rules);
  result.default_proxy_name = catalogue_node_proxy_name(*default_id);
  result.default_node_id = std::move(*default_id);
  return std::optional<SmartRoutingCatalogue>(std::move(result));
}

}  // namespace vx::compiler
