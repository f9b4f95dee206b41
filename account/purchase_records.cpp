/*
 * Turns an order's purchase information into a record and edits a JSON list of such records that
 * the caller holds as text. run_iap_command picks the work by command word. The list commands
 * parse command.raw with read_stored_list, change the entries in memory and hand back the new text
 * through list_mutation, so the caller has to apply the mutation. Records are matched by the
 * trimmed text of orderInfo.orderNo, and texts follow JavaScript's rules, so the number 42 and the
 * text " 42 " are one key. A command that fails returns before it sets a mutation.
 */
#include "account/internal/purchase_records.h"

#include <cmath>

#include "common/ecmascript.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace vx::account {

namespace {

constexpr std::string_view kLogTarget = "payment_recovery";

// Integers past 2^53 round here: 9007199254740993 becomes 9007199254740992. get<double> throws on
// a value that is not a number, so callers check the type first.
double number_value(const Json& value) { return value.get<double>(); }

// Replaces the member in its place, or appends it.
void set_member(Json& object, std::string_view name, Json value) { object[std::string(name)] = std::move(value); }

// A path member that must be an object: made one when missing or null.
Json* object_member(Json& object, std::string_view name) {
  // operator[] adds a null member for a missing name, which is why missing and null take the same
  // path. A value of another type is left as found.
  Json& slot = object[std::string(name)];
  if (slot.is_null()) slot = Json::object();
  return slot.is_object() ? &slot : nullptr;
}

// JSON has no form for NaN or infinity, so such a time becomes an explicit null.
Json time_value(double now) { return std::isfinite(now) ? Json(now) : Json(nullptr); }

}  // namespace

