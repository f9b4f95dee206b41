// Reading recovery commands: which fault each malformed command reports, in
// the command language's own words, and what a well-formed one reads as.

#include <gtest/gtest.h>

#include "account/purchase_test_support.h"

namespace vx::account {
namespace {

using testing::run_text;

// Drives the reader through run_text, giving whole command texts and checking the text that comes
// back. Most tests are lists of Case values run by expect_cases, which compares faults in full and
// looks for a fragment in other answers. Together they pin down the wording of the faults, the
// order in which competing faults win, and the forms accepted for nested records and events. The
// last two tests stand apart: one checks what is logged for failing commands, the other compares
// one entire answer.
struct Case {
  std::string command;
  std::string expected;  // "error: ..." or a fragment of the answer
};

// The form of `expected` selects the comparison, so a case needs no flag to say whether it should
// fail.
void expect_cases(const std::vector<Case>& cases) {
  // EXPECT is used in both branches, so a failing case is reported with its command and the
  // remaining cases still run.
  for (const auto& c : cases) {
    const std::string got = run_text(c.command);
    // A fault has to match to the last character, position included. Other answers hold more than
    // a case is about, so one telling fragment is enough.
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(got, c.expected) << c.command;
    } else {
      // The whole answer is printed as well, since the fragment alone would not show what came
      // back instead.
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.command << " -> " << got;
    }
  }
}

// Unknown members are judged against the command's table, and that is known only after the entire
// object has been read. In `{"zzz":1,"command":"nope"}` the bad command is therefore reported and
// `zzz` is not mentioned.
TEST(PurchaseReadingTest, TheCommandMemberIsReadFirstWhereverItStands) {
  // Columns count from 1: in `{"command":"iap_list"} x` the closing brace is character 22 and the
  // x is 24, the column reported. With the trailing comma, the comma is character 22 and the fault
  // lies on the brace at 23. The pair of `record` members shows that duplicates are found after
  // the command is known, even when they stand before it.
  expect_cases({
      {R"({"command":"pending_clear"})", R"("mutation":{"type":"remove"})"},
      {R"({"command":"pending_clear","raw":null})", "error: unknown field `raw`, there are no fields"},
      {R"({"zzz":1,"command":"nope"})",
       "error: unknown variant `nope`, expected one of `iap_order_key`, `iap_key`, `iap_apple_identity`, "
       "`iap_build`, `iap_start`, `iap_legacy`, `iap_list`, `iap_save`, `iap_update`, `iap_remove`, "
       "`iap_migrate`, `pending_mark`, `pending_list`, `pending_remove`, `pending_settle`, `pending_clear`, "
       "`pending_outcome`, `poll_decision`, `poll_open`, `poll_task`, `verification_decision`"},
      {R"({"command":"IAP_LIST"})", "error: unknown variant `IAP_LIST`, expected one of `iap_order_key`, "
       "`iap_key`, `iap_apple_identity`, `iap_build`, `iap_start`, `iap_legacy`, `iap_list`, `iap_save`, "
       "`iap_update`, `iap_remove`, `iap_migrate`, `pending_mark`, `pending_list`, `pending_remove`, "
       "`pending_settle`, `pending_clear`, `pending_outcome`, `poll_decision`, `poll_open`, `poll_task`, "
       "`verification_decision`"},
      {R"({"command":"iap_list","command":"iap_list"})", "error: duplicate field `command`"},
      {R"({"record":1,"record":2,"command":"iap_key"})", "error: duplicate field `record`"},
      {R"({"command":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"command":null,"x":[]})", "error: invalid type: unit value, expected variant identifier"},
      {R"({"raw":null})", "error: missing field `command`"},
      {R"({"command":"iap_start"})", "error: missing field `oi`"},
      {R"({"command":"iap_start","bogus":1})",
       "error: unknown field `bogus`, expected one of `oi`, `purchaseResult`, `reason`, `eat`, "
       "`resolvedAppAccountToken`, `now`"},
      {R"({"command":"iap_key","record":[],"extra":{"deep":[1,2,{}]}})",
       "error: unknown field `extra`, expected `record`"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"[1]", "error: invalid type: sequence, expected internally tagged enum Command"},
      {"\"iap_list\"", "error: invalid type: string \"iap_list\", expected internally tagged enum Command"},
      {R"({"command":"iap_list"} x)", "error: trailing characters at line 1 column 24"},
      {R"({"command":"iap_list",})", "error: trailing comma at line 1 column 23"},
  });
}

// The text is one JSON document read whole before any member is looked at:
// a syntax fault anywhere wins over a fault of the command or its members.
TEST(PurchaseReadingTest, SyntaxFaultsWinOverWhatTheMembersSay) {
  // In `{"command":"nope","x":}` the unknown word is found first and set aside, then the missing
  // value at column 23 stops the reading and is what gets reported. Where the syntax holds, the
  // first fault of `command` stays: 5 followed by "iap_list" still reports the 5, and "nope"
  // followed by 5 still reports the word. The last case shows that white space after the document
  // is accepted.
  expect_cases({
      {R"({"command":"iap_list","raw":5} x)", "error: trailing characters at line 1 column 32"},
      {R"({"command":"nope","x":})", "error: expected value at line 1 column 23"},
      {R"({"command":null,"x":[})", "error: expected value at line 1 column 22"},
      {R"({"command":"iap_list","command":"iap_key","x":)", "error: EOF while parsing a value at line 1 column 46"},
      {R"({"command":5,"command":"iap_list"})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"command":"nope","command":5})", "error: unknown variant `nope`, expected one of `iap_order_key`, "
       "`iap_key`, `iap_apple_identity`, `iap_build`, `iap_start`, `iap_legacy`, `iap_list`, `iap_save`, "
       "`iap_update`, `iap_remove`, `iap_migrate`, `pending_mark`, `pending_list`, `pending_remove`, "
       "`pending_settle`, `pending_clear`, `pending_outcome`, `poll_decision`, `poll_open`, `poll_task`, "
       "`verification_decision`"},
      {R"({"raw":5,"now":1} x)", "error: trailing characters at line 1 column 19"},
      {R"([1] x)", "error: trailing characters at line 1 column 5"},
      {R"({"command":"pending_list","raw":null,"now":1}  )", R"("warnings":[])"},
  });
}

// Faults name the short form because the alias is replaced before members are matched against a
// table.
TEST(PurchaseReadingTest, AliasesStandForOiAndEat) {
  // iap_key has no `oi` row, so `orderInfo` is refused there under the name `oi`. The first case
  // also shows the order number " 7 " coming back as the key "7", without its spaces.
  expect_cases({
      {R"({"command":"iap_order_key","orderInfo":{"orderNo":" 7 "}})", R"({"key":"7",)"},
      {R"({"command":"iap_order_key","oi":{},"orderInfo":{}})", "error: duplicate field `oi`"},
      {R"({"command":"iap_key","orderInfo":{}})", "error: unknown field `oi`, expected `record`"},
      {R"({"command":"iap_start","oi":{},"purchaseResult":null,"reason":"verify_pending",)"
       R"("expectedAppAccountToken":"t","resolvedAppAccountToken":"","now":1})",
       R"("record":null)"},
  });
}

// Covers the plain kinds, the nullable ones and the words, each with values just inside and just
// outside what is accepted.
TEST(PurchaseReadingTest, MemberKindsAndTheirFaults) {
  // The same 1700000000000.5 is fine for `now` in iap_build, read as a double, and refused in
  // poll_task, read as an unsigned integer. The limits tried there are 0 and 18446744073709551615,
  // the largest 64-bit value. -9223372036854775809 is one below the smallest signed 64-bit value
  // and must still be called an integer. A `confirmation` may be a word or an object holding that
  // word with null, while `reason` takes the plain word alone. The poll_decision case without a
  // source shows that member order in the text does not matter.
  expect_cases({
      {R"({"command":"iap_build","oi":{},"now":1700000000000.5})", R"("record":null)"},
      {R"({"command":"iap_build","oi":{},"now":null})", "error: invalid type: unit value, expected f64"},
      {R"({"command":"iap_build","oi":{},"now":"1"})", "error: invalid type: string \"1\", expected f64"},
      {R"({"command":"poll_task","taskId":"none","now":1700000000000.5,"event":{"type":"tick"}})",
       "error: invalid type: floating point `1700000000000.5`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":-1,"event":{"type":"tick"}})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":-0,"event":{"type":"tick"}})",
       "error: invalid value: integer `-0`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":-9223372036854775809,"event":{"type":"tick"}})",
       "error: invalid value: integer `-9223372036854775809`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":-0.0,"event":{"type":"tick"}})",
       "error: invalid type: floating point `-0.0`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":1e3,"event":{"type":"tick"}})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"command":"poll_task","taskId":"none","now":0,"event":{"type":"tick"}})", R"("poll":{"active":false,"closed":true})"},
      {R"({"command":"poll_task","taskId":"none","now":18446744073709551615,"event":{"type":"tick"}})", R"("closed":true)"},
      {R"({"command":"iap_list"})", R"("records":[])"},
      {R"({"command":"iap_list","raw":null})", R"("records":[])"},
      {R"({"command":"iap_list","raw":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"command":"iap_apple_identity","oi":{},"receiptVerified":null})",
       "error: invalid type: unit value, expected a boolean"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":"confirmed"})", R"("mutation")"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":{"confirmed":null}})", R"("mutation")"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":{"confirmed":1}})",
       "error: invalid type: integer `1`, expected unit"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":{"confirmed":null,"reported":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":{}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":"settled"})",
       "error: unknown variant `settled`, expected `reported` or `confirmed`"},
      {R"({"command":"pending_settle","key":"a","now":1,"confirmation":7})",
       "error: invalid type: integer `7`, expected string or map"},
      {R"({"command":"iap_start","oi":{},"purchaseResult":1,"reason":{"verify_pending":null},"eat":"",)"
       R"("resolvedAppAccountToken":"","now":1})",
       "error: invalid type: map, expected enum Reason"},
      {R"({"command":"iap_start","oi":{},"purchaseResult":1,"reason":"VerifyPending","eat":"",)"
       R"("resolvedAppAccountToken":"","now":1})",
       "error: unknown variant `VerifyPending`, expected one of `verify_pending`, `identity_mismatch`, "
       "`missing_app_account_token`"},
      {R"({"command":"poll_decision","business":true,"success":false})", "error: missing field `source`"},
      {R"({"command":"poll_decision","success":false,"business":true,"source":"poll"})", R"("action":"continue")"},
      {R"({"command":"poll_decision","success":false,"business":true,"source":"recover"})",
       "error: unknown variant `recover`, expected `poll` or `manual`"},
      {R"({"command":"iap_migrate","legacyRecords":{},"now":1})", "error: invalid type: map, expected a sequence"},
  });
}

