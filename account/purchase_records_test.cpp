// Purchase records: the value texts shared with the bundle's script, how a
// record is built from an order's information or a legacy entry, and the
// list commands with their mutations and warnings.

#include <gtest/gtest.h>

#include "account/internal/purchase_records.h"
#include "account/purchase_test_support.h"
#include "testing/oracle.h"

namespace vx::account {
namespace {

using testing::run;
using testing::run_json;
using testing::stored;

// An order that passes every check except those on its purchase, so a case varies only the
// argument it cares about. The order number is a Json value, which lets cases pass numbers, blanks
// and null.
Json order(Json iap, Json order_no = "A-1") {
  Json info = Json::object();
  info["orderNo"] = std::move(order_no);
  info["plan"] = "monthly";
  info["iapPurchase"] = std::move(iap);
  return info;
}

// The three texts a record cannot do without. Members of extra replace these or are added after
// them, so a case can spoil one text and leave the others good.
Json purchase(Json extra = Json::object()) {
  Json iap = Json::parse(R"({"receipt":"R","productId":"P","transactionId":"T"})");
  for (auto& [k, v] : extra.items()) iap[k] = v;
  return iap;
}

// Goes through the command and not straight to build_iap_record, so a refused build is seen as a
// null record.
Json build(const Json& info, double now = 1000) { return run({{"command", "iap_build"}, {"oi", info}, {"now", now}})["record"]; }

// The number cases sit where JavaScript changes its notation or a double loses digits. Exponents
// start at 1e21 and below 0.000001, 2^53 + 1 rounds to 2^53, and the largest 64-bit integer rounds
// to 2^64, printed with its shortest digits as 18446744073709552000.
TEST(PurchaseRecordsTest, ValueTextsAreTheScriptsStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {"true", "true"},
      {"0", "0"},
      {"-0.0", "0"},
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"\" a \"", " a "},
      {R"([1,[2,3],null,"a"])", "1,2,3,,a"},
      {"[]", ""},
      {R"({"a":1})", "[object Object]"},
      {R"([{}])", "[object Object]"},
  };
  for (const auto& [json, text] : cases) {
    const Json value = Json::parse(json);
    EXPECT_EQ(value_text(&value), text) << json;
  }
  EXPECT_EQ(value_text(nullptr), "");
  // U+3000 and U+FEFF count as whitespace for JavaScript's trim, but U+0085 does not, so the
  // framed text below keeps both of its ends. A trim built on Unicode's White_Space property would
  // fail here.
  const Json padded = Json::parse(R"("\u3000\ufeff x \t")");
  EXPECT_EQ(trimmed_value_text(&padded), "x");
  const Json framed = Json::parse(R"("\u0085x\u0085")");
  EXPECT_EQ(trimmed_value_text(&framed), "\u0085x\u0085");
  EXPECT_FALSE(is_truthy(nullptr));
  // A numeric text is not converted, and negative zero counts as non-negative.
  const Json text_number = "1";
  EXPECT_FALSE(is_finite_non_negative(&text_number));
  const Json negative_zero = -0.0;
  EXPECT_TRUE(is_finite_non_negative(&negative_zero));
}

// The first four cases stop at the truth test of the purchase. 1 and "x" pass that test but have
// no receipt to read. The order number 0 builds a record because its text is "0", although 0
// itself is falsy.
TEST(PurchaseRecordsTest, BuildsARecordOnlyFromACompletePurchase) {
  const std::vector<std::pair<Json, bool>> cases = {
      {order(0), false},
      {order(""), false},
      {order(false), false},
      {order(nullptr), false},
      {order(1), false},
      {order("x"), false},
      {order(purchase(), 0), true},
      {order(purchase(), " "), false},
      {order(purchase(), nullptr), false},
      {order(purchase({{"receipt", " \t\u3000"}})), false},
      {order(purchase({{"productId", ""}})), false},
      {order(purchase({{"transactionId", nullptr}})), false},
      {order(purchase()), true},
  };
  for (const auto& [info, built] : cases) EXPECT_EQ(!build(info).is_null(), built) << info.dump();
}

