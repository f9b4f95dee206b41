#include "account/internal/account_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "account/internal/account_record.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vx::account {

namespace {

constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kActiveStatus = 1.0;

}  // namespace

LenientNumber read_lenient_number(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto member = payload.find(key);
  if (member == payload.end()) return std::nullopt;
  const Json& value = *member;
  if (value.is_number()) return value.get<double>();
  if (!value.is_object()) return std::nullopt;
  const auto form = value.find("nonFinite");
  if (form == value.end() || !form->is_string()) return std::nullopt;
  const auto& word = form->get_ref<const std::string&>();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf") return std::numeric_limits<double>::infinity();
  if (word == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

Json lenient_number_json(LenientNumber number) {
  if (!number) return nullptr;
  if (std::isfinite(*number)) return *number;
  const char* word = std::isnan(*number) ? "nan" : *number > 0 ? "inf" : "-inf";
  return Json{{"nonFinite", word}};
}

std::optional<double> read_now_ms(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto member = payload.find("nowMs");
  if (member == payload.end() || !member->is_number()) return std::nullopt;
  const double value = member->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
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

Result<Json> parse_account_payload(std::string_view text) {
  return json::parse_json_document(text, account_reader_options(), "invalid_payload");
}

std::string compact_json(const Json& value) { return json::compact_json(value); }

Result<std::string> normalize_account_state_payload(std::string_view text) {
  auto payload = parse_account_payload(text);
  if (!payload.ok()) return payload.error();
  const auto now_ms = read_now_ms(*payload);
  if (!now_ms) return make_error("invalid_payload", std::string(kNowMsMessage));
  const auto state = normalize_account_state(read_lenient_number(*payload, "status"),
                                             read_lenient_number(*payload, "timeRemaining"),
                                             read_lenient_number(*payload, "expiredDate"), *now_ms);
  return compact_json(to_json(state));
}

}  // namespace vx::account
