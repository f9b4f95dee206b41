#include "platform/bridge_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx::platform {
namespace {

TEST(BridgeProtocolTest, ReadsCallsWithFunctionArguments) {
  auto parsed = parse_bridge_request(R"({"t":"call","id":7,"m":"Mod","f":"run","a":[1,null,"x"],"fn":{"1":42}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  EXPECT_EQ(parsed->kind, BridgeRequestKind::kCall);
  EXPECT_EQ(parsed->id, 7u);
  EXPECT_EQ(parsed->module, "Mod");
  EXPECT_EQ(parsed->method, "run");
  EXPECT_EQ(parsed->arguments.size(), 3u);
  EXPECT_EQ(parsed->callbacks.at(1), 42u);

  auto describe = parse_bridge_request(R"({"t":"describe","m":"Mod"})");
  ASSERT_TRUE(describe.ok());
  EXPECT_EQ(describe->kind, BridgeRequestKind::kDescribe);
  auto sync = parse_bridge_request(R"({"t":"sync","m":"Mod","f":"now"})");
  ASSERT_TRUE(sync.ok());
  EXPECT_TRUE(sync->arguments.empty());
}

TEST(BridgeProtocolTest, RefusesMalformedRequestsNamingTheCallWhenKnown) {
  struct Case {
    std::string line;
    std::string message_start;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"garbage", "message is not JSON", std::nullopt},
      {R"({"t":"call","id":1,"m":"M","f":"g"} trailing)", "message is not JSON", std::nullopt},
      {"[1]", "message is not a JSON object", std::nullopt},
      {R"({"m":"M"})", "message has no type", std::nullopt},
      {R"({"t":"eval","m":"M"})", "unknown message type 'eval'", std::nullopt},
      {R"({"t":"call","m":"M","f":"g"})", "call has no valid id", std::nullopt},
      {R"({"t":"call","id":-1,"m":"M","f":"g"})", "call has no valid id", std::nullopt},
      {R"({"t":"call","id":1.5,"m":"M","f":"g"})", "call has no valid id", std::nullopt},
      {R"({"t":"call","id":9007199254740992,"m":"M","f":"g"})", "call has no valid id", std::nullopt},
      {R"({"t":"call","id":3,"f":"g"})", "message names no module", 3},
      {R"({"t":"call","id":3,"m":"","f":"g"})", "message names no module", 3},
      {R"({"t":"call","id":3,"m":"M"})", "message names no method", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":{}})", "arguments are not an array", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"fn":[]})", "function arguments are not an object", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"fn":{"1":2}})", "function argument '1'", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"fn":{"00":2}})", "function argument '00'", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"fn":{"0":"x"}})", "function argument '0'", 3},
      {std::string(200, '[') + std::string(200, ']'), "message is not JSON", std::nullopt},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"x":[]})", "extended arguments are not an object", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"x":{"1":{"ab":""}}})", "extended argument '1'", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"x":{"0":{"ab":"a*=="}}})", "extended argument '0'", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"x":{"0":{"n":"nan"}}})", "extended argument '0'", 3},
      {R"({"t":"call","id":3,"m":"M","f":"g","a":[1],"x":{"0":{"ab":"","n":"NaN"}}})", "extended argument '0'", 3},
      {R"({"t":"sync","id":"7","m":"M","f":"g"})", "call has no valid id", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_bridge_request(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error().error.code, "E_BAD_MESSAGE") << c.line;
    EXPECT_EQ(parsed.error().error.message.rfind(c.message_start, 0), 0u)
        << c.line << " -> " << parsed.error().error.message;
    EXPECT_EQ(parsed.error().id, c.id) << c.line;
  }
}

// ArrayBuffers and numbers JSON cannot write cross beside the arguments, in
// both directions; an undefined value crosses as a missing "v".
TEST(BridgeProtocolTest, ExtendedValuesCrossBesideTheJson) {
  auto parsed = parse_bridge_request(
      R"({"t":"sync","id":9,"m":"M","f":"g","a":[null,null,null,null,3],)"
      R"("x":{"0":{"ab":"AAH/"},"1":{"n":"NaN"},"2":{"n":"-Infinity"},"3":{"ab":""}}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
  EXPECT_EQ(parsed->id, 9u);
  const modules::Arguments arguments(parsed->arguments, {});
  EXPECT_EQ(arguments.array_buffer(0).value(), (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
  EXPECT_TRUE(std::isnan(arguments.number(1).value()));
  EXPECT_EQ(arguments.number(2).value(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(arguments.array_buffer(3).value().empty());
  EXPECT_FALSE(arguments.array_buffer(4).ok());
  // A typed array arrives as the object JSON.stringify makes of it.
  EXPECT_FALSE(modules::Arguments(Json::array({Json{{"0", 1}}}), {}).array_buffer(0).ok());

  EXPECT_EQ(settle_line(4, Result<Json>(modules::array_buffer({0x00, 0x01, 0xff}))),
            "{\"t\":\"settle\",\"id\":4,\"ok\":true,\"v\":\"AAH/\",\"ab\":true}\n");
  EXPECT_EQ(sync_answer_line(Result<Json>(modules::array_buffer({}))), "{\"ok\":true,\"v\":\"\",\"ab\":true}\n");
  EXPECT_EQ(settle_line(5, Result<Json>(modules::undefined())), "{\"t\":\"settle\",\"id\":5,\"ok\":true}\n");
  EXPECT_EQ(sync_answer_line(Result<Json>(modules::undefined())), "{\"ok\":true}\n");
}

TEST(BridgeProtocolTest, WritesOneLinePerMessageEvenForBadNativeText) {
  EXPECT_EQ(settle_line(4, Result<Json>(Json{{"a", 1}})), "{\"t\":\"settle\",\"id\":4,\"ok\":true,\"v\":{\"a\":1}}\n");
  EXPECT_EQ(settle_line(4, Result<Json>(make_error("E_X", "no"))),
            "{\"t\":\"settle\",\"id\":4,\"ok\":false,\"code\":\"E_X\",\"message\":\"no\"}\n");
  EXPECT_EQ(sync_answer_line(Result<Json>(Json("line\nbreak"))), "{\"ok\":true,\"v\":\"line\\nbreak\"}\n");
  // Invalid UTF-8 from native code is replaced rather than ending the channel.
  auto line = event_line("changed", Json(std::string("\xff")));
  EXPECT_EQ(line, "{\"t\":\"event\",\"name\":\"changed\",\"payload\":\"\xef\xbf\xbd\"}\n");
}

}  // namespace
}  // namespace vx::platform