// The purchase mixes a blank, a padded text, a number and a null to show each rule of the summary
// at once. The blank token is left out, "abc " is trimmed, 12345 becomes text, and the null
// original identifier stays null.
TEST(PurchaseRecordsTest, TheSummaryTakesTrimmedTextsAndKeepsMemberOrder) {
  Json record = build(order(purchase({{"purchasedAt", 0},
                                      {"originalTransactionId", nullptr},
                                      {"appAccountToken", "  "},
                                      {"appReceipt", "abc "},
                                      {"productId", 12345},
                                      {"receipt", "\u0085r\u0085"}})),
                      1700000000000.0);
  // Compared as serialized text, because member order matters: appReceipt comes second although
  // the purchase holds it after productId.
  EXPECT_EQ(json::script_json(record["purchase"]),
            "{\"receipt\":\"\u0085r\u0085\"," R"("appReceipt":"abc","productId":"12345","transactionId":"T",)"
            R"("originalTransactionId":null,"purchasedAt":0})");
  std::vector<std::string> members;
  for (const auto& [name, value] : record.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"orderInfo", "purchase", "reason", "createdAt", "updatedAt"}));
  EXPECT_EQ(record["reason"], "verify_pending");
  EXPECT_EQ(json::script_json(record["createdAt"]), "1700000000000");
  // The record's copy of the order is untouched: "abc " is still padded and 12345 is still a
  // number.
  EXPECT_EQ(record["orderInfo"], order(purchase({{"purchasedAt", 0},
                                                  {"originalTransactionId", nullptr},
                                                  {"appAccountToken", "  "},
                                                  {"appReceipt", "abc "},
                                                  {"productId", 12345},
                                                  {"receipt", "\u0085r\u0085"}})));

  const std::vector<std::pair<Json, std::string>> product_ids = {{1.0, "1"}, {1e21, "1e+21"}, {true, "true"}};
  for (const auto& [id, text] : product_ids) {
    EXPECT_EQ(build(order(purchase({{"productId", id}})))["purchase"]["productId"], text) << id;
  }
  // Only finite numbers from zero up are kept, and kept as given: 1.5 is not rounded and "1000" is
  // not turned into a number.
  const std::vector<std::pair<Json, bool>> times = {{-1, false}, {0, true}, {1000, true}, {"1000", false}, {1.5, true}};
  for (const auto& [at, kept] : times) {
    const Json summary = build(order(purchase({{"purchasedAt", at}})))["purchase"];
    EXPECT_EQ(summary.contains("purchasedAt"), kept) << at;
    if (kept) {
      EXPECT_EQ(json::script_json(summary["purchasedAt"]), json::script_json(at));
    }
  }
  // An absent original identifier stays absent, whereas the null one above was written as null.
  EXPECT_FALSE(build(order(purchase()))["purchase"].contains("originalTransactionId"));
}

// Covers the fallbacks for both times with now at 5000. An unusable created time becomes now, an
// unusable updated time becomes the created time that was settled on, and a bare order takes now
// for both.
TEST(PurchaseRecordsTest, LegacyEntriesKeepTheirOwnTimes) {
  auto legacy = [](const Json& value) {
    return run({{"command", "iap_legacy"}, {"value", value}, {"now", 5000}})["record"];
  };
  const Json info = order(purchase());
  // Null stands for a member left out of the entry, so wrapped(100, nullptr) has no updatedAt at
  // all.
  auto wrapped = [&](Json created, Json updated) {
    Json entry = {{"orderInfo", info}};
    if (!created.is_null()) entry["createdAt"] = created;
    if (!updated.is_null()) entry["updatedAt"] = updated;
    return entry;
  };
  const std::vector<std::tuple<Json, Json, Json>> cases = {
      {wrapped(100, nullptr), 100, 100},
      {wrapped(-5, 200), 5000, 200},
      {wrapped("7", "8"), 5000, 5000},
      {info, 5000, 5000},
  };
  for (const auto& [entry, created, updated] : cases) {
    const Json record = legacy(entry);
    ASSERT_TRUE(record.is_object()) << entry.dump();
    EXPECT_EQ(record["createdAt"].get<double>(), created.get<double>()) << entry.dump();
    EXPECT_EQ(record["updatedAt"].get<double>(), updated.get<double>()) << entry.dump();
    EXPECT_EQ(record["orderInfo"], info);
  }
  // The last entry matters most: an object whose orderInfo is a text is refused and not read as a
  // bare order.
  for (const Json& refused : {Json::array(), Json("x"), Json(nullptr), Json{{"orderInfo", "x"}}}) {
    EXPECT_TRUE(legacy(refused).is_null()) << refused.dump();
  }
}

