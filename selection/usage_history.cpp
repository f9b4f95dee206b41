// The candidate line the usage history favours: the most used, then the most
// recently used, then the first listed record naming a candidate.
#include <algorithm>
#include <compare>

#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

struct UsageHistoryRecord {
  Json line_id;
  double use_count = 0;
  double last_used_at = 0;
};

struct UsageHistoryParams {
  std::vector<UsageHistoryRecord> records;
  std::vector<std::string> candidate_ids;
};

const json::RecordSpec<UsageHistoryRecord>& json_record_spec(json::JsonTag<UsageHistoryRecord>) {
  static const json::RecordSpec<UsageHistoryRecord> spec{"UsageHistoryRecord",
                                                         {
                                                             json::required("lineId", &UsageHistoryRecord::line_id),
                                                             json::required("useCount", &UsageHistoryRecord::use_count),
                                                             json::required("lastUsedAt", &UsageHistoryRecord::last_used_at),
                                                         }};
  return spec;
}

const json::RecordSpec<UsageHistoryParams>& params_spec() {
  static const json::RecordSpec<UsageHistoryParams> spec{"UsageHistoryParams",
                                                         {
                                                             json::required("records", &UsageHistoryParams::records),
                                                             json::required("candidateIds", &UsageHistoryParams::candidate_ids),
                                                         }};
  return spec;
}

std::optional<std::size_t> pick_history_candidate(std::vector<UsageHistoryRecord> records,
                                                  const std::vector<std::string>& candidates) {
  // The total order of doubles: -0 counts below 0. Every value read is finite.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    const auto by_count = std::strong_order(b.use_count, a.use_count);
    if (by_count != 0) return by_count < 0;
    return std::strong_order(b.last_used_at, a.last_used_at) < 0;
  });
  for (const auto& record : records) {
    if (!record.line_id.is_string()) continue;
    const auto& id = record.line_id.get_ref<const std::string&>();
    for (std::size_t i = candidates.size(); i-- > 0;) {
      if (candidates[i] == id) return i;
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_match_usage_history(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kSharedEntryTexts, [](std::string_view text) -> EntryAnswer {
    auto params = read_record_document(text, params_spec());
    if (!params.ok()) return params.error();
    auto index = pick_history_candidate(std::move(params->records), params->candidate_ids);
    return std::string("{\"index\":") + (index ? std::to_string(*index) : "null") + "}";
  });
}
