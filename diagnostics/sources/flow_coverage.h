#pragma once
// What the flow records of an archive cover: how many records were seen,
// the window their open and close times span, and the first eight runtime
// and capture ids met, so that "collection/flow-coverage.json" can say what
// the flow log does not show.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "diagnostics/sources/privacy_filter.h"

namespace vx::diagnostics::sources {

inline constexpr std::size_t kMaxCoverageIds = 8;

struct FlowCoverage {
  std::uint64_t records = 0;
  std::set<std::string> runtime_instance_ids;
  bool runtime_ids_truncated = false;
  std::optional<std::uint64_t> window_start_ms;
  std::set<std::string> capture_session_ids;
  std::optional<std::uint64_t> window_end_ms;
  std::uint64_t windowed_records = 0;
  bool capture_ids_truncated = false;
};

// One flow record (its filtered form).
void record_flow_coverage(FlowCoverage& coverage, const Json& record);
// One file's accumulator into the collection's.
void merge_flow_coverage(FlowCoverage& into, const FlowCoverage& from);
// The coverage record, members in their fixed order.
Json build_flow_coverage_record(const FlowCoverage& coverage);

}  // namespace vx::diagnostics::sources
