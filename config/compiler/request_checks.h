#pragma once
// The request parts of the node sources: an explicit proxy configuration and a
// selection plan, with the small value checks every request part shares.
// Every failure is one message ("Invalid " + label for the value readers).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/section_writers.h"
#include "config/compiler/sources.h"

namespace vx::compiler {

inline constexpr std::string_view kConflictingSourceMessage = kSourceConflictMessage;
inline constexpr std::string_view kUrlNotParsedMessage = "The URL could not be parsed";
inline constexpr std::string_view kUrlNotHttpMessage = "The URL must use http or https and name a host";

// The keys that make an object a configuration source of its own.
inline constexpr std::string_view kNestedSourceKeys[] = {"yaml",     "rizavDocument", "remoteYaml",  "servers",
                                                         "selection", "urlTest",      "proxyGroups", "proxy-groups"};
// Failover members of a proxy configuration's default group (milliseconds for
// the cooldown) and of a selection plan (seconds), and the plan's output name.
inline constexpr std::string_view kFailThresholdKey = "failThreshold";
inline constexpr std::string_view kSuccessThresholdKey = "successThreshold";
inline constexpr std::string_view kSwitchCooldownMsKey = "switchCooldownMs";
inline constexpr std::string_view kPlanCooldownKey = "cooldownSec";
inline constexpr std::string_view kPlanCooldownOutputKey = "switchCooldownSec";

CompileResult<Json> read_request_object(const Json* value, std::string_view label);
CompileResult<std::uint64_t> read_request_positive_integer(const Json* value, std::string_view label);
CompileResult<std::uint64_t> read_request_unsigned_integer(const Json* value, std::string_view label);
CompileResult<std::optional<std::uint64_t>> read_health_check_timeout(const Json* value);
CompileResult<std::vector<std::string>> read_request_text_list(const Json* value, std::string_view label);
CompileResult<std::vector<Json>> read_request_object_list(const Json* value, std::string_view label);

CompileStatus validate_http_url(std::string_view text);
bool holds_nested_configuration_source(const Json& object);
CompileStatus reject_conflicting_keys(const Json& request, const std::vector<std::string_view>& keys);

CompileResult<NodeConfiguration> compile_proxy_configuration(const Json& configuration);

// The proxy name a node id carries in the compiled configuration.
std::string node_proxy_name(std::string_view node_id);
std::vector<std::pair<std::string, std::string>> candidate_proxy_names(const std::vector<std::string>& ids);
std::vector<Json> attach_candidate_names(std::vector<Json> candidates,
                                         const std::vector<std::pair<std::string, std::string>>& names);
CompileResult<PlanConfiguration> compile_selection_plan(const Json& plan);

}  // namespace vx::compiler
