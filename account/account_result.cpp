#include "account/internal/account_result.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "account/internal/account_entries.h"
#include "account/internal/account_record.h"
#include "account/internal/account_state.h"

namespace vx::account {

namespace {

bool digits(std::string_view text, unsigned& out) {
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return !text.empty();
}

LenientNumber expired_date_number(const Tristate<std::int64_t>& date) {
  if (date.state != Tristate<std::int64_t>::State::kSet) return std::nullopt;
  return static_cast<double>(date.value);
}

}  // namespace

bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!digits(text.substr(0, 4), year) || !digits(text.substr(5, 2), month) || !digits(text.substr(8, 2), day)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                         std::chrono::day(day)};
  return date.ok();
}

RequestResult contract_failure(RequestResult outcome, std::string cause) {
  outcome.ok = false;
  outcome.result.reset();
  RequestError error;
  error.kind = ApiErrorKind::kFormat;
  error.message = std::string(kContractMessage);
  error.code = std::string(kContractCode);
  error.format_kind = std::string(kContractCode);
  Json details = Json::object();
  details["errorCode"] = kContractCode;
  details["causeMessage"] = std::move(cause);
  details["method"] = kAccountMethod;
  error.details = std::move(details);
  outcome.error = std::move(error);
  return outcome;
}

RequestResult check_account_result(RequestResult outcome, double now_ms) {
  if (!outcome.ok) return outcome;
  if (!outcome.result || outcome.result->is_null()) {
    return contract_failure(std::move(outcome), std::string(kMissingResultCause));
  }
  auto record = read_user_info(*outcome.result);
  if (!record.ok()) return contract_failure(std::move(outcome), record.error().message);
  if (record->daily_check_in_date && !is_calendar_date(*record->daily_check_in_date)) {
    return contract_failure(std::move(outcome), std::string(kCheckInDateCause));
  }
  const auto state = normalize_account_state(static_cast<double>(record->status),
                                             static_cast<double>(record->time_remaining),
                                             expired_date_number(record->expired_date), now_ms);
  // The derived state is what the bundle relies on: it takes the place of a
  // backend member of the same name.
  auto& extra = record->extra;
  const auto named = std::find_if(extra.begin(), extra.end(),
                                  [](const auto& member) { return member.first == kAccountStateMember; });
  if (named != extra.end()) named->second = to_json(state);
  Json written = write_user_info(*record);
  if (named == extra.end()) append_member(written, std::string(kAccountStateMember), to_json(state));
  outcome.result = std::move(written);
  outcome.error.reset();
  return outcome;
}

}  // namespace vx::account
