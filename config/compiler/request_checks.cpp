/*
 * Checks parts of a compile request and turns them into the node source object that the rest of
 * the compiler works on. Small readers each check one kind of value and return a copy or an error;
 * the two larger functions, for a proxy configuration and for a selection plan, are built from
 * them. The first failing check ends the call through the VX_ macros, so the order of checks
 * decides which message a request with several faults gets. Nothing is kept between calls, and the
 * request itself is not changed.
 */
#include "config/compiler/request_checks.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "common/url.h"

namespace vx::compiler {
namespace {

// The label becomes part of the message the caller sees, so changing a label at a call site
// changes the error text.
CompileError invalid(std::string_view label) { return compile_message("Invalid " + std::string(label)); }

// Sets a member in place when it exists, else appends it.
void set_member(Json& object, std::string_view key, Json value) {
  auto it = object.find(key);
  if (it != object.end()) {
    *it = std::move(value);
  } else {
    object[std::string(key)] = std::move(value);
  }
}

// Serves both the default group and the plan's policy, each of which holds a healthCheck object.
// Times are in milliseconds.
CompileResult<HealthCheck> read_health_check(const Json& owner) {
  VX_ASSIGN_OR_RETURN(Json object, read_request_object(json_member(owner, "healthCheck"), "health check"));
  const Json* url = json_member(object, "url");
  HealthCheck check;
  // A missing or non-string url becomes an empty text, so it is the URL check that reports it, not
  // a separate type check.
  check.url = url != nullptr && url->is_string() ? url->get<std::string>() : std::string();
  VX_TRY(validate_http_url(check.url));
  VX_ASSIGN_OR_RETURN(check.interval_ms,
                      read_request_positive_integer(json_member(object, "intervalMs"), "healthCheck.intervalMs"));
  VX_ASSIGN_OR_RETURN(check.timeout_ms, read_health_check_timeout(json_member(object, "timeoutMs")));
  return check;
}

}  // namespace

// A null pointer stands for a missing member and is refused just like a value of another type.
CompileResult<Json> read_request_object(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_object()) return invalid(label);
  return *value;
}

// Zero is refused here. Where zero is a valid setting, read_request_unsigned_integer is the one to
// use.
CompileResult<std::uint64_t> read_request_positive_integer(const Json* value, std::string_view label) {
  auto n = json_unsigned(value);
  if (!n || *n < 1) return invalid(label);
  return *n;
}

CompileResult<std::uint64_t> read_request_unsigned_integer(const Json* value, std::string_view label) {
  auto n = json_unsigned(value);
  if (!n) return invalid(label);
  return *n;
}

CompileResult<std::optional<std::uint64_t>> read_health_check_timeout(const Json* value) {
  // JSON null is the way to ask for no timeout. A missing member is not treated as null: it goes
  // on to the integer reader below.
  if (value != nullptr && value->is_null()) return std::optional<std::uint64_t>();
  VX_ASSIGN_OR_RETURN(std::uint64_t n, read_request_positive_integer(value, "healthCheck.timeoutMs"));
  return std::optional<std::uint64_t>(n);
}

// An empty list, or a single element that is blank or not a string, fails the whole list. Callers
// can therefore take front() of the result without checking for emptiness.
CompileResult<std::vector<std::string>> read_request_text_list(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_array() || value->empty()) return invalid(label);
  std::vector<std::string> out;
  for (const Json& element : *value) {
    // The type has to be tested first, because get_ref throws on a value that isn't a string.
    if (!element.is_string() || is_blank(element.get_ref<const std::string&>())) return invalid(label);
    out.push_back(element.get<std::string>());
  }
  return out;
}

// The objects are copied, so a caller can change them, as the selection plan does with names,
// without touching the request.
CompileResult<std::vector<Json>> read_request_object_list(const Json* value, std::string_view label) {
  if (value == nullptr || !value->is_array() || value->empty()) return invalid(label);
  std::vector<Json> out;
  for (const Json& element : *value) {
    if (!element.is_object()) return invalid(label);
    out.push_back(element);
  }
  return out;
}