// Checks both copies of the identifiers after a write, after a repeated write, and on a record
// that starts with no members.
TEST(PurchaseRecordsTest, AppleIdentityIsWrittenInPlaceAndRefusedOnOddMembers) {
  Json record = build(order(purchase({{"originalTransactionId", "O"}})));
  const AppleTransactionIdentity identity{"T2", "O2"};
  ASSERT_TRUE(apply_apple_identity(record, identity).ok());
  const std::string once = json::script_json(record);
  // A second application must give the same text, which shows that members are replaced where they
  // stand and not appended again.
  ASSERT_TRUE(apply_apple_identity(record, identity).ok());
  EXPECT_EQ(json::script_json(record), once);
  EXPECT_EQ(json::script_json(record["orderInfo"]["iapPurchase"]),
            R"({"receipt":"R","productId":"P","transactionId":"T2","originalTransactionId":"O2",)"
            R"("transactionIdKind":"individual"})");
  // The summary takes the two identifiers but not the transactionIdKind mark, which belongs to the
  // order's purchase.
  EXPECT_EQ(json::script_json(record["purchase"]),
            R"({"receipt":"R","productId":"P","transactionId":"T2","originalTransactionId":"O2"})");

  // From an empty record the whole path down to iapPurchase is made, and the summary as well.
  Json bare = Json::object();
  ASSERT_TRUE(apply_apple_identity(bare, identity).ok());
  EXPECT_EQ(json::script_json(bare),
            R"({"orderInfo":{"iapPurchase":{"transactionId":"T2","originalTransactionId":"O2",)"
            R"("transactionIdKind":"individual"}},"purchase":{"transactionId":"T2","originalTransactionId":"O2"}})");
  // One wrong type for each of the three members on the way: orderInfo, iapPurchase and purchase.
  for (const char* odd : {R"({"orderInfo":"x"})", R"({"orderInfo":{"iapPurchase":[]}})", R"({"purchase":5})"}) {
    Json refused = Json::parse(odd);
    EXPECT_FALSE(apply_apple_identity(refused, identity).ok()) << odd;
  }
}

TEST(PurchaseRecordsTest, KeysAndIdentitiesOfOrders) {
  // A padded text and a plain number lead to the same key, so an order is found again whichever
  // way its number was written.
  EXPECT_EQ(run({{"command", "iap_order_key"}, {"oi", order(purchase(), " 42 ")}})["key"], "42");
  EXPECT_EQ(run({{"command", "iap_key"}, {"record", build(order(purchase(), 42))}})["key"], "42");
  EXPECT_EQ(run_json({{"command", "iap_key"}, {"record", "x"}}), "error: IAP record must be an object");

  auto identity = [](const Json& iap, bool verified) {
    return run({{"command", "iap_apple_identity"}, {"oi", order(iap)}, {"receiptVerified", verified}});
  };
  // The same purchase gives no identity until the receipt is verified. Then the missing original
  // identifier is filled with "T".
  EXPECT_FALSE(identity(purchase(), false).contains("appleIdentity"));
  EXPECT_EQ(identity(purchase(), true)["appleIdentity"], Json::parse(R"({"transactionId":"T","originalTransactionId":"T"})"));
  // The individual mark makes up for the unverified receipt, and the number 9 comes back as the
  // text "9".
  EXPECT_EQ(identity(purchase({{"originalTransactionId", 9}, {"transactionIdKind", "individual"}}), false)["appleIdentity"],
            Json::parse(R"({"transactionId":"T","originalTransactionId":"9"})"));
  // A verified receipt does not help when the transaction identifier is blank.
  EXPECT_FALSE(identity(purchase({{"transactionId", " "}}), true).contains("appleIdentity"));
}

