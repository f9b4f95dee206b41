/*
 * Checks the account record through read_user_info and write_user_info, then through
 * check_account_result, which applies the same contract to a request's result and adds the derived
 * accountState. Many cases start from one full account and change a member through with or
 * without, so a failure points at that member. Expected errors are compared as whole texts and
 * written answers largely by their dump, which makes member order and number form part of the
 * contract. The last test needs python3 on the machine, as it has the answers read back there.
 */
#include "account/internal/account_record.h"

#include "account/internal/account_result.h"
#include "account/user_info_ffi.h"
#include "common/ffi.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "testing/oracle.h"

namespace vx::account {
namespace {

// A full account as the backend sends it; cases edit a copy.
Json full_account() {
  // Holds each of the 26 members the record knows and no other, so reading it leaves extra empty.
  // The counts in the tests below depend on that.
  return Json::parse(R"({"id":42,"username":"ann","status":1,"vip":2,"isTrial":false,"cardActive":true,
    "paidUser":true,"totalTransfer":"100 GB","subUrl":"https://sub.example/s/abc","email":"a@example.com",
    "channel":"web","systemLanguage":"en","expiredDate":1767225600,"timeRemaining":86400,"flowTotal":"100 GB",
    "flowUsed":"1 GB","flowRemaining":"99 GB","inviteCode":"X1","inviteBy":null,"inviteUrl":"https://i.example/X1",
    "todayCheckedIn":false,"canDailyCheckIn":true,"dailyCheckInRewardMinutes":30,"dailyCheckInDate":"2024-01-02",
    "isInviterBound":false,"canBindInviter":true})");
}

// Takes the value by copy, so the caller's account stays whole.
Json without(Json value, std::string_view key) {
  value.erase(std::string(key));
  return value;
}

// Replaces a known member in its place; a new key goes to the end, which the tests of order use.
Json with(Json value, std::string_view key, Json member) {
  value[std::string(key)] = std::move(member);
  return value;
}

// Errors from a Json value have no position, so the messages expected here end without line and
// column.
std::string outcome(const Json& value) {
  auto read = read_user_info(value);
  return read.ok() ? "ok" : read.error().message;
}

TEST(AccountRecordTest, ReaderAnswersEachMemberRule) {
  const Json full = full_account();
  const auto big_signed = Json::parse("9223372036854775808");  // 2^63: one above i64
  struct Case {
    const char* name;
    Json value;
    std::string expected;
  };
  // null passes for username and channel, which may be null but not missing, and fails for
  // todayCheckedIn, which may be missing but not null. Integers are checked by form and range: 1.0
  // is no i64, -1 no u64. The id errors name no value, since neither alternative fitted.
  const Case cases[] = {
      {"full", full, "ok"},
      {"no username", without(full, "username"), "missing field `username`"},
      {"null username", with(full, "username", nullptr), "ok"},
      {"no email", without(full, "email"), "missing field `email`"},
      {"null channel", with(full, "channel", nullptr), "ok"},
      {"no inviteBy", without(full, "inviteBy"), "missing field `inviteBy`"},
      {"null isTrial", with(full, "isTrial", nullptr), "invalid type: null, expected a boolean"},
      {"no todayCheckedIn", without(full, "todayCheckedIn"), "ok"},
      {"null todayCheckedIn", with(full, "todayCheckedIn", nullptr), "invalid type: null, expected a boolean"},
      {"null check-in date", with(full, "dailyCheckInDate", nullptr), "invalid type: null, expected a string"},
      {"float status", with(full, "status", 1.0), "invalid type: floating point `1.0`, expected i64"},
      {"negative status", with(full, "status", -3), "ok"},
      {"status 2^63", with(full, "status", big_signed), "invalid value: integer `9223372036854775808`, expected i64"},
      {"negative time", with(full, "timeRemaining", -1), "invalid value: integer `-1`, expected u64"},
      {"zero time", with(full, "timeRemaining", 0), "ok"},
      {"null time", with(full, "timeRemaining", nullptr), "invalid type: null, expected u64"},
      {"text flow", with(full, "flowTotal", 5), "invalid type: integer `5`, expected a string"},
      {"null subUrl", with(full, "subUrl", nullptr), "invalid type: null, expected a string"},
      {"string vip", with(full, "vip", "2"), "invalid type: string \"2\", expected i64"},
      {"minutes negative", with(full, "dailyCheckInRewardMinutes", -5), "invalid value: integer `-5`, expected u64"},
      {"id true", with(full, "id", true), "data did not match any variant of untagged enum UserId"},
      {"id null", with(full, "id", nullptr), "data did not match any variant of untagged enum UserId"},
      {"id array", with(full, "id", Json::array()), "data did not match any variant of untagged enum UserId"},
      {"id object", with(full, "id", Json::object()), "data did not match any variant of untagged enum UserId"},
      {"no id", without(full, "id"), "missing field `id`"},
      // Values are tested while members are read, absences afterwards.
      {"missing and wrong", with(without(full, "username"), "paidUser", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {"not an object", Json::array({1}), "invalid type: sequence, expected struct UserInfo"},
      {"null", Json(nullptr), "invalid type: null, expected struct UserInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.name;
}

TEST(AccountRecordTest, IdKeepsItsFormAndOptionalsKeepTheirStates) {
  struct IdCase {
    Json id;
    UserId expected;
  };
  // 42 is a signed int in this Json, yet the unsigned alternative is expected: the reader goes by
  // the value, not by the stored type. The text "42" must stay text.
  const IdCase ids[] = {{42, UserId(std::uint64_t{42})},
                        {-7, UserId(std::int64_t{-7})},
                        {1.5, UserId(1.5)},
                        {"42", UserId(std::string("42"))}};
  for (const auto& c : ids) {
    auto record = read_user_info(with(full_account(), "id", c.id));
    ASSERT_TRUE(record.ok()) << c.id;
    EXPECT_EQ(record->id, c.expected) << c.id;
    EXPECT_EQ(write_user_info(*record)["id"].dump(), c.id.dump());
  }

  using State = Tristate<std::string>::State;
  auto absent = read_user_info(without(without(full_account(), "systemLanguage"), "expiredDate"));
  auto null = read_user_info(with(with(full_account(), "systemLanguage", nullptr), "expiredDate", nullptr));
  ASSERT_TRUE(absent.ok() && null.ok());
  EXPECT_EQ(absent->system_language.state, State::kAbsent);
  EXPECT_EQ(null->system_language.state, State::kNull);
  EXPECT_EQ(absent->expired_date.state, Tristate<std::int64_t>::State::kAbsent);
  EXPECT_EQ(null->expired_date.state, Tristate<std::int64_t>::State::kNull);
  // Both are written as null; the six optional members without value are left out.
  auto written = write_user_info(*absent);
  EXPECT_TRUE(written["systemLanguage"].is_null());
  EXPECT_TRUE(written["expiredDate"].is_null());
  // One of the six optional members removed: the writer must leave it out and not put null, which
  // the reader would refuse.
  auto bare = read_user_info(without(full_account(), "canBindInviter"));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(write_user_info(*bare).contains("canBindInviter"));
}

TEST(AccountRecordTest, OtherMembersKeepOrderAndNumberClasses) {
  // The empty key, nested containers and every number class, around known members.
  const std::string text =
      R"({"zeta":1.0,"id":"u1","":[1,-1,1.5,{"b":2,"a":1}],"username":null,"status":0,"vip":0,"isTrial":true,)"
      R"("cardActive":false,"paidUser":false,"totalTransfer":"0","subUrl":"s","email":null,"channel":null,)"
      R"("timeRemaining":0,"flowTotal":"0","flowUsed":"0","flowRemaining":"0","inviteCode":"c","inviteBy":"b",)"
      R"("inviteUrl":"u","alpha":18446744073709551615,"neg":-9223372036854775808,"zero":-0.0})";
  auto record = read_user_info_text(text);
  ASSERT_TRUE(record.ok()) << record.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : record->extra) keys.push_back(key);
  // Order of arrival, with the known members between them passed over. The empty key is a key like
  // any other.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "", "alpha", "neg", "zero"}));
  const std::string written = write_user_info(*record).dump();
  EXPECT_NE(written.find(R"("zeta":1.0)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("":[1,-1,1.5,{"b":2,"a":1}])"), std::string::npos) << written;
  // The closing brace in the searched text proves that these extras are the last members written.
  EXPECT_NE(written.find(R"("alpha":18446744073709551615,"neg":-9223372036854775808,"zero":-0.0})"),
            std::string::npos)
      << written;

  // Only known keys: nothing extra. A known key twice in text is refused;
  // another key twice keeps its later value in its first place.
  auto plain = read_user_info(full_account());
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->extra.empty());
  // Refused at the second key, whose closing quote is column 12, before the many missing members
  // are reported.
  auto twice = read_user_info_text(R"({"id":1,"id":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "duplicate field `id` at line 1 column 12");
  auto repeated = full_account().dump();
  // Position 1 is right after the opening brace. x arrives twice around y and must come out as x =
  // 3, then y.
  repeated.insert(1, R"("x":1,"y":2,"x":3,)");
  auto merged = read_user_info_text(repeated);
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->extra.size(), 2u);
  EXPECT_EQ(merged->extra[0], (std::pair<std::string, Json>{"x", 3}));
  EXPECT_EQ(merged->extra[1].first, "y");
}

// A successful outcome around the given result, with the identity that a refusal must keep.
RequestResult accepted(Json result) {
  RequestResult outcome;
  outcome.request_id = "r-1";
  outcome.ok = true;
  outcome.status = 200;
  outcome.response_url = "https://api.example/rpc";
  outcome.result = std::move(result);
  return outcome;
}

// Follows error and details without a test, so it suits refusals of the contract, which carry
// both. A missing causeMessage gives "?", which matches no expected cause.
std::string cause_of(const RequestResult& outcome) {
  if (outcome.ok) return "ok";
  return outcome.error->details->value("causeMessage", std::string("?"));
}

TEST(AccountResultTest, CheckRefusesWhatTheRecordCannotHold) {
  const Json full = full_account();
  struct Case {
    const char* name;
    std::optional<Json> result;
    std::string cause;
  };
  // The date must be a real day as well as have the right shape: 2024-02-29 exists, 2023-02-29
  // does not, and 2024-1-02 is one digit short. The record reader takes all of these as plain
  // strings, so this rule belongs to check_account_result.
  const Case cases[] = {
      {"full", full, "ok"},
      {"no result", std::nullopt, "user-info result is missing"},
      {"null result", Json(nullptr), "user-info result is missing"},
      {"array", Json::array(), "invalid type: sequence, expected struct UserInfo"},
      {"no username", without(full, "username"), "missing field `username`"},
      {"slashed date", with(full, "dailyCheckInDate", "2024/01/02"), "dailyCheckInDate must use YYYY-MM-DD"},
      {"no such day", with(full, "dailyCheckInDate", "2023-02-29"), "dailyCheckInDate must use YYYY-MM-DD"},
      {"leap day", with(full, "dailyCheckInDate", "2024-02-29"), "ok"},
      {"short", with(full, "dailyCheckInDate", "2024-1-02"), "dailyCheckInDate must use YYYY-MM-DD"},
      {"no date", without(full, "dailyCheckInDate"), "ok"},
  };
  for (const auto& c : cases) {
    RequestResult outcome = accepted(c.result.value_or(Json()));
    // A missing result and a null one are separate cases: value_or fills in null, and reset then
    // removes it.
    if (!c.result) outcome.result.reset();
    EXPECT_EQ(cause_of(check_account_result(outcome, 0)), c.cause) << c.name;
  }

  // The contract failure keeps the request's identity and drops the result.
  auto refused = check_account_result(accepted(without(full, "username")), 0);
  EXPECT_EQ(to_json(refused).dump(),
            R"({"requestId":"r-1","ok":false,"status":200,"responseUrl":"https://api.example/rpc","error":{"kind":"format",)"
            R"("message":"user-info result does not match the required contract","code":"invalid_result",)"
            R"("formatKind":"invalid_result","details":{"errorCode":"invalid_result","causeMessage":"missing field `username`",)"
            R"("method":"user.getUserInfo"}}})");

  // A failure of the backend passes unchanged.
  RequestResult failed;
  failed.request_id = "r-2";
  failed.error = RequestError{ApiErrorKind::kBusiness, "余额不足", "business_error", 1001.0, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(check_account_result(failed, 0)).dump(), to_json(failed).dump());
}

TEST(AccountResultTest, AcceptedRecordCarriesItsStateAtTheCheck) {
  // 86400 s left and an end date in seconds: the date decides the end.
  auto checked = check_account_result(accepted(with(full_account(), "zz", 1)), 1767225600000.0 - 1);
  ASSERT_TRUE(checked.ok);
  const Json& result = *checked.result;
  EXPECT_EQ(result.back().dump(),
            R"({"expiredAtMs":1767225600000.0,"isExpired":false,"isInactive":false,"isTimeDepleted":false})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // 26 known members, zz and accountState.
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys[0], "id");
  EXPECT_EQ(keys[26], "zz");
  EXPECT_EQ(keys[27], "accountState");
  // A backend member of that name gives its place to the derived state.
  auto named = check_account_result(accepted(with(with(full_account(), "accountState", "x"), "zz", 1)), 0);
  ASSERT_TRUE(named.ok);
  EXPECT_EQ(named.result->size(), 28u);
  EXPECT_TRUE((*named.result)["accountState"].is_object());
  EXPECT_EQ(std::prev(named.result->end()).key(), "zz");
}

// python3 reads every written answer back with its members in order and
// writes it again with floats by the shared double rule (positional from
// 1e-5 up to 1e16 with ".0" on whole values, else 1e17 / 1.5e-7): the same
// text.
TEST(AccountResultTest, PythonReadsTheAnswersBackUnchanged) {
  Json extra = full_account();
  // 1e-5 and 1e-6 lie on the two sides of the lower switch of form, 1e16 is the first value past
  // the upper one, and 5e-324 is the smallest positive double.
  extra["f"] = Json::array({1.0, 0.1, 1e16, 1e-5, 1e-6, -0.0, 123456789012345678.0, 5e-324});
  // -2^63 is written as a difference because its digits alone don't fit a long long literal.
  extra["n"] = Json::array({18446744073709551615ull, -9223372036854775807ll - 1});
  extra["o"] = Json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  std::vector<std::string> texts = {
      write_request_result(check_account_result(accepted(extra), 1.5), RequestResultWriting{.details_always = true}),
      write_request_result(check_account_result(accepted(without(full_account(), "id")), 0),
                           RequestResultWriting{.details_always = true}),
  };
  // The synchronous entries' answers, numbers of every form among them.
  using Entry = char* (*)(const char*, std::size_t, char**);
  // Chosen for their numbers: 0.5 ms plus 1e-3 s gives 1.5, and 0.1 KB gives 102.4 bytes.
  const std::pair<Entry, std::string> calls[] = {
      {&user_info_normalize_account_state, R"({"nowMs":0.5,"timeRemaining":1e-3})"},
      {&user_info_normalize_account_state, R"({"nowMs":1,"expiredDate":1e16})"},
      {&user_info_normalize_account_state, R"({"nowMs":1,"expiredDate":1e-8})"},
      {&recharge_reminder_decide, R"({"op":"reminder","nowMs":123456.789,"timeRemaining":100000,"flowRemaining":"1.25 GB","flowTotal":"3 TB"})"},
      {&recharge_reminder_decide, R"({"op":"parseFlow","flow":"0.1 KB"})"},
      {&user_info_decide_restore_session, R"([true,true,false,{"auth":null},true,true,false,false])"},
  };
  for (const auto& [entry, payload] : calls) {
    char* output = nullptr;
    OwnedNativeString error(entry(payload.data(), payload.size(), &output));
    OwnedNativeString answer(output);
    ASSERT_TRUE(answer.has_value()) << error.view();
    texts.push_back(answer.str());
  }
  std::string lines;
  // One answer a line works because JSON text escapes line breaks inside strings.
  for (const auto& text : texts) lines += text + "\n";
  // Shell single quotes hold the program, so the Python uses double quotes alone. num rebuilds a
  // float from its shortest digits: 1.5e-7 has the digits 15 and exponent -8, so n is 2 - 8 = -6
  // and the written exponent n - 1 = -7. Zero of either sign must have been written as 0.0 to
  // compare equal. Integers stay Python ints and keep their digits beyond 2^53.
  const std::string script =
      "python3 -c 'import json,sys\n"
      "from decimal import Decimal\n"
      "def num(x):\n"
      " if x == 0: return \"0.0\"\n"
      " t=Decimal(repr(x)).normalize().as_tuple(); d=\"\".join(map(str,t.digits)); n=len(d)+t.exponent\n"
      " sign=\"-\" if t.sign else \"\"\n"
      " if not 1e-5 <= abs(x) < 1e16: return sign+d[0]+(\".\"+d[1:] if len(d)>1 else \"\")+\"e\"+str(n-1)\n"
      " if t.exponent >= 0: return sign+d+\"0\"*t.exponent+\".0\"\n"
      " return sign+(d[:n]+\".\"+d[n:] if n > 0 else \"0.\"+\"0\"*(-n)+d)\n"
      "def shared(v):\n"
      " if isinstance(v,dict): return \"{\"+\",\".join(json.dumps(k,ensure_ascii=False)+\":\"+shared(x) for k,x in v.items())+\"}\"\n"
      " if isinstance(v,list): return \"[\"+\",\".join(map(shared,v))+\"]\"\n"
      " if isinstance(v,float): return num(v)\n"
      " return json.dumps(v,ensure_ascii=False)\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      " t=line.rstrip(\"\\n\")\n"
      " v=json.loads(t, object_pairs_hook=lambda p: __import__(\"collections\").OrderedDict(p))\n"
      " print(shared(v) == t)'";
  std::string expected;
  // One True for each answer, so a mismatch, a lost line or a script that stops early all fail.
  for (std::size_t i = 0; i < texts.size(); ++i) expected += "True\n";
  EXPECT_EQ(vx::testing::oracle_output(script, lines, "answers"), expected) << lines;
}

}  // namespace
}  // namespace vx::account
