/*
 * Builds up what the flow records seen so far cover and turns it into one JSON record.
 * record_flow_coverage folds single records into an accumulator, merge_flow_coverage joins two
 * accumulators, and build_flow_coverage_record writes the joined state out. Counts saturate, the
 * window only widens and the truncation flags only go from false to true, in single records and in
 * merges alike.
 */
#include "diagnostics/sources/flow_coverage.h"

#include <algorithm>
#include <limits>

namespace vx::diagnostics::sources {
namespace {

void add(std::uint64_t& into, std::uint64_t by) {
  // The room left is compared first because into + by could wrap; a full counter stays at the
  // maximum.
  into = by > std::numeric_limits<std::uint64_t>::max() - into ? std::numeric_limits<std::uint64_t>::max() : into + by;
}

// The first eight distinct ids stay; a further one only sets the flag.
void offer(std::set<std::string>& ids, bool& truncated, const std::string& id) {
  // Comes before the size check so that an id already kept does not set the flag when the set is
  // full.
  if (ids.contains(id)) return;
  if (ids.size() >= kMaxCoverageIds) {
    truncated = true;
    return;
  }
  ids.insert(id);
}

std::optional<std::uint64_t> time_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number may also be held as signed. Negative, fractional and non-number values
  // count as no time.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void lower_to(std::optional<std::uint64_t>& into, std::uint64_t value) { into = into ? std::min(*into, value) : value; }
void raise_to(std::optional<std::uint64_t>& into, std::uint64_t value) { into = into ? std::max(*into, value) : value; }

Json id_list(const std::set<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

}  // namespace

void record_flow_coverage(FlowCoverage& coverage, const Json& record) {
  add(coverage.records, 1);
  // A record that is not an object has been counted already and adds nothing else.
  if (!record.is_object()) return;
  const auto open = time_member(record, "ts_open_ms");
  const auto close = time_member(record, "ts_close_ms");
  // Open 5 with close 9 and then open 2 alone give the window 2 to 9 and one windowed record. A
  // close time alone moves just the end.
  if (close) {
    if (open) {
      lower_to(coverage.window_start_ms, *open);
      add(coverage.windowed_records, 1);
    }
    raise_to(coverage.window_end_ms, *close);
  } else if (open) {
    lower_to(coverage.window_start_ms, *open);
  }
  if (auto it = record.find("runtimeInstanceId"); it != record.end() && it->is_string()) {
    offer(coverage.runtime_instance_ids, coverage.runtime_ids_truncated, it->get<std::string>());
  }
  if (auto it = record.find("captureSessionId"); it != record.end() && it->is_string()) {
    offer(coverage.capture_session_ids, coverage.capture_ids_truncated, it->get<std::string>());
  }
}

void merge_flow_coverage(FlowCoverage& into, const FlowCoverage& from) {
  add(into.records, from.records);
  add(into.windowed_records, from.windowed_records);
  if (from.window_start_ms) lower_to(into.window_start_ms, *from.window_start_ms);
  if (from.window_end_ms) raise_to(into.window_end_ms, *from.window_end_ms);
  into.runtime_ids_truncated = into.runtime_ids_truncated || from.runtime_ids_truncated;
  into.capture_ids_truncated = into.capture_ids_truncated || from.capture_ids_truncated;
  // The ids come in sorted order. With seven kept and two new ones offered, the lower one is added
  // and the other sets the flag.
  for (const auto& id : from.runtime_instance_ids) offer(into.runtime_instance_ids, into.runtime_ids_truncated, id);
  for (const auto& id : from.capture_session_ids) offer(into.capture_session_ids, into.capture_ids_truncated, id);
}

Json build_flow_coverage_record(const FlowCoverage& coverage) {
  Json out = Json::object();
  out["schemaVersion"] = 1;
  out["captureWindow"] = "unknown";
  out["coverage"] = "existing_records";
  out["activeConnections"] = "not_collected";
  out["records"] = coverage.records;
  out["windowedRecords"] = coverage.windowed_records;
  // An unknown bound is left out, not written as null or 0.
  if (coverage.window_start_ms) out["recordWindowStartMs"] = *coverage.window_start_ms;
  if (coverage.window_end_ms) {
    out["recordWindowEndMs"] = *coverage.window_end_ms;
    out["lastObservedAtMs"] = *coverage.window_end_ms;
  }
  out["runtimeInstanceIds"] = id_list(coverage.runtime_instance_ids);
  out["captureSessionIds"] = id_list(coverage.capture_session_ids);
  out["runtimeIdsTruncated"] = coverage.runtime_ids_truncated;
  out["captureIdsTruncated"] = coverage.capture_ids_truncated;
  out["limitations"] = Json::array({"capture_deadline_not_recorded", "active_connections_not_collected"});
  return out;
}

}  // namespace vx::diagnostics::sources
