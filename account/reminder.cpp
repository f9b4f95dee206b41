#include "account/internal/reminder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace vx::account {

namespace {

constexpr double kMillisecondsPerHour = 3600.0 * 1000.0;

struct ExpiryWindow {
  std::string_view reason;
  double hours;
};
// Widest first: a later window that has begun supersedes an earlier one.
constexpr std::array<ExpiryWindow, 2> kExpiryWindows{{{"expire_24h", 24}, {"expire_3h", 3}}};

struct RatioThreshold {
  std::string_view reason;
  double ratio;
};
// Narrowest first: the first one crossed is the one reported.
constexpr std::array<RatioThreshold, 3> kRatioThresholds{
    {{"flow_ratio_5", 0.05}, {"flow_ratio_10", 0.10}, {"flow_ratio_20", 0.20}}};

struct AbsoluteThreshold {
  std::string_view reason;
  double bytes;
};
constexpr std::array<AbsoluteThreshold, 2> kAbsoluteThresholds{
    {{"flow_abs_300mb", kThreeHundredMegabytes}, {"flow_abs_1gb", kOneGigabyte}}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The power of 1024 a unit stands for, or -1.
int unit_power(std::string_view unit) {
  std::string word;
  for (char c : unit) word.push_back(lower(c));
  if (word.empty() || word == "b") return 0;
  static constexpr std::string_view kPrefixes = "kmgtp";
  if (word.size() > 3) return -1;
  const auto prefix = kPrefixes.find(word[0]);
  if (prefix == std::string_view::npos) return -1;
  const std::string_view rest = std::string_view(word).substr(1);
  if (rest.empty() || rest == "b" || rest == "ib") return static_cast<int>(prefix) + 1;
  return -1;
}

void add_expiry_reminders(ReminderPlan& plan, LenientNumber time_remaining, double now_ms) {
  // Unlimited or unknown time has nothing to remind of.
  if (!time_remaining || !std::isfinite(*time_remaining)) return;
  const auto state = normalize_account_state(std::nullopt, time_remaining, std::nullopt, now_ms);
  if (state.is_expired || !state.expired_at_ms || !std::isfinite(*state.expired_at_ms)) return;
  const double end = *state.expired_at_ms;
  std::vector<ScheduleItem> items;
  for (const auto& window : kExpiryWindows) {
    const double start = end - window.hours * kMillisecondsPerHour;
    if (start <= now_ms) {
      // Inside the window already: remind now, once, of the nearest end only.
      items.clear();
      items.push_back({std::string(window.reason), now_ms});
    } else {
      items.push_back({std::string(window.reason), start});
    }
  }
  for (auto& item : items) plan.schedule.push_back(std::move(item));
}

void add_flow_reminders(ReminderPlan& plan, double now_ms) {
  const auto& remaining = plan.flow_remaining_bytes;
  if (!remaining || !std::isfinite(*remaining)) return;
  if (plan.flow_remaining_ratio) {
    for (const auto& threshold : kRatioThresholds) {
      if (*plan.flow_remaining_ratio <= threshold.ratio) {
        plan.schedule.push_back({std::string(threshold.reason), now_ms});
        break;
      }
    }
  }
  // Only the nearest threshold crossed is reminded of; a plan no larger than a
  // threshold would be reminded of it from its start, so it has none.
  std::optional<ScheduleItem> absolute;
  for (const auto& threshold : kAbsoluteThresholds) {
    const bool plan_larger = !plan.flow_total_bytes || *plan.flow_total_bytes > threshold.bytes;
    if (plan_larger && *remaining <= threshold.bytes) {
      absolute = ScheduleItem{std::string(threshold.reason), now_ms};
      break;
    }
  }
  if (absolute) plan.schedule.push_back(std::move(*absolute));
}

}  // namespace

bool expiry_requires_disconnect(LenientNumber status, LenientNumber time_remaining, LenientNumber expired_date,
                                double now_ms) {
  const auto state = normalize_account_state(status, time_remaining, expired_date, now_ms);
  return state.is_expired || state.is_time_depleted;
}

std::optional<double> parse_flow_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (end == 0) return std::nullopt;
  if (end < rest.size() && rest[end] == '.') {
    const std::size_t fraction = end + 1;
    end = fraction;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == fraction) return std::nullopt;
  }
  double number = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, number, std::chars_format::fixed);
  if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
  std::string_view unit = rest.substr(end);
  while (!unit.empty() && is_blank(unit.front())) unit.remove_prefix(1);
  const int power = unit_power(unit);
  if (power < 0) return std::nullopt;
  return number * std::pow(kKibibyte, power);
}

