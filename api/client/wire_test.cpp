#include "api/client/wire.h"

#include <chrono>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/client/results.h"
#include "api/client/test_support.h"
#include "api/client/transport.h"
#include "common/crypto.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "testing/peers/waits.h"

namespace vx::api::client {
namespace {

using Json = nlohmann::ordered_json;

FetchResult answer(std::uint16_t status, std::string body, std::string content_type = "application/json") {
  FetchResult r;
  r.ok = true;
  r.status = status;
  r.headers.push_back(Header{"Content-Type", std::move(content_type)});
  r.body.assign(body.begin(), body.end());
  return r;
}

std::string sealed(std::string_view text) { return encrypt_payload(text, payload_secrets()).value(); }

TEST(Wire, SnippetsAndJsonLooks) {
  EXPECT_EQ(text_snippet(" a\t\tb\n\r c  "), "a b c");
  EXPECT_EQ(text_snippet("\u3000x\u00a0y\u2028"), "x y");
  EXPECT_EQ(text_snippet(" \n\t "), "");
  EXPECT_EQ(text_snippet(std::string(500, 'w')), std::string(200, 'w'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  EXPECT_EQ(text_snippet(wide).size(), 400u);  // 200 characters of two bytes
  EXPECT_EQ(text_snippet("a\xff" "b"), "a\uFFFDb");
  std::string words;
  for (int i = 0; i < 150; ++i) words += "ab ";
  const std::string cut = text_snippet(words);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_NE(cut.back(), ' ');
  // The cut is by characters of the joined text, so it may end on a space.
  EXPECT_EQ(text_snippet(" a " + words), "a " + words.substr(0, 198));
  EXPECT_FALSE(looks_like_json(""));
  EXPECT_TRUE(looks_like_json("[1]"));
  EXPECT_TRUE(looks_like_json("{"));
  EXPECT_FALSE(looks_like_json(" {}"));
}

TEST(Wire, CallIdsBodiesAndHeaders) {
  const std::string id = jsonrpc_call_id();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex("([0-9]+)-([0-9a-f-]{36})"))) << id;
  EXPECT_GT(std::stoll(m[1]), 1700000000);
  EXPECT_TRUE(parse_uuid(m[2].str()).ok());
  EXPECT_EQ(m[2].str()[14], '4');
  EXPECT_NE(jsonrpc_call_id(), id);

  EXPECT_EQ(build_jsonrpc_body(Json{{"a", 1}, {"b", 2}}, Json{{"b", 3}, {"c", 4}}, "M", "1-x").dump(),
            R"({"jsonrpc":"2.0","method":"M","params":{"a":1,"b":3,"c":4},"id":"1-x"})");
  EXPECT_EQ(build_jsonrpc_body(std::nullopt, Json::object(), "M", "i").dump(),
            R"({"jsonrpc":"2.0","method":"M","params":{},"id":"i"})");

  std::vector<Header> headers{{"content-type", "x/y"}};
  add_default_headers(headers, false);
  EXPECT_EQ(headers, (std::vector<Header>{{"content-type", "x/y"}, {"Accept", "application/json"},
                                          {"User-Agent", "VantorixApp/3.6.6"}}));
  std::vector<Header> encrypted;
  add_default_headers(encrypted, true);
  EXPECT_EQ(encrypted, (std::vector<Header>{{"Accept", "text/plain"}, {"Content-Type", "text/plain"},
                                            {"User-Agent", "VantorixApp/3.6.6"}}));

  JsonRpcRequestOptions options;
  options.url = "https://x/json-rpc";
  options.request_id = "  r1 ";
  options.follow_redirects = true;
  options.method = "V5PayOrder";
  options.timeout_ms = 0;
  FetchOptions fetch = build_attempt_request(options, {});
  EXPECT_EQ(fetch.method, "POST");
  EXPECT_EQ(fetch.follow_redirects, false);
  EXPECT_EQ(fetch.timeout_ms, 1u);
  EXPECT_EQ(fetch.request_id, "r1");
  options.method = "v5payorder";
  options.timeout_ms.reset();
  options.request_id = " ";
  fetch = build_attempt_request(options, {});
  EXPECT_EQ(fetch.follow_redirects, true);
  EXPECT_EQ(fetch.timeout_ms, 10'000u);
  EXPECT_FALSE(fetch.request_id);
}

struct DecodeCase {
  std::string name;
  FetchResult response;
  Transport transport;
  std::string expected;  // "result:<json>" or "<kind>/<code or ->/<formatKind or ->"
};

std::string describe(const RpcOutcome& outcome) {
  if (const auto* value = std::get_if<Json>(&outcome)) return "result:" + json::compact_json(*value);
  const auto& e = std::get<RequestError>(outcome);
  return std::string(api_error_kind_word(e.kind)) + "/" + e.code.value_or("-") + "/" + e.format_kind.value_or("-");
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An answer whose result nests `levels` deep, inside the envelope's own level.
std::string deep_result(std::size_t levels) {
  return R"({"jsonrpc":"2.0","id":"7-id","result":)" + nested_arrays(levels) + "}";
}

TEST(Wire, DecodingRules) {
  const std::string id = "7-id";
  const std::string ok = R"({"jsonrpc":"2.0","id":"7-id","result":{"a":1}})";
  const std::string rpc_error = R"({"jsonrpc":"2.0","id":"7-id","error":{"code":40001,"message":"Bad","data":{"x":1}}})";
  FetchResult no_answer;
  no_answer.error_code = "connect_failed";
  no_answer.error_message = "refused";
  const DecodeCase cases[] = {
      {"plain result", answer(200, ok), Transport::kPlain, R"(result:{"a":1})"},
      {"encrypted result", answer(200, sealed(ok), "text/plain"), Transport::kEncrypted, R"(result:{"a":1})"},
      {"encrypted call, plain JSON answer", answer(200, "  " + ok), Transport::kEncrypted, R"(result:{"a":1})"},
      {"null result", answer(200, R"({"jsonrpc":"2.0","id":"7-id","result":null})"), Transport::kPlain, "result:null"},
      {"json-rpc error", answer(200, rpc_error), Transport::kPlain, "business/-/-"},
      {"json-rpc error on 500", answer(500, rpc_error), Transport::kPlain, "business/-/-"},
      {"error with null id", answer(200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"P"}})"),
       Transport::kPlain, "business/-/-"},
      {"html plain", answer(200, "\n <!DOCTYPE html><p>hi"), Transport::kPlain, "http/plain_transport_html/-"},
      {"html encrypted", answer(502, "<html>", "text/html"), Transport::kEncrypted, "http/non_encrypted_html/-"},
      {"html by type", answer(200, "x", "Text/HTML; charset=utf-8"), Transport::kPlain, "http/plain_transport_html/-"},
      {"not json", answer(200, "abc"), Transport::kPlain, "format/-/non_json"},
      {"not json after decryption", answer(200, sealed("abc")), Transport::kEncrypted, "format/-/non_json"},
      {"not base64", answer(200, "abc!"), Transport::kEncrypted, "format/cipher_text_invalid/cipher_text_invalid"},
      {"bad padding", answer(200, base64_encode(std::string(32, 'k'))), Transport::kEncrypted,
       "internal/decrypt_failed/-"},
      {"5xx text", answer(503, "Service Unavailable"), Transport::kPlain, "format/-/non_json"},
      {"4xx text after decryption", answer(404, sealed("nope")), Transport::kEncrypted, "format/-/non_json"},
      {"5xx empty", answer(500, ""), Transport::kEncrypted, "format/cipher_text_invalid/cipher_text_invalid"},
      {"5xx not base64", answer(502, "Bad Gateway", "text/plain"), Transport::kEncrypted,
       "format/cipher_text_invalid/cipher_text_invalid"},
      {"5xx bad padding", answer(502, base64_encode(std::string(32, 'k')), "text/plain"), Transport::kEncrypted,
       "internal/decrypt_failed/-"},
      {"5xx with a result", answer(500, ok), Transport::kPlain, "http/request_failed/-"},
      {"wrong id", answer(200, R"({"jsonrpc":"2.0","id":"8-id","result":1})"), Transport::kPlain,
       "format/response_decode_failed/invalid_jsonrpc"},
      {"no version", answer(200, R"({"id":"7-id","result":1})"), Transport::kPlain,
       "format/response_decode_failed/invalid_jsonrpc"},
      {"both members", answer(200, R"({"jsonrpc":"2.0","id":"7-id","result":1,"error":{}})"), Transport::kPlain,
       "format/response_decode_failed/invalid_jsonrpc"},
      {"array", answer(200, "[1]"), Transport::kPlain, "format/response_decode_failed/invalid_jsonrpc"},
      {"error without code", answer(200, R"({"jsonrpc":"2.0","id":"7-id","error":{"message":"m"}})"),
       Transport::kPlain, "format/response_decode_failed/invalid_jsonrpc"},
      {"no answer", no_answer, Transport::kPlain, "network/connect_failed/-"},
      {"result 1023 levels deep", answer(200, deep_result(1023)), Transport::kPlain,
       "result:" + nested_arrays(1023)},
      {"result 1024 levels deep", answer(200, deep_result(1024)), Transport::kPlain,
       "format/response_decode_failed/invalid_jsonrpc"},
      {"result 1024 levels deep on 500", answer(500, deep_result(1024)), Transport::kPlain, "http/request_failed/-"},
      {"numbers past their kinds", answer(200, R"({"jsonrpc":"2.0","id":"7-id","result":[1e400,-1e400,18446744073709551616]})"),
       Transport::kPlain, "result:[1e400,-1e400,18446744073709551616]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(decode_rpc_response(c.response, c.transport, "M", id, "https://x/json-rpc")), c.expected)
        << c.name;
  }

  const auto business = std::get<RequestError>(decode_rpc_response(answer(200, rpc_error), Transport::kPlain, "M",
                                                                   id, "u"));
  EXPECT_EQ(business.message, "Bad");
  EXPECT_EQ(business.business_code, 40001.0);
  EXPECT_EQ(business.details, Json({{"x", 1}}));

  const auto non_json = std::get<RequestError>(decode_rpc_response(answer(200, "abc"), Transport::kPlain, "M", id, "u"));
  EXPECT_EQ(non_json.message, kNonJsonMessage);
  EXPECT_EQ(non_json.details->at("parseError"), "expected value at line 1 column 1");
  EXPECT_EQ(non_json.details->at("snippet"), "abc");
  EXPECT_EQ(non_json.details->at("status"), 200);
  const auto failed_status =
      std::get<RequestError>(decode_rpc_response(answer(503, "Service Unavailable"), Transport::kPlain, "M", id, "u"));
  EXPECT_EQ(failed_status.message, kNonJsonMessage);
  EXPECT_FALSE(failed_status.code.has_value());
  EXPECT_EQ(failed_status.details->at("parseError"), "expected value at line 1 column 1");
  EXPECT_EQ(failed_status.details->at("status"), 503);

  const auto deep = std::get<RequestError>(
      decode_rpc_response(answer(200, deep_result(1024)), Transport::kPlain, "M", id, "u"));
  EXPECT_EQ(deep.details->at("reason"),
            "recursion limit exceeded: nesting deeper than 1024 levels at line 1 column 1062");
  EXPECT_FALSE(deep.details->contains("parseError"));

  // What the bundle reads: the numbers as the server wrote them, a code past
  // the double range as null.
  RequestResult kept;
  kept.ok = true;
  kept.result = std::get<Json>(decode_rpc_response(
      answer(200, R"({"jsonrpc":"2.0","id":"7-id","result":{"a":1e400,"b":18446744073709551616}})"),
      Transport::kPlain, "M", id, "u"));
  EXPECT_EQ(build_response_envelope(kept), R"({"ok":true,"result":{"a":1e400,"b":18446744073709551616}})");
  struct CodeCase {
    std::string code;
    std::string written;
  } codes[] = {{"1e400", "null"}, {"18446744073709551616", "1.8446744073709552e19"}, {"-32700", "-32700.0"}};
  for (const auto& c : codes) {
    RequestResult failed;
    failed.error = std::get<RequestError>(decode_rpc_response(
        answer(200, R"({"jsonrpc":"2.0","id":"7-id","error":{"code":)" + c.code + R"(,"message":"m"}})"),
        Transport::kPlain, "M", id, "u"));
    EXPECT_EQ(failed.error->kind, ApiErrorKind::kBusiness) << c.code;
    EXPECT_NE(build_response_envelope(failed).find(R"("businessCode":)" + c.written + ","), std::string::npos)
        << build_response_envelope(failed);
  }

  const auto padding = std::get<RequestError>(
      decode_rpc_response(answer(200, base64_encode(std::string(32, 'k'))), Transport::kEncrypted, "M", id, "u"));
  EXPECT_EQ(padding.message, "payload decryption failed: Padding error");
}

// ---- Attempts against the backend stub ---------------------------------------

class AttemptTest : public test::BackendStubTest {
 protected:
  JsonRpcRequestOptions call(std::string method, Transport transport) {
    JsonRpcRequestOptions o;
    o.url = stub_->url();
    o.method = std::move(method);
    o.transport = transport;
    o.timeout_ms = 5000;
    return o;
  }
};

TEST_F(AttemptTest, BothTransportsReachTheBackendAsTheWireRulesSay) {
  ASSERT_TRUE(stub_->set_fixture("Echo", Json::object()).ok());
  for (const auto transport : {Transport::kPlain, Transport::kEncrypted}) {
    const std::size_t before = stub_->requests().size();
    auto o = call("Echo", transport);
    o.request_id = " r-1 ";
    o.base_params = Json{{"a", 1}, {"b", 2}};
    o.params = Json{{"b", 3}, {"c", "\u00e9"}};
    o.headers = std::vector<Header>{{"X-Trace", "t"}, {"accept", "*/*"}};
    RequestResult r = send_rpc_attempt(o, AttemptContext{"r-1", std::nullopt}, std::nullopt, 1);
    ASSERT_TRUE(r.ok) << build_response_envelope(r);
    EXPECT_EQ(r.request_id, "r-1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.result->dump(), R"({"a":1,"b":3,"c":"é"})");

    const auto requests = stub_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& logged = requests.back();
    EXPECT_EQ(logged["method"], "POST");
    EXPECT_EQ(logged["path"], "/json-rpc");
    EXPECT_EQ(logged["transport"], transport == Transport::kPlain ? "plain" : "encrypted");
    const std::string plain = logged["plain"];
    const std::string prefix = R"({"jsonrpc":"2.0","method":"Echo","params":{"a":1,"b":3,"c":"é"},"id":")";
    EXPECT_EQ(plain.substr(0, prefix.size()), prefix);
    EXPECT_EQ(plain.find(' '), std::string::npos);
    EXPECT_NE(logged["call"]["id"], "r-1");
    // The request layer writes names in lower case; order and values are ours.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : logged["headers"]) {
      const std::string name = ascii_lower(h[0].get<std::string>());
      if (name != "host" && name != "content-length") headers.emplace_back(name, h[1]);
    }
    const std::string media = transport == Transport::kPlain ? "application/json" : "text/plain";
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"x-trace", "t"}, {"accept", "*/*"}, {"content-type", media},
                           {"user-agent", "VantorixApp/3.6.6"}}));
  }
}

