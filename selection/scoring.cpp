/*
 * Turns probe results into ranked lines for a usage scene. A row of weights from weights_for_scene
 * goes into score_lines, which matches each line to its result by identifier, scores the metrics
 * on a 0 to 100 scale, blends them into a weighted mean and sorts the list highest first. Failed
 * or unmeasured lines stay in the list with a reason and no computed scores. The built-in weights
 * are parsed from embedded JSON on first use, through read_scene_weight_table, and are shared
 * read-only afterwards.
 */
#include "selection/scoring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vx::selection {

namespace {

// Each row adds up to 1. The text is parsed at run time, so a typo here surfaces as the
// logic_error in default_scene_weights, not at compile time.
constexpr std::string_view kDefaultWeightsText = R"({
  "gaming":  {"latency": 0.35, "jitter": 0.25, "packetLoss": 0.20, "load": 0.10, "bandwidth": 0.05, "history": 0.05},
  "video":   {"latency": 0.25, "jitter": 0.10, "packetLoss": 0.30, "load": 0.15, "bandwidth": 0.10, "history": 0.10},
  "forum":   {"latency": 0.30, "jitter": 0.05, "packetLoss": 0.25, "load": 0.20, "bandwidth": 0.10, "history": 0.10},
  "default": {"latency": 0.35, "jitter": 0.15, "packetLoss": 0.20, "load": 0.15, "bandwidth": 0.08, "history": 0.07}
})";

// The scoring rule's figures (selection/README.md).
constexpr double kBestLatencyMs = 50;
constexpr double kWorstLatencyMs = 1000;
constexpr double kWorstJitterMs = 200;
constexpr double kWorstOnline = 300;
constexpr double kUnmeasured = 50;  // jitter unknown; bandwidth and history never measured here

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Falls in a straight line from 100 at 50 ms or less to 0 at 1000 ms or more; 525 ms, halfway,
// gives 50. An unknown latency scores 0, not the neutral figure.
double latency_score(std::optional<double> latency) {
  if (!latency) return 0;
  const double ms = std::max(*latency, kBestLatencyMs);
  return 100 * clamp01((kWorstLatencyMs - ms) / (kWorstLatencyMs - kBestLatencyMs));
}

// A fraction, not a percentage: one failed attempt of four is 0.25 and later scores 75. A reported
// rate wins over the attempts; with neither, no loss is assumed.
double loss_of(const LineProbeResult& result) {
  if (result.loss_rate) return *result.loss_rate;
  if (result.attempts_ms.empty()) return 0;
  const auto failed = std::count_if(result.attempts_ms.begin(), result.attempts_ms.end(),
                                    [](const auto& attempt) { return !attempt.has_value(); });
  return static_cast<double>(failed) / static_cast<double>(result.attempts_ms.size());
}

