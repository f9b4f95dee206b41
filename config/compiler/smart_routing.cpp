/*
 * Turns the request's "smartRouting" value into a catalogue of nodes and rules, or returns the
 * first error met. The order of checks is fixed: competing sources, the shape of the value, the
 * default node's id, the nodes, then the rules. Nodes gather in a map keyed by their stable id,
 * which both exposes duplicates and sets the output order. Rules are checked but not rewritten
 * before they move into the result.
 */
#include "config/compiler/smart_routing.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/utf8.h"
#include "config/compiler/request_checks.h"
#include "config/compiler/smart_records.h"
#include "common/url.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kOneSource = "smartRouting requires one node configuration source";
constexpr std::string_view kInvalid = "Invalid smartRouting configuration";

// 2^53 - 1: up to here a double holds each integer exactly. It bounds both the rule count and the
// update time.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;

bool valid_resource_url(const std::string& text) {
  auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty() &&
         url->username.empty() && url->password.empty();
}

// Both letter cases pass, and the digest is carried on as written.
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
    // decode_utf8_at moves pos on, which is what ends the loop. The UTF-8 check comes first so
    // that only well-formed sequences are decoded.
    char32_t cp = decode_utf8_at(path, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  // Only this copy has its backslashes turned; the rule keeps its path as given.
  std::string replaced(path);
  for (char& c : replaced) {
    if (c == '\\') c = '/';
  }
  if (replaced.empty()) return false;
  // "C:/rules" is a drive path, while "C:" and "C:rules" are not absolute and fail below.
  bool drive = replaced.size() >= 3 && ((replaced[0] >= 'a' && replaced[0] <= 'z') || (replaced[0] >= 'A' && replaced[0] <= 'Z')) &&
               replaced[1] == ':' && replaced[2] == '/';
  if (replaced[0] != '/' && !drive) return false;
  std::size_t start = 0;
  // Walks the segments between slashes: "C:\data\.\a" gives "C:", "data" and then ".", which is
  // refused. Empty segments pass, so a trailing slash is accepted.
  while (start <= replaced.size()) {
    std::size_t slash = replaced.find('/', start);
    std::string_view segment = std::string_view(replaced).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// JSON equality: objects with the same members and equal values, member
// order ignored at every level (the request keeps the order of its text, and
// its == compares that order too).
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes and unique keys, looking up a's members in b is enough; b can hold no extra
    // one.
    if (a.size() != b.size()) return false;
    for (const auto& item : a.items()) {
      auto it = b.find(item.key());
      if (it == b.end() || !same_value(item.value(), *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
  }
  return a == b;
}

// The catalogue's nodes in ascending id order, each under its proxy name (an
// existing "name" keeps its place).
std::vector<Json> list_catalogue_nodes(std::map<std::string, Json> catalogue) {
  std::vector<Json> nodes;
  nodes.reserve(catalogue.size());
  // The map compares ids as text, so "10" comes before "2".
  for (auto& [id, node] : catalogue) {
    node["name"] = node_proxy_name(id);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

CompileResult<std::optional<SmartRoutingCatalogue>> compile_smart_routing(const Json& request,
                                                                         const Json& default_node) {
  // Only an absent member means "nothing"; a null one goes on to the reader and fails there.
  if (!request.is_object() || !request.contains("smartRouting")) return std::optional<SmartRoutingCatalogue>{};
  // Presence alone conflicts, even when the value is null.
  for (std::string_view key : {"configuration", "plan", "yaml", "urlTest"}) {
    if (request.contains(key)) return compile_error_from_text(kOneSource);
  }
  if (default_node.is_object() && smart_routing_node_has_nested_source(default_node)) {
    return compile_error_from_text(kOneSource);
  }

  // The reader's own words never show: every reading problem is one message.
  auto input = deserialize_smart_routing_input(request.at("smartRouting"));
  if (!input.ok()) return compile_error_from_text(kInvalid);
  const std::vector<Json>& nodes = input->nodes;
  std::vector<SmartRule> rules = std::move(input->rules);
  if (nodes.empty()) return compile_error_from_text("smartRouting requires a non-empty node catalogue");

  // Read before the nodes, so a bad default id is reported ahead of a fault in the catalogue.
  auto default_id = stable_node_id(default_node);
  if (!default_id.ok()) return std::move(default_id).error();

  std::map<std::string, Json> catalogue;
  for (const Json& original : nodes) {
    if (smart_routing_node_has_nested_source(original)) {
      return compile_error_from_text("smartRouting node contains a nested configuration source");
    }
    auto id = stable_node_id(original);
    if (!id.ok()) return std::move(id).error();
    // An absent or null flag becomes the empty string; " hk " becomes "HK".
    std::string flag;
    auto flag_it = original.find("flag");
    if (flag_it != original.end() && !flag_it->is_null()) {
      if (!flag_it->is_string()) return compile_error_from_text("smartRouting node flag must be a string");
      flag = std::string(trim_unicode_white_space(flag_it->get_ref<const std::string&>()));
      for (char& c : flag) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    // Id and flag are normalised before the comparison below, so {"id":1,"flag":"hk"} and
    // {"id":"1","flag":" HK "} count as the same node.
    Json node = original;
    node["id"] = *id;
    node["flag"] = flag;
    // An equal repeat is dropped and the first entry stays. The map gets a copy, which leaves node
    // whole for the comparison.
    auto [it, inserted] = catalogue.try_emplace(*id, node);
    if (!inserted && !same_value(it->second, node)) {
      return compile_error_from_text("smartRouting contains a conflicting duplicate node id");
    }
  }
  if (catalogue.count(*default_id) == 0) {
    return compile_error_from_text("smartRouting default node is absent from the current catalogue");
  }

  std::set<std::string> rule_ids;
  for (const SmartRule& rule : rules) {
    // Surrounding white space is refused rather than trimmed, so " r" fails like an empty id.
    if (rule.id.empty() || trim_unicode_white_space(rule.id).size() != rule.id.size()) {
      return compile_error_from_text("smartRouting requires a non-empty rule id");
    }
    if (!rule_ids.insert(rule.id).second) return compile_error_from_text("smartRouting contains a duplicate rule id");
    // The match is exact: "hk" is refused.
    static constexpr std::string_view kOutbounds[] = {"HK", "TW", "JP", "KR", "US", "reject", "direct", "default"};
    if (std::find(std::begin(kOutbounds), std::end(kOutbounds), rule.outbound) == std::end(kOutbounds)) {
      return compile_error_from_text("Invalid smartRouting outbound");
    }
    const RuleResource& resource = rule.resource;
    if (!valid_resource_url(resource.url)) return compile_error_from_text("Invalid smartRouting resource URL");
    bool format_ok = resource.format == "yaml" || resource.format == "text" || resource.format == "mrs";
    bool behavior_ok = resource.behavior == "domain" || resource.behavior == "ipcidr" || resource.behavior == "classical";
    // "mrs" goes with "domain" or "ipcidr" only.
    if (!format_ok || !behavior_ok || (resource.format == "mrs" && resource.behavior == "classical")) {
      return compile_error_from_text("Invalid smartRouting resource format or behavior");
    }
    // A rule count starts at 1, but an update time of 0 is valid.
    if (resource.rule_count < 1 || resource.rule_count > kMaxSafeInteger || resource.updated_at > kMaxSafeInteger ||
        !valid_sha256(resource.sha256)) {
      return compile_error_from_text("Invalid smartRouting resource metadata");
    }
    if (!valid_snapshot_path(resource.path)) return compile_error_from_text("Invalid smartRouting resource snapshot path");
  }

  SmartRoutingCatalogue result;
  result.nodes = list_catalogue_nodes(std::move(catalogue));
  result.rules = std::move(rules);
  // The name must be derived before the next statement moves the id away.
  result.default_proxy_name = node_proxy_name(*default_id);
  result.default_node_id = std::move(*default_id);
  return std::optional<SmartRoutingCatalogue>(std::move(result));
}

}  // namespace vx::compiler