TEST_F(AttemptTest, AnswersOfTheStubDecodeIntoTheirKinds) {
  struct Case {
    std::string method;
    Json fixture;
    Transport transport;
    std::string expected;
  } cases[] = {
      {"Biz", Json{{"error", {{"code", 40001}, {"message", "Denied"}}}}, Transport::kEncrypted, "business/-/-"},
      {"Page", Json{{"raw", "<html>x</html>"}, {"contentType", "text/html"}}, Transport::kPlain,
       "http/plain_transport_html/-"},
      {"Text", Json{{"raw", "hello"}}, Transport::kPlain, "format/-/non_json"},
      {"Down", Json{{"raw", "down"}, {"status", 503}}, Transport::kEncrypted, "internal/decrypt_failed/-"},
      {"WrongId", Json{{"envelope", {{"id", "nope"}}}}, Transport::kEncrypted,
       "format/response_decode_failed/invalid_jsonrpc"},
      {"PlainToEncrypted", Json{{"plainAnswer", true}, {"result", 5}}, Transport::kEncrypted, "result:5"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_->set_fixture(c.method, c.fixture).ok());
    RequestResult r = send_rpc_attempt(call(c.method, c.transport), AttemptContext{}, std::nullopt, 1);
    std::string got = r.ok ? "result:" + r.result->dump()
                           : std::string(api_error_kind_word(r.error->kind)) + "/" + r.error->code.value_or("-") +
                                 "/" + r.error->format_kind.value_or("-");
    EXPECT_EQ(got, c.expected) << c.method << ": " << build_response_envelope(r);
    EXPECT_TRUE(r.status.has_value()) << c.method;
  }
}

