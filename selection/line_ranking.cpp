// Ranking lines from measurements the bundle already holds, without probing.
#include <cstdio>

#include "common/log.h"
#include "selection/scoring.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

constexpr std::string_view kLogTarget = "server_selection::rank_lines";
const EntryTexts kTexts{"rank lines input is null or not valid UTF-8", "invalid rank lines JSON",
                        "the line ranking failed unexpectedly"};

struct RankLinesParams {
  std::vector<RouteLineItem> lines;
  std::vector<LineProbeResult> probe_results;
  SceneWeightConfig weights;
};

const json::RecordSpec<RankLinesParams>& params_spec() {
  static const json::RecordSpec<RankLinesParams> spec{"RankLinesParams",
                                                      {
                                                          json::required("lines", &RankLinesParams::lines),
                                                          json::required("probeResults", &RankLinesParams::probe_results),
                                                          json::required("weights", &RankLinesParams::weights),
                                                      },
                                                      json::UnknownMembers::kSkip,
                                                      {},
                                                      false};
  return spec;
}

std::string_view log_form(const std::string& reason) {
  return reason == "all_attempts_failed" ? "AllAttemptsFailed" : "PingFailed";
}

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_rank_lines(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kTexts, [](std::string_view text) -> EntryAnswer {
    auto params = read_record_document(text, params_spec());
    if (!params.ok()) return params.error();
    LineTable<LineProbeResult> table;
    for (auto& result : params->probe_results) {
      Json id = result.line_id;
      table.insert_or_assign(std::move(id), std::move(result));
    }
    const std::vector<ScoredLine> scored = score_lines(params->lines, table, params->weights);
    vx::log::info(kLogTarget, "[rank_lines] 评分完成: " + std::to_string(scored.size()) + "条线路");
    for (std::size_t i = 0; i < scored.size(); ++i) {
      char score[64];
      std::snprintf(score, sizeof score, "%.2f", scored[i].total_score);
      std::string entry = "[rank_lines]   #" + std::to_string(i + 1) + ": " + vx::log::bounded(line_id_text(scored[i].line.id)) +
                          " (" + vx::log::bounded(scored[i].line.name) + ") score=" + score;
      if (scored[i].skipped_reason) entry += " [跳过: " + std::string(log_form(*scored[i].skipped_reason)) + "]";
      vx::log::info(kLogTarget, entry);
    }
    std::string out = "{\"scores\":";
    write_scored_lines(out, scored);
    out.push_back('}');
    return out;
  });
}
