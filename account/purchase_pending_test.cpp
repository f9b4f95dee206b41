// Pending purchase outcomes: how the stored list is read and pruned (and
// every drop reported), which entries belong to an account and an order, the
// outcome words, and the pending commands.

#include <gtest/gtest.h>

#include "account/internal/purchase_pending.h"
#include "account/internal/purchase_records.h"
#include "account/purchase_test_support.h"

namespace vx::account {
namespace {

using testing::LogCapture;
using testing::run;
using testing::run_json;
using testing::stored;

// As long as the age limit, so an entry exactly one of these old is still fresh and one a
// millisecond older is not.
constexpr double kDay = 86'400'000;

// Takes the number and the time as JSON values, so that tests can pass wrong types as easily as
// right ones. Passing nullopt leaves the account member out entirely, which is not the same as an
// empty account.
Json entry(Json order_no, Json created_at, std::optional<std::string> account = "acct") {
  Json e = Json::object();
  if (account) e["accountId"] = *account;
  e["orderInfo"] = {{"orderNo", std::move(order_no)}, {"amount", 3}};
  e["createdAt"] = std::move(created_at);
  return e;
}

PendingList prune(const std::optional<std::string>& raw, double now, CommandAnswer& answer) {
  return prune_pending_list(raw, now, answer);
}

// Tells apart three situations: nothing stored, readable text that is not a list, and text that
// does not parse. A value of the wrong shape is marked for rewriting, but corrupt text is left as
// it stands. Trailing white space is accepted, and anything else after the list makes it corrupt.
TEST(PurchasePendingTest, StoredTextsThatCannotBeRead) {
  const std::vector<std::tuple<std::optional<std::string>, std::vector<Warning>, bool>> cases = {
      {std::nullopt, {}, false},
      {"{}", {Warning::kNotArray}, true},
      {"[", {Warning::kCorrupt}, false},
      {"[] ", {}, false},
      {"[] x", {Warning::kCorrupt}, false},
  };
  for (const auto& [raw, warnings, changed] : cases) {
    CommandAnswer answer;
    const PendingList list = prune(raw, 0, answer);
    EXPECT_TRUE(list.entries.empty()) << raw.value_or("none");
    EXPECT_EQ(list.changed, changed) << raw.value_or("none");
    EXPECT_EQ(answer.warnings, warnings) << raw.value_or("none");
  }
}

// Beside the age boundary, the rows pin the types: a whole number and a floating one are both
// accepted as a time, the same digits as text are not. A number of spaces counts as present, an
// empty one does not.
TEST(PurchasePendingTest, FreshnessIsOneDayAndAnOrderNumber) {
  // Ten days come to 864000000, the value written out in the rows below, so those entries have age
  // zero.
  const double now = 10 * kDay;
  const std::vector<std::pair<Json, bool>> cases = {
      {entry("A", now - kDay), true},
      {entry("A", now - kDay - 1), false},
      {entry("A", now + 5000), true},
      {entry("A", std::uint64_t{864000000}), true},
      {entry("A", 864000000.0), true},
      {entry("A", "864000000"), false},
      {entry("A", nullptr), false},
      {entry("   ", now), true},
      {entry("", now), false},
      {entry(7, now), false},
      {Json("not an entry"), false},
  };
  for (const auto& [e, fresh] : cases) EXPECT_EQ(is_fresh_pending_entry(e, now), fresh) << e.dump();
}

// Of 27 stored entries one is expired and one is junk. That leaves 25, five over the limit, so N-0
// to N-4 go as well and seven drops are logged in all.
TEST(PurchasePendingTest, PruningKeepsTheLastTwentyAndReportsEveryDrop) {
  const double now = 10 * kDay;
  Json list = Json::array();
  list.push_back(entry("OLD-1", now - 2 * kDay));
  list.push_back("junk");
  for (int i = 0; i < 25; ++i) list.push_back(entry("N-" + std::to_string(i), now - 1000));
  LogCapture log;
  CommandAnswer answer;
  const PendingList pruned = prune(list.dump(), now, answer);
  // Must hold before the first entry is looked at, as front on an empty list is undefined.
  ASSERT_EQ(pruned.entries.size(), kPendingLimit);
  EXPECT_EQ(pruned.entries.front()["orderInfo"]["orderNo"], "N-5");
  EXPECT_TRUE(pruned.changed);
  // The cut to the limit appears in the log, not among the answer's warnings.
  EXPECT_TRUE(answer.warnings.empty());
  const auto drops = log.lines_with("pending entry dropped");
  // Log lines come in two groups: first the stale entries in stored order, then the overflow from
  // the front. That is why index 2 is N-0 and index 6 is N-4.
  ASSERT_EQ(drops.size(), 7u);
  EXPECT_NE(drops[0].find("WARN"), std::string::npos);
  EXPECT_NE(drops[0].find("orderNo=OLD-1 reason=expired"), std::string::npos) << drops[0];
  EXPECT_NE(drops[1].find("reason=malformed"), std::string::npos) << drops[1];
  EXPECT_NE(drops[2].find("orderNo=N-0 reason=overflow"), std::string::npos) << drops[2];
  EXPECT_NE(drops[6].find("orderNo=N-4 reason=overflow"), std::string::npos) << drops[6];
  // No line may contain the account, whatever the reason for the drop.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("acct"), std::string::npos) << line;

  // A list of exactly twenty fresh entries is the boundary: nothing goes and no rewrite is asked
  // for.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(entry("T-" + std::to_string(i), now));
  CommandAnswer quiet;
  const PendingList kept = prune(twenty.dump(), now, quiet);
  EXPECT_EQ(kept.entries.size(), 20u);
  EXPECT_FALSE(kept.changed);
  EXPECT_TRUE(quiet.warnings.empty());
}

// Covers the two ways an entry is tied to an account and an order: collecting an account's
// numbers, and testing a single entry against an order.
TEST(PurchasePendingTest, EntriesOfAnAccountAndAnOrder) {
  const std::vector<Json> list = {entry(" A ", 1), entry("B", 1, "other"), entry("A", 1), entry(5, 1),
                                  entry("   ", 1), entry("C", 1, std::nullopt)};
  // " A " and "A" merge into one number and the spaces become an empty text. B belongs to another
  // account, 5 is not a text, and C names no account, so none of them is listed.
  EXPECT_EQ(account_order_numbers(list, "acct"), (std::vector<std::string>{"A", ""}));
  // Accounts are compared with their case, so this finds nothing.
  EXPECT_EQ(account_order_numbers(list, "ACCT"), std::vector<std::string>{});
  EXPECT_EQ(pending_order_infos({entry("A", 1), Json::object()})[1], Json(nullptr));

  const std::optional<std::string> acct = "acct";
  // The last field says whether the entry differs, that is, whether a removal would keep it. With
  // an account, " A " matches and so does an entry without an account; with none, " A " is kept
  // and the entry of another account matches.
  const std::vector<std::tuple<std::optional<std::string>, std::string, Json, bool>> cases = {
      {acct, "A", entry(" A ", 1), false},
      {acct, "A", entry("A", 1, "other"), true},
      {acct, "A", entry("A", 1, std::nullopt), false},
      {acct, "A", entry("B", 1), true},
      {acct, "A", entry(1, 1), true},
      {std::nullopt, "A", entry(" A ", 1), true},
      {std::nullopt, "A", entry("A", 1, "other"), false},
      {std::nullopt, "A", Json::object(), true},
  };
  for (const auto& [account, order, e, differs] : cases) {
    EXPECT_EQ(pending_entry_differs(account, order, e), differs) << account.value_or("none") << " " << e.dump();
  }
}

TEST(PurchasePendingTest, OutcomeWordsAndTheClassification) {
  EXPECT_EQ(outcome_from_word("confirmed"), Outcome::kConfirmed);
  EXPECT_EQ(outcome_from_word("terminal"), Outcome::kTerminal);
  // Near misses stay pending: case, a shortened word, and a trailing space all count, since this
  // function does not trim.
  for (const char* word : {"Confirmed", "confirm", "", "terminal "}) EXPECT_EQ(outcome_from_word(word), Outcome::kPending);

  // The columns are success, business, message and the expected word. The same not-found message
  // gives confirmed, pending or terminal depending on the two flags before it, and " settled "
  // shows that the classifier trims before comparing whole words.
  const std::vector<std::tuple<bool, bool, std::string, std::string>> cases = {
      {true, false, "", "confirmed"},
      {true, true, "找不到订单", "confirmed"},
      {false, false, "找不到订单", "pending"},
      {false, true, "找不到订单", "terminal"},
      {false, true, "错误: 找不到订单 (404)", "terminal"},
      {false, true, " settled ", "confirmed"},
      {false, true, "terminal", "terminal"},
      {false, true, "订单未支付", "pending"},
      {false, false, "timeout", "pending"},
  };
  for (const auto& [success, business, message, word] : cases) {
    const Json answer = run({{"command", "pending_outcome"}, {"success", success}, {"business", business}, {"message", message}});
    EXPECT_EQ(answer["outcome"], word) << success << business << message;
  }
}

// Runs the commands as a client would, feeding the text of one mutation into the next command, so
// it also checks that what is written can be read back.
TEST(PurchasePendingTest, CommandsMarkListRemoveSettleAndClear) {
  const double now = 5 * kDay;
  // Takes the body by value because it adds members to it. Without stored text the raw member is
  // left out, as for a client that has saved nothing yet.
  auto command = [&](Json body, std::optional<std::string> raw) {
    if (raw) body["raw"] = *raw;
    body["now"] = now;
    return run(body);
  };
  Json marked = command({{"command", "pending_mark"}, {"accountId", "acct"}, {"oi", {{"orderNo", " A "}, {"x", 1}}}}, std::nullopt);
  std::string text = marked["mutation"]["value"].get<std::string>();
  // The spaces in the number and the extra member x survive the mark. Five days are 432000000
  // milliseconds, written as a whole number though the time is held as a double.
  EXPECT_EQ(json::script_json(stored(marked)),
            R"([{"accountId":"acct","orderInfo":{"orderNo":" A ","x":1},"createdAt":432000000}])");
  marked = command({{"command", "pending_mark"}, {"accountId", "acct"}, {"oi", {{"orderNo", "B"}}}}, text);
  text = marked["mutation"]["value"].get<std::string>();
  marked = command({{"command", "pending_mark"}, {"accountId", "other"}, {"oi", {{"orderNo", "C"}}}}, text);
  text = marked["mutation"]["value"].get<std::string>();
  // Marking an order again replaces its entry, at the end.
  marked = command({{"command", "pending_mark"}, {"accountId", "acct"}, {"oi", {{"orderNo", "A"}}}}, text);
  text = marked["mutation"]["value"].get<std::string>();
  // Three entries and not four, because the old one was taken out before the new one was added.
  EXPECT_EQ(stored(marked).size(), 3u);
  EXPECT_EQ(stored(marked)[2]["orderInfo"]["orderNo"], "A");

  const Json listed = command({{"command", "pending_list"}, {"accountId", "acct"}}, text);
  // C belongs to the other account and is left out; A follows B because its second mark moved it.
  EXPECT_EQ(listed["records"], Json::parse(R"([{"orderNo":"B"},{"orderNo":"A"}])"));
  // Every entry is fresh and within the limit, so listing asks for no write.
  EXPECT_EQ(listed["mutation"]["type"], "none");
  // Without an account, the orders of all accounts are listed.
  EXPECT_EQ(command({{"command", "pending_list"}}, text)["records"].size(), 3u);

  // The shared text is not updated from here on, so each of the following commands starts again
  // from the same three entries.
  const Json removed = command({{"command", "pending_remove"}, {"accountId", "acct"}, {"key", "B"}}, text);
  EXPECT_EQ(stored(removed).size(), 2u);
  // An unknown order is not an error: the command succeeds and leaves the stored text alone.
  EXPECT_EQ(command({{"command", "pending_remove"}, {"accountId", "acct"}, {"key", "Z"}}, text)["mutation"]["type"], "none");

  const Json settled = command({{"command", "pending_settle"}, {"accountId", "other"}, {"key", "C"}, {"confirmation", "confirmed"}},
                               text);
  EXPECT_EQ(settled["settledKeys"], Json::parse(R"(["C"])"));
  // When nothing was taken out the member is missing, not an empty list.
  EXPECT_FALSE(command({{"command", "pending_settle"}, {"key", "Z"}, {"confirmation", "reported"}}, text).contains("settledKeys"));

  // The last entry leaving removes the stored text.
  const Json last = command({{"command", "pending_remove"}, {"key", "C"}}, R"([{"orderInfo":{"orderNo":"C"},"createdAt":1}])");
  // An emptied list is answered as a removal of the stored text, not as a set with [].
  EXPECT_EQ(last["mutation"]["type"], "remove");
  // Clearing needs neither the stored text nor a time.
  EXPECT_EQ(run({{"command", "pending_clear"}})["mutation"]["type"], "remove");

  // An old list is rewritten even by a command that removes nothing.
  const Json aged = command({{"command", "pending_list"}}, R"([{"orderInfo":{"orderNo":"Q"},"createdAt":0}])");
  EXPECT_EQ(aged["mutation"]["type"], "remove");
}

// Cutting a list to its limit is no fault of the stored text: the commands
// answer it without a warning, and write the cut list back.
TEST(PurchasePendingTest, CommandsCutToTheLimitWithoutAWarning) {
  const double now = 5 * kDay;
  // The entries are all fresh and carry distinct numbers, so the limit is the one thing that can
  // shorten these lists.
  auto list_of = [&](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(entry("N-" + std::to_string(i), now));
    return list.dump();
  };
  // Each number is the size left after the command. Marking on 25 entries cuts to 20, adds one and
  // drops one more. Removing N-24 works because the cut takes N-0 to N-4 from the front: it is
  // still among the 20 left, and 19 remain.
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {{{"command", "pending_list"}, {"raw", list_of(25)}}, 20},
      {{{"command", "pending_mark"}, {"raw", list_of(25)}, {"accountId", "acct"}, {"oi", {{"orderNo", "NEW"}}}}, 20},
      {{{"command", "pending_mark"}, {"raw", list_of(20)}, {"accountId", "acct"}, {"oi", {{"orderNo", "NEW"}}}}, 20},
      {{{"command", "pending_remove"}, {"raw", list_of(25)}, {"key", "N-24"}}, 19},
  };
  // Copies each row, since the time is added to the command before it runs.
  for (auto [command, kept] : cases) {
    command["now"] = now;
    const Json answer = run(command);
    EXPECT_EQ(answer["warnings"], Json::array()) << command.dump();
    // The size check below parses the mutation's value, which is there for a set alone.
    ASSERT_EQ(answer["mutation"]["type"], "set") << command.dump();
    EXPECT_EQ(stored(answer).size(), kept) << command.dump();
  }
}

// A missing account, a blank one, a missing number and an empty key share one message. A number of
// the wrong type has its own, so a caller can tell a bad value from an absent one.
TEST(PurchasePendingTest, CommandsRefuseWhatTheyCannotAddress) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"command", "pending_mark"}, {"oi", {{"orderNo", "A"}}}, {"now", 1}}, "error: accountId and orderNo are required"},
      {{{"command", "pending_mark"}, {"accountId", " "}, {"oi", {{"orderNo", "A"}}}, {"now", 1}},
       "error: accountId and orderNo are required"},
      {{{"command", "pending_mark"}, {"accountId", "a"}, {"oi", Json::object()}, {"now", 1}},
       "error: accountId and orderNo are required"},
      {{{"command", "pending_mark"}, {"accountId", "a"}, {"oi", {{"orderNo", 5}}}, {"now", 1}},
       "error: pending orderNo must be a string"},
      {{{"command", "pending_mark"}, {"accountId", "a"}, {"oi", "x"}, {"now", 1}}, "error: accountId and orderNo are required"},
      {{{"command", "pending_remove"}, {"key", ""}, {"now", 1}}, "error: accountId and orderNo are required"},
  };
  // A refusal comes back as plain text starting with "error: ", so the whole message is compared.
  for (const auto& [command, expected] : cases) EXPECT_EQ(run_json(command), expected) << command.dump();
}

}  // namespace
}  // namespace vx::account
