#pragma once
// Line probing: the candidate lines of a request are pinged with bounded
// concurrency, scored for the usage scene and the best line is named; the
// request's cancel signal stops it. The choice of candidates, the fallback
// probe and the region code in force are written in selection/README.md.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "selection/cancel_signal.h"
#include "selection/line_records.h"
#include "selection/scoring.h"

namespace vx::selection {

struct ProbeLinesParams {
  std::vector<RouteLineItem> lines;
  std::optional<std::string> region_code;
  std::optional<std::vector<Json>> preferred_line_ids;
  Scene scene = Scene::default_scene;
  std::optional<SceneWeightTable> weight_table;
  std::uint32_t sample_count = 3;
  std::uint64_t timeout_ms = 1500;
  std::uint64_t concurrency = 4;
};

struct ProbeLinesResult {
  std::vector<ScoredLine> scores;
  std::optional<RouteLineItem> best_line;
  bool fallback_used = false;
  std::optional<std::string> effective_region_code;
};

// The reader's description of the first problem, with its position.
Result<ProbeLinesParams, std::string> read_probe_lines_params(std::string_view text);
std::string write_probe_lines_result(const ProbeLinesResult& result);

// The candidates: by identifier (JSON value equality) when `preferred` is
// given, else by flag against `region_code` with A-Z folded.
std::vector<RouteLineItem> region_candidate_lines(const std::vector<RouteLineItem>& lines,
                                                  const std::optional<std::vector<Json>>& preferred,
                                                  const std::optional<std::string>& region_code);

// The probe of one request, run on a server-selection runtime strand. Fails
// with "probe_cancelled" or "native_panic".
boost::asio::awaitable<Result<ProbeLinesResult, std::string>> probe_lines(ProbeLinesParams params,
                                                                          CancelSubscription cancel);

// One line's measurement (never fails).
boost::asio::awaitable<LineProbeResult> probe_line(RouteLineItem line, std::uint64_t timeout_ms,
                                                   std::uint32_t sample_count);

}  // namespace vx::selection
