#include "config/compiler/reference_check.h"

#include <set>
#include <string>

#include "config/compiler/remote_model.h"
#include "config/expr_syntax/quoted.h"

namespace vx::compiler {
namespace {

using expr::quoted_debug_text;

using yaml::YamlValue;

CompileError refused(std::string text) { return compile_error_from_text("Compiled configuration" + std::move(text)); }

const YamlValue* member(const YamlValue& mapping, std::string_view key) {
  const YamlValue& m = yaml::drop_tags(mapping);
  return m.is_mapping() ? m.find(key) : nullptr;
}

// The entries of a top-level list, or none when the key is absent or null.
CompileResult<const std::vector<YamlValue>*> section_items(const YamlValue& document, std::string_view key) {
  static const std::vector<YamlValue> kNone;
  const YamlValue* value = member(document, key);
  if (value == nullptr || yaml::drop_tags(*value).is_null()) return &kNone;
  if (!yaml::drop_tags(*value).is_sequence()) return refused(" has a " + std::string(key) + " section that is not a list");
  return &yaml::drop_tags(*value).items();
}

std::optional<std::string> text_member(const YamlValue& entry, std::string_view key) {
  const YamlValue* value = member(entry, key);
  if (value == nullptr || !yaml::drop_tags(*value).is_string()) return std::nullopt;
  return yaml::drop_tags(*value).text();
}

// The names an entry list defines; each must be a text and new.
CompileStatus define_names(const std::vector<YamlValue>& entries, std::string_view section, std::set<std::string>& names) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto name = text_member(entries[i], "name");
    if (!name) return refused(" has " + std::string(section) + "[" + std::to_string(i) + "] without a name");
    if (!names.insert(*name).second) return refused(" defines the name " + quoted_debug_text(*name) + " twice");
  }
  return CompileStatus();
}

std::set<std::string> mapping_keys(const YamlValue& document, std::string_view key) {
  std::set<std::string> keys;
  const YamlValue* value = member(document, key);
  if (value == nullptr || !yaml::drop_tags(*value).is_mapping()) return keys;
  for (const auto& [k, v] : yaml::drop_tags(*value).pairs()) {
    if (yaml::drop_tags(k).is_string()) keys.insert(yaml::drop_tags(k).text());
  }
  return keys;
}

// The names listed under a key of an entry; a list that is absent or null
// names nothing.
CompileResult<std::vector<std::string>> listed_names(const YamlValue& entry, std::string_view key,
                                                     const std::string& owner) {
  std::vector<std::string> out;
  const YamlValue* value = member(entry, key);
  if (value == nullptr || yaml::drop_tags(*value).is_null()) return out;
  if (!yaml::drop_tags(*value).is_sequence()) return refused(": " + owner + " has a " + std::string(key) + " that is not a list");
  for (const YamlValue& item : yaml::drop_tags(*value).items()) {
    if (!yaml::drop_tags(item).is_string()) return refused(": " + owner + " lists a " + std::string(key) + " entry that is not a text");
    out.push_back(yaml::drop_tags(item).text());
  }
  return out;
}

}  // namespace

CompileStatus check_document_references(const YamlValue& document) {
  if (!yaml::drop_tags(document).is_mapping()) return refused(" is not a YAML mapping");
  VX_ASSIGN_OR_RETURN(const std::vector<YamlValue>* proxies, section_items(document, "proxies"));
  VX_ASSIGN_OR_RETURN(const std::vector<YamlValue>* groups, section_items(document, "proxy-groups"));
  VX_ASSIGN_OR_RETURN(const std::vector<YamlValue>* listeners, section_items(document, "listeners"));

  std::set<std::string> outbounds = {"DIRECT", "REJECT", "GLOBAL"};
  VX_TRY(define_names(*proxies, "proxies", outbounds));
  VX_TRY(define_names(*groups, "proxy-groups", outbounds));
  std::set<std::string> listener_names;
  VX_TRY(define_names(*listeners, "listeners", listener_names));

  std::set<std::string> proxy_providers = mapping_keys(document, "proxy-providers");
  for (const YamlValue& group : *groups) {
    std::string owner = "proxy group " + quoted_debug_text(*text_member(group, "name"));
    VX_ASSIGN_OR_RETURN(std::vector<std::string> members, listed_names(group, "proxies", owner));
    for (const std::string& name : members) {
      if (outbounds.count(name) == 0) return refused(": " + owner + " names a missing member " + quoted_debug_text(name));
    }
    VX_ASSIGN_OR_RETURN(std::vector<std::string> used, listed_names(group, "use", owner));
    for (const std::string& name : used) {
      if (proxy_providers.count(name) == 0) return refused(": " + owner + " uses a missing proxy provider " + quoted_debug_text(name));
    }
  }
  for (const YamlValue& proxy : *proxies) {
    for (std::string_view key : {"dialer-proxy", "connect-via"}) {
      auto via = text_member(proxy, key);
      if (via && outbounds.count(*via) == 0) {
        return refused(": proxy " + quoted_debug_text(*text_member(proxy, "name")) + " dials through a missing outbound " +
                       quoted_debug_text(*via));
      }
    }
  }

  auto providers = read_remote_rule_providers(document);
  if (!providers.ok()) return refused(": " + providers.error().message);
  auto rules = compile_rules_section(document, outbounds, providers.value());
  if (!rules.ok()) return refused(": " + rules.error().message);
  return CompileStatus();
}

CompileStatus check_document_references(std::string_view yaml_text) {
  // The remote documents' reading: one document, no repeated key, merge keys applied.
  auto document = parse_remote_yaml(yaml_text);
  if (!document.ok()) return refused(" does not read: " + document.error().message);
  return check_document_references(document.value());
}

}  // namespace vx::compiler