// A record may be written as an object or as an array in table order, and the two forms report
// absent members differently: `{}` names the missing field, while a short array reports its
// length.
TEST(PurchaseReadingTest, NestedRecordsReadFromObjectsAndArrays) {
  // An unfinished object ending in a comma; each case supplies the remaining members and the
  // closing brace.
  const std::string update = R"({"command":"iap_update","key":"k","now":1,)";
  // The patch has two defaulted members, so `[null]` is long enough. `[1,2,3]` has its first two
  // elements read without complaint and then fails on its length. The Apple identity requires both
  // members, so `["a"]` is too short, with the expectation taken from its table, and
  // `["a","b","c"]` too long, with the expectation being a count. In `["a",2]` the length is right
  // and the second value is at fault. The `unset` list may mix plain words with the object form of
  // a word.
  expect_cases({
      {update + R"("patch":{}})", R"("mutation":{"type":"none"})"},
      {update + R"("patch":[null]})", R"("mutation":{"type":"none"})"},
      {update + R"("patch":[1,2,3]})", "error: invalid length 3, expected 2 elements in sequence"},
      {update + R"("patch":{"verifiedAt":1,"other":2}})",
       "error: unknown field `other`, expected `verifiedAt` or `reportedAt`"},
      {update + R"("patch":{"verifiedAt":1,"verifiedAt":2}})", "error: duplicate field `verifiedAt`"},
      {update + R"("patch":"x"})", "error: invalid type: string \"x\", expected struct ProgressPatch"},
      {update + R"("patch":{},"appleIdentity":null})", R"("mutation":{"type":"none"})"},
      {update + R"("patch":{},"appleIdentity":{}})", "error: missing field `transactionId`"},
      {update + R"("patch":{},"appleIdentity":["a"]})",
       "error: invalid length 1, expected struct AppleTransactionIdentity with 2 elements"},
      {update + R"("patch":{},"appleIdentity":["a","b","c"]})",
       "error: invalid length 3, expected 2 elements in sequence"},
      {update + R"("patch":{},"appleIdentity":["a",2]})", "error: invalid type: integer `2`, expected a string"},
      {update + R"("patch":{},"appleIdentity":true})",
       "error: invalid type: boolean `true`, expected struct AppleTransactionIdentity"},
      {update + R"("patch":{},"unset":[]})", R"("mutation":{"type":"none"})"},
      {update + R"("patch":{},"unset":"verifiedAt"})", "error: invalid type: string \"verifiedAt\", expected a sequence"},
      {update + R"("patch":{},"unset":["verifiedAt",{"reportedAt":null}]})", R"("mutation":{"type":"none"})"},
      {update + R"("patch":{},"unset":["updatedAt"]})",
       "error: unknown variant `updatedAt`, expected `verifiedAt` or `reportedAt`"},
      {update + R"("patch":{},"unset":[3]})", "error: invalid type: integer `3`, expected string or map"},
  });
  // Left open in the same way, here with a comma after the command and no other member given.
  const std::string decision = R"({"command":"verification_decision",)";
  // `platform` is the one required member, so leaving it out is a fault however many others are
  // given. A null is taken for `finished`, `removed`, `reason` and `result`, which are read
  // through or_null, but refused for `reported` and for the flags inside `result`. The array
  // `[true]` sets success, the first row, and leads to "report", whereas an empty `result` leads
  // to "verify". Five elements exceed the four rows and fail on length, although each of them is a
  // valid boolean.
  expect_cases({
      {decision + R"("platform":"ios"})", R"("verificationAction":"verify")"},
      {decision + R"("reported":true,"removed":true,"finished":true,"result":{},"verifiedAt":1})",
       "error: missing field `platform`"},
      {decision + R"("platform":"ios","reported":null})", "error: invalid type: unit value, expected a boolean"},
      {decision + R"("platform":"ios","finished":null,"removed":null,"reason":null,"result":null})",
       R"("verificationAction":"verify")"},
      {decision + R"("platform":"ios","verifiedAt":5})", R"("verificationAction":"report")"},
      {decision + R"("platform":"ios","verifiedAt":"5"})", "error: invalid type: string \"5\", expected f64"},
      {decision + R"("platform":"ios","result":{}})", R"("verificationAction":"verify")"},
      {decision + R"("platform":"ios","result":{"success":true,"pending":false,"failed":false,"isFirstOrder":1}})",
       "error: invalid type: integer `1`, expected a boolean"},
      {decision + R"("platform":"ios","result":{"success":null}})", "error: invalid type: unit value, expected a boolean"},
      {decision + R"("platform":"ios","result":{"fifth":true}})",
       "error: unknown field `fifth`, expected one of `success`, `pending`, `failed`, `isFirstOrder`"},
      {decision + R"("platform":"ios","result":[true]})", R"("verificationAction":"report")"},
      {decision + R"("platform":"ios","result":[false,false,false,false,false]})",
       "error: invalid length 5, expected 4 elements in sequence"},
      {decision + R"("platform":"ios","result":"ok"})",
       "error: invalid type: string \"ok\", expected struct VerificationResult"},
      {decision + R"("platform":"ios","reason":"VerifyPending"})",
       "error: unknown variant `VerifyPending`, expected one of `verify_pending`, `identity_mismatch`, "
       "`missing_app_account_token`"},
      {decision + R"("platform":"ios","channel":"x"})",
       "error: unknown field `channel`, expected one of `platform`, `distributionChannel`, `reason`, "
       "`verifiedAt`, `reportedAt`, `result`, `reported`, `finished`, `removed`"},
  });
}