// Takes null so that lookups can be chained through a parent that may be missing. A null result
// means the member is absent, while a member holding JSON null gives a pointer to it;
// set_or_remove_member depends on that difference.
const Json* member_of(const Json* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

// Follows JavaScript's String(x), except that null gives an empty text. Arrays recurse:
// [1,[2,3],null,"a"] becomes "1,2,3,,a".
std::string value_text(const Json* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return value->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return js_number_to_string(number_value(*value));
    case Json::value_t::string: return value->get<std::string>();
    case Json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : *value) {
        if (!first) out.push_back(',');
        first = false;
        out += value_text(&item);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

std::string trimmed_value_text(const Json* value) { return std::string(trim_js_whitespace(value_text(value))); }

bool is_truthy(const Json* value) { return value != nullptr && is_js_truthy(*value); }

// The type is checked first, so the text "1000" is refused and not converted. Zero passes, and so
// does -0.0.
bool is_finite_non_negative(const Json* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = number_value(*value);
  return std::isfinite(number) && number >= 0;
}

void insert_non_empty_text(Json& object, std::string_view name, const std::string& text) {
  if (!text.empty()) set_member(object, name, text);
}

// Only a null pointer removes the member; a pointer to JSON null stores that null. The type check
// guards erase, which throws on a value that is not an object.
void set_or_remove_member(Json& object, std::string_view name, const Json* value) {
  if (value != nullptr) {
    set_member(object, name, *value);
  } else if (object.is_object()) {
    object.erase(std::string(name));
  }
}

// Gives no record unless the order number, receipt, product and transaction all keep some text
// after trimming. An order number of 0 is accepted, since its text is "0". The whole order_info
// goes into the record beside the summary, so what the summary trims or leaves out is still there.
std::optional<Json> build_iap_record(const Json& order_info, double now) {
  const Json* iap = member_of(&order_info, "iapPurchase");
  // A number or text such as 1 or "x" passes this test but has no members, so the receipt check
  // below turns it away.
  if (!is_truthy(iap)) return std::nullopt;
  if (trimmed_value_text(member_of(&order_info, "orderNo")).empty()) return std::nullopt;
  std::string receipt = trimmed_value_text(member_of(iap, "receipt"));
  std::string product = trimmed_value_text(member_of(iap, "productId"));
  std::string transaction = trimmed_value_text(member_of(iap, "transactionId"));
  if (receipt.empty() || product.empty() || transaction.empty()) return std::nullopt;

  // The order of these calls is the order of the members in the serialized summary.
  Json purchase = Json::object();
  set_member(purchase, "receipt", std::move(receipt));
  insert_non_empty_text(purchase, "appReceipt", trimmed_value_text(member_of(iap, "appReceipt")));
  insert_non_empty_text(purchase, "appAccountToken", trimmed_value_text(member_of(iap, "appAccountToken")));
  set_member(purchase, "productId", std::move(product));
  set_member(purchase, "transactionId", std::move(transaction));
  // Copied as given, without trimming or conversion, so a JSON null stays null.
  set_or_remove_member(purchase, "originalTransactionId", member_of(iap, "originalTransactionId"));
  if (const Json* at = member_of(iap, "purchasedAt"); is_finite_non_negative(at)) set_member(purchase, "purchasedAt", *at);

  Json record = Json::object();
  set_member(record, kOrderInfoKey, order_info);
  set_member(record, "purchase", std::move(purchase));
  set_member(record, "reason", std::string(reason_word(Reason::kVerifyPending)));
  set_member(record, "createdAt", time_value(now));
  set_member(record, "updatedAt", time_value(now));
  return record;
}

// Takes either an object wrapping the order under kOrderInfoKey or the order's information itself.
// A wrapper member that is present but not an object, null included, is refused and not read as a
// bare order.
std::optional<Json> iap_record_from_legacy(const Json& entry, double now) {
  if (!entry.is_object()) return std::nullopt;
  const Json* wrapped = member_of(&entry, kOrderInfoKey);
  if (wrapped != nullptr && !wrapped->is_object()) return std::nullopt;
  auto record = build_iap_record(wrapped != nullptr ? *wrapped : entry, now);
  if (!record || wrapped == nullptr) return record;
  const Json* created = member_of(&entry, "createdAt");
  const Json* updated = member_of(&entry, "updatedAt");
  const double created_at = is_finite_non_negative(created) ? number_value(*created) : now;
  // Falls back to the creation time before now. With now 5000, a created time of 100 alone gives
  // 100 and 100, while created -5 with updated 200 gives 5000 and 200.
  const double updated_at = is_finite_non_negative(updated) ? number_value(*updated) : created_at;
  set_member(*record, "createdAt", time_value(created_at));
  set_member(*record, "updatedAt", time_value(updated_at));
  return record;
}

// Writes the identifiers to both places that hold them, the order's purchase and the summary.
// Members are replaced, so applying the same identity again changes nothing.
CommandStatus apply_apple_identity(Json& record, const AppleTransactionIdentity& identity) {
  const auto refuse = [] { return internal_fault("IAP record member is not an object"); };
  if (!record.is_object()) return refuse();
  Json* order_info = object_member(record, kOrderInfoKey);
  Json* iap = order_info != nullptr ? object_member(*order_info, "iapPurchase") : nullptr;
  if (iap == nullptr) return refuse();
  // The record's summary is checked before anything is written: a refused
  // record stays as it was.
  if (const Json* purchase = member_of(&record, "purchase"); purchase != nullptr && !purchase->is_null() &&
                                                             !purchase->is_object()) {
    return refuse();
  }
  set_member(*iap, "transactionId", identity.transaction_id);
  set_member(*iap, "originalTransactionId", identity.original_transaction_id);
  // apple_identity_of accepts this mark in place of a verified receipt.
  set_member(*iap, "transactionIdKind", "individual");
  // Not null here, since the check above lets through only a missing, null or object member.
  Json* purchase = object_member(record, "purchase");
  set_member(*purchase, "transactionId", identity.transaction_id);
  set_member(*purchase, "originalTransactionId", identity.original_transaction_id);
  return {};
}

std::string order_key(const Json& order_info) { return trimmed_value_text(member_of(&order_info, "orderNo")); }

// A record without orderInfo gets the empty key, the same as one whose order has no number.
std::string record_key(const Json& record) {
  const Json* order_info = member_of(&record, kOrderInfoKey);
  return order_info != nullptr ? order_key(*order_info) : std::string();
}

// Gives the first match. Entries that are not objects are stepped over, so even the empty key does
// not find them.
std::optional<std::size_t> find_record_by_key(const std::vector<Json>& list, std::string_view key,
                                              std::optional<std::size_t> pass_over) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (pass_over && *pass_over == i) continue;
    if (list[i].is_object() && record_key(list[i]) == key) return i;
  }
  return std::nullopt;
}