// Gives two different messages: one for text that can't be parsed, and one for a parsed URL with
// another scheme or without a host.
CompileStatus validate_http_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return compile_message(std::string(kUrlNotParsedMessage));
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return compile_message(std::string(kUrlNotHttpMessage));
  }
  return CompileStatus();
}

bool holds_nested_configuration_source(const Json& object) {
  for (std::string_view key : kNestedSourceKeys) {
    const Json* value = json_member(object, key);
    // A key set to null counts as absent here, in contrast to reject_conflicting_keys, where the
    // key's presence is enough.
    if (value != nullptr && !value->is_null()) return true;
  }
  return false;
}

CompileStatus reject_conflicting_keys(const Json& request, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    if (json_member(request, key) != nullptr) return compile_message(std::string(kConflictingSourceMessage));
  }
  return CompileStatus();
}

// Needs exactly one of proxyGroups and defaultGroup. The default group is returned as a typed
// value beside the node source, while the other parts are checked and then copied into the source
// as JSON.
CompileResult<NodeConfiguration> compile_proxy_configuration(const Json& configuration) {
  if (!configuration.is_object()) return invalid("proxy configuration");
  static constexpr std::string_view kKeys[] = {"proxies", "proxyGroups", "defaultGroup", "rules", "ipv6"};
  for (const auto& item : configuration.items()) {
    // Unknown keys are refused rather than dropped, so a misspelt "rule" gives an error instead of
    // a configuration without rules.
    if (std::find(std::begin(kKeys), std::end(kKeys), item.key()) == std::end(kKeys)) {
      return compile_message("Unsupported proxy configuration key");
    }
  }
  const Json* groups = json_member(configuration, "proxyGroups");
  const Json* default_group = json_member(configuration, "defaultGroup");
  if (groups != nullptr && default_group != nullptr) {
    return compile_message("A proxy configuration cannot hold both proxyGroups and defaultGroup");
  }
  VX_ASSIGN_OR_RETURN(auto proxies,
                      read_request_object_list(json_member(configuration, "proxies"), "proxy configuration proxies"));
  for (const Json& proxy : proxies) {
    if (holds_nested_configuration_source(proxy)) {
      return compile_message("A proxy of the proxy configuration cannot hold a configuration source");
    }
  }
  NodeConfiguration result;
  if (default_group != nullptr) {
    if (!default_group->is_object()) return invalid("proxy configuration default group");
    const Json* type = json_member(*default_group, "type");
    // A missing or non-string type becomes an empty text and ends in the same message as an
    // unknown type.
    std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
    if (kind != "select" && kind != "url-test" && kind != "fallback") {
      return compile_message("The default group type must be select, url-test or fallback");
    }
    if (kind == "select") {
      // The type is known to be present at this point, so a size of 1 means there is no other
      // member.
      if (default_group->size() != 1) return compile_message("A select default group holds nothing but its type");
      result.default_group = DefaultGroup{DefaultGroup::Kind::kSelect, std::nullopt, std::nullopt};
    } else {
      std::vector<std::string_view> allowed = {"type", "healthCheck"};
      // Failover settings belong to fallback groups alone; in a url-test group the key is reported
      // as unsupported.
      if (kind == "fallback") allowed.push_back("failover");
      for (const auto& item : default_group->items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
          return compile_message("Unsupported default group key");
        }
      }
      DefaultGroup group{kind == "url-test" ? DefaultGroup::Kind::kUrlTest : DefaultGroup::Kind::kFallback, {}, {}};
      VX_ASSIGN_OR_RETURN(group.health_check, read_health_check(*default_group));
      if (kind == "fallback") {
        VX_ASSIGN_OR_RETURN(Json failover, read_request_object(json_member(*default_group, "failover"), "failover"));
        FailoverSettings settings;
        // Both thresholds may be zero here, but the cooldown must be at least 1. A selection plan
        // is stricter and wants at least 1 for all three.
        VX_ASSIGN_OR_RETURN(settings.fail_threshold,
                            read_request_unsigned_integer(json_member(failover, kFailThresholdKey), "failover.failThreshold"));
        VX_ASSIGN_OR_RETURN(settings.success_threshold,
                            read_request_unsigned_integer(json_member(failover, kSuccessThresholdKey),
                                                          "failover.successThreshold"));
        VX_ASSIGN_OR_RETURN(settings.switch_cooldown_ms,
                            read_request_positive_integer(json_member(failover, kSwitchCooldownMsKey),
                                                          "failover.switchCooldownMs"));
        group.failover = settings;
      }
      result.default_group = std::move(group);
    }
  } else {
    // With neither kind of group given, groups is null and this reports "Invalid proxyGroups". The
    // call is made for its check; the list itself is copied further down.
    VX_TRY(read_request_text_list(groups, "proxyGroups"));
  }
  const Json* rules = json_member(configuration, "rules");
  if (rules != nullptr) VX_TRY(read_request_text_list(rules, "rules"));
  const Json* ipv6 = json_member(configuration, "ipv6");
  if (ipv6 != nullptr && !ipv6->is_boolean()) return compile_message("ipv6 must be a boolean");

  // The proxies change their key to "servers". Optional members are added only if the request had
  // them, so later stages can still tell an absent setting from one that was given.
  Json source = Json::object();
  source["servers"] = Json(proxies);
  if (groups != nullptr) source["proxyGroups"] = *groups;
  if (rules != nullptr) source["rules"] = *rules;
  if (ipv6 != nullptr) source["ipv6"] = *ipv6;
  result.node_source = std::move(source);
  return result;
}

