#include "account/internal/account_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "account/internal/account_record.h"
#include "common/json_reader.h"
#include "common/json_record.h"
#include "common/json_writer.h"

namespace vx::account {

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kActiveStatus = 1.0;

}  // namespace

// A LenientNumber member: a number, or an object whose "nonFinite" member
// (its later one, if given twice) names a non-finite number; any other value
// is read over and absent.
bool read_lenient_number(json::JsonReader& r, LenientNumber& out) {
  out.reset();
  switch (r.peek()) {
    case json::JsonKind::kNumber: {
      double value = 0;
      if (!r.read_f64(value)) return false;
      out = value;
      return true;
    }
    case json::JsonKind::kObject: {
      if (!r.begin_object()) return false;
      std::optional<std::string> word;
      std::string_view key;
      while (r.next_key(key)) {
        if (key != "nonFinite") continue;  // read over by next_key
        word.reset();
        if (r.peek() != json::JsonKind::kString) continue;
        std::string text;
        if (!r.read_string(text)) return false;
        word = std::move(text);
      }
      if (r.failed()) return false;
      if (word == "nan") out = std::numeric_limits<double>::quiet_NaN();
      if (word == "inf") out = std::numeric_limits<double>::infinity();
      if (word == "-inf") out = -std::numeric_limits<double>::infinity();
      return true;
    }
    default: return r.skip_value();
  }
}

bool read_optional_text(json::JsonReader& r, std::optional<std::string>& out) {
  out.reset();
  if (r.peek() != json::JsonKind::kString) return r.skip_value();
  std::string text;
  if (!r.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_any_number(json::JsonReader& r, std::optional<double>& out) {
  out.reset();
  if (r.peek() != json::JsonKind::kNumber) return r.skip_value();
  double value = 0;
  if (!r.read_f64(value)) return false;
  out = value;
  return true;
}

bool read_members(json::JsonReader& r, AccountPayload& out) {
  if (r.peek() != json::JsonKind::kObject) return r.skip_value();
  if (!r.begin_object()) return false;
  std::string_view key;
  while (r.next_key(key)) {
    bool ok = true;
    if (key == "op") ok = read_optional_text(r, out.op);
    else if (key == "status") ok = read_lenient_number(r, out.status);
    else if (key == "timeRemaining") ok = read_lenient_number(r, out.time_remaining);
    else if (key == "expiredDate") ok = read_lenient_number(r, out.expired_date);
    else if (key == "nowMs") ok = read_any_number(r, out.now_ms);
    else if (key == "flow") ok = read_optional_text(r, out.flow);
    else if (key == "flowRemaining") ok = read_optional_text(r, out.flow_remaining);
    else if (key == "flowTotal") ok = read_optional_text(r, out.flow_total);
    // Any other member is read over by next_key.
    if (!ok) return false;
  }
  return !r.failed();
}

Json lenient_number_json(LenientNumber number) {
  if (!number) return nullptr;
  if (std::isfinite(*number)) return *number;
  const char* word = std::isnan(*number) ? "nan" : *number > 0 ? "inf" : "-inf";
  return Json{{"nonFinite", word}};
}

std::optional<double> finite_now_ms(const AccountPayload& payload) {
  if (!payload.now_ms || !std::isfinite(*payload.now_ms)) return std::nullopt;
  return payload.now_ms;
}

NormalizedAccountState normalize_account_state(LenientNumber status, LenientNumber time_remaining,
                                               LenientNumber expired_date, double now_ms) {
  NormalizedAccountState state;
  // An unknown or non-finite status says nothing: only a known other value is inactive.
  state.is_inactive = status && std::isfinite(*status) && *status != kActiveStatus;

  // Remaining time: NaN is unknown; what is below zero is spent.
  std::optional<double> remaining_s;
  if (time_remaining && !std::isnan(*time_remaining)) remaining_s = std::max(*time_remaining, 0.0);
  state.is_time_depleted = remaining_s && *remaining_s <= 0;

  // The end of validity: the date when there is one (0 and below are the
  // backend's "no date"), else now plus the remaining time.
  if (expired_date && *expired_date > 0) {
    state.expired_at_ms = *expired_date * kMillisecondsPerSecond;
  } else if (remaining_s) {
    state.expired_at_ms = now_ms + *remaining_s * kMillisecondsPerSecond;
  }
  // The end's own instant already counts as expired.
  state.is_expired = state.expired_at_ms && *state.expired_at_ms <= now_ms;
  return state;
}

Json to_json(const NormalizedAccountState& state) {
  Json out = Json::object();
  out["expiredAtMs"] =
      state.expired_at_ms && std::isfinite(*state.expired_at_ms) ? Json(*state.expired_at_ms) : Json(nullptr);
  out["isExpired"] = state.is_expired;
  out["isInactive"] = state.is_inactive;
  out["isTimeDepleted"] = state.is_time_depleted;
  return out;
}

Result<AccountPayload> read_account_payload(std::string_view text, PayloadDepth depth) {
  json::JsonReaderOptions options = account_reader_options();
  if (depth == PayloadDepth::kNormalization) options.depth_budget = json::depth_budget_for_levels(127);
  if (depth == PayloadDepth::kReminder) options.skip_without_depth_limit = true;
  return json::read_json_with<AccountPayload>(text, &read_members, options, "invalid_payload");
}

std::string compact_json(const Json& value) { return json::compact_json(value); }

Result<std::string> normalize_account_state_payload(std::string_view text) {
  auto payload = read_account_payload(text, PayloadDepth::kNormalization);
  if (!payload.ok()) return payload.error();
  const auto now_ms = finite_now_ms(*payload);
  if (!now_ms) return make_error("invalid_payload", std::string(kNowMsMessage));
  const auto state = normalize_account_state(payload->status, payload->time_remaining, payload->expired_date, *now_ms);
  return compact_json(to_json(state));
}

}  // namespace vx::account