// Missing text is an empty list without a warning. Text that does not parse, or is not an array,
// is also read as empty but adds a warning, and the command goes on.
StoredList read_stored_list(const std::optional<std::string>& raw, CommandAnswer& answer) {
  StoredList list;
  if (!raw) return list;
  auto parsed = json::parse_json_document(*raw);
  if (!parsed.ok()) {
    answer.warn(Warning::kCorrupt);
    log::warn(kLogTarget, "stored list is not JSON; read as empty");
    return list;
  }
  if (!parsed->is_array()) {
    answer.warn(Warning::kNotArray);
    list.changed = true;
    return list;
  }
  list.stored_length = parsed->size();
  list.entries.reserve(parsed->size());
  for (auto& entry : *parsed) list.entries.push_back(std::move(entry));
  return list;
}

// An empty list removes the stored value; "[]" is not written.
Mutation list_mutation(const std::vector<Json>& list) {
  if (list.empty()) return Mutation{MutationType::kRemove, {}};
  return Mutation{MutationType::kSet, write_record_list(list)};
}

namespace {

void warn_overflow(const std::vector<Json>& list, CommandAnswer& answer) {
  // A list of exactly kIapListLimit records does not warn.
  if (list.size() <= kIapListLimit) return;
  answer.warn(Warning::kOverflow);
  log::warn(kLogTarget, "IAP record list is over its limit; every record is kept",
            {{"records", std::to_string(list.size())}, {"limit", std::to_string(kIapListLimit)}});
}

// The identity the order's purchase carries once its identifiers are known to
// be the individual transaction's: after a verified receipt, or when an
// identity was applied before.
std::optional<AppleTransactionIdentity> apple_identity_of(const Json& order_info, bool receipt_verified) {
  const Json* iap = member_of(&order_info, "iapPurchase");
  std::string transaction = trimmed_value_text(member_of(iap, "transactionId"));
  if (transaction.empty()) return std::nullopt;
  const bool individual = trimmed_value_text(member_of(iap, "transactionIdKind")) == "individual";
  if (!receipt_verified && !individual) return std::nullopt;
  std::string original = trimmed_value_text(member_of(iap, "originalTransactionId"));
  // Must copy before transaction is moved from below. A lone "T" gives "T" for both.
  if (original.empty()) original = transaction;
  return AppleTransactionIdentity{std::move(transaction), std::move(original)};
}

// The order's information with the store's purchase result merged into its
// purchase, and the account token the purchase was made for.
Json started_order_info(const Command& command) {
  Json order_info = command.oi.is_object() ? command.oi : Json::object();
  Json iap = Json::object();
  if (const Json* known = member_of(&order_info, "iapPurchase"); known != nullptr && known->is_object()) iap = *known;
  if (command.purchase_result.is_object()) {
    // The store's values win over known ones, and members that only the known purchase has are
    // kept.
    for (const auto& [name, value] : command.purchase_result.items()) iap[name] = value;
  }
  std::string token(trim_js_whitespace(command.resolved_app_account_token));
  // When both tokens are blank, a token already in the purchase stays.
  if (token.empty()) token = std::string(trim_js_whitespace(command.eat));
  if (!token.empty()) iap["appAccountToken"] = token;
  order_info["iapPurchase"] = std::move(iap);
  return order_info;
}

CommandStatus require_record_object(const Json& record) {
  if (!record.is_object()) return invalid_argument(std::string(kRecordNotObject));
  return {};
}

// createdAt comes from the record being saved, not from the one it replaces. A record with a known
// key takes the old one's place, so the list keeps its order.
void save_record(std::vector<Json>& list, Json record, double now) {
  if (!is_finite_non_negative(member_of(&record, "createdAt"))) set_member(record, "createdAt", time_value(now));
  set_member(record, "updatedAt", time_value(now));
  if (auto index = find_record_by_key(list, record_key(record))) {
    list[*index] = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

// Unsetting goes first, so a field both unset and patched ends with the patched value.
CommandStatus update_record(Json& record, const Command& command) {
  for (ProgressField field : command.unset) record.erase(field == ProgressField::kVerifiedAt ? "verifiedAt" : "reportedAt");
  if (command.patch.verified_at) set_member(record, "verifiedAt", *command.patch.verified_at);
  if (command.patch.reported_at) set_member(record, "reportedAt", *command.patch.reported_at);
  if (command.apple_identity) {
    // The fields above are already changed when this fails, so the caller must drop the list and
    // not write it.
    if (auto applied = apply_apple_identity(record, *command.apple_identity); !applied.ok()) return applied;
  }
  set_member(record, "updatedAt", time_value(command.now));
  return {};
}

}  // namespace

CommandStatus run_iap_command(const Command& command, CommandAnswer& answer) {
  switch (command.word) {
    case CommandWord::kIapOrderKey:
      answer.key = order_key(command.oi);
      return {};
    case CommandWord::kIapKey:
      if (auto object = require_record_object(command.record); !object.ok()) return object;
      answer.key = record_key(command.record);
      return {};
    case CommandWord::kIapAppleIdentity:
      answer.apple_identity = apple_identity_of(command.oi, command.receipt_verified);
      return {};
    case CommandWord::kIapBuild:
      answer.record = build_iap_record(command.oi, command.now).value_or(Json(nullptr));
      return {};
    case CommandWord::kIapStart: {
      auto record = build_iap_record(started_order_info(command), command.now);
      // Replaces the verify-pending reason that build_iap_record sets.
      if (record) set_member(*record, "reason", std::string(reason_word(command.reason)));
      answer.record = record.value_or(Json(nullptr));
      return {};
    }
    case CommandWord::kIapLegacy:
      answer.record = iap_record_from_legacy(command.value, command.now).value_or(Json(nullptr));
      return {};
    case CommandWord::kIapList: {
      StoredList list = read_stored_list(command.raw, answer);
      warn_overflow(list.entries, answer);
      answer.records = std::move(list.entries);
      return {};
    }
    case CommandWord::kIapSave: {
      if (auto object = require_record_object(command.record); !object.ok()) return object;
      StoredList list = read_stored_list(command.raw, answer);
      save_record(list.entries, command.record, command.now);
      warn_overflow(list.entries, answer);
      answer.mutation = list_mutation(list.entries);
      return {};
    }
    case CommandWord::kIapUpdate: {
      StoredList list = read_stored_list(command.raw, answer);
      warn_overflow(list.entries, answer);
      const auto index = find_record_by_key(list.entries, command.key);
      // An unknown key is a success without a mutation.
      if (!index) return {};
      if (auto updated = update_record(list.entries[*index], command); !updated.ok()) return updated;
      answer.mutation = list_mutation(list.entries);
      return {};
    }
    case CommandWord::kIapRemove: {
      StoredList list = read_stored_list(command.raw, answer);
      bool removed = false;
      // Searches anew after each erase, because erasing shifts the indexes, and so removes
      // duplicates too. An update changes just the first match.
      while (auto index = find_record_by_key(list.entries, command.key)) {
        list.entries.erase(list.entries.begin() + static_cast<std::ptrdiff_t>(*index));
        removed = true;
      }
      warn_overflow(list.entries, answer);
      if (removed) answer.mutation = list_mutation(list.entries);
      return {};
    }
    case CommandWord::kIapMigrate: {
      StoredList list = read_stored_list(command.raw, answer);
      Migration migration;
      for (const Json& entry : command.legacy_records) {
        auto record = iap_record_from_legacy(entry, command.now);
        if (!record) {
          ++migration.dropped;
          continue;
        }
        std::string key = record_key(*record);
        // The key is noted before the lookup below, so orders already in the list are reported
        // too, each key once.
        if (std::find(answer.legacy_pending_keys.begin(), answer.legacy_pending_keys.end(), key) ==
            answer.legacy_pending_keys.end()) {
          answer.legacy_pending_keys.push_back(key);
        }
        // Also sees records added earlier in this loop: two legacy entries for one order count as
        // one migrated and one skipped.
        if (find_record_by_key(list.entries, key)) {
          ++migration.skipped;
          continue;
        }
        list.entries.push_back(std::move(*record));
        ++migration.migrated;
      }
      warn_overflow(list.entries, answer);
      if (migration.migrated > 0) answer.mutation = list_mutation(list.entries);
      answer.migration = migration;
      return {};
    }
    default:
      return internal_fault("not a purchase record command");
  }
}

}  // namespace vx::account
