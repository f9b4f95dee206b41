// The synchronous entries through their C interface: the normalisation, the
// reminder decision, the classification and the restore decision, each a
// table of payloads and answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "account/internal/reminder.h"
#include "account/internal/session_decisions.h"
#include "account/user_info_ffi.h"
#include "common/ffi.h"

namespace vx::account {
namespace {

using Entry = char* (*)(const char*, std::size_t, char**);

// "error: <text>" or the answer.
std::string call(Entry entry, std::string_view payload) {
  // Starts from a non-null marker: an entry that fails without writing output leaves 0x1 behind,
  // and the check for error and answer at once catches it.
  char* output = reinterpret_cast<char*>(0x1);  // the entry must clear it first
  OwnedNativeString error(entry(payload.data(), payload.size(), &output));
  // Must follow the call above, which is what writes output; wrapped earlier, the string would
  // take the 0x1 marker.
  OwnedNativeString answer(output);
  EXPECT_FALSE(error.has_value() && answer.has_value()) << payload;
  // The prefix lets one expected column hold both outcomes. The answers in these tables begin with
  // a brace, so an error can't be mistaken for one.
  return error.has_value() ? "error: " + error.str() : answer.str();
}

// Both members are std::string because some payloads are put together at run time, such as the
// flow of 306 nines. An empty payload still has a non-null data pointer with length 0, so it tests
// empty text and not a null pointer.
struct Case {
  std::string payload;
  std::string expected;
};

// EXPECT_EQ lets the later rows run after a mismatch, and the payload is printed because rows have
// no names.
void run_table(Entry entry, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(call(entry, c.payload), c.expected) << c.payload;
}

TEST(AccountEntriesTest, EveryEntryRefusesMissingOutputsAndBadPayloads) {
  for (Entry entry : {&user_info_normalize_account_state, &user_info_classify_auth_error,
                      &user_info_decide_restore_session, &recharge_reminder_decide}) {
    // With no output pointer the returned error is the one channel left, so the entry must test
    // the pointer before writing through it. The payload is valid JSON, which ties the refusal to
    // the pointer.
    OwnedNativeString missing(entry("{}", 2, nullptr));
    EXPECT_TRUE(missing.view() == "user-info output pointer is null" ||
                missing.view() == "recharge reminder output pointer is null");
    char* output = nullptr;
    // A null pointer with a length of 3 contradicts itself. Output must still be null afterwards,
    // or a caller could take the failed call for an answered one.
    OwnedNativeString null_data(entry(nullptr, 3, &output));
    EXPECT_EQ(null_data.view(), "payload pointer is null but its length is not zero");
    EXPECT_EQ(output, nullptr);
    // A quote, 0xFF and a quote, three bytes. 0xFF never occurs in UTF-8, so the payload has the
    // shape of a JSON string and fails for its encoding.
    OwnedNativeString bad_utf8(entry("\"\xff\"", 3, &output));
    EXPECT_TRUE(bad_utf8.view().starts_with("payload is not valid UTF-8")) << bad_utf8.view();
    EXPECT_EQ(output, nullptr);
  }
}

// The end comes from the date or, without one, from now plus the remaining time; both are in
// seconds, the answer in milliseconds. With nowMs 1000, timeRemaining 60 gives 1000 + 60 * 1000 =
// 61000. The end itself already counts as expired: nowMs 5000 against 5000 answers true. A
// remaining time of 0 or less is depleted and ends now, so -5 gives 1000 and not a moment in the
// past.
TEST(AccountEntriesTest, NormalisationAnswersItsTable) {
  // Optional members of the wrong type act as absent: timeRemaining "120" and status true change
  // nothing. nowMs must be a finite number, though 0.5 and -1 will do. Infinite remaining time
  // means no end and gives null, while minus infinity is depleted. Status 1 or none is active, 0
  // and 2 are inactive. The stray x is refused at column 13, after 11 characters of object and a
  // space.
  run_table(&user_info_normalize_account_state,
            {
                {R"({"nowMs":1})", R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                // Seconds: a date in seconds, remaining time in seconds from now.
                {R"({"nowMs":1000,"expiredDate":5})",
                 R"({"expiredAtMs":5000.0,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":5000,"expiredDate":5})",
                 R"({"expiredAtMs":5000.0,"isExpired":true,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":1000,"timeRemaining":60,"status":1})",
                 R"({"expiredAtMs":61000.0,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":1000,"timeRemaining":0,"status":0})",
                 R"({"expiredAtMs":1000.0,"isExpired":true,"isInactive":true,"isTimeDepleted":true})"},
                {R"({"nowMs":1000,"timeRemaining":-5})",
                 R"({"expiredAtMs":1000.0,"isExpired":true,"isInactive":false,"isTimeDepleted":true})"},
                // 0 is the backend's "no date": the remaining time decides.
                {R"({"nowMs":1000,"expiredDate":0,"timeRemaining":2})",
                 R"({"expiredAtMs":3000.0,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                // Far dates keep the shortest exponent form.
                {R"({"nowMs":1000,"expiredDate":100000000000000})",
                 R"({"expiredAtMs":1e17,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":1,"timeRemaining":{"nonFinite":"inf"}})",
                 R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":1,"timeRemaining":{"nonFinite":"-inf"}})",
                 R"({"expiredAtMs":1.0,"isExpired":true,"isInactive":false,"isTimeDepleted":true})"},
                {R"({"nowMs":1,"status":{"nonFinite":"nan","other":1},"timeRemaining":{"nonFinite":"NaN"}})",
                 R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":1,"timeRemaining":"120","status":true})",
                 R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":-1,"status":2})",
                 R"({"expiredAtMs":null,"isExpired":false,"isInactive":true,"isTimeDepleted":false})"},
                {R"({"nowMs":0.5})",
                 R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
                {R"({"nowMs":"1"})", "error: nowMs must be a finite number"},
                {R"({"nowMs":{"nonFinite":"inf"}})", "error: nowMs must be a finite number"},
                {R"({})", "error: nowMs must be a finite number"},
                {R"([1,2])", "error: nowMs must be a finite number"},
                {R"({"nowMs":1} x)", "error: trailing characters at line 1 column 13"},
                {"", "error: EOF while parsing a value at line 1 column 0"},
            });
}

