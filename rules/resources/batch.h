#pragma once
// The "prepareRuleSetResources" batch: every distinct operation once, at
// most six at a time on one event loop, one more attempt for downloads that
// failed for a passing reason, one result per operation id.

#include <chrono>
#include <cstddef>
#include <string>

#include "rules/resources/cancel.h"
#include "rules/resources/errors.h"

namespace vx::rules {

inline constexpr std::size_t kMaxConcurrentOperations = 6;
inline constexpr std::chrono::seconds kOperationBudget{10};

// What a run looked like, for tests and benchmarks.
struct BatchRunStats {
  std::size_t unique_operations = 0;
  std::size_t max_in_flight = 0;
  std::size_t retries = 0;
};

RuleResult<Json> run_rule_set_batch(const Json& command, MonotonicInstant start, const std::string& request_id,
                                    const CancelToken& token, std::chrono::milliseconds operation_budget,
                                    BatchRunStats* stats = nullptr);

}  // namespace vx::rules
