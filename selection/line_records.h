#pragma once
// The records server selection talks about lines in: the line as the backend
// describes it, the outcome of probing it, the line with its scores, and the
// usage scene. Lines are identified by any JSON value; keyed line tables use
// JSON value equality (1 and 1.0 differ, object member order does not
// matter), while identifiers from different sources are compared by their
// text (the number 7 and the text "7" match).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "selection/selection_entry.h"

namespace vx::selection {

enum class Scene { video = 0, gaming = 1, forum = 2, default_scene = 3 };

std::string_view scene_name(Scene scene);
const json::EnumSpec<Scene>& json_enum_spec(json::JsonTag<Scene>);

struct RouteLineItem {
  Json id;                            // any JSON value
  std::string name;
  std::string ip;                     // host name or address literal
  std::uint16_t port = 0;
  Json online;                        // as the backend sends it; null when absent
  std::optional<std::string> flag;    // region code
  json::OrderedMap<Json> extra;       // every other member, written back unchanged
};

struct LineProbeResult {
  Json line_id;
  std::optional<double> latency_ms;
  std::optional<double> jitter_ms;
  std::optional<double> loss_rate;
  bool success = false;
  std::vector<std::optional<double>> attempts_ms;
};

struct ScoredLine {
  RouteLineItem line;
  std::optional<double> latency_ms;
  std::optional<double> jitter_ms;
  std::optional<double> loss_rate;
  std::uint32_t online = 0;
  double latency_score = 0;
  double jitter_score = 0;
  double packet_loss_score = 0;
  double load_score = 0;
  double bandwidth_score = 0;
  double history_score = 0;
  double total_score = 0;
  std::optional<std::string> skipped_reason;  // "ping_failed" or "all_attempts_failed"
};

// ---- Reading ----
bool read_route_line_item(json::JsonReader& reader, RouteLineItem& out);
const json::RecordSpec<LineProbeResult>& json_record_spec(json::JsonTag<LineProbeResult>);
}  // namespace vx::selection

namespace vx::json {
template <>
struct ValueReader<selection::RouteLineItem> {
  static bool read(JsonReader& r, selection::RouteLineItem& out) { return selection::read_route_line_item(r, out); }
};
}  // namespace vx::json

namespace vx::selection {

// ---- Identity ----
bool json_value_equal(const Json& a, const Json& b);
std::size_t json_value_hash(const Json& value);
struct LineIdHash {
  std::size_t operator()(const Json& id) const { return json_value_hash(id); }
};
struct LineIdEqual {
  bool operator()(const Json& a, const Json& b) const { return json_value_equal(a, b); }
};
// Keyed line table: inserting under a present identifier replaces the entry.
template <typename V>
using LineTable = std::unordered_map<Json, V, LineIdHash, LineIdEqual>;

// null, true/false, numbers as the writer writes them, texts without quotes,
// arrays and objects as compact JSON.
std::string line_id_text(const Json& id);
bool line_ids_match(const Json& a, const Json& b);

// ---- Writing ----
void write_route_line_item(std::string& out, const RouteLineItem& line);
void write_scored_line(std::string& out, const ScoredLine& line);
void write_scored_lines(std::string& out, const std::vector<ScoredLine>& lines);

}  // namespace vx::selection
