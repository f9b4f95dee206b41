#pragma once
// The top-up reminder decision behind "RechargeReminderDecision.decide":
// must the client disconnect, how many bytes a traffic text stands for, and
// which reminders to schedule. Pure computations (rules: account/README.md).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/internal/account_state.h"

namespace vx::account {

// Traffic units count by 1024.
inline constexpr double kKibibyte = 1024.0;
inline constexpr double kOneGigabyte = kKibibyte * kKibibyte * kKibibyte;
inline constexpr double kThreeHundredMegabytes = 300.0 * kKibibyte * kKibibyte;

// The subscription has run out: expired or no time left (the one reading of
// the account's time, normalize_account_state).
bool expiry_requires_disconnect(LenientNumber status, LenientNumber time_remaining, LenientNumber expired_date,
                                double now_ms);

// "<number> [unit]": a decimal number (digits, an optional fraction), white
// space, then B, K/KB/KiB, M/MB/MiB, G/GB/GiB, T/TB/TiB or P/PB/PiB in any
// letter case; no unit is bytes. Anything else has no value.
std::optional<double> parse_flow_text(const std::optional<std::string>& text);

struct ScheduleItem {
  std::string reason;  // "expire_24h", ..., "flow_abs_300mb"
  double trigger_at_ms = 0;
  bool operator==(const ScheduleItem&) const = default;
};

struct ReminderPlan {
  std::optional<double> flow_total_bytes;
  std::optional<double> flow_remaining_bytes;  // first metric
  std::optional<double> flow_remaining_ratio;  // second metric: remaining / total, 0 to 1
  std::vector<std::string> due_reasons;        // the reasons whose time has come, in plan order
  std::vector<ScheduleItem> schedule;
};

ReminderPlan build_reminder_plan(LenientNumber time_remaining, const std::optional<std::string>& flow_remaining,
                                 const std::optional<std::string>& flow_total, double now_ms);

// {"dueReasons":[...],"scheduleItems":[...],"metrics":{"flowRemainingBytes",
// "flowRemainingRatio","flowTotalBytes"}}.
Json reminder_plan_json(const ReminderPlan& plan);

// The work of recharge_reminder_decide: the answer text or the error message.
Result<std::string> recharge_reminder_payload(std::string_view text);

}  // namespace vx::account