ReminderPlan build_reminder_plan(LenientNumber time_remaining, const std::optional<std::string>& flow_remaining,
                                 const std::optional<std::string>& flow_total, double now_ms) {
  ReminderPlan plan;
  plan.flow_total_bytes = parse_flow_text(flow_total);
  plan.flow_remaining_bytes = parse_flow_text(flow_remaining);
  if (plan.flow_total_bytes && plan.flow_remaining_bytes && std::isfinite(*plan.flow_total_bytes) &&
      *plan.flow_total_bytes > 0 && std::isfinite(*plan.flow_remaining_bytes)) {
    plan.flow_remaining_ratio = *plan.flow_remaining_bytes / *plan.flow_total_bytes;
  }
  add_expiry_reminders(plan, time_remaining, now_ms);
  add_flow_reminders(plan, now_ms);
  for (const auto& item : plan.schedule) {
    if (item.trigger_at_ms <= now_ms) plan.due_reasons.push_back(item.reason);
  }
  return plan;
}

Json reminder_plan_json(const ReminderPlan& plan) {
  Json due = Json::array();
  for (const auto& reason : plan.due_reasons) due.push_back(reason);
  Json items = Json::array();
  for (const auto& item : plan.schedule) {
    Json entry = Json::object();
    entry["reason"] = item.reason;
    entry["triggerAtMs"] = std::isfinite(item.trigger_at_ms) ? Json(item.trigger_at_ms) : Json(nullptr);
    items.push_back(std::move(entry));
  }
  Json metrics = Json::object();
  metrics["flowRemainingBytes"] = lenient_number_json(plan.flow_remaining_bytes);
  metrics["flowRemainingRatio"] = lenient_number_json(plan.flow_remaining_ratio);
  metrics["flowTotalBytes"] = lenient_number_json(plan.flow_total_bytes);
  Json out = Json::object();
  out["dueReasons"] = std::move(due);
  out["scheduleItems"] = std::move(items);
  out["metrics"] = std::move(metrics);
  return out;
}

Result<std::string> recharge_reminder_payload(std::string_view text) {
  auto parsed = read_account_payload(text, PayloadDepth::kReminder);
  if (!parsed.ok()) return parsed.error();
  const AccountPayload& payload = *parsed;
  if (!payload.op) return make_error("invalid_payload", "missing op");
  const std::string& word = *payload.op;
  if (word == "parseFlow") {
    Json answer = Json::object();
    answer["bytes"] = lenient_number_json(parse_flow_text(payload.flow));
    return compact_json(answer);
  }
  if (word == "expiry") {
    const auto now_ms = finite_now_ms(payload);
    if (!now_ms) return make_error("invalid_payload", std::string(kNowMsMessage));
    Json answer = Json::object();
    answer["disconnect"] =
        expiry_requires_disconnect(payload.status, payload.time_remaining, payload.expired_date, *now_ms);
    return compact_json(answer);
  }
  if (word == "reminder") {
    const auto now_ms = finite_now_ms(payload);
    if (!now_ms) return make_error("invalid_payload", std::string(kNowMsMessage));
    return compact_json(reminder_plan_json(
        build_reminder_plan(payload.time_remaining, payload.flow_remaining, payload.flow_total, *now_ms)));
  }
  return make_error("invalid_payload", "unknown op: " + word);
}

}  // namespace vx::account