// The known purchase and the store's result overlap in productId, so "P" must win over "old",
// while extra, which only the known purchase has, must survive the merge. The resolved token is
// empty, so the trimmed eat value is used.
TEST(PurchaseRecordsTest, StartMergesTheStoresResultAndTheAccountToken) {
  const Json answer = run({{"command", "iap_start"},
                           {"oi", {{"orderNo", "S-1"}, {"iapPurchase", {{"productId", "old"}, {"extra", 1}}}}},
                           {"purchaseResult", {{"receipt", "R"}, {"productId", "P"}, {"transactionId", "T"}}},
                           {"reason", "identity_mismatch"},
                           {"eat", " expected "},
                           {"resolvedAppAccountToken", ""},
                           {"now", 7}});
  const Json& record = answer["record"];
  // The reason given with the command replaces the verify_pending that a plain build writes.
  EXPECT_EQ(record["reason"], "identity_mismatch");
  EXPECT_EQ(record["purchase"]["appAccountToken"], "expected");
  EXPECT_EQ(record["purchase"]["productId"], "P");
  EXPECT_EQ(record["orderInfo"]["iapPurchase"]["extra"], 1);
}

// The stored list's text through a sequence of commands, as the bundle keeps it.
class StoredRecords {
 public:
  // Passes the held text as raw, if there is one, and applies the mutation that comes back. Any
  // type other than set or remove leaves the text alone, so each command sees what the earlier
  // ones left.
  Json command(Json body) {
    if (text_) body["raw"] = *text_;
    Json answer = run(body);
    const auto& mutation = answer["mutation"];
    if (mutation["type"] == "set") text_ = mutation["value"].get<std::string>();
    if (mutation["type"] == "remove") text_.reset();
    return answer;
  }
  // No text and an empty array look the same here; a case that needs to tell them apart must look
  // at the mutation type.
  Json list() const { return text_ ? Json::parse(*text_) : Json::array(); }
  void set(std::optional<std::string> text) { text_ = std::move(text); }

 private:
  std::optional<std::string> text_;
};