// Falls back to the mean of the attempts that succeeded: 40, a failure and 60 give 50. Empty when
// none succeeded, which latency_score turns into 0.
std::optional<double> latency_of(const LineProbeResult& result) {
  if (result.latency_ms) return result.latency_ms;
  double sum = 0;
  int count = 0;
  for (const auto& attempt : result.attempts_ms) {
    if (attempt) {
      sum += *attempt;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / count;
}

ScoredLine score_one(const RouteLineItem& line, const LineProbeResult* result, const SceneWeightConfig& weights) {
  ScoredLine scored;
  scored.line = line;
  scored.online = online_figure(line.online);
  if (result != nullptr) {
    // The reported figures are copied as they are; a mean or rate derived from the attempts feeds
    // only the scores below.
    scored.latency_ms = result->latency_ms;
    scored.jitter_ms = result->jitter_ms;
    scored.loss_rate = result->loss_rate;
  }
  if (result == nullptr || !result->success) {
    // Attempts that all failed, or no ping at all (no result, an unusable
    // address, no attempts, no loss rate).
    const bool attempted = result != nullptr && !result->attempts_ms.empty() && result->loss_rate.has_value();
    scored.skipped_reason = attempted ? "all_attempts_failed" : "ping_failed";
    return scored;
  }
  scored.latency_score = latency_score(latency_of(*result));
  scored.jitter_score = result->jitter_ms ? 100 * clamp01(1 - *result->jitter_ms / kWorstJitterMs) : kUnmeasured;
  scored.packet_loss_score = 100 * clamp01(1 - loss_of(*result));
  scored.load_score = 100 * (kWorstOnline - std::min<double>(scored.online, kWorstOnline)) / kWorstOnline;
  scored.bandwidth_score = kUnmeasured;
  scored.history_score = kUnmeasured;
  const double weighted = weights.latency * scored.latency_score + weights.jitter * scored.jitter_score +
                          weights.packet_loss * scored.packet_loss_score + weights.load * scored.load_score +
                          weights.bandwidth * scored.bandwidth_score + weights.history * scored.history_score;
  const double sum = weights.latency + weights.jitter + weights.packet_loss + weights.load + weights.bandwidth +
                     weights.history;
  // Dividing by the sum lets weights be on any scale: 2, 1, 1 and zeros act as 0.5, 0.25, 0.25. A
  // sum that is zero, negative or not finite leaves the raw weighted figure, which avoids a
  // division by zero.
  scored.total_score = std::isfinite(sum) && sum > 0 ? weighted / sum : weighted;
  return scored;
}

}  // namespace

const json::RecordSpec<SceneWeightConfig>& json_record_spec(json::JsonTag<SceneWeightConfig>) {
  static const json::RecordSpec<SceneWeightConfig> spec{"SceneWeightConfig",
                                                        {
                                                            json::required("latency", &SceneWeightConfig::latency),
                                                            json::required("jitter", &SceneWeightConfig::jitter),
                                                            json::required("packetLoss", &SceneWeightConfig::packet_loss),
                                                            json::required("load", &SceneWeightConfig::load),
                                                            json::required("bandwidth", &SceneWeightConfig::bandwidth),
                                                            json::required("history", &SceneWeightConfig::history),
                                                        }};
  return spec;
}

bool read_scene_weight_table(json::JsonReader& reader, SceneWeightTable& out) {
  std::map<std::string, SceneWeightConfig> ordered;
  if (!json::ValueReader<std::map<std::string, SceneWeightConfig>>::read(reader, ordered)) return false;
  // Replaced only after the whole object was read, so a failed read leaves the caller's table as
  // it was.
  out = SceneWeightTable(ordered.begin(), ordered.end());
  return true;
}

const SceneWeightTable& default_scene_weights() {
  static const SceneWeightTable table = [] {
    auto read = read_document<SceneWeightTable>(kDefaultWeightsText, &read_scene_weight_table);
    if (!read.ok()) throw std::logic_error("embedded default scene weights must be valid");
    return std::move(read).value();
  }();
  return table;
}

std::optional<SceneWeightConfig> scene_weights_lookup(const SceneWeightTable& table, std::string_view scene) {
  auto found = table.find(std::string(scene));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

SceneWeightConfig weights_for_scene(const std::optional<SceneWeightTable>& caller, Scene scene) {
  if (caller) {
    if (auto own = scene_weights_lookup(*caller, scene_name(scene))) return *own;
  }
  // Dereferenced unchecked, so the built-in text must hold a row for every name scene_name can
  // return; a new Scene needs its row there too.
  return *scene_weights_lookup(default_scene_weights(), scene_name(scene));
}

std::uint32_t online_figure(const Json& online) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  double value = 0;
  if (online.is_number_unsigned()) {
    // Compared as 64-bit integers before narrowing, so 4294967296 becomes 4294967295 and does not
    // wrap to 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(online.get<std::uint64_t>(), 4294967295u));
  }
  if (online.is_number()) {
    value = online.get<double>();
  } else if (const auto far = json::kept_numeral(online)) {
    // An integer past 64 bits is past the range whatever its digits.
    if (far->integer_past_64_bits) return far->written.front() == '-' ? 0 : 4294967295u;
    return 0;
  } else if (online.is_string()) {
    // Decimal only, whatever the locale: strtod would also take "0x10" as 16.
    const std::string& text = online.get_ref<const std::string&>();
    // from_chars also accepts a minus sign and words such as inf, which the leading digit check
    // shuts out. It must then consume the whole text: "12.9" ends as 12, "12abc" as 0.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
  } else {
    return 0;
  }
  // Has to come before the cast, since converting a NaN or an out-of-range double to an integer is
  // undefined.
  if (!std::isfinite(value) || value <= 0) return 0;
  return static_cast<std::uint32_t>(std::min(std::trunc(value), kMax));
}

std::vector<ScoredLine> score_lines(const std::vector<RouteLineItem>& lines, const LineTable<LineProbeResult>& results,
                                    const SceneWeightConfig& weights) {
  std::vector<ScoredLine> scored;
  scored.reserve(lines.size());
  for (const auto& line : lines) {
    // A line without a result is scored with null and comes out as ping_failed, so the answer has
    // one entry for each line.
    auto found = results.find(line.id);
    scored.push_back(score_one(line, found == results.end() ? nullptr : &found->second, weights));
  }
  order_by_total_score(scored);
  return scored;
}

void order_by_total_score(std::vector<ScoredLine>& lines) {
  // Bottom-up merge; the right run's head goes first only when its total is
  // strictly greater, so ties and NaN keep their input order.
  std::vector<ScoredLine> buffer;
  buffer.reserve(lines.size());
  const std::size_t n = lines.size();
  // Runs of 1, 2, 4 and so on are merged in pairs, the last run possibly short. Totals 50, 80a,
  // 80b become 80a, 50, 80b after width 1 and 80a, 80b, 50 after width 2.
  for (std::size_t width = 1; width < n; width *= 2) {
    // After a swap the buffer holds the moved-from lines of the previous pass, which have to go
    // before new ones are appended.
    buffer.clear();
    for (std::size_t left = 0; left < n; left += 2 * width) {
      const std::size_t middle = std::min(left + width, n);
      const std::size_t right_end = std::min(left + 2 * width, n);
      std::size_t i = left;
      std::size_t j = middle;
      while (i < middle && j < right_end) {
        if (lines[j].total_score > lines[i].total_score) {
          buffer.push_back(std::move(lines[j++]));
        } else {
          buffer.push_back(std::move(lines[i++]));
        }
      }
      while (i < middle) buffer.push_back(std::move(lines[i++]));
      while (j < right_end) buffer.push_back(std::move(lines[j++]));
    }
    lines.swap(buffer);
  }
}

}  // namespace vx::selection
