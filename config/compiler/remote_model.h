#pragma once
// A remote configuration document as the compiler accepts it: parsed with its
// merge keys, its top-level keys made plain, and the part routing depends on
// read and checked (proxies, groups, selections, rule providers, rules and
// sub-rules), with the small edits the remote source makes to it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiler/compiler.h"
#include "config/compiler/rule_model.h"
#include "yaml/yaml_value.h"

namespace vx::compiler {

// ---- Outbound option errors --------------------------------------------------

std::optional<std::string_view> outbound_field_canonical_name(std::string_view key);
CompileError outbound_field_error(std::uint64_t position, std::string_view field, std::string_view code);
std::optional<std::pair<std::uint64_t, std::string_view>> parse_outbound_field_reference(std::string_view position,
                                                                                        std::string_view key);
// A structured error with one of the remote document's kind numbers.
CompileError remote_error(std::uint8_t kind, std::string message);

// ---- Rules, sub-rules and rule-provider references ---------------------------

struct RemoteRuleProvider {
  std::string name;
  std::string behavior;
  std::string type;
  std::string format;
  std::string url;
  std::string path;
  std::uint64_t interval = 0;
  std::string proxy;
};

struct RulesCompileOutput {
  std::optional<std::string> final_target;
  std::set<std::string> referenced_providers;
};

CompileResult<RulesCompileOutput> compile_rules_section(const yaml::YamlValue& document,
                                                        const std::set<std::string>& outbound_names,
                                                        const std::vector<RemoteRuleProvider>& providers);
// The document's "rule-providers": each a mapping with a non-blank
// "behavior"; absent or null gives none.
CompileResult<std::vector<RemoteRuleProvider>> read_remote_rule_providers(const yaml::YamlValue& document);
std::vector<RemoteRuleProvider> retain_referenced_rule_providers(std::vector<RemoteRuleProvider> providers,
                                                                 const std::set<std::string>& referenced);

// ---- The remote document -----------------------------------------------------

struct RemoteProxy {
  std::string name;
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
};

struct RemoteGroup {
  std::string name;
  std::string type;
  std::vector<std::string> members;
  bool visible = true;
};

struct RemoteRoutingModel {
  std::optional<std::string> final_target;
  std::vector<RemoteRuleProvider> rule_providers;
  std::vector<RemoteProxy> proxies;
  std::map<std::string, std::string> selections;
  std::vector<RemoteGroup> groups;
  std::string digest;
};

CompileResult<yaml::YamlValue> parse_remote_yaml(std::string_view text);
CompileStatus normalize_remote_top_level_keys(yaml::YamlValue& document);
CompileResult<RemoteRoutingModel> read_remote_routing_model(std::string_view text, const yaml::YamlValue& document,
                                                            const Json* initial_selections);
CompileResult<std::string> required_remote_text(const yaml::YamlValue& mapping, std::string_view key);
CompileResult<std::vector<std::string>> read_remote_string_sequence(const yaml::YamlValue& value);

// ---- Edits of the remote document --------------------------------------------

void remove_top_level_key(yaml::YamlValue& document, std::string_view key);
void set_top_level_key(yaml::YamlValue& document, std::string_view key, yaml::YamlValue value);
void drop_match_rules(std::vector<std::string>& rules);
yaml::YamlValue string_list_to_sequence(const std::vector<std::string>& texts);
bool is_global_mode_value(const yaml::YamlValue& value);
std::optional<std::string> absolute_path_without_dot_segments(const std::optional<std::string>& path);
// A relative path (backslashes read as slashes) with no ".." segment: it
// stays inside the folder it is resolved against.
bool relative_path_inside_folder(std::string_view path);

}  // namespace vx::compiler