TEST(PurchaseRecordsTest, SaveUpdateRemoveAndMigrateKeepEveryRecord) {
  StoredRecords store;
  // Built at 100 and saved at 150, so the checks below can tell the kept createdAt from the
  // renewed updatedAt.
  const Json first = build(order(purchase(), "A-1"), 100);
  const Json second = build(order(purchase(), "B-2"), 200);
  store.command({{"command", "iap_save"}, {"record", first}, {"now", 150}});
  store.command({{"command", "iap_save"}, {"record", second}, {"now", 250}});
  EXPECT_EQ(store.list().size(), 2u);
  EXPECT_EQ(store.list()[0]["updatedAt"], 150);
  EXPECT_EQ(store.list()[0]["createdAt"], 100);

  // Saving the same order again replaces it in its place.
  Json changed = first;
  changed["reason"] = "missing_app_account_token";
  store.command({{"command", "iap_save"}, {"record", changed}, {"now", 300}});
  ASSERT_EQ(store.list().size(), 2u);
  EXPECT_EQ(store.list()[0]["reason"], "missing_app_account_token");

  // Update: unset, then the patch (a given null stays null), identity, time.
  Json updated = store.command({{"command", "iap_update"},
                                {"key", "A-1"},
                                {"patch", {{"verifiedAt", 400}, {"reportedAt", nullptr}}},
                                {"unset", {"verifiedAt"}},
                                {"appleIdentity", {"T9", "O9"}},
                                {"now", 500}});
  EXPECT_EQ(updated["mutation"]["type"], "set");
  const Json record = store.list()[0];
  // verifiedAt is both unset and patched in this command, so 400 survives only because unsetting
  // runs first.
  EXPECT_EQ(record["verifiedAt"], 400);
  EXPECT_TRUE(record["reportedAt"].is_null());
  EXPECT_EQ(record["purchase"]["transactionId"], "T9");
  EXPECT_EQ(record["updatedAt"], 500);
  // An empty patch with an unset member removes the null written above, so absent and null remain
  // distinct.
  store.command({{"command", "iap_update"}, {"key", "A-1"}, {"patch", Json::object()}, {"unset", {"reportedAt"}}, {"now", 501}});
  EXPECT_FALSE(store.list()[0].contains("reportedAt"));
  EXPECT_EQ(store.command({{"command", "iap_update"}, {"key", "nope"}, {"patch", Json::object()}, {"now", 1}})["mutation"]["type"],
            "none");

  // Migration: converted, already there, unusable.
  const Json migrated = store.command({{"command", "iap_migrate"},
                                       {"legacyRecords",
                                        {order(purchase(), "C-3"), {{"orderInfo", order(purchase(), "A-1")}}, "junk"}},
                                       {"now", 600}});
  // C-3 is a bare order and is added, the wrapped A-1 is already in the list, and "junk" is not an
  // object.
  EXPECT_EQ(migrated["migration"], Json::parse(R"({"migrated":1,"dropped":1,"skipped":1})"));
  // A-1 is reported although it was skipped; the dropped entry has no key to report.
  EXPECT_EQ(migrated["legacyPendingKeys"], Json::parse(R"(["C-3","A-1"])"));
  EXPECT_EQ(store.list().size(), 3u);

  // Removing the same key twice gives a mutation only the first time. Once C-3, the last record,
  // goes, the answer is remove and not a set with an empty array.
  EXPECT_EQ(store.command({{"command", "iap_remove"}, {"key", "B-2"}})["mutation"]["type"], "set");
  EXPECT_EQ(store.command({{"command", "iap_remove"}, {"key", "B-2"}})["mutation"]["type"], "none");
  store.command({{"command", "iap_remove"}, {"key", "A-1"}});
  EXPECT_EQ(store.command({{"command", "iap_remove"}, {"key", "C-3"}})["mutation"]["type"], "remove");
}

// The empty key is a key like any other: a record without an order number
// is replaced by a save of another such record, and "iap_update" and
// "iap_remove" with the key "" act on it.
TEST(PurchaseRecordsTest, TheEmptyKeyMatchesAsAnyOther) {
  StoredRecords store;
  const Json keyed = build(order(purchase(), "A-1"), 100);
  // The number is erased after building, because a build without an order number gives no record.
  // Saving asks only that the record be an object.
  Json keyless = keyed;
  keyless["orderInfo"].erase("orderNo");
  store.command({{"command", "iap_save"}, {"record", keyed}, {"now", 100}});
  store.command({{"command", "iap_save"}, {"record", keyless}, {"now", 110}});
  Json again = keyless;
  again["reason"] = "second";
  store.command({{"command", "iap_save"}, {"record", again}, {"now", 120}});
  ASSERT_EQ(store.list().size(), 2u) << "the second keyless record replaced the first";
  EXPECT_EQ(store.list()[1]["reason"], "second");
  EXPECT_EQ(store.command({{"command", "iap_update"}, {"key", ""}, {"patch", {{"verifiedAt", 7}}}, {"now", 130}})
                ["mutation"]["type"],
            "set");
  // The empty key must reach the record without a number and leave A-1, which stands before it in
  // the list, alone.
  EXPECT_EQ(store.list()[1]["verifiedAt"], 7);
  EXPECT_FALSE(store.list()[0].contains("verifiedAt"));
  EXPECT_EQ(store.command({{"command", "iap_remove"}, {"key", ""}})["mutation"]["type"], "set");
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0]["orderInfo"]["orderNo"], "A-1");
}

