#pragma once
// Scene weights and line scoring: how much each of six line metrics counts
// for a usage scene, the built-in table of weights, the scoring of measured
// lines (the rule is in selection/README.md) and their order.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "selection/line_records.h"

namespace vx::selection {

struct SceneWeightConfig {
  double latency = 0;
  double jitter = 0;
  double packet_loss = 0;
  double load = 0;
  double bandwidth = 0;
  double history = 0;
};

// Scene name (exact, case-sensitive) to weights.
using SceneWeightTable = std::unordered_map<std::string, SceneWeightConfig>;

// Object with the six members, or an array of six numbers in their order.
const json::RecordSpec<SceneWeightConfig>& json_record_spec(json::JsonTag<SceneWeightConfig>);
// An object of scene names to weights; a name given twice keeps the later.
bool read_scene_weight_table(json::JsonReader& reader, SceneWeightTable& out);

// The built-in table, read once from its JSON text and shared read-only.
const SceneWeightTable& default_scene_weights();
std::optional<SceneWeightConfig> scene_weights_lookup(const SceneWeightTable& table, std::string_view scene);
// The weights of `scene`: the caller's row when its table has one, else the
// built-in row.
SceneWeightConfig weights_for_scene(const std::optional<SceneWeightTable>& caller, Scene scene);

// One scored line per line, ordered by order_by_total_score. A line finds
// its measurement in `results` by its identifier.
std::vector<ScoredLine> score_lines(const std::vector<RouteLineItem>& lines, const LineTable<LineProbeResult>& results,
                                    const SceneWeightConfig& weights);

// Highest total first; lines whose totals are equal, or compare with NaN,
// keep their order. A stable merge of our own: a comparison with NaN is not a
// strict weak order, which std::stable_sort requires.
void order_by_total_score(std::vector<ScoredLine>& lines);

// The line's online figure as a whole number: numbers (and texts holding a
// decimal number) truncated into 0..4294967295, anything else 0.
std::uint32_t online_figure(const Json& online);

}  // namespace vx::selection
