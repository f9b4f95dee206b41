#pragma once
// The account record: the backend's account result read into `UserInfo` with
// the record's exact messages, and written back for the bundle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/result.h"

namespace vx::account {

using Json = nlohmann::ordered_json;

// The account id keeps the JSON type it came in: a number of its class, or a
// text (digits stay a text).
using UserId = std::variant<std::uint64_t, std::int64_t, double, std::string>;

// A member that may be absent or null, and the record tells the two apart.
template <typename T>
struct Tristate {
  enum class State { kAbsent, kNull, kSet };
  State state = State::kAbsent;
  T value{};
  bool operator==(const Tristate&) const = default;
};

struct UserInfo {
  UserId id;
  std::optional<std::string> username;  // present; null: none
  std::int64_t status = 0;
  std::int64_t vip = 0;
  bool is_trial = false;
  bool card_active = false;
  bool paid_user = false;
  std::string total_transfer;
  std::string sub_url;
  std::optional<std::string> email;
  std::optional<std::string> channel;
  Tristate<std::string> system_language;
  Tristate<std::int64_t> expired_date;  // seconds since the Unix epoch (account/README.md)
  std::uint64_t time_remaining = 0;     // seconds
  std::string flow_total;
  std::string flow_used;
  std::string flow_remaining;
  std::string invite_code;
  std::optional<std::string> invite_by;
  std::string invite_url;
  // May be absent; null is refused.
  std::optional<bool> today_checked_in;
  std::optional<bool> can_daily_check_in;
  std::optional<std::uint64_t> daily_check_in_reward_minutes;
  std::optional<std::string> daily_check_in_date;
  std::optional<bool> is_inviter_bound;
  std::optional<bool> can_bind_inviter;
  // Every other member, in the object's order, values unchanged.
  json::OrderedMap<Json> extra;
};

// Reader options of the account's records and payloads: null is named "null"
// in messages; nesting as the module channel carries (1024 levels), each
// entry narrowing it only where its own depth asks (account/README.md).
json::JsonReaderOptions account_reader_options();

// Reads an object into the record; the first problem's message is the error
// (code "invalid_result"). A value that is not an object is refused with
// "invalid type: ..., expected struct UserInfo".
Result<UserInfo> read_user_info(const Json& value);
// The same from text (fuzzing and the benchmark read text); a position follows
// the message.
Result<UserInfo> read_user_info_text(std::string_view text);

// The record as the bundle gets it: the 26 members in the record's order
// ("systemLanguage" and "expiredDate" null when absent or null, the six
// optional members left out when they hold no value), then `extra`.
Json write_user_info(const UserInfo& record);

// The key-value of one member appended without the object's duplicate test:
// callers write members whose keys they know to be distinct.
void append_member(Json& object, std::string key, Json value);

}  // namespace vx::account
