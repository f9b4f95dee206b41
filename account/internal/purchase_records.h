#pragma once
// Purchase records: the value conversions the purchase rules share with the
// bundle's script, the IAP record and its builders, and the "iap_" commands.
// Records are JSON objects whose members keep the order they were first set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/internal/purchase_command.h"

namespace vx::account {

// The member under which records and pending entries hold the order's information.
inline constexpr std::string_view kOrderInfoKey = "orderInfo";
// More records than this in the stored list add the warning "overflow"; none is dropped.
inline constexpr std::size_t kIapListLimit = 50;

// The member `name` of an object; null when `value` is no object or lacks it.
const Json* member_of(const Json* value, std::string_view name);

// The text the script forms for a value (String(x)); a missing value or null
// gives the empty text.
std::string value_text(const Json* value);
std::string trimmed_value_text(const Json* value);
bool is_truthy(const Json* value);
bool is_finite_non_negative(const Json* value);

void insert_non_empty_text(Json& object, std::string_view name, const std::string& text);
// Sets the member to a copy of `value` (null included), or removes it when none.
void set_or_remove_member(Json& object, std::string_view name, const Json* value);

std::optional<Json> build_iap_record(const Json& order_info, double now);
std::optional<Json> iap_record_from_legacy(const Json& entry, double now);
// Fails (internal) when a member on the path is neither an object, null nor missing.
CommandStatus apply_apple_identity(Json& record, const AppleTransactionIdentity& identity);

// The key of an order's information, and of a record (the key of its order).
std::string order_key(const Json& order_info);
std::string record_key(const Json& record);
// The first record other than the one at `pass_over` whose key is `key`; an
// empty key addresses no record.
std::optional<std::size_t> find_record_by_key(const std::vector<Json>& list, std::string_view key,
                                              std::optional<std::size_t> pass_over = std::nullopt);

// A stored list as the list commands read it.
struct StoredList {
  std::vector<Json> entries;
  bool changed = false;            // the stored text must be rewritten
  std::size_t stored_length = 0;   // elements of the stored array
};
// No text: empty. Not JSON: "corrupt", empty and unchanged. JSON but no
// array: "not_array", empty and changed.
StoredList read_stored_list(const std::optional<std::string>& raw, CommandAnswer& answer);
// "set" with the list's text, or "remove" for an empty list.
Mutation list_mutation(const std::vector<Json>& list);

CommandStatus run_iap_command(const Command& command, CommandAnswer& answer);

}  // namespace vx::account
