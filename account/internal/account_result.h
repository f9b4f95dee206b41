#pragma once
// The account step's check of the backend's answer: an accepted account
// result is written back as the account record, a refused one becomes the
// contract failure. No input or output: the fetch and the benchmark run it on
// the backend client's result.

#include <string_view>

#include "common/request_result.h"

namespace vx::account {

inline constexpr std::string_view kContractMessage = "user-info result does not match the required contract";
inline constexpr std::string_view kContractCode = "invalid_result";
inline constexpr std::string_view kMissingResultCause = "user-info result is missing";
inline constexpr std::string_view kCheckInDateCause = "dailyCheckInDate must use YYYY-MM-DD";
// The member of the written-back record that carries the account's state at
// the time of the check (the normalisation's form).
inline constexpr std::string_view kAccountStateMember = "accountState";

// A failed outcome passes unchanged. A successful one is checked against the
// account record at `now_ms` (milliseconds since the Unix epoch).
RequestResult check_account_result(RequestResult outcome, double now_ms);

// The outcome refused with `cause`: request id, status and response URL kept.
RequestResult contract_failure(RequestResult outcome, std::string cause);

// A real calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

}  // namespace vx::account