// op picks the operation and is matched by exact case; one that is not a string counts as missing.
// parseFlow takes units as powers of 1024, so 1.5 GB is 1.5 * 1024^3 = 1610612736 and 300mb is
// 314572800; a plain number is bytes. A sign, an exponent, a missing leading digit or an unknown
// unit gives null and not an error. 306 nines still fit a double, but times 2^50 they become inf.
TEST(AccountEntriesTest, ReminderDecisionAnswersItsTable) {
  // The answer when no reminder is due or planned and no flow is known. A remaining time of 0
  // gives it as well as an infinite one: an account that has already ended is not reminded.
  constexpr const char* kEmpty =
      R"({"dueReasons":[],"scheduleItems":[],"metrics":{"flowRemainingBytes":null,"flowRemainingRatio":null,"flowTotalBytes":null}})";
  // Expiry reminders count back from the end: with 172800 s left at 0 the end is 172800000, so the
  // triggers are 86400000 (24 h before) and 162000000 (3 h before). With 3600 s left the 3 h
  // trigger has passed and moves up to now, and the 24 h one is dropped. Flow reminders judge the
  // share and the amount left separately, each giving its tightest match: 100 MB of 100 GB gives
  // flow_ratio_5 and flow_abs_300mb without the wider ones.
  run_table(&recharge_reminder_decide,
            {
                {"", "error: EOF while parsing a value at line 1 column 0"},
                {R"({"op":"expiry"})", "error: nowMs must be a finite number"},
                {R"({"op":"expiry","nowMs":{"nonFinite":"inf"}})", "error: nowMs must be a finite number"},
                {R"({"op":"Expiry","nowMs":1})", "error: unknown op: Expiry"},
                {R"({"op":5})", "error: missing op"},
                {R"([1,2])", "error: missing op"},
                {R"({"op":"parseFlow"})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":"1.5 GB"})", R"({"bytes":1610612736.0})"},
                {R"({"op":"parseFlow","flow":" 300mb "})", R"({"bytes":314572800.0})"},
                {R"({"op":"parseFlow","flow":"12"})", R"({"bytes":12.0})"},
                {R"({"op":"parseFlow","flow":"2 KiB"})", R"({"bytes":2048.0})"},
                {R"({"op":"parseFlow","flow":"100 PB"})", R"({"bytes":1.125899906842624e17})"},
                {R"({"op":"parseFlow","flow":"1 XB"})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":"-1 GB"})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":"1e3"})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":".5 GB"})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":7})", R"({"bytes":null})"},
                {R"({"op":"parseFlow","flow":")" + std::string(306, '9') + R"( PB"})", R"({"bytes":{"nonFinite":"inf"}})"},
                {R"({"op":"expiry","nowMs":1000,"timeRemaining":0})", R"({"disconnect":true})"},
                {R"({"op":"expiry","nowMs":1000,"timeRemaining":"12"})", R"({"disconnect":false})"},
                {R"({"op":"expiry","nowMs":5000,"expiredDate":5})", R"({"disconnect":true})"},
                {R"({"op":"expiry","nowMs":4999,"expiredDate":5,"status":0})", R"({"disconnect":false})"},
                {R"({"op":"reminder","nowMs":1})", kEmpty},
                {R"({"op":"reminder","nowMs":1,"timeRemaining":"12"})", kEmpty},
                // 2 days left: both expiry reminders in the future.
                {R"({"op":"reminder","nowMs":0,"timeRemaining":172800})",
                 R"({"dueReasons":[],"scheduleItems":[{"reason":"expire_24h","triggerAtMs":86400000.0},{"reason":"expire_3h","triggerAtMs":162000000.0}],"metrics":{"flowRemainingBytes":null,"flowRemainingRatio":null,"flowTotalBytes":null}})"},
                // Exactly 24 hours left: the 24 h reminder is due now.
                {R"({"op":"reminder","nowMs":5,"timeRemaining":86400})",
                 R"({"dueReasons":["expire_24h"],"scheduleItems":[{"reason":"expire_24h","triggerAtMs":5.0},{"reason":"expire_3h","triggerAtMs":75600005.0}],"metrics":{"flowRemainingBytes":null,"flowRemainingRatio":null,"flowTotalBytes":null}})"},
                // One hour left: only the nearest reminder, now.
                {R"({"op":"reminder","nowMs":5,"timeRemaining":3600})",
                 R"({"dueReasons":["expire_3h"],"scheduleItems":[{"reason":"expire_3h","triggerAtMs":5.0}],"metrics":{"flowRemainingBytes":null,"flowRemainingRatio":null,"flowTotalBytes":null}})"},
                {R"({"op":"reminder","nowMs":5,"timeRemaining":0})", kEmpty},
                {R"({"op":"reminder","nowMs":5,"timeRemaining":{"nonFinite":"inf"}})", kEmpty},
                // 10 % of 10 GB left: the 10 % reminder (ties count) and the 1 GB one.
                {R"({"op":"reminder","nowMs":7,"flowRemaining":"1 GB","flowTotal":"10 GB"})",
                 R"({"dueReasons":["flow_ratio_10","flow_abs_1gb"],"scheduleItems":[{"reason":"flow_ratio_10","triggerAtMs":7.0},{"reason":"flow_abs_1gb","triggerAtMs":7.0}],"metrics":{"flowRemainingBytes":1073741824.0,"flowRemainingRatio":0.1,"flowTotalBytes":10737418240.0}})"},
                {R"({"op":"reminder","nowMs":7,"flowRemaining":"100 MB","flowTotal":"100 GB"})",
                 R"({"dueReasons":["flow_ratio_5","flow_abs_300mb"],"scheduleItems":[{"reason":"flow_ratio_5","triggerAtMs":7.0},{"reason":"flow_abs_300mb","triggerAtMs":7.0}],"metrics":{"flowRemainingBytes":104857600.0,"flowRemainingRatio":0.0009765625,"flowTotalBytes":107374182400.0}})"},
                // A 500 MB plan is not reminded of 1 GB; 15 % left is the 20 % reminder.
                {R"({"op":"reminder","nowMs":7,"flowRemaining":"75 MB","flowTotal":"500 MB"})",
                 R"({"dueReasons":["flow_ratio_20","flow_abs_300mb"],"scheduleItems":[{"reason":"flow_ratio_20","triggerAtMs":7.0},{"reason":"flow_abs_300mb","triggerAtMs":7.0}],"metrics":{"flowRemainingBytes":78643200.0,"flowRemainingRatio":0.15,"flowTotalBytes":524288000.0}})"},
                {R"({"op":"reminder","nowMs":7,"flowRemaining":"9 GB","flowTotal":"10 GB"})",
                 R"({"dueReasons":[],"scheduleItems":[],"metrics":{"flowRemainingBytes":9663676416.0,"flowRemainingRatio":0.9,"flowTotalBytes":10737418240.0}})"},
                {R"({"op":"reminder","nowMs":7,"flowTotal":")" + std::string(306, '9') + R"( PB"})",
                 R"({"dueReasons":[],"scheduleItems":[],"metrics":{"flowRemainingBytes":null,"flowRemainingRatio":null,"flowTotalBytes":{"nonFinite":"inf"}}})"},
            });
}

