#pragma once
// The one reading of the account's "status", "timeRemaining" and
// "expiredDate" (account/README.md, "Account time"): the normalisation entry,
// the fetch's result check and the top-up reminders all go through
// normalize_account_state.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vx::account {

using Json = nlohmann::ordered_json;

// A number of the account payloads: absent (no value), finite, NaN or an
// infinity. JSON carries the last three as {"nonFinite":"nan"|"inf"|"-inf"}.
using LenientNumber = std::optional<double>;

// A finite number as a JSON number, any other as the non-finite form; absent
// as null.
Json lenient_number_json(LenientNumber number);

inline constexpr std::string_view kNowMsMessage = "nowMs must be a finite number";

// The members of an account payload its entries take; every other member is
// read over. A member missing or of a kind it does not take is absent; one
// given twice counts by its later value. Numbers are doubles (a numeral past
// their range an infinity).
struct AccountPayload {
  std::optional<std::string> op;  // a JSON string
  LenientNumber status;
  LenientNumber time_remaining;
  LenientNumber expired_date;
  std::optional<double> now_ms;  // a JSON number of any class, finite or not
  std::optional<std::string> flow;
  std::optional<std::string> flow_remaining;
  std::optional<std::string> flow_total;
};
// "nowMs" when it is a finite number.
std::optional<double> finite_now_ms(const AccountPayload& payload);

struct NormalizedAccountState {
  std::optional<double> expired_at_ms;  // milliseconds since the Unix epoch
  bool is_expired = false;
  bool is_inactive = false;
  bool is_time_depleted = false;
  bool operator==(const NormalizedAccountState&) const = default;
};

// Status 1 is active; "timeRemaining" counts seconds; "expiredDate" is a Unix
// time in seconds, a date only above 0. Never fails.
NormalizedAccountState normalize_account_state(LenientNumber status, LenientNumber time_remaining,
                                               LenientNumber expired_date, double now_ms);

// {"expiredAtMs":...,"isExpired":...,"isInactive":...,"isTimeDepleted":...};
// expiredAtMs null without a finite value.
Json to_json(const NormalizedAccountState& state);

// How deep a payload may nest: the normalisation's payload nests at most
// 127 levels, every member counted; the top-up reminder's reads its members
// and passes over the others whatever their value.
enum class PayloadDepth { kNormalization, kReminder };
// Reads a payload text (one value, white space after it only); a value that
// is not an object has no members. The error (code "invalid_payload") is the
// reader's message with its position.
Result<AccountPayload> read_account_payload(std::string_view text, PayloadDepth depth);

// The work of user_info_normalize_account_state: the answer text or the error.
Result<std::string> normalize_account_state_payload(std::string_view text);

// Compact JSON of an answer, numbers by the shared double rule (1e17, not
// 1e+17); its texts come from read payloads and fixed words, so are UTF-8.
std::string compact_json(const Json& value);

}  // namespace vx::account
