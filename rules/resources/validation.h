#pragma once
// Checking a stored rule set against its record, and pruning stored rule
// sets that nothing uses any more.

#include <string>
#include <string_view>
#include <vector>

#include "rules/resources/cancel.h"
#include "rules/resources/errors.h"
#include "rules/resources/records.h"

namespace vx::rules {

inline constexpr std::chrono::hours kPruneMinAge{24};

// The resource's JSON object when the file it names is sound. `phase` holds
// the step reached; a probe record is appended when `probes` is given.
RuleResult<Json> validate_resource(std::string_view data_dir, const Resource& resource, const CancelToken& token,
                                   MonotonicInstant deadline, std::string& phase, std::vector<Json>* probes);

RuleResourceError map_rule_set_error(std::string_view content, const RuleSetFailure& failure);

// {"removed": n}
RuleResult<Json> prune_rule_set_resources(std::string_view data_dir, const std::vector<std::string>& referenced_paths,
                                          const CancelToken& token);

}  // namespace vx::rules