TEST(AccountEntriesTest, ReminderAnswerWritesTimesAndMetricsInTheirForms) {
  ReminderPlan plan;
  // The plan is filled by hand because the table above reaches just inf for a metric. A metric
  // that is set but not finite is written as an object naming it, which keeps it distinct from the
  // null of an unset one.
  plan.flow_remaining_bytes = std::numeric_limits<double>::quiet_NaN();
  plan.flow_remaining_ratio = -std::numeric_limits<double>::infinity();
  // Times follow another rule than metrics: an infinite trigger becomes a plain null. The integer
  // 5 shows that a whole time is written as 5.0.
  plan.schedule = {{"expire_3h", std::numeric_limits<double>::infinity()}, {"flow_ratio_5", 5}};
  EXPECT_EQ(reminder_plan_json(plan).dump(),
            R"({"dueReasons":[],"scheduleItems":[{"reason":"expire_3h","triggerAtMs":null},{"reason":"flow_ratio_5","triggerAtMs":5.0}],)"
            R"("metrics":{"flowRemainingBytes":{"nonFinite":"nan"},"flowRemainingRatio":{"nonFinite":"-inf"},"flowTotalBytes":null}})");
}

// The text must hold http, at least one white space and then the code as a prefix: http 4012
// passes, http 40 does not. The search goes on after an http that fails. Case counts, so HTTP 401
// is refused here, although the classification below expects auth for a message with HTTP 401.
TEST(AccountEntriesTest, MentionsHttpStatusFollowsTheByteRule) {
  struct Row {
    std::string text;
    bool expected;
  };
  // Space, tab, U+00A0 (C2 A0) and U+3000 (E3 80 80) count as white space, U+0085 (C2 85) does
  // not. The literals are split before 401 because a hex escape takes all hex digits that follow
  // it: A0401 would be read as one value too large for a char.
  const Row rows[] = {
      {"http 401", true},
      {"http  401", true},
      {"http\t401", true},
      {"http\xC2\xA0" "401", true},
      {"http\xE3\x80\x80" "401", true},
      {"http 4012", true},
      {"http401", false},
      {"https 401", false},
      {"http 40", false},
      {"HTTP 401", false},
      {"http\xC2\x85" "401", false},
      {"http error then http 401", true},
      {"http ", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(mentions_http_status(row.text, "401"), row.expected) << row.text;
}

// Status 401 or 403 is auth in any number form, so 403.0 matches and 401.5 does not. Otherwise the
// message counts: an empty one with a null or 200 status is none. In these rows the word token
// gives auth for a business error ("Token expired"), but other for "unexpected token" without one.
TEST(AccountEntriesTest, ClassificationAnswersItsTable) {
  // The input may also be an array of exactly three elements: businessError, message, statusCode.
  // Errors carry a column: a wrong value its last character (null at 21), a missing field the
  // closing brace (41), a surplus element its first character (16). Of a repeated member the last
  // value is the one tested, so an earlier null does no harm and a later one is refused at its own
  // column, 43.
  run_table(&user_info_classify_auth_error,
            {
                {R"({"businessError":false,"message":"","statusCode":null})", R"({"kind":"none"})"},
                {R"({"businessError":false,"message":"","statusCode":200})", R"({"kind":"none"})"},
                {R"({"businessError":false,"message":"","statusCode":401})", R"({"kind":"auth"})"},
                {R"({"businessError":false,"message":"","statusCode":403.0})", R"({"kind":"auth"})"},
                {R"({"businessError":false,"message":"","statusCode":401.5})", R"({"kind":"other"})"},
                {R"({"businessError":false,"message":"server said HTTP 401","statusCode":null})", R"({"kind":"auth"})"},
                {R"({"businessError":false,"message":"unexpected token","statusCode":500})", R"({"kind":"other"})"},
                {R"({"businessError":true,"message":"Token expired","statusCode":200})", R"({"kind":"auth"})"},
                {R"({"businessError":true,"message":"用户未登录","statusCode":200})", R"({"kind":"auth"})"},
                {R"({"businessError":true,"message":"Access Denied","statusCode":null})", R"({"kind":"auth"})"},
                {R"({"businessError":true,"message":"余额不足","statusCode":200})", R"({"kind":"other"})"},
                {R"({"message":"x","other":[1,{"a":null}],"statusCode":null,"businessError":false})", R"({"kind":"other"})"},
                {R"([false,"",null])", R"({"kind":"none"})"},
                {R"([false,""])", "error: invalid length 2, expected struct AuthErrorInput with 3 elements at line 1 column 10"},
                {R"([false,"",null,1])", "error: trailing characters at line 1 column 16"},
                {R"({"businessError":null,"message":"","statusCode":null})",
                 "error: invalid type: null, expected a boolean at line 1 column 21"},
                {R"({"businessError":false,"statusCode":null})", "error: missing field `message` at line 1 column 41"},
                {R"("x")", "error: invalid type: string \"x\", expected struct AuthErrorInput at line 1 column 3"},
                // A member given twice keeps its later value, whatever the earlier held.
                {R"({"businessError":null,"message":"","statusCode":401,"businessError":false})", R"({"kind":"auth"})"},
                {R"({"businessError":false,"message":"","statusCode":401,"statusCode":200})", R"({"kind":"none"})"},
                {R"({"businessError":false,"businessError":null,"message":"","statusCode":null})",
                 "error: invalid type: null, expected a boolean at line 1 column 43"},
            });
}

// Lists the eight members in the order of the array form. kind goes in as raw JSON, so callers
// bring their own quotes and can also pass an object or a wrong value. The other parameters are
// all bools, so the compiler won't notice two of them swapped.
std::string restore_payload(bool token, bool cached, bool migration, std::string_view kind, bool credential,
                            bool trial, bool trial_after_failure, bool credential_failed) {
  auto word = [](bool b) { return b ? "true" : "false"; };
  // Nothing follows the closing brace; the depth test below cuts that one character to add a
  // member.
  return std::string(R"({"hasToken":)") + word(token) + R"(,"hasCachedUser":)" + word(cached) +
         R"(,"migrationLoginRequired":)" + word(migration) + R"(,"authErrorKind":)" + std::string(kind) +
         R"(,"credentialAvailable":)" + word(credential) + R"(,"allowTrialLogin":)" + word(trial) +
         R"(,"allowTrialAfterCredentialFailure":)" + word(trial_after_failure) + R"(,"credentialLoginFailed":)" +
         word(credential_failed) + "}";
}

// The answer is compared as text, so the order of the five members is part of the check. The words
// go in without escaping, which is enough for the plain identifiers used here.
std::string decision(std::string_view status, std::string_view source, std::string_view reason,
                     std::string_view action, std::string_view result) {
  return R"({"status":")" + std::string(status) + R"(","source":")" + std::string(source) + R"(","reason":")" +
         std::string(reason) + R"(","action":")" + std::string(action) + R"(","result":")" + std::string(result) +
         R"("})";
}