// Saving does not look inside the record, so one whose purchase is a text can be stored. Applying
// an identity to it then fails.
TEST(PurchaseRecordsTest, AFailedIdentityChangesNothing) {
  StoredRecords store;
  Json odd = build(order(purchase(), "A-1"));
  odd["purchase"] = "not an object";
  store.command({{"command", "iap_save"}, {"record", odd}, {"now", 1}});
  const Json before = store.list();
  // Calls run_recovery_command itself because the fault is what is being checked. The verifiedAt
  // patch is applied before the identity is refused, but only to the command's own parsed list,
  // and the error brings no mutation with it.
  auto failed = run_recovery_command(json::script_json(Json{{"command", "iap_update"},
                                                           {"raw", json::script_json(before)},
                                                           {"key", "A-1"},
                                                           {"patch", {{"verifiedAt", 2}}},
                                                           {"appleIdentity", {"T", "O"}},
                                                           {"now", 2}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, FaultKind::kInternal);
  EXPECT_EQ(store.list(), before);
}

TEST(PurchaseRecordsTest, StoredTextProblemsAreWarningsAndTheLimitDropsNothing) {
  // Blanks after the array are accepted but other trailing text makes the whole text corrupt. The
  // entry 1 is listed even though it is not a record.
  auto list = [](const char* raw) { return run({{"command", "iap_list"}, {"raw", raw}}); };
  EXPECT_EQ(list("[")["warnings"], Json::parse(R"(["corrupt"])"));
  EXPECT_EQ(list("{}")["warnings"], Json::parse(R"(["not_array"])"));
  EXPECT_EQ(list("[1] ")["records"], Json::parse("[1]"));
  EXPECT_EQ(list("[1] x")["warnings"], Json::parse(R"(["corrupt"])"));

  Json many = Json::array();
  // Fills the list exactly to its limit with distinct keys, so the save of "extra" must append and
  // is the first to go over.
  for (std::size_t i = 0; i < kIapListLimit; ++i) many.push_back(build(order(purchase(), "N-" + std::to_string(i))));
  const Json saved = run({{"command", "iap_save"},
                          {"raw", json::script_json(many)},
                          {"record", build(order(purchase(), "extra"))},
                          {"now", 1}});
  EXPECT_EQ(saved["warnings"], Json::parse(R"(["overflow"])"));
  // The warning does not cost a record: the old ones and the new one are all in the mutation.
  EXPECT_EQ(stored(saved).size(), kIapListLimit + 1);
  // A save over unreadable text still succeeds and passes the reading's warning on.
  EXPECT_EQ(run({{"command", "iap_save"}, {"raw", "["}, {"record", build(order(purchase()))}, {"now", 1}})["warnings"],
            Json::parse(R"(["corrupt"])"));
}

// The script engine's String(x).trim() is the peer for the texts a summary takes.
TEST(PurchaseRecordsTest, SummaryTextsAgreeWithNode) {
  const std::vector<std::string> values = {
      "0", "-0", "1.0", "1e21", "1e-7", "0.000001", "123.456", "9007199254740993", "-1.5e-10", "true", "false",
      "\"  padded\\u3000\"", "\"\\ufeffbom\"", "\"\\u0085nel\\u0085\"", R"([1,[2,3],null,"a"])", R"([[],[[]]])",
      R"({"a":1})", R"([1.5,{"b":2},true])", "1e300", "5e-324", "0.1", "100", "\"\\u2028x\\u2029\""};
  // The literals are joined as raw text and not serialized from parsed values, so Node reads the
  // same characters that Json::parse gets below, "-0" and "1.0" included.
  std::string table = "[";
  for (std::size_t i = 0; i < values.size(); ++i) table += (i ? "," : "") + values[i];
  table += "]";
  const std::string out = vx::testing::oracle_output(
      "node -e \"const v=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
      "process.stdout.write(JSON.stringify(v.map(x=>x==null?'':String(x).trim())))\"",
      table, "summary_values");
  const Json node = Json::parse(out);
  ASSERT_EQ(node.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json record = build(order(purchase({{"productId", Json::parse(values[i])}})));
    const std::string expected = node[i].get<std::string>();
    // An empty product text makes the build refuse the order, so there is no summary to compare
    // and a null record is the agreement looked for.
    if (expected.empty()) {
      EXPECT_TRUE(record.is_null()) << values[i];
    } else {
      EXPECT_EQ(record["purchase"]["productId"], expected) << values[i];
    }
  }
}

}  // namespace
}  // namespace vx::account
