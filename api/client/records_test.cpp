#include "api/client/records.h"

#include <gtest/gtest.h>

#include "common/uuid.h"

namespace vx::api::client {
namespace {

using Json = nlohmann::ordered_json;

const char* kRetry = R"({"count":3,"strategy":"fixed","delayMs":500,"maxDelayMs":2000,"adaptiveTimeout":false})";

std::string policy_error(const std::string& json) {
  auto read = read_policy_value(Json::parse(json));
  if (!read.ok()) return read.error().message;
  auto settled = settle_policy(std::move(read).value());
  return settled.ok() ? "ok" : settled.error().code + ": " + settled.error().message;
}

std::string policy_with(const std::string& members) {
  return std::string(R"({"timeoutMs":5000,"connectTimeoutMs":1000,"transport":"plain","retry":)") + kRetry + members +
         "}";
}

TEST(Policy, ReadingAndRanges) {
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {policy_with(""), "ok"},
      {R"({"timeoutMs":0,"connectTimeoutMs":0,"transport":"plain","retry":)" + std::string(kRetry) + "}",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":86400001,"connectTimeoutMs":0,"transport":"plain","retry":)" + std::string(kRetry) + "}",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":86400000,"connectTimeoutMs":86400001,"transport":"plain","retry":)" + std::string(kRetry) + "}",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":1,"connectTimeoutMs":0,"transport":"plain","retry":[101,"none",0,0,false]})",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":1,"connectTimeoutMs":0,"transport":"plain","retry":[1,"none",86400001,0,false]})",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":1,"connectTimeoutMs":0,"transport":"plain","retry":[1,"none",0,86400001,false]})",
       "invalid_argument: Invalid client request policy"},
      {R"({"timeoutMs":86400000,"connectTimeoutMs":0,"transport":"plain","retry":[100,"none",0,0,false]})", "ok"},
      {policy_with(R"(,"extra":1)"),
       "unknown field `extra`, expected one of `timeoutMs`, `connectTimeoutMs`, `transport`, `retry`, "
       "`prepareCallback`, `persistCallback`, `clientId`"},
      {policy_with(R"(,"clientId":null)"), "invalid type: null, expected a string"},
      {policy_with(R"(,"prepareCallback":null)"), "invalid type: null, expected a boolean"},
      {R"({"connectTimeoutMs":1})", "missing field `timeoutMs`"},
      {R"({"timeoutMs":1,"connectTimeoutMs":1,"retry":[1,"none",0,0,false]})", "missing field `transport`"},
      {R"([1,1,"plain"])", "invalid length 3, expected struct Policy with 7 elements"},
      {R"([1,1,"plain",[1,"none",0,0,false]])", "ok"},
      {R"([1,1,"plain",[1,"none",0,0,false],true,true,"id",8])", "invalid length 8, expected fewer elements in array"},
      {R"("policy")", "invalid type: string \"policy\", expected struct Policy"},
      {R"(null)", "invalid type: null, expected struct Policy"},
      {R"({"timeoutMs":-1,"connectTimeoutMs":1,"transport":"plain","retry":[1,"none",0,0,false]})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_error(c.json), c.expected) << c.json;
}

TEST(Policy, SettledValues) {
  auto p = settle_policy(read_policy_value(Json::parse(
                             R"({"timeoutMs":5000,"connectTimeoutMs":10000,"transport":"encrypted","retry":)" +
                             std::string(kRetry) + "}"))
                             .value());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().connect_timeout_ms, 5000u);
  ASSERT_TRUE(p.value().client_id);
  EXPECT_EQ(p.value().client_id->size(), 36u);
  EXPECT_TRUE(is_hyphenated_uuid(*p.value().client_id));
  auto empty_id = settle_policy(read_policy_value(Json::parse(policy_with(R"(,"clientId":"")"))).value());
  EXPECT_NE(empty_id.value().client_id, p.value().client_id);
  EXPECT_EQ(empty_id.value().client_id->size(), 36u);
  auto kept = settle_policy(read_policy_value(Json::parse(policy_with(R"(,"clientId":"c-1")"))).value());
  EXPECT_EQ(kept.value().client_id, "c-1");
}

std::string command_error(std::string_view text) {
  auto read = read_command(text);
  return read.ok() ? "ok" : read.error().message;
}

TEST(Command, Refusals) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"op":"resetClient"})", "ok"},
      {R"({"op":"resetClient","x":1})", "ok"},
      {R"({"x":[1],"op":"reset"})", "ok"},
      {R"({"op":"set","values":{"a":1},"extra":1})",
       "unknown field `extra`, expected `values` or `cancelInFlight` at line 1 column 36"},
      {R"({"op":"Set"})",
       "unknown variant `Set`, expected one of `initialize`, `set`, `unset`, `reset`, `configureClient`, "
       "`resetClient`, `sessionBegin`, `sessionComplete`, `sessionFail` at line 1 column 11"},
      {R"({"op":"unset","keys":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 24"},
      {R"({"op":"unset","keys":["a",null]})", "invalid type: null, expected a string at line 1 column 30"},
      {R"({"op":"sessionBegin"})", "missing field `commitId` at line 1 column 21"},
      {R"({"op":"resetClient"} {"op":"reset"})", "trailing characters at line 1 column 22"},
      {R"({"values":{}})", "missing field `op` at line 1 column 13"},
      {R"({"op":"set","op":"set","values":{}})", "duplicate field `op` at line 1 column 16"},
      {R"({"op":"set","values":{},"values":{}})", "duplicate field `values` at line 1 column 32"},
      {R"({"op":"set","values":null})", "invalid type: null, expected a map at line 1 column 25"},
      {R"({"op":"set","values":{},"cancelInFlight":null})", "invalid type: null, expected a boolean at line 1 column 45"},
      {R"({"op":"initialize"})", "missing field `values` at line 1 column 19"},
      {R"({"op":"configureClient"})", "missing field `policy` at line 1 column 24"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Command at line 1 column 0"},
      {R"({"op":"sessionFail","commitId":7})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error(c.text), c.expected) << c.text;
}

TEST(Command, ReadsEachCommand) {
  auto set = read_command(R"({"values":{"b":1,"a":[2]},"cancelInFlight":true,"op":"set"})");
  ASSERT_TRUE(set.ok());
  const auto& s = std::get<SetCommand>(set.value());
  EXPECT_EQ(s.values.dump(), R"({"b":1,"a":[2]})");
  EXPECT_TRUE(s.cancel_in_flight);
  auto unset = read_command(R"({"op":"unset","keys":["a","b"]})");
  EXPECT_EQ(std::get<UnsetCommand>(unset.value()).keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::get<UnsetCommand>(unset.value()).cancel_in_flight);
  auto configure = read_command(R"({"op":"configureClient","policy":[1,2]})");
  EXPECT_EQ(std::get<ConfigureClientCommand>(configure.value()).policy.dump(), "[1,2]");
  auto begin = read_command(R"({"op":"sessionBegin","commitId":""})");
  EXPECT_EQ(std::get<SessionBeginCommand>(begin.value()).commit_id, "");
  EXPECT_TRUE(std::holds_alternative<InitializeCommand>(read_command(R"({"op":"initialize","values":{}})").value()));
  EXPECT_TRUE(std::holds_alternative<SessionCompleteCommand>(
      read_command(R"({"op":"sessionComplete","commitId":"c"})").value()));
}

}  // namespace
}  // namespace vx::api::client
