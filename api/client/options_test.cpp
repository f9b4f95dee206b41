#include "api/client/options.h"

#include <string>

#include <gtest/gtest.h>

namespace vx::api::client {
namespace {

std::string error_of(std::string_view text) {
  auto read = parse_jsonrpc_request_options(text);
  if (read.ok()) return "ok";
  EXPECT_EQ(read.error().code, "invalid_argument");
  return read.error().message;
}

std::string value_error_of(std::string_view text) {
  auto read = read_request_options_value(nlohmann::ordered_json::parse(text));
  return read.ok() ? "ok" : read.error().message;
}

std::string nested(int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) inner += "[";
  for (int i = 0; i < levels; ++i) inner += "]";
  return inner;
}

#define DOC(rest) R"({"url":"u","method":"m")" rest "}"

TEST(RequestDocument, RefusalsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `url` at line 1 column 2"},
      {R"({"url":"u"})", "missing field `method` at line 1 column 11"},
      {"[]", "invalid type: sequence, expected struct JsonRpcRequestOptions at line 1 column 0"},
      {R"({"url":null,"method":"m"})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"url":"u","method":"m","requestId":7})", "invalid type: integer `7`, expected a string at line 1 column 37"},
      {DOC(R"(,"params":null)"), "invalid type: null, expected a map at line 1 column 37"},
      {DOC(R"(,"baseParams":null)"), "invalid type: null, expected a map at line 1 column 41"},
      {DOC(R"(,"params":[1])"), "invalid type: sequence, expected a map at line 1 column 33"},
      {DOC(R"(,"clientOverrides":null)"),
       "invalid type: null, expected struct ClientOverrides at line 1 column 46"},
      {DOC(R"(,"timeoutMs":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
      {DOC(R"(,"timeoutMs":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {DOC(R"(,"timeoutMs":-0)"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 38"},
      {DOC(R"(,"timeoutMs":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 56"},
      {DOC(R"(,"maxRedirects":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {DOC(R"(,"useCommonParams":null)"), "invalid type: null, expected a boolean at line 1 column 46"},
      {DOC(R"(,"networkVersion":null)"), "invalid type: null, expected u64 at line 1 column 45"},
      {R"({"skipDnsResolve":null,"url":"u","method":"m"})",
       "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"networkVersion":-1})", "missing field `url` at line 1 column 21"},
      {DOC(R"(,"method":"m")"), "duplicate field `method` at line 1 column 32"},
      {DOC(R"(,"skipDnsResolve":true,"skipDnsResolve":true)"),
       "duplicate field `skipDnsResolve` at line 1 column 62"},
      {DOC(R"(,"dnsCandidates":[],"dnsCandidates":null)"),
       "duplicate field `dnsCandidates` at line 1 column 58"},
      {R"({"URL":"u","method":"m"})", "missing field `url` at line 1 column 24"},
      {DOC(R"(,"other":[1,)"), "expected value at line 1 column 36"},
      {DOC("") " x", "trailing characters at line 1 column 26"},
      {DOC(R"(,"requestClass":"Interactive")"),
       "unknown variant `Interactive`, expected `normal` or `interactive` at line 1 column 52"},
      {DOC(R"(,"transport":"tls")"), "unknown variant `tls`, expected `encrypted` or `plain` at line 1 column 41"},
      {DOC(R"(,"requestClass":null)"), "expected value at line 1 column 40"},
      {DOC(R"(,"retry":{"count":3,"strategy":"Fixed","delayMs":1,"maxDelayMs":1,"adaptiveTimeout":false})"),
       "unknown variant `Fixed`, expected one of `none`, `fixed`, `exponential` at line 1 column 61"},
      {DOC(R"(,"retry":{"count":3,"strategy":{"fixed":1},"delayMs":1,"maxDelayMs":1,"adaptiveTimeout":false})"),
       "invalid type: integer `1`, expected unit at line 1 column 64"},
      {DOC(R"(,"retry":{"count":3,"strategy":"fixed","delayMs":500,"maxDelayMs":2000})"),
       "missing field `adaptiveTimeout` at line 1 column 94"},
      {DOC(R"(,"retry":{"delayMs":500,"maxDelayMs":2000})"), "missing field `count` at line 1 column 65"},
      {DOC(R"(,"retry":{"count":-1,"strategy":"none","delayMs":0,"maxDelayMs":0,"adaptiveTimeout":true})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {DOC(R"(,"retry":{"count":4294967296,"strategy":"none","delayMs":0,"maxDelayMs":0,"adaptiveTimeout":true})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {DOC(R"(,"retry":{"count":1,"strategy":"none","delayMs":0,"maxDelayMs":0,"adaptiveTimeout":true,"managedDomains":null})"),
       "invalid type: null, expected a boolean at line 1 column 132"},
      {DOC(R"(,"retry":[2,"none",0,0])"), "invalid length 4, expected struct RetryPolicy with 8 elements at line 1 column 46"},
      {DOC(R"(,"retry":[2,"none",0,0,true,false,false,false,true])"), "trailing characters at line 1 column 70"},
      {DOC(R"(,"clientOverrides":{"timeout":1})"),
       "unknown field `timeout`, expected one of `timeoutMs`, `connectTimeoutMs`, `transport`, `retryCount` at line 1 column 52"},
      {DOC(R"(,"clientOverrides":[1,2])"),
       "invalid length 2, expected struct ClientOverrides with 4 elements at line 1 column 47"},
      {DOC(R"(,"headers":[["X-Trace"]])"), "invalid length 1, expected struct Header with 2 elements at line 1 column 46"},
      {DOC(R"(,"headers":[null])"), "invalid type: null, expected struct Header at line 1 column 39"},
      {DOC(R"(,"connectTo":["a",null])"), "invalid type: null, expected a string at line 1 column 45"},
      {"{\"url\":\"u\",\n\"method\":\"m\",\n\"timeoutMs\":true}", "invalid type: boolean `true`, expected u64 at line 3 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(RequestDocument, DefaultsOfAMinimalDocument) {
  auto read = parse_jsonrpc_request_options(R"({"url":"https://x","method":"Ping"})");
  ASSERT_TRUE(read.ok());
  const auto& o = read.value();
  EXPECT_EQ(o.url, "https://x");
  EXPECT_EQ(o.method, "Ping");
  EXPECT_EQ(o.params, JsonObject::object());
  EXPECT_FALSE(o.use_common_params);
  EXPECT_FALSE(o.use_client_config);
  EXPECT_EQ(o.request_class, RequestClass::kNormal);
  EXPECT_EQ(o.transport, Transport::kEncrypted);
  EXPECT_EQ(o.client_overrides, ClientOverrides{});
  EXPECT_FALSE(o.dns.skip_dns_resolve);
  EXPECT_EQ(o.dns.network_version, 0u);
  EXPECT_FALSE(o.dns.dns_candidates);
  EXPECT_FALSE(o.request_id || o.diagnostic_operation_id || o.timeout_ms || o.connect_timeout_ms || o.headers ||
               o.follow_redirects || o.allow_insecure || o.pinned_public_keys || o.ca_cert_pem || o.ip_override ||
               o.connect_to || o.http_version || o.accept_encoding || o.max_redirects || o.retry || o.base_params);
}

TEST(RequestDocument, ReadsEveryMemberAndItsForms) {
  auto read = parse_jsonrpc_request_options(R"({
    "requestId":null,"u\u0072l":"https://api","method":"M","params":{"b":1,"a":2,"b":3},
    "headers":[["X-Trace","1"],{"name":"A","value":"v","extra":[1]}],
    "retry":[2,"none",0,0,true],"requestClass":{"interactive":null},"transport":"plain",
    "clientOverrides":{"timeoutMs":null,"retryCount":5},"baseParams":{},
    "dnsCandidates":null,"networkVersion":7,"skipDnsResolve":true,"unknown":{"deep":[null]},
    "maxRedirects":4294967295,"timeoutMs":18446744073709551615})");
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& o = read.value();
  EXPECT_FALSE(o.request_id);
  EXPECT_EQ(o.url, "https://api");
  EXPECT_EQ(o.params.dump(), R"({"b":3,"a":2})");
  ASSERT_TRUE(o.headers);
  ASSERT_EQ(o.headers->size(), 2u);
  EXPECT_EQ((*o.headers)[0], (Header{"X-Trace", "1"}));
  EXPECT_EQ((*o.headers)[1], (Header{"A", "v"}));
  ASSERT_TRUE(o.retry);
  EXPECT_EQ(o.retry->count, 2u);
  EXPECT_TRUE(o.retry->adaptive_timeout);
  EXPECT_FALSE(o.retry->managed_domains || o.retry->prepare_callback || o.retry->persist_callback);
  EXPECT_EQ(o.request_class, RequestClass::kInteractive);
  EXPECT_EQ(o.transport, Transport::kPlain);
  EXPECT_EQ(o.client_overrides, (ClientOverrides{std::nullopt, std::nullopt, std::nullopt, 5u}));
  EXPECT_EQ(o.base_params, JsonObject::object());
  EXPECT_FALSE(o.dns.dns_candidates);
  EXPECT_EQ(o.dns.network_version, 7u);
  EXPECT_TRUE(o.dns.skip_dns_resolve);
  EXPECT_EQ(o.max_redirects, 4294967295u);
  EXPECT_EQ(o.timeout_ms, 18446744073709551615u);
}

TEST(RequestDocument, NestingStopsAt127Levels) {
  // The document is level 1 and "params" level 2: 125 arrays inside reach 127.
  EXPECT_EQ(error_of(std::string(R"({"url":"u","method":"m","params":{"a":)") + nested(125) + "}}"), "ok");
  EXPECT_EQ(error_of(std::string(R"({"url":"u","method":"m","params":{"a":)") + nested(126) + "}}"),
            "recursion limit exceeded at line 1 column 164");
  EXPECT_EQ(error_of(std::string(R"({"url":"u","method":"m","x":)") + nested(126) + "}"), "ok");
  EXPECT_NE(error_of(std::string(R"({"url":"u","method":"m","x":)") + nested(127) + "}"), "ok");
  EXPECT_EQ(error_of(std::string(R"({"url":"u","method":"m","dnsCandidates":)") + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 167");
}

TEST(RequestDocument, ValueReaderSharesTheRulesWithoutPositions) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({})", "missing field `url`"},
      {R"({"url":"u","method":"m","params":[1]})", "invalid type: sequence, expected a map"},
      {R"({"url":"u","method":"m","transport":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"url":"u","method":"m","transport":null})", "invalid type: null, expected string or map"},
      {R"({"url":"u","method":"m","transport":{}})", "invalid value: map, expected map with a single key"},
      {R"({"url":"u","method":"m","transport":{"plain":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      // A value's object is counted before its name and payload are judged.
      {R"({"url":"u","method":"m","transport":{"tls":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"url":"u","method":"m","retry":{"count":3,"strategy":{"fixed":1,"none":null},"delayMs":1,"maxDelayMs":1,)"
       R"("adaptiveTimeout":false}})",
       "invalid value: map, expected map with a single key"},
      {R"({"url":"u","method":"m","retry":[2,"none",0,0,true,false,false,false,true,1]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"url":"u","method":"m","headers":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"url":"u","method":"m","networkVersion":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"url":"u","method":"m","transport":{"plain":null}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error_of(c.json), c.message) << c.json;

  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  for (int i = 0; i < 130; ++i) deep = nlohmann::ordered_json::array({deep});
  EXPECT_EQ(value_error_of(nlohmann::ordered_json{{"url", "u"}, {"method", "m"}, {"x", deep}}.dump()),
            "recursion limit exceeded");
}

TEST(DnsOptionsAnswer, ObjectAndArrayForms) {
  struct Case {
    std::string json;
    std::string expected;  // "skip|candidates|version" or the error text
  } cases[] = {
      {R"({})", "0|-|0"},
      {R"({"skipDnsResolve":true,"dnsCandidates":["1.2.3.4"],"networkVersion":9,"other":[1]})", "1|1.2.3.4|9"},
      {R"({"dnsCandidates":null})", "0|-|0"},
      {R"([true,["a","b"]])", "1|a,b|0"},
      {R"([false,null,3])", "0|-|3"},
      {R"([true])", "invalid length 1, expected struct DnsOptions with 3 elements"},
      {R"([true,null,1,2])", "invalid length 4, expected fewer elements in array"},
      {R"({"skipDnsResolve":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"dnsCandidates":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"networkVersion":-1})", "invalid value: integer `-1`, expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct DnsOptions"},
      {R"(null)", "invalid type: null, expected struct DnsOptions"},
  };
  for (const auto& c : cases) {
    auto read = read_dns_options_answer(nlohmann::ordered_json::parse(c.json));
    std::string got;
    if (read.ok()) {
      const auto& o = read.value();
      std::string candidates = "-";
      if (o.dns_candidates) {
        candidates.clear();
        for (const auto& a : *o.dns_candidates) candidates += (candidates.empty() ? "" : ",") + a;
      }
      got = std::string(o.skip_dns_resolve ? "1" : "0") + "|" + candidates + "|" + std::to_string(o.network_version);
    } else {
      got = read.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.json;
  }
}

TEST(RetryPolicy, WaitsAndAttemptTimeouts) {
  RetryPolicy exponential{3, RetryStrategy::kExponential, 500, 3000, false};
  EXPECT_EQ(retry_delay_ms(exponential, 0), 500u);
  EXPECT_EQ(retry_delay_ms(exponential, 1), 1000u);
  EXPECT_EQ(retry_delay_ms(exponential, 2), 2000u);
  EXPECT_EQ(retry_delay_ms(exponential, 3), 3000u);
  RetryPolicy fixed{3, RetryStrategy::kFixed, 500, 300, false};
  EXPECT_EQ(retry_delay_ms(fixed, 5), 500u);  // the fixed wait is not capped
  RetryPolicy huge{3, RetryStrategy::kExponential, UINT64_MAX / 3, UINT64_MAX, false};
  EXPECT_EQ(retry_delay_ms(huge, 40), UINT64_MAX);
  EXPECT_EQ(retry_delay_ms(RetryPolicy{}, 3), 0u);

  EXPECT_EQ(request_timeout_ms(std::nullopt), 10'000u);
  EXPECT_EQ(request_timeout_ms(0), 1u);
  RetryPolicy adaptive{3, RetryStrategy::kNone, 0, 0, true};
  EXPECT_EQ(attempt_timeout_ms(adaptive, 10'000, 1), 10'000u);
  EXPECT_EQ(attempt_timeout_ms(adaptive, 10'000, 2), 7'000u);
  EXPECT_EQ(attempt_timeout_ms(adaptive, 10'000, 3), 5'000u);
  EXPECT_EQ(attempt_timeout_ms(adaptive, 1, 2), 1u);
  EXPECT_EQ(attempt_timeout_ms(adaptive, 1, 3), 1u);
  EXPECT_EQ(attempt_timeout_ms(adaptive, UINT64_MAX, 2), UINT64_MAX / 10);  // the product saturates first
  EXPECT_EQ(attempt_timeout_ms(exponential, 10'000, 3), 10'000u);
}

}  // namespace
}  // namespace vx::api::client