// A required migration login wins over the token, the credential and the trial. With a token the
// error kind comes next: auth clears the login, while other still answers ok if a cached user
// exists and user-info-refresh-failed if not. Without a token the source is main and the error
// kind has no say: the row with auth answers ok and credentialLogin.
TEST(AccountEntriesTest, RestoreDecisionAnswersItsTable) {
  // Quotes included, because restore_payload inserts the kind as raw JSON. The object form
  // {"auth":null} must decide the same, while true as its content is refused.
  const char* auth = R"("auth")";
  // After auth a credential login comes first, if one is available and has not failed. Once it has
  // failed, allowTrialLogin alone is not enough: without allowTrialAfterCredentialFailure the
  // answer is clearAuthThenLoginRequired, with it clearAuthThenTrial. With no credential at all,
  // allowTrialLogin opens the trial.
  run_table(
      &user_info_decide_restore_session,
      {
          {restore_payload(true, true, false, R"("none")", false, false, false, false),
           decision("ok", "token", "ok", "useCachedUser", "refreshUserInfo")},
          {restore_payload(true, false, false, R"("none")", false, false, false, false),
           decision("ok", "token", "ok", "refreshUserInfo", "finish")},
          {restore_payload(true, true, false, R"("other")", false, false, false, false),
           decision("ok", "token", "user-info-refresh-failed", "useCachedUser", "finish")},
          {restore_payload(true, false, false, R"("other")", false, false, false, false),
           decision("user-info-refresh-failed", "token", "user-info-refresh-failed", "refreshUserInfo", "finish")},
          {restore_payload(true, true, false, auth, true, true, false, false),
           decision("auth-invalid", "token", "auth-invalid", "clearAuthThenCredential", "credentialLogin")},
          {restore_payload(true, true, false, R"({"auth":null})", true, true, false, false),
           decision("auth-invalid", "token", "auth-invalid", "clearAuthThenCredential", "credentialLogin")},
          {restore_payload(true, true, false, auth, true, true, false, true),
           decision("auth-invalid", "token", "auth-invalid", "clearAuthThenLoginRequired", "finish")},
          {restore_payload(true, true, false, auth, true, true, true, true),
           decision("auth-invalid", "token", "auth-invalid", "clearAuthThenTrial", "trialLogin")},
          {restore_payload(true, true, false, auth, false, true, false, false),
           decision("auth-invalid", "token", "auth-invalid", "clearAuthThenTrial", "trialLogin")},
          {restore_payload(true, true, true, R"("none")", true, true, true, false),
           decision("migration-login-required", "token", "migration-login-required", "clearAuthThenMigrationLogin",
                    "finish")},
          {restore_payload(false, false, true, R"("none")", true, true, true, false),
           decision("migration-login-required", "main", "migration-login-required", "clearAuthThenMigrationLogin",
                    "finish")},
          {restore_payload(false, true, false, auth, true, true, false, false),
           decision("ok", "main", "ok", "credentialLogin", "finish")},
          {restore_payload(false, false, false, R"("none")", true, true, false, true),
           decision("ok", "main", "ok", "finish", "finish")},
          {restore_payload(false, false, false, R"("none")", false, true, false, false),
           decision("ok", "main", "ok", "trialLogin", "finish")},
          {restore_payload(true, true, false, R"("Auth")", true, true, false, false),
           "error: unknown variant `Auth`, expected one of `none`, `auth`, `other` at line 1 column 91"},
          {restore_payload(true, true, false, R"({"auth":true})", true, true, false, false),
           "error: invalid type: boolean `true`, expected unit at line 1 column 97"},
          {R"([true,true,false,"none",true,true,false])",
           "error: invalid length 7, expected struct RestoreDecisionInput with 8 elements at line 1 column 40"},
          {R"({"hasToken":null})", "error: invalid type: null, expected a boolean at line 1 column 16"},
          {R"(true)", "error: invalid type: boolean `true`, expected struct RestoreDecisionInput at line 1 column 4"},
      });
}

