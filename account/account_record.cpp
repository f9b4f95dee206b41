/*
 * Reads an account record from a JSON value or text into UserInfo and writes it back as a JSON
 * object. Both readers run the same read_record over one static table of member rules; members the
 * table does not name are gathered in extra, where repeats are merged. The writer puts the known
 * members in a fixed order and extra after them, appending without a search for repeated keys. It
 * therefore relies on that merge and on extra holding no known key.
 */
#include "account/internal/account_record.h"

#include <utility>

namespace vx::account {

namespace {

using json::JsonKind;
using json::JsonReader;

constexpr std::string_view kInvalidResult = "invalid_result";

// Present members must hold a value of their kind; null is refused.
template <typename T>
bool read_present(JsonReader& r, std::optional<T>& out) {
  // Read into a local first, so a refused value leaves out empty.
  T value{};
  if (!json::ValueReader<T>::read(r, value)) return false;
  out = std::move(value);
  return true;
}

// Tells null from a value. The third state, kAbsent, is the one left when the member never comes
// and this is not called.
template <typename T>
bool read_tristate(JsonReader& r, Tristate<T>& out) {
  // peek() does not consume, so the null still has to be read.
  if (r.peek() == JsonKind::kNull) {
    out.state = Tristate<T>::State::kNull;
    return r.read_null();
  }
  if (!json::ValueReader<T>::read(r, out.value)) return false;
  out.state = Tristate<T>::State::kSet;
  return true;
}

// Picks the alternative by the kind of the JSON value; a bool, null, array or object matches
// neither and is refused. Built once, on the first call.
const json::UntaggedSpec<UserId>& user_id_spec() {
  static const json::UntaggedSpec<UserId> spec{
      "UserId",
      {
          {{JsonKind::kNumber},
           [](JsonReader& r, UserId& out) {
             json::JsonNumber number;
             if (!r.read_number(number, "UserId")) return false;
             // Keeps the number's class, so that the id is written as it came: 42 becomes
             // unsigned, -7 signed, 1.5 a double.
             switch (number.kind) {
               case json::JsonNumber::Kind::kUnsigned: out = number.u; break;
               case json::JsonNumber::Kind::kSigned: out = number.i; break;
               case json::JsonNumber::Kind::kFloat: out = number.f; break;
             }
             return true;
           }},
          {{JsonKind::kString},
           [](JsonReader& r, UserId& out) {
             std::string text;
             if (!r.read_string(text)) return false;
             out = std::move(text);
             return true;
           }},
      }};
  return spec;
}

// required members must be present, but may be null where the field itself is optional, as
// username. defaulted ones may be absent or null. optional ones may be absent but not null,
// because read_present refuses it.
const json::RecordSpec<UserInfo>& user_info_spec() {
  using json::optional;
  using json::required;
  // The lambda lets the last settings be made before the table becomes const.
  static const json::RecordSpec<UserInfo> spec = [] {
    json::RecordSpec<UserInfo> s{
        "UserInfo",
        {
            required("id", &UserInfo::id,
                     [](JsonReader& r, UserId& out) { return json::read_untagged(r, user_id_spec(), out); }),
            required("username", &UserInfo::username),
            required("status", &UserInfo::status),
            required("vip", &UserInfo::vip),
            required("isTrial", &UserInfo::is_trial),
            required("cardActive", &UserInfo::card_active),
            required("paidUser", &UserInfo::paid_user),
            required("totalTransfer", &UserInfo::total_transfer),
            required("subUrl", &UserInfo::sub_url),
            required("email", &UserInfo::email),
            required("channel", &UserInfo::channel),
            json::defaulted("systemLanguage", &UserInfo::system_language, &read_tristate<std::string>),
            json::defaulted("expiredDate", &UserInfo::expired_date, &read_tristate<std::int64_t>),
            required("timeRemaining", &UserInfo::time_remaining),
            required("flowTotal", &UserInfo::flow_total),
            required("flowUsed", &UserInfo::flow_used),
            required("flowRemaining", &UserInfo::flow_remaining),
            required("inviteCode", &UserInfo::invite_code),
            required("inviteBy", &UserInfo::invite_by),
            required("inviteUrl", &UserInfo::invite_url),
            optional("todayCheckedIn", &UserInfo::today_checked_in, &read_present<bool>),
            optional("canDailyCheckIn", &UserInfo::can_daily_check_in, &read_present<bool>),
            optional("dailyCheckInRewardMinutes", &UserInfo::daily_check_in_reward_minutes,
                     &read_present<std::uint64_t>),
            optional("dailyCheckInDate", &UserInfo::daily_check_in_date, &read_present<std::string>),
            optional("isInviterBound", &UserInfo::is_inviter_bound, &read_present<bool>),
            optional("canBindInviter", &UserInfo::can_bind_inviter, &read_present<bool>),
        },
        json::UnknownMembers::kCallback};
    // An array is refused as a record, even with its values in order.
    s.array_form = false;
    s.on_unknown_member = json::keep_unknown_members(&UserInfo::extra);
    return s;
  }();
  return spec;
}

bool read_record(JsonReader& r, UserInfo& out) {
  if (!json::read_record(r, user_info_spec(), out)) return false;
  // Without this, append_member would write a repeated key twice. "x":1,"y":2,"x":3 becomes x = 3,
  // then y = 2.
  json::merge_repeated_keys(out.extra);
  return true;
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json id_json(const UserId& id) {
  return std::visit([](const auto& value) { return Json(value); }, id);
}

// Absent and null are both written as null, so a record read back from the output has kNull where
// it had kAbsent.
template <typename T>
Json tristate_json(const Tristate<T>& value) {
  return value.state == Tristate<T>::State::kSet ? Json(value.value) : Json(nullptr);
}

}  // namespace

json::JsonReaderOptions account_reader_options() {
  json::JsonReaderOptions options;
  options.null_name = "null";
  return options;
}

Result<UserInfo> read_user_info(const Json& value) {
  return json::read_value_with<UserInfo>(value, &read_record, account_reader_options(), std::string(kInvalidResult));
}

// Errors from text also end in a line and column, unlike those from a value.
Result<UserInfo> read_user_info_text(std::string_view text) {
  return json::read_json_with<UserInfo>(text, &read_record, account_reader_options(), std::string(kInvalidResult));
}

// object must be a JSON object, or get_ref throws, and key must not be in it yet: nothing here
// looks for a repeat.
void append_member(Json& object, std::string key, Json value) {
  // ordered_map's own insertion looks for the key first: quadratic over the
  // hundreds of members an account result may carry.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

Json write_user_info(const UserInfo& record) {
  Json out = Json::object();
  // 26 known members, the extras and one slot for a member appended later, such as accountState.
  out.get_ref<Json::object_t&>().reserve(26 + record.extra.size() + 1);
  append_member(out, "id", id_json(record.id));
  append_member(out, "username", text_or_null(record.username));
  append_member(out, "status", record.status);
  append_member(out, "vip", record.vip);
  append_member(out, "isTrial", record.is_trial);
  append_member(out, "cardActive", record.card_active);
  append_member(out, "paidUser", record.paid_user);
  append_member(out, "totalTransfer", record.total_transfer);
  append_member(out, "subUrl", record.sub_url);
  append_member(out, "email", text_or_null(record.email));
  append_member(out, "channel", text_or_null(record.channel));
  append_member(out, "systemLanguage", tristate_json(record.system_language));
  append_member(out, "expiredDate", tristate_json(record.expired_date));
  append_member(out, "timeRemaining", record.time_remaining);
  append_member(out, "flowTotal", record.flow_total);
  append_member(out, "flowUsed", record.flow_used);
  append_member(out, "flowRemaining", record.flow_remaining);
  append_member(out, "inviteCode", record.invite_code);
  append_member(out, "inviteBy", text_or_null(record.invite_by));
  append_member(out, "inviteUrl", record.invite_url);
  // Left out when empty, and not written as null, because the reader refuses null for these six.
  if (record.today_checked_in) append_member(out, "todayCheckedIn", *record.today_checked_in);
  if (record.can_daily_check_in) append_member(out, "canDailyCheckIn", *record.can_daily_check_in);
  if (record.daily_check_in_reward_minutes) {
    append_member(out, "dailyCheckInRewardMinutes", *record.daily_check_in_reward_minutes);
  }
  if (record.daily_check_in_date) append_member(out, "dailyCheckInDate", *record.daily_check_in_date);
  if (record.is_inviter_bound) append_member(out, "isInviterBound", *record.is_inviter_bound);
  if (record.can_bind_inviter) append_member(out, "canBindInviter", *record.can_bind_inviter);
  // Extras go last, also those that stood before or between known members in the input.
  for (const auto& [key, value] : record.extra) append_member(out, key, value);
  return out;
}

}  // namespace vx::account