// The type decides which other members may appear, so the same stray member gives a different list
// of expected names for tick, recover and complete.
TEST(PurchaseReadingTest, EventsAreTaggedByType) {
  // The value is inserted as raw JSON, so a case can pass an object, an array or a bare string.
  auto event = [](const std::string& value) {
    return R"({"command":"poll_task","taskId":"no such task","now":1,"event":)" + value + "}";
  };
  // The answer shared by all events that were read without fault. The task named above gives an
  // inactive, closed poll whatever the event is, so these cases test the reading and not the
  // effect of the event.
  const std::string read = R"("poll":{"active":false,"closed":true})";
  // An index may replace the word: 1 is tick, 5 is complete, and 6 is the first one out of range.
  // In array form the tag is taken off before counting. `[5,"1",true,true,false,""]` leaves five
  // elements, enough because the sixth, isFirstOrder, is defaulted. With `true,1` added, seven
  // remain and exceed the six rows. For complete, a wrong requestId is reported before the absent
  // members, and among several absent ones the first in table order is named.
  expect_cases({
      {event(R"({"type":"tick"})"), read},
      {event(R"({"type":"tick","x":1})"), "error: unknown field `x`, there are no fields"},
      {event(R"({"x":1,"type":"start"})"), "error: unknown field `x`, there are no fields"},
      {event(R"({"type":"recover"})"), read},
      {event(R"({"type":"recover","ownerUnknown":"yes"})"), "error: invalid type: string \"yes\", expected a boolean"},
      {event(R"({"type":"recover","ownerUnknown":true,"ownerUnknown":true})"), "error: duplicate field `ownerUnknown`"},
      {event(R"({"type":"recover","owner":true})"), "error: unknown field `owner`, expected `ownerUnknown`"},
      {event(R"({"type":"complete","requestId":"1","success":false,"business":false,"cancelled":false,"message":""})"),
       read},
      {event(R"({"type":"complete","requestId":"1","success":false,"business":false,"message":""})"),
       "error: missing field `cancelled`"},
      {event(R"({"type":"complete","success":false,"business":false,"cancelled":false})"),
       "error: missing field `requestId`"},
      {event(R"({"type":"complete","requestId":1})"), "error: invalid type: integer `1`, expected a string"},
      {event(R"({"type":"complete","id":"1"})"),
       "error: unknown field `id`, expected one of `requestId`, `success`, `business`, `cancelled`, `message`, "
       "`isFirstOrder`"},
      {event(R"({})"), "error: missing field `type`"},
      {event(R"([])"), "error: missing field `type`"},
      {event(R"({"type":6})"), "error: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {event(R"({"type":1})"), read},
      {event(R"({"type":-1})"), "error: invalid type: integer `-1`, expected variant identifier"},
      {event(R"({"type":"Tick"})"),
       "error: unknown variant `Tick`, expected one of `start`, `tick`, `manual`, `recover`, `stop`, `complete`"},
      {event(R"({"type":"tick","type":"tick"})"), "error: duplicate field `type`"},
      {event(R"("tick")"), "error: invalid type: string \"tick\", expected internally tagged enum Event"},
      {event(R"(["tick"])"), read},
      {event(R"(["tick",1])"), "error: invalid length 1, expected 0 elements in sequence"},
      {event(R"(["recover"])"), read},
      {event(R"(["complete","1",true])"), "error: invalid length 2, expected struct variant Event::Complete with 6 elements"},
      {event(R"([5,"1",true,true,false,""])"), read},
      {event(R"([5,"1",true,true,false,"",true,1])"), "error: invalid length 7, expected 6 elements in sequence"},
  });
}

// Runs three commands that fail in different ways and checks that their log lines tell the kind of
// fault without quoting values from the command.
TEST(PurchaseReadingTest, LogsNameTheCommandAndTheFaultKindOnly) {
  // Set up before the first command runs, because the count of lines checked below has to cover
  // all three.
  testing::LogCapture log;
  // Both marker texts contain "SECRET", so one search per line covers the receipt and the token.
  const std::string receipt = "receipt-SECRET-1";
  const std::string token = "token-SECRET-2";
  // A string is an acceptable JSON value for `record`, so the text passes the reading and the
  // error comes from what is done with the record afterwards.
  EXPECT_TRUE(run_text(R"({"command":"iap_key","record":")" + receipt + R"("})").starts_with("error: "));
  // Here the reading itself fails, as `now` is a string. The fault handed back to the caller does
  // quote the token, which makes the check on the log line meaningful.
  EXPECT_TRUE(run_text(R"({"command":"iap_build","oi":{"iapPurchase":{"receipt":")" + receipt + R"("}},"now":")" + token +
                       R"("})")
                  .starts_with("error: invalid type: string \"token-SECRET-2\""));
  // `raw` is a JSON string that itself contains JSON, hence the escaped quotes. The members all
  // suit the iap_update table, with the Apple identity in array form, so the fault arises after
  // the reading.
  EXPECT_TRUE(run_text(R"({"command":"iap_update","raw":"[{\"orderInfo\":{\"orderNo\":\"K\",\"iapPurchase\":7},)"
                       R"(\"purchase\":{\"receipt\":\")" + receipt + R"(\"}}]","key":"K","patch":{},)"
                       R"("appleIdentity":[")" + token + R"(","x"],"now":1})")
                  .starts_with("error: "));
  const auto lines = log.lines();
  // ASSERT stops the test here if the count differs, since the lines are indexed right after.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("command=iap_key kind=invalid_argument"), std::string::npos) << lines[0];
  // Only the kind is checked for the command whose reading failed; the other two lines are also
  // expected to name their command.
  EXPECT_NE(lines[1].find("kind=invalid_argument"), std::string::npos) << lines[1];
  // The third fault is classed as internal and not as an invalid argument, which sets it apart
  // from the two before it.
  EXPECT_NE(lines[2].find("command=iap_update kind=internal"), std::string::npos) << lines[2];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

// Members with nothing to say are still written, as null, an empty list, an empty string or a
// mutation of type "none", so their absence from an answer would be a change of format.
TEST(PurchaseReadingTest, EveryAnswerCarriesTheAlwaysWrittenMembers) {
  // Compared in full, so the order of the members and the lack of white space count too. The null
  // `oi` is accepted as given and leads to an empty key.
  EXPECT_EQ(run_text(R"({"command":"iap_order_key","oi":null})"),
            R"({"key":"","record":null,"records":[],"mutation":{"type":"none"},"warnings":[],"migration":null,)"
            R"("outcome":null})");
}

}  // namespace
}  // namespace vx::account
