// Region speed scores and the probe-load line: two small fixed formulas.
#include <cmath>

#include "common/json_writer.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

// The spec's member order is also the position order of the array form, so [150,150] reads as
// latency, then online. A missing or null latency stays absent and later marks the input as
// skipped; online has to be there.
struct RegionSpeedInput {
  std::optional<double> latency_ms;
  double online = 0;
};

// Both members may be left out of an object, while the array form needs both places, with null for
// an absent one: [null, 5] is a delay of 5 and no online figure.
struct ProbeLoadJson {
  std::optional<double> online;
  std::optional<double> delay;
};

struct ProbeLoadParams {
  std::vector<ProbeLoadJson> entries;
};

const json::RecordSpec<RegionSpeedInput>& json_record_spec(json::JsonTag<RegionSpeedInput>) {
  static const json::RecordSpec<RegionSpeedInput> spec{"RegionSpeedInput",
                                                       {
                                                           json::optional("latencyMs", &RegionSpeedInput::latency_ms),
                                                           json::required("online", &RegionSpeedInput::online),
                                                       }};
  return spec;
}

const json::RecordSpec<ProbeLoadJson>& json_record_spec(json::JsonTag<ProbeLoadJson>) {
  static const json::RecordSpec<ProbeLoadJson> spec{"ProbeLoadJson",
                                                    {
                                                        json::optional("online", &ProbeLoadJson::online),
                                                        json::optional("delay", &ProbeLoadJson::delay),
                                                    }};
  return spec;
}

const json::RecordSpec<ProbeLoadParams>& load_spec() {
  static const json::RecordSpec<ProbeLoadParams> spec{"ProbeLoadParams",
                                                      {json::required("entries", &ProbeLoadParams::entries)}};
  return spec;
}

// Bounds both a latency in milliseconds and an online figure, in both entries below; changing it
// moves all of those limits at once.
constexpr double kCap = 300;

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_score_region_speed(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kSharedEntryTexts, [](std::string_view text) -> EntryAnswer {
    auto inputs = read_document<std::vector<RegionSpeedInput>>(
        text, [](vx::json::JsonReader& r, std::vector<RegionSpeedInput>& out) {
          return vx::json::ValueReader<std::vector<RegionSpeedInput>>::read(r, out);
        });
    if (!inputs.ok()) return inputs.error();
    std::string out = "[";
    for (std::size_t i = 0; i < inputs->size(); ++i) {
      const RegionSpeedInput& input = (*inputs)[i];
      if (i != 0) out.push_back(',');
      // Negative zero is not below zero, so a latency of -0.0 is scored as 0 ms and earns the full
      // 70.
      const bool skipped = !input.latency_ms || !std::isfinite(*input.latency_ms) || *input.latency_ms < 0;
      double latency_score = 0;
      double load_score = 0;
      if (!skipped) {
        const double latency = std::min(*input.latency_ms, kCap);
        // A negative online figure counts as 0 and earns the full 30. For 100 ms and 20 online the
        // scores are 200/300*70 = 46.67 and 280/300*30 = 28.
        double online = std::isfinite(input.online) && !(input.online < 0) ? input.online : 0;
        online = std::min(online, kCap);
        latency_score = (kCap - latency) / kCap * 70;
        load_score = (kCap - online) / kCap * 30;
      }
      out += "{\"latencyScore\":";
      vx::json::append_json_double(out, latency_score);
      out += ",\"loadScore\":";
      vx::json::append_json_double(out, load_score);
      out += ",\"totalScore\":";
      vx::json::append_json_double(out, load_score + latency_score);
      // A skipped input still gets an object with zero scores, so answer i belongs to input i.
      if (skipped) out += ",\"skippedReason\":\"ping_failed\"";
      out.push_back('}');
    }
    out.push_back(']');
    return out;
  });
}

extern "C" char* server_selection_select_probe_load_line(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kSharedEntryTexts, [](std::string_view text) -> EntryAnswer {
    auto params = read_record_document(text, load_spec());
    if (!params.ok()) return params.error();
    std::optional<std::size_t> chosen;
    double best = 0;
    for (std::size_t i = 0; i < params->entries.size(); ++i) {
      const ProbeLoadJson& entry = params->entries[i];
      if (!entry.delay || !std::isfinite(*entry.delay)) continue;
      // An absent online figure passes here and escapes both halvings below; exactly 300 is still
      // eligible.
      if (entry.online && *entry.online > kCap) continue;
      const double delay = *entry.delay;
      // Delay 100 gives 200*40/300 = 26.67, and online 60 halves it to 13.33; online above 100
      // meets both halvings and keeps a quarter.
      double score = delay < 0 || delay > kCap ? 0 : (kCap - delay) * 40 / kCap;
      if (entry.online && *entry.online > 50) score /= 2;
      if (entry.online && *entry.online > 100) score /= 2;
      // The first eligible entry is taken even at score 0, so a list of out-of-range delays still
      // yields an index. After that only a strictly higher score replaces it, and ties stay with
      // the earlier entry.
      if (!chosen || score > best) {
        chosen = i;
        best = score;
      }
    }
    return std::string("{\"index\":") + (chosen ? std::to_string(*chosen) : "null") + "}";
  });
}