// Hashing gives every id a name of the same length, 8 characters of prefix and 64 hex digits,
// whatever characters the id holds. Equal ids give equal names, so a name can be worked out again
// from its id.
std::string node_proxy_name(std::string_view node_id) {
  static const std::string kPrefix = std::string("vx") + "-node-";
  return kPrefix + vx::sha256_hex(node_id);
}

// Each pair is (proxy name, node id), in the order of the ids; attach_candidate_names relies on
// that order.
std::vector<std::pair<std::string, std::string>> candidate_proxy_names(const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(ids.size());
  for (const auto& id : ids) pairs.emplace_back(node_proxy_name(id), id);
  return pairs;
}

std::vector<Json> attach_candidate_names(std::vector<Json> candidates,
                                         const std::vector<std::pair<std::string, std::string>>& names) {
  // Names are matched to candidates by position and replace any name a candidate already has. The
  // loop ends at the shorter list; the selection plan has checked before this that both are
  // equally long.
  for (std::size_t i = 0; i < candidates.size() && i < names.size(); ++i) set_member(candidates[i], "name", names[i].first);
  return candidates;
}

// Turns a plan into one node source based on its first candidate, plus the table that maps proxy
// names back to node ids. The candidates are fully checked before the first one is changed.
CompileResult<PlanConfiguration> compile_selection_plan(const Json& plan) {
  if (!plan.is_object()) return invalid("selection plan");
  auto version = json_unsigned(json_member(plan, "schemaVersion"));
  if (!version || *version != 1) return compile_message("The selection plan schemaVersion must be 1");
  const Json* preferred_value = json_member(plan, "preferredNodeId");
  std::string preferred = preferred_value != nullptr && preferred_value->is_string() ? preferred_value->get<std::string>()
                                                                                     : std::string();
  VX_ASSIGN_OR_RETURN(auto ids, read_request_text_list(json_member(plan, "candidateIds"), "candidateIds"));
  VX_ASSIGN_OR_RETURN(auto candidates, read_request_object_list(json_member(plan, "candidates"), "candidates"));
  VX_ASSIGN_OR_RETURN(Json policy, read_request_object(json_member(plan, "policy"), "selection policy"));
  VX_ASSIGN_OR_RETURN(std::uint64_t limit,
                      read_request_positive_integer(json_member(policy, "candidateLimit"), "candidateLimit"));
  std::set<std::string> distinct(ids.begin(), ids.end());
  // The preferred node has to be the first id. With ids [n1, n2], two candidates and a limit of 3,
  // preferring n1 passes and preferring n2 fails. A missing preferred id was read as empty text
  // and fails too, since the list reader refuses blank ids. Comparing the set's size with the
  // list's finds repeated ids.
  if (candidates.size() > limit || ids.size() != candidates.size() || preferred != ids.front() ||
      distinct.size() != ids.size()) {
    return compile_message("The selection plan candidates are inconsistent");
  }
  for (auto key : {"preferSameRegion", "preferDistinctEntry"}) {
    const Json* value = json_member(policy, key);
    // There is no default for these flags: leaving one out is refused like a value of the wrong
    // type.
    if (value == nullptr || !value->is_boolean()) {
      return compile_message("preferSameRegion and preferDistinctEntry must be booleans");
    }
  }
  const Json* strategy_value = json_member(policy, "runtimeStrategy");
  std::string strategy = strategy_value != nullptr && strategy_value->is_string() ? strategy_value->get<std::string>()
                                                                                  : std::string();
  if (strategy != "latency" && strategy != "failover") {
    return compile_message("runtimeStrategy must be latency or failover");
  }
  VX_ASSIGN_OR_RETURN(HealthCheck check, read_health_check(policy));
  VX_ASSIGN_OR_RETURN(Json failover, read_request_object(json_member(policy, "failover"), "failover"));
  std::uint64_t numbers[3];
  // The order of the keys fixes the meaning of numbers[0] to numbers[2], which are read by index
  // further down. Keep the two in step.
  std::string_view keys[3] = {kFailThresholdKey, kSuccessThresholdKey, kPlanCooldownKey};
  for (int i = 0; i < 3; ++i) {
    VX_ASSIGN_OR_RETURN(numbers[i], read_request_positive_integer(json_member(failover, keys[i]), keys[i]));
  }
  for (const Json& candidate : candidates) {
    if (holds_nested_configuration_source(candidate)) {
      return compile_message("A selection plan candidate cannot hold a configuration source");
    }
  }
  auto names = candidate_proxy_names(ids);
  std::set<std::string> proxy_names;
  for (const auto& [name, id] : names) {
    // The ids are already known to differ, so this fails only if two of them hash to the same
    // name. Unique names are needed because each name must lead back to one node.
    if (!proxy_names.insert(name).second) return compile_message("Two selection plan candidates have the same proxy name");
  }
  // Has to come before the copies below, so that both the base object and the servers list carry
  // the new names.
  candidates = attach_candidate_names(std::move(candidates), names);

  PlanConfiguration result;
  // The first candidate, which is the preferred one, supplies the members of the source. It also
  // stays in "servers" with the others, so a plan with one candidate has a list of one.
  Json source = candidates.front();
  set_member(source, "servers", Json(candidates));
  // The cooldown is read under one key and written under another, while the two thresholds keep
  // theirs.
  Json selection = {{"strategy", strategy},
                    {"failover",
                     {{std::string(kFailThresholdKey), numbers[0]},
                      {std::string(kSuccessThresholdKey), numbers[1]},
                      {std::string(kPlanCooldownOutputKey), numbers[2]}}}};
  set_member(source, "selection", std::move(selection));
  // A single candidate with the failover strategy gets no urlTest. One candidate with latency gets
  // it, and so do two or more with either strategy.
  if (candidates.size() >= 2 || strategy == "latency") {
    // The timeout member is always written, as null when no timeout was asked for.
    Json url_test = {{"url", check.url}, {"interval", check.interval_ms}, {"timeout", nullptr}};
    if (check.timeout_ms) url_test["timeout"] = *check.timeout_ms;
    set_member(source, "urlTest", std::move(url_test));
  }
  result.node_source = std::move(source);
  result.selection.group_name = "PROXY";
  result.selection.preferred_node_id = preferred;
  // The pairs hold the name first but the node entries take the id first, so the two are swapped
  // here. The nodes stay in candidate order.
  for (const auto& [name, id] : names) result.selection.nodes.push_back({id, name});
  return result;
}

}  // namespace vx::compiler
