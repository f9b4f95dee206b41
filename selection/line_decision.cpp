// Whether to stay on the line in use or switch (the rule is in
// selection/README.md).
#include <cmath>
#include <limits>

#include "common/json_writer.h"
#include "selection/line_records.h"
#include "selection/selection_entries.h"
#include "selection/selection_entry.h"

namespace vx::selection {

namespace {

const EntryTexts kTexts{"decide line input is null or not valid UTF-8", "invalid decide line JSON",
                        "the line decision failed unexpectedly"};

enum class ScoreKind { finite, nan, infinity, negative_infinity };
enum class DecisionMode { score_gap, unreachable };

struct DecisionLine {
  Json id;
  json::OrderedMap<Json> others;
};

struct DecisionScoreInput {
  DecisionLine line;
  std::optional<std::string> skipped_reason;
  ScoreKind total_kind = ScoreKind::finite;
  std::optional<double> total_score;
};

struct DecideLineParams {
  std::vector<DecisionScoreInput> scores;
  std::optional<DecisionLine> current_line;
  DecisionMode decision_mode = DecisionMode::score_gap;
  ScoreKind min_score_gap_kind = ScoreKind::finite;
  std::optional<double> min_score_gap;
};

const json::EnumSpec<ScoreKind>& json_enum_spec(json::JsonTag<ScoreKind>) {
  static const auto spec = unit_enum<ScoreKind>("ScoreKind", {{"finite", ScoreKind::finite},
                                                             {"nan", ScoreKind::nan},
                                                             {"infinity", ScoreKind::infinity},
                                                             {"negativeInfinity", ScoreKind::negative_infinity}});
  return spec;
}

const json::EnumSpec<DecisionMode>& json_enum_spec(json::JsonTag<DecisionMode>) {
  static const auto spec = unit_enum<DecisionMode>(
      "DecisionMode", {{"score_gap", DecisionMode::score_gap}, {"unreachable", DecisionMode::unreachable}});
  return spec;
}

bool read_decision_line(json::JsonReader& r, DecisionLine& out) {
  static const json::RecordSpec<DecisionLine> spec =
      record_with_extras<DecisionLine>("DecisionLine", {json::required("id", &DecisionLine::id)}, &DecisionLine::others);
  return read_with_extras(r, spec, out, &DecisionLine::others);
}

}  // namespace
}  // namespace vx::selection

namespace vx::json {
template <>
struct ValueReader<selection::DecisionLine> {
  static bool read(JsonReader& r, selection::DecisionLine& out) { return selection::read_decision_line(r, out); }
};
}  // namespace vx::json

namespace vx::selection {
namespace {

const json::RecordSpec<DecisionScoreInput>& json_record_spec(json::JsonTag<DecisionScoreInput>) {
  static const json::RecordSpec<DecisionScoreInput> spec{
      "DecisionScoreInput",
      {
          json::required("line", &DecisionScoreInput::line),
          json::defaulted("skippedReason", &DecisionScoreInput::skipped_reason),
          json::defaulted("totalKind", &DecisionScoreInput::total_kind),
          json::defaulted("totalScore", &DecisionScoreInput::total_score),
      }};
  return spec;
}

const json::RecordSpec<DecideLineParams>& params_spec() {
  static const json::RecordSpec<DecideLineParams> spec{
      "DecideLineParams",
      {
          json::required("scores", &DecideLineParams::scores),
          json::defaulted("currentLine", &DecideLineParams::current_line),
          json::defaulted("decisionMode", &DecideLineParams::decision_mode),
          json::defaulted("minScoreGapKind", &DecideLineParams::min_score_gap_kind),
          json::defaulted("minScoreGap", &DecideLineParams::min_score_gap),
      },
      json::UnknownMembers::kSkip,
      {},
      false};
  return spec;
}

// The double a kind and a number carry; none for "finite" without a number.
std::optional<double> value_of(ScoreKind kind, const std::optional<double>& number) {
  switch (kind) {
    case ScoreKind::nan: return std::numeric_limits<double>::quiet_NaN();
    case ScoreKind::infinity: return std::numeric_limits<double>::infinity();
    case ScoreKind::negative_infinity: return -std::numeric_limits<double>::infinity();
    case ScoreKind::finite: break;
  }
  return number;
}

struct Decision {
  std::optional<std::size_t> current;
  std::optional<std::size_t> best;
  std::string_view selected;
  bool should_switch = false;
  std::string_view reason;
};

Decision decide(const DecideLineParams& params) {
  const auto& scores = params.scores;
  if (scores.empty()) return {std::nullopt, std::nullopt, "none", false, "empty"};
  // A line is reachable when it was scored and its total is a number.
  std::vector<std::optional<double>> totals;
  for (const auto& input : scores) {
    auto total = value_of(input.total_kind, input.total_score);
    if (input.skipped_reason || !total || std::isnan(*total)) total.reset();
    totals.push_back(total);
  }
  Decision decision;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (totals[i] && (!decision.best || *totals[i] > *totals[*decision.best])) decision.best = i;
  }
  // One line may stand in several entries: the current entry is the first
  // reachable one of the current line, else its first.
  auto is_current_line = [&](std::size_t i) { return line_ids_match(scores[i].line.id, params.current_line->id); };
  if (params.current_line) {
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (!is_current_line(i)) continue;
      if (!decision.current) decision.current = i;
      if (totals[i]) {
        decision.current = i;
        break;
      }
    }
  }
  if (!decision.best) {
    decision.selected = decision.current ? "current" : "none";
    decision.reason = "all_unreachable";
    return decision;
  }
  auto switch_to_best = [&](std::string_view reason) {
    decision.selected = "best";
    decision.should_switch = true;
    decision.reason = reason;
    return decision;
  };
  if (!params.current_line) return switch_to_best("initial");
  if (!decision.current || !totals[*decision.current]) return switch_to_best("current_unreachable");
  decision.selected = "current";
  decision.reason = "keep_current";
  // Switching to the line in use is no switch, whichever of its entries scored best.
  if (is_current_line(*decision.best) || params.decision_mode == DecisionMode::unreachable) return decision;
  const double gap = *totals[*decision.best] - *totals[*decision.current];
  const double minimum = value_of(params.min_score_gap_kind, params.min_score_gap).value_or(0);
  if (gap > 0 && gap >= minimum) return switch_to_best("score_gap");
  return decision;
}

void write_index(std::string& out, const std::optional<std::size_t>& index) {
  out += index ? std::to_string(*index) : "null";
}

}  // namespace
}  // namespace vx::selection

extern "C" char* server_selection_decide_line(const char* params_json) {
  using namespace vx::selection;
  return run_selection_entry(params_json, kTexts, [](std::string_view text) -> EntryAnswer {
    auto params = read_record_document(text, params_spec());
    if (!params.ok()) return params.error();
    const Decision decision = decide(*params);
    std::string out = "{\"currentScoreIndex\":";
    write_index(out, decision.current);
    out += ",\"bestIndex\":";
    write_index(out, decision.best);
    out += ",\"selected\":";
    vx::json::append_json_string(out, decision.selected);
    out += decision.should_switch ? ",\"shouldSwitch\":true" : ",\"shouldSwitch\":false";
    out += ",\"reason\":";
    vx::json::append_json_string(out, decision.reason);
    out.push_back('}');
    return out;
  });
}