TEST_F(AttemptTest, PayOrderCallsNeverFollowRedirects) {
  ASSERT_TRUE(stub_->set_fixture("V5PayOrder", Json{{"redirect", stub_->url("/elsewhere")}}).ok());
  ASSERT_TRUE(stub_->set_fixture("OtherOrder", Json{{"redirect", stub_->url("/elsewhere")}}).ok());
  auto o = call("V5PayOrder", Transport::kPlain);
  o.follow_redirects = true;
  const std::size_t before = stub_->requests().size();
  RequestResult r = send_rpc_attempt(o, AttemptContext{}, std::nullopt, 1);
  EXPECT_EQ(r.status, 302u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(stub_->requests().size(), before + 1);

  o.method = "OtherOrder";
  r = send_rpc_attempt(o, AttemptContext{}, std::nullopt, 1);
  EXPECT_EQ(stub_->requests().size(), before + 3);  // followed to /elsewhere
  EXPECT_EQ(stub_->requests().back()["path"], "/elsewhere");
}

TEST_F(AttemptTest, RefusalsBeforeSendingSendNothing) {
  async::CancellationToken fired;
  fired.cancel();
  struct Case {
    std::string url;
    std::optional<std::string> request_id;
    AttemptContext context;
    std::string code;
    std::string cause;
  } cases[] = {
      {stub_->url(), "r", AttemptContext{}, "invalid_argument", "Request reservation mismatch"},
      {stub_->url(), std::nullopt, AttemptContext{"r", std::nullopt}, "invalid_argument",
       "Request reservation mismatch"},
      {"ftp://127.0.0.1/x", std::nullopt, AttemptContext{}, "invalid_endpoint", "invalid JsonRPC endpoint"},
      {"not a url", std::nullopt, AttemptContext{}, "invalid_endpoint", "relative URL without a base"},
      {stub_->url(), std::nullopt, AttemptContext{std::nullopt, fired}, "request_cancelled", "request cancelled"},
  };
  const std::size_t before = stub_->requests().size();
  for (const auto& c : cases) {
    auto o = call("Echo", Transport::kEncrypted);
    o.url = c.url;
    o.request_id = c.request_id;
    RequestResult r = send_rpc_attempt(o, c.context, std::nullopt, 1);
    ASSERT_TRUE(r.error) << c.url;
    EXPECT_EQ(r.error->code, c.code) << c.url;
    EXPECT_EQ(r.error->details->at("causeMessage"), c.cause) << c.url;
    EXPECT_EQ(r.error->details->at("url"), c.url);
    EXPECT_FALSE(r.status);
  }
  EXPECT_EQ(stub_->requests().size(), before);

  auto upper = call("Ping", Transport::kPlain);
  upper.url = "HTTP://127.0.0.1:" + upper.url.substr(upper.url.rfind(':') + 1);
  RequestResult r = send_rpc_attempt(upper, AttemptContext{}, std::nullopt, 1);
  EXPECT_TRUE(r.ok) << build_response_envelope(r);
  EXPECT_EQ(r.request_id, stub_->requests().back()["call"]["id"]);
}

// A send that throws once the event loop runs (here: called on one of its
// own threads) is a failure of the request, not of creating the loop.
TEST_F(AttemptTest, AFaultOfTheSendIsNoRuntimeFailure) {
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  std::promise<RequestResult> done;
  boost::asio::post((*runtime)->executor(), [&] {
    done.set_value(send_rpc_attempt(call("Echo", Transport::kPlain), AttemptContext{}, std::nullopt, 1));
  });
  const RequestResult r = vx::testing::get_within_limit(done.get_future(), "the request's result");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "request_failed") << build_response_envelope(r);
  EXPECT_EQ(r.error->kind, ApiErrorKind::kNetwork);
}

TEST_F(AttemptTest, AnAnswerLaterThanTheTimeOutIsATimeOut) {
  ASSERT_TRUE(stub_->set_fixture("Slow", Json{{"delayMs", 3000}, {"result", 1}}).ok());
  auto o = call("Slow", Transport::kEncrypted);
  o.timeout_ms = 200;
  const auto started = std::chrono::steady_clock::now();
  RequestResult r = send_rpc_attempt(o, AttemptContext{}, std::nullopt, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "request_timeout");
  EXPECT_EQ(r.error->kind, ApiErrorKind::kNetwork);
  EXPECT_FALSE(r.status);
}

TEST_F(AttemptTest, TlsWithTheStubsAuthority) {
  auto o = call("Ping", Transport::kEncrypted);
  o.url = stub_->https_url();
  o.ca_cert_pem = stub_->authority_pem();
  RequestResult r = send_rpc_attempt(o, AttemptContext{}, std::nullopt, 1);
  EXPECT_TRUE(r.ok) << build_response_envelope(r);
  EXPECT_EQ(r.result->dump(), R"({"pong":true})");
}

}  // namespace
}  // namespace vx::api::client
