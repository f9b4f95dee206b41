// The verification decision's table, and the answers' member order as an
// outside JSON reader (python3, keeping every pair) sees it.

#include <gtest/gtest.h>
#include "account/internal/purchase_verification.h"
#include "account/purchase_test_support.h"
#include "testing/oracle.h"

namespace vx::account {
namespace {

using testing::run;
using testing::run_text;

// Each row pairs the facts of a purchase with the action word expected, and several rows pin which
// fact wins. A finished purchase is settled before its platform is looked at, so windows with
// finished gives remove. A blocking reason beats verifiedAt, failed beats success, and reportedAt
// counts for nothing until the purchase is verified.
TEST(PurchaseAnswerTest, VerificationDecisionTable) {
  // The platform is trimmed and its case ignored, but not by JavaScript's idea of white space: a
  // trailing U+0085 is stripped here, while a leading U+FEFF stays and blocks the purchase. The
  // raw string literals leave these escapes for the JSON parser to decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"platform":"ios"})", "verify"},
      {R"({"platform":" iOS\u0085"})", "verify"},
      {R"({"platform":"\ufeffios"})", "blocked"},
      {R"({"platform":"macos","distributionChannel":"testflight"})", "verify"},
      {R"({"platform":"windows"})", "blocked"},
      {R"({"platform":""})", "blocked"},
      {R"({"platform":"ios","removed":true,"finished":true})", "done"},
      {R"({"platform":"windows","finished":true})", "remove"},
      {R"({"platform":"ios","finished":false,"removed":false})", "verify"},
      {R"({"platform":"ios","reason":"identity_mismatch","verifiedAt":1})", "blocked"},
      {R"({"platform":"ios","reason":"missing_app_account_token"})", "blocked"},
      {R"({"platform":"ios","reason":"verify_pending"})", "verify"},
      {R"({"platform":"ios","result":{"failed":true,"success":true}})", "keep"},
      {R"({"platform":"ios","result":{"pending":true}})", "processing"},
      {R"({"platform":"ios","result":{"success":true}})", "report"},
      {R"({"platform":"ios","result":{"success":true},"reported":true})", "finish"},
      {R"({"platform":"ios","verifiedAt":1,"reportedAt":2})", "finish"},
      {R"({"platform":"ios","verifiedAt":1,"reportedAt":null})", "report"},
      {R"({"platform":"ios","reportedAt":2})", "verify"},
  };
  for (const auto& [input, word] : cases) {
    Json command = Json::parse(input);
    // The command word is added after parsing, so the rows hold nothing but the facts being
    // decided.
    command["command"] = "verification_decision";
    EXPECT_EQ(run(command)["verificationAction"], word) << input;
  }
}

TEST(PurchaseAnswerTest, MembersKeepTheirOrderForAnOutsideReader) {
  // The order's members are out of alphabetical order on purpose, so a writer that sorted them
  // would be caught. The purchase inside starts with transactionId, to tell a copy of the input
  // from the rebuilt summary, which starts with receipt.
  const Json oi = Json::parse(R"({"zeta":1,"orderNo":"O-1","alpha":2,"iapPurchase":{"transactionId":"T",)"
                              R"("receipt":"R","productId":"P","purchasedAt":5,"originalTransactionId":"X"}})");
  // Positions matter: each answer is compared with the entry of the same index in the table of
  // top-level members, and index 4 must stay the poll_open answer.
  std::vector<std::string> answers = {
      run_text(R"({"command":"iap_build","oi":)" + oi.dump() + R"(,"now":1})"),
      run_text(R"({"command":"iap_apple_identity","receiptVerified":true,"oi":)" + oi.dump() + "}"),
      run_text(R"({"command":"iap_migrate","legacyRecords":[)" + oi.dump() + R"(],"now":2})"),
      run_text(R"({"command":"pending_settle","raw":"[{\"orderInfo\":{\"orderNo\":\"K\"},\"createdAt\":1}]",)"
               R"("key":"K","now":2,"confirmation":"reported"})"),
      run_text(R"({"command":"poll_open","accountId":"order-check","orderNo":"O-1"})"),
      run_text(R"({"command":"poll_decision","success":true,"business":false,"source":"poll"})"),
      run_text(R"({"command":"verification_decision","platform":"ios"})"),
  };
  // The task id is known once poll_open has run, so the poll_task answer is added last, at index
  // 7.
  const std::string task = Json::parse(answers[4])["poll"]["taskId"];
  answers.push_back(run_text(R"({"command":"poll_task","taskId":")" + task + R"(","now":7,"event":{"type":"start"}})"));
  std::string lines;
  // One answer a line is what lets the script's result be matched back to the answers by index.
  for (const auto& answer : answers) lines += answer + "\n";
  // Every object's member names in document order, repeats refused.
  const std::string text =
      vx::testing::oracle_output("python3 " VANTORIX_SOURCE_DIR "/account/testdata/member_order.py", lines, "answers");
  const Json orders = Json::parse(text);
  // Stops the test here on a mismatch, since the checks below index into the result.
  ASSERT_EQ(orders.size(), answers.size());

  // These seven are written for every command, with migration and outcome as null when they have
  // no value. Optional members may follow them but not come between.
  const Json always = Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome"])");
  const std::vector<Json> tops = {
      always,
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","appleIdentity"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","legacyPendingKeys"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","settledKeys"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","poll"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","action"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","verificationAction"])"),
      Json::parse(R"(["key","record","records","mutation","warnings","migration","outcome","poll"])"),
  };
  // Entry 0 of each answer is the outermost object; nested objects follow as they are opened.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(orders[i][0], tops[i]) << answers[i];
  // The built record, its order's information as given, and the summary.
  EXPECT_EQ(orders[0][1], Json::parse(R"(["orderInfo","purchase","reason","createdAt","updatedAt"])"));
  EXPECT_EQ(orders[0][2], Json::parse(R"(["zeta","orderNo","alpha","iapPurchase"])"));
  // The summary has its own fixed order, unlike the order's information above it.
  EXPECT_EQ(orders[0][4], Json::parse(R"(["receipt","productId","transactionId","originalTransactionId","purchasedAt"])"));
  // Index 1 is the mutation, an object in every answer, so the identity comes at index 2.
  EXPECT_EQ(orders[1][2], Json::parse(R"(["transactionId","originalTransactionId"])"));
  // No object stands before the mutation here, because the migrate answer's record and records
  // hold none.
  EXPECT_EQ(orders[2][1], Json::parse(R"(["type","value"])"));
  EXPECT_EQ(orders[2][2], Json::parse(R"(["migrated","dropped","skipped"])"));
  // Members without a value, such as timedOut and abort, are left out of a poll status instead of
  // being written as null.
  EXPECT_EQ(orders[7][2], Json::parse(R"(["active","closed","wakeAfterMs","request"])"));
  EXPECT_EQ(orders[7][3], Json::parse(R"(["id","source"])"));
}

}  // namespace
}  // namespace vx::account