// How deep each entry reads: the normalisation's payload nests at most 127
// levels, an ignored member counted; the classification, the restore
// decision and the reminder pass over other members whatever their value,
// and a number past the double range is an infinity wherever they take one.
TEST(AccountEntriesTest, EachEntryReadsItsPayloadsDepthAndFarNumbers) {
  // A valid array nested that many levels: deep(3) is [[[]]].
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string classify = R"("businessError":false,"message":"","statusCode":null)";
  const std::string restore = restore_payload(true, false, false, R"("none")", false, false, false, false);
  struct DepthCase {
    Entry entry;
    std::string payload;
    std::string expected;
  };
  // The object itself counts as a level: 126 arrays inside it make 127 and pass, 127 make 128 and
  // fail. The column is 145 because 18 characters precede the arrays and the 127th bracket is one
  // too many. 1e400 exceeds the largest double, about 1.8e308, and is read as infinity: refused
  // for nowMs, other for statusCode, and with a minus sign a depleted time that disconnects.
  const std::vector<DepthCase> cases = {
      {&user_info_normalize_account_state, R"({"nowMs":1,"deep":)" + deep(126) + "}",
       R"({"expiredAtMs":null,"isExpired":false,"isInactive":false,"isTimeDepleted":false})"},
      {&user_info_normalize_account_state, R"({"nowMs":1,"deep":)" + deep(127) + "}",
       "error: recursion limit exceeded at line 1 column 145"},
      {&user_info_normalize_account_state, R"({"nowMs":1e400})", "error: nowMs must be a finite number"},
      {&user_info_classify_auth_error, "{" + classify + R"(,"deep":)" + deep(5000) + "}", R"({"kind":"none"})"},
      {&user_info_classify_auth_error, R"({"businessError":false,"message":"","statusCode":1e400})",
       R"({"kind":"other"})"},
      {&user_info_decide_restore_session,
       restore.substr(0, restore.size() - 1) + R"(,"deep":{"a":)" + deep(5000) + "}}",
       decision("ok", "token", "ok", "refreshUserInfo", "finish")},
      {&recharge_reminder_decide, R"({"deep":)" + deep(5000) + R"(,"op":"expiry","nowMs":1})",
       R"({"disconnect":false})"},
      {&recharge_reminder_decide,
       R"({"op":"expiry","nowMs":1,"timeRemaining":)" + deep(5000) + R"(,"status":{"nonFinite":"nan","x":)" +
           deep(5000) + "}}",
       R"({"disconnect":false})"},
      {&recharge_reminder_decide, R"({"op":"expiry","nowMs":1e400})", "error: nowMs must be a finite number"},
      {&recharge_reminder_decide, R"({"op":"expiry","nowMs":1,"timeRemaining":-1e400})", R"({"disconnect":true})"},
  };
  // Prints the first 80 characters alone, since a payload here can hold 10000 brackets and more.
  for (const auto& c : cases) EXPECT_EQ(call(c.entry, c.payload), c.expected) << c.payload.substr(0, 80);
}

}  // namespace
}  // namespace vx::account
