#pragma once
// Pending purchase outcomes: the bundle's note that an account started paying
// for an order whose result is not known yet, kept as a stored JSON array of
// at most 20 entries of at most one day, and the "pending_" commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/internal/purchase_command.h"

namespace vx::account {

inline constexpr std::size_t kPendingLimit = 20;
inline constexpr double kPendingMaxAgeMs = 86'400'000;
// The order-status message that tells the order does not exist.
inline constexpr std::string_view kOrderNotFoundText = "找不到订单";
// A business answer that tells the order was settled already.
inline constexpr std::string_view kSettledWord = "settled";

struct PendingList {
  std::vector<Json> entries;
  bool changed = false;
};

// Reads the stored text and drops what may not stay; every dropped entry is
// logged with its order number and why. Only an unreadable text warns
// ("corrupt", "not_array"): the limit is the list's rule, not a fault of it.
PendingList prune_pending_list(const std::optional<std::string>& raw, double now, CommandAnswer& answer);
bool is_fresh_pending_entry(const Json& entry, double now);
// The trimmed order numbers of the account's entries, each once, in list order.
std::vector<std::string> account_order_numbers(const std::vector<Json>& list, std::string_view account_id);
std::vector<Json> pending_order_infos(const std::vector<Json>& list);
bool pending_entry_differs(const std::optional<std::string>& account_id, std::string_view order_no, const Json& entry);
Outcome outcome_from_word(std::string_view word);
// The outcome of one order-status query ("pending_outcome").
Outcome classify_pending_outcome(bool success, bool business, std::string_view message);

CommandStatus run_pending_command(const Command& command, CommandAnswer& answer);

}  // namespace vx::account
