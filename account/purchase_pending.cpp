/*
 * Handles the stored list of orders whose purchase outcome is still awaited. The list arrives as
 * JSON text in the command and leaves, when it has to be rewritten, as a mutation in the answer;
 * nothing is stored or remembered here between calls. The commands that mark, list, remove and
 * settle first check what they address, then prune the list, and then work on the entries left.
 * Because pruning can change the list by itself, even listing may ask for a rewrite. Clearing and
 * classifying an outcome do not read the list at all.
 */
#include "account/internal/purchase_pending.h"

#include <algorithm>
#include <cmath>

#include "account/internal/purchase_records.h"
#include "common/ecmascript.h"
#include "common/log.h"

namespace vx::account {

namespace {

constexpr std::string_view kLogTarget = "payment_recovery";

const Json* entry_order_no(const Json& entry) { return member_of(member_of(&entry, kOrderInfoKey), "orderNo"); }

// Gives an empty text when the number is missing or not a string, so that even junk entries can be
// reported.
std::string order_no_for_log(const Json& entry) {
  const Json* order_no = entry_order_no(entry);
  return order_no != nullptr && order_no->is_string() ? order_no->get<std::string>() : std::string();
}

// Names the order and the reason but not the account, which is kept out of the logs. The order
// number comes from stored data of any length, hence the bound.
void log_dropped(const Json& entry, std::string_view reason) {
  log::warn(kLogTarget, "pending entry dropped", {{"orderNo", log::bounded(order_no_for_log(entry))}, {"reason", std::string(reason)}});
}

// Points at the text inside the JSON value, not at a copy, so the result must not be used after
// the entry is moved or erased. Null stands for both a missing member and one of another type.
const std::string* string_member(const Json& entry, std::string_view name) {
  const Json* value = member_of(&entry, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// An entry needs a non-empty text as order number and a number as creation time. The number is not
// trimmed here, so one made of spaces passes.
bool is_fresh_pending_entry(const Json& entry, double now) {
  const Json* order_no = entry_order_no(entry);
  if (order_no == nullptr || !order_no->is_string() || order_no->get_ref<const std::string&>().empty()) return false;
  const Json* created = member_of(&entry, "createdAt");
  if (created == nullptr || !created->is_number()) return false;
  const double created_at = created->get<double>();
  // The age limit is inclusive. A time in the future gives a negative age and stays fresh, which
  // is why infinity must be refused first: it would pass the comparison forever.
  return std::isfinite(created_at) && now - created_at <= kPendingMaxAgeMs;
}

// Drops stale entries first and cuts to the limit afterwards, so an expired entry does not take
// the place of a live one. Each drop made here is logged; the answer may gain warnings from
// reading the text, but none for the cut.
PendingList prune_pending_list(const std::optional<std::string>& raw, double now, CommandAnswer& answer) {
  StoredList stored = read_stored_list(raw, answer);
  PendingList list;
  list.changed = stored.changed;
  for (auto& entry : stored.entries) {
    if (is_fresh_pending_entry(entry, now)) {
      // Moved only once found fresh; a refused entry is still whole when its order number is
      // logged below.
      list.entries.push_back(std::move(entry));
    } else {
      const Json* order_no = entry_order_no(entry);
      // Repeats the shape checks to tell an entry that was too old from one that could not be
      // read.
      const bool well_formed = order_no != nullptr && order_no->is_string() && !order_no->get<std::string>().empty() &&
                               member_of(&entry, "createdAt") != nullptr &&
                               member_of(&entry, "createdAt")->is_number();
      log_dropped(entry, well_formed ? "expired" : "malformed");
    }
  }
  // The front goes first, since marking appends at the end and the front is thus the earliest
  // noted. With 25 entries and a limit of 20 the excess is 5, and entries 0 to 4 go.
  if (list.entries.size() > kPendingLimit) {
    const std::size_t excess = list.entries.size() - kPendingLimit;
    for (std::size_t i = 0; i < excess; ++i) log_dropped(list.entries[i], "overflow");
    list.entries.erase(list.entries.begin(), list.entries.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  // Any drop leaves fewer entries than were stored, and the shorter list must then be written
  // back.
  if (!stored.changed && list.entries.size() != stored.stored_length) list.changed = true;
  return list;
}

// Accounts must match exactly, while order numbers are compared after trimming, so " A " and "A"
// count once. Entries naming no account are passed over, and a number of spaces is listed as an
// empty text.
std::vector<std::string> account_order_numbers(const std::vector<Json>& list, std::string_view account_id) {
  std::vector<std::string> numbers;
  for (const Json& entry : list) {
    const std::string* account = string_member(entry, "accountId");
    if (account == nullptr || *account != account_id) continue;
    const Json* order_no = entry_order_no(entry);
    if (order_no == nullptr || !order_no->is_string()) continue;
    std::string trimmed(trim_js_whitespace(order_no->get_ref<const std::string&>()));
    if (std::find(numbers.begin(), numbers.end(), trimmed) == numbers.end()) numbers.push_back(std::move(trimmed));
  }
  return numbers;
}

// An entry without order information yields null instead of being skipped, so that result i still
// belongs to entry i.
std::vector<Json> pending_order_infos(const std::vector<Json>& list) {
  std::vector<Json> infos;
  infos.reserve(list.size());
  for (const Json& entry : list) {
    const Json* info = member_of(&entry, kOrderInfoKey);
    infos.push_back(info != nullptr ? *info : Json(nullptr));
  }
  return infos;
}

// Decides with two different rules. With an account, the stored number is trimmed and an entry
// naming no account matches too. Without one, the number must be equal character for character,
// and the entry's account does not matter.
bool pending_entry_differs(const std::optional<std::string>& account_id, std::string_view order_no, const Json& entry) {
  const Json* number = entry_order_no(entry);
  // An entry with no readable number differs from every order, so it cannot be taken out by
  // mistake.
  if (number == nullptr || !number->is_string()) return true;
  const std::string& text = number->get_ref<const std::string&>();
  if (!account_id) return text != order_no;
  if (trim_js_whitespace(text) != order_no) return true;
  const std::string* account = string_member(entry, "accountId");
  return account != nullptr && *account != *account_id;
}

// The match is exact, and whatever is not recognised counts as pending, so an unknown word does
// not end the wait.
Outcome outcome_from_word(std::string_view word) {
  if (word == "confirmed") return Outcome::kConfirmed;
  if (word == "terminal") return Outcome::kTerminal;
  return Outcome::kPending;
}

// The checks run from strongest to weakest: success wins whatever the message says, and a message
// is read only when the answer is the backend's own.
Outcome classify_pending_outcome(bool success, bool business, std::string_view message) {
  if (success) return Outcome::kConfirmed;
  // Only the backend's own answers end the wait; a failed query says nothing
  // about the order.
  if (!business) return Outcome::kPending;
  const std::string_view text = trim_js_whitespace(message);
  // Searched for anywhere in the message, since the backend may wrap it in other text; the words
  // below must be the whole trimmed message.
  if (text.find(kOrderNotFoundText) != std::string_view::npos) return Outcome::kTerminal;
  if (text == kSettledWord) return Outcome::kConfirmed;
  return outcome_from_word(text);
}

namespace {

// The account and order number a command addresses, or its refusal.
struct Target {
  std::string account_id;
  std::string order_no;
};

CommandStatus refuse_missing() { return invalid_argument(std::string(kAccountAndOrderRequired)); }

// Takes out the entries of one order; true when any went.
bool take_out(std::vector<Json>& entries, const std::optional<std::string>& account_id, std::string_view order_no) {
  // The stable variant keeps the remaining entries in order, which matters because their position
  // decides who is dropped first at the limit.
  const auto kept = std::stable_partition(entries.begin(), entries.end(), [&](const Json& entry) {
    return pending_entry_differs(account_id, order_no, entry);
  });
  // Must be worked out before the erase, which invalidates the iterator.
  const bool removed = kept != entries.end();
  entries.erase(kept, entries.end());
  return removed;
}

// An unchanged list leaves the answer's mutation as it was, so the caller has nothing to write.
void answer_list(const PendingList& list, CommandAnswer& answer) {
  if (list.changed) answer.mutation = list_mutation(list.entries);
}

// Checks everything before touching the list. A number of the wrong type gets its own message,
// while a missing, null or blank one is refused like a missing account.
CommandStatus mark(const Command& command, CommandAnswer& answer) {
  const Json* order_no = member_of(&command.oi, "orderNo");
  if (order_no != nullptr && !order_no->is_null() && !order_no->is_string()) {
    return invalid_argument(std::string(kPendingOrderNotText));
  }
  const std::string number(order_no != nullptr && order_no->is_string()
                               ? trim_js_whitespace(order_no->get_ref<const std::string&>())
                               : std::string_view());
  // Trimming serves the blank check alone; the account is stored as it was given.
  if (number.empty() || !command.account_id || trim_js_whitespace(*command.account_id).empty()) return refuse_missing();

  PendingList list = prune_pending_list(command.raw, command.now, answer);
  // The order's earlier entry goes before the new one is added, so marking again moves it to the
  // end with a new time and takes no extra place.
  take_out(list.entries, command.account_id, number);
  Json entry = Json::object();
  entry["accountId"] = *command.account_id;
  // Keeps the order information as given, spaces in its number included; later lookups by account
  // trim it again.
  entry[std::string(kOrderInfoKey)] = command.oi;
  entry["createdAt"] = command.now;
  list.entries.push_back(std::move(entry));
  // Pruning left at most the limit and one entry was added, so removing a single one is enough.
  if (list.entries.size() > kPendingLimit) {
    log_dropped(list.entries.front(), "overflow");
    list.entries.erase(list.entries.begin());
  }
  answer.mutation = list_mutation(list.entries);
  return {};
}

CommandStatus list_entries(const Command& command, CommandAnswer& answer) {
  PendingList list = prune_pending_list(command.raw, command.now, answer);
  if (!command.account_id) {
    answer.records = pending_order_infos(list.entries);
  } else {
    // The account's orders, once each, in the order first noted.
    const auto numbers = account_order_numbers(list.entries, *command.account_id);
    // One flag for each number, at the same index, records which orders are already in the answer.
    std::vector<bool> listed(numbers.size(), false);
    for (const Json& entry : list.entries) {
      const std::string* account = string_member(entry, "accountId");
      if (account == nullptr || *account != *command.account_id) continue;
      const Json* number = entry_order_no(entry);
      if (number == nullptr || !number->is_string()) continue;
      // The search succeeds because the numbers were collected from this same list by the same
      // tests. Those tests and the ones above must stay in step, or the index could run past the
      // flags.
      const auto at = std::find(numbers.begin(), numbers.end(), trim_js_whitespace(number->get_ref<const std::string&>()));
      const auto index = static_cast<std::size_t>(at - numbers.begin());
      if (listed[index]) continue;
      listed[index] = true;
      // The first entry of an order supplies its information; a later duplicate is skipped.
      answer.records.push_back(*member_of(&entry, kOrderInfoKey));
    }
  }
  answer_list(list, answer);
  return {};
}

// Removing and settling share the same path; settling also reports the key. The key is trimmed for
// the blank check but matched as given.
CommandStatus remove_entries(const Command& command, CommandAnswer& answer, bool settle) {
  if (trim_js_whitespace(command.key).empty()) return refuse_missing();
  PendingList list = prune_pending_list(command.raw, command.now, answer);
  const bool removed = take_out(list.entries, command.account_id, command.key);
  // Raises the flag but does not reset it, so a rewrite asked for by pruning survives when the
  // order is not found.
  if (removed) list.changed = true;
  if (settle && removed) {
    // Reported once even if several entries went, and not at all if the order was not in the list.
    answer.settled_keys.push_back(command.key);
    log::info(kLogTarget, "pending entry settled",
              {{"orderNo", log::bounded(command.key)},
               {"confirmation", command.confirmation == Confirmation::kConfirmed ? "confirmed" : "reported"}});
  }
  answer_list(list, answer);
  return {};
}

}  // namespace

CommandStatus run_pending_command(const Command& command, CommandAnswer& answer) {
  switch (command.word) {
    case CommandWord::kPendingMark: return mark(command, answer);
    case CommandWord::kPendingList: return list_entries(command, answer);
    case CommandWord::kPendingRemove: return remove_entries(command, answer, false);
    case CommandWord::kPendingSettle: return remove_entries(command, answer, true);
    case CommandWord::kPendingClear:
      // Answers a removal without reading the stored text, so it works on text that cannot be
      // parsed and logs no drops.
      answer.mutation = Mutation{MutationType::kRemove, {}};
      return {};
    case CommandWord::kPendingOutcome:
      answer.outcome = classify_pending_outcome(command.success, command.business, command.message);
      return {};
    // Guards against a command word of another family being routed here.
    default: return internal_fault("not a pending outcome command");
  }
}

}  // namespace vx::account
