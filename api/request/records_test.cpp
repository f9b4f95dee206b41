// The layer's texts without a network: code words, deadlines, the options
// and result documents, option and response helpers, connect-to entries,
// candidates, the registry and the built-in anchors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include "api/request/http_c_api.h"
#include "api/request/internal/pipeline.h"
#include "common/crypto.h"
#include "common/ip_text.h"
#include "common/utf8.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api {
namespace {

using namespace std::chrono_literals;
using internal::ConnectToEntry;
using vx::testing::shell_output;

TEST(TransportCodes, RecogniserAcceptsExactlyTheTwentyTwoWords) {
  std::set<std::string_view> seen;
  for (const auto& word : kTransportCodes) {
    const std::string copy(word);  // another buffer: the answer must be the constant word
    const auto found = api_error_code_name(copy.data(), copy.size());
    ASSERT_TRUE(found.has_value()) << word;
    EXPECT_EQ(*found, word);
    EXPECT_EQ(found->data(), word.data()) << "a reference to the constant word, not a copy";
    seen.insert(word);
  }
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(kTransportCodes[0], "request_cancelled");
  EXPECT_EQ(kTransportCodes[21], "direct_egress_unsupported");
  const std::string_view refused[] = {"network_failed", "io_failed", "timeout", "cancelled", "", "internal_error",
                                      "key_unavailable", "invalid_response", "network", "business", "format",
                                      "Request_failed", "request_failed ", std::string_view("request_failed\0", 15),
                                      "request_faile", "direct_egress_inactive_", "response_decode_failed__",
                                      "direct_egress_unsupportedX", "request_timeout123456"};
  for (const auto& text : refused) EXPECT_FALSE(api_error_code_name(text).has_value()) << text;
  EXPECT_FALSE(api_error_code_name(nullptr, 0).has_value());
  EXPECT_TRUE(is_timeout(ApiError{codes::kRequestTimeout, ""}));
  EXPECT_TRUE(is_cancellation(request_cancelled_error()));
  EXPECT_FALSE(is_timeout(ApiError{codes::kRequestFailed, ""}));
  EXPECT_FALSE(is_cancellation(ApiError{"network_failed", ""}));
  std::ostringstream shown;
  shown << ApiError{codes::kRequestFailed, "no \"route\""};
  EXPECT_EQ(shown.str(), R"(FetchFailure { code: "request_failed", message: "no \"route\"" })");
}

TEST(Deadlines, RemainingTimeIsWholeMillisecondsAtLeastOne) {
  const auto now = std::chrono::steady_clock::now();
  auto passed = remaining_timeout(now);
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error(), (ApiError{codes::kRequestTimeout, "request timed out"}));
  EXPECT_FALSE(remaining_timeout(now - 1s).ok());
  EXPECT_EQ(*remaining_timeout(std::chrono::steady_clock::now() + 400us), 1u);
  const auto later = remaining_timeout(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(later.ok());
  EXPECT_GE(*later, 9'990u);
  EXPECT_LE(*later, 10'000u);
  EXPECT_EQ(*remaining_timeout(std::chrono::steady_clock::time_point::max()) > 1'000'000'000u, true);
  const auto first = request_cancelled_error();
  const auto second = request_cancelled_error();
  EXPECT_EQ(first, second);
  EXPECT_NE(first.message.data(), second.message.data()) << "separate copies of the message";
  async::CancellationToken token;
  EXPECT_FALSE(check_request_cancelled(token).has_value());
  EXPECT_FALSE(check_request_cancelled(std::nullopt).has_value());
  token.cancel();
  EXPECT_EQ(check_request_cancelled(token), request_cancelled_error());
}

// Checks a document with python's json: member order, compactness, no
// repeated member.
std::string python_keys(const std::string& document) {
  const vx::testing::TempDir dir("vx-fetch-result");
  const auto file = dir.path() / "result.json";
  std::ofstream(file) << document;
  const std::string out = shell_output(
      "python3 -c \"import json,sys\n"
      "def pairs(p):\n"
      "  keys=[k for k,_ in p]\n"
      "  assert len(keys)==len(set(keys)), keys\n"
      "  return dict(p)\n"
      "t=open(sys.argv[1], encoding='utf-8').read()\n"
      "d=json.loads(t, object_pairs_hook=pairs)\n"
      "assert json.dumps(d, separators=(',',':'), ensure_ascii=False)==t, 'not compact'\n"
      "print(','.join(d.keys()))\" " +
      file.string() + " 2>&1");
  return out;
}

TEST(FetchResultDocument, MembersInOrderOptionalOnesLeftOut) {
  FetchResult failure = api_error_new(std::nullopt, codes::kInvalidArgument, "Missing request reservation");
  EXPECT_EQ(write_fetch_result(failure),
            R"({"ok":false,"headers":[],"errorCode":"invalid_argument","errorMessage":"Missing request reservation"})");
  FetchResult response;
  response.request_id = "abc";
  response.ok = true;
  response.status = 200;
  response.status_text = "OK";
  response.response_url = "https://localhost/ok";
  response.headers = {{"set-cookie", "a=1"}, {"set-cookie", "b=\"2\"\n"}};
  response.timing = nlohmann::ordered_json{{"z", 1}, {"a", 2}};
  const std::string text = write_fetch_result(response);
  EXPECT_EQ(text,
            R"({"requestId":"abc","ok":true,"status":200,"statusText":"OK","responseUrl":"https://localhost/ok",)"
            R"("headers":[{"name":"set-cookie","value":"a=1"},{"name":"set-cookie","value":"b=\"2\"\n"}],)"
            R"("timing":{"z":1,"a":2}})");
  EXPECT_EQ(python_keys(text), "requestId,ok,status,statusText,responseUrl,headers,timing\n");
  FetchResult broken;
  broken.error_message = std::string("bad \xff byte");
  EXPECT_EQ(python_keys(write_fetch_result(broken)), "ok,headers,errorMessage\n") << "invalid UTF-8 is repaired";
}

TEST(FetchOptionsReader, AcceptsTheDocumentAndRefusesWithTheReadersTexts) {
  auto full = read_fetch_options(
      R"({"url":"https://api.vx.test/a","method":"post","headers":[{"name":"X-A","value":"1","extra":0},["x-b","2"]],)"
      R"("requestId":" r1 ","timeoutMs":2500,"caCertPem":null,"connectTo":["a:b:1"],"ipOverride":"192.0.2.1",)"
      R"("httpVersion":"http2","maxRedirects":null,"allowInsecure":false,"acceptEncoding":"gzip",)"
      R"("followRedirects":true,"connectTimeoutMs":10,"pinnedPublicKeys":[],"skipDnsResolve":true,)"
      R"("dnsCandidates":["192.0.2.7"],"networkVersion":7,"body":"ignored","unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->url, "https://api.vx.test/a");
  EXPECT_EQ(full->method, "post");
  ASSERT_TRUE(full->headers.has_value());
  EXPECT_EQ(*full->headers, (std::vector<Header>{{"X-A", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(full->request_id, " r1 ");
  EXPECT_EQ(full->timeout_ms, 2500u);
  EXPECT_FALSE(full->ca_cert_pem.has_value());
  EXPECT_FALSE(full->max_redirects.has_value()) << "null is no value";
  EXPECT_EQ(full->dns.network_version, 7u);
  EXPECT_TRUE(full->dns.skip_dns_resolve);
  EXPECT_EQ(full->dns.dns_candidates, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(read_fetch_options(R"({"url":"x","method":""})")->method, "") << "an empty text is kept";

  const std::string prefix = "invalid request options: ";
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct FetchOptions at line 1 column 4"},
      {"[]", "invalid type: sequence, expected struct FetchOptions at line 1 column 0"},
      {R"({"url":"a","url":"b"})", "duplicate field `url` at line 1 column 16"},
      {R"({"method":"GET"})", "missing field `url` at line 1 column 16"},
      {R"({"url":"a","skipDnsResolve":null})", "invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"url":"a","networkVersion":null})", "invalid type: null, expected u64 at line 1 column 32"},
      {R"({"url":"a","networkVersion":7.0})", "invalid type: floating point `7.0`, expected u64 at line 1 column 31"},
      {R"({"url":"a","timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {R"({"url":"a","timeoutMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"url":"a","maxRedirects":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      // An integer past 64 bits is an integer out of range, never a float.
      {R"({"url":"a","timeoutMs":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 43"},
      {R"({"url":"a","connectTimeoutMs":-18446744073709551616})",
       "invalid value: integer `-18446744073709551616`, expected u64 at line 1 column 51"},
      {R"({"url":"a","maxRedirects":100000000000000000000})",
       "invalid value: integer `100000000000000000000`, expected u32 at line 1 column 47"},
      {R"({"url":"a","networkVersion":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 48"},
      {R"({"url":"a","headers":[["x"]]})", "invalid length 1, expected struct Header with 2 elements at line 1 column 27"},
      {R"({"url":"a","headers":[{"name":"x"}]})", "missing field `value` at line 1 column 34"},
      {R"({"url":"a","dnsCandidates":[],"dnsCandidates":[]})", "duplicate field `dnsCandidates` at line 1 column 45"},
      {R"({"url":"a"} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_fetch_options(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().code, codes::kInvalidArgument) << text;
    EXPECT_EQ(read.error().message, prefix + std::string(message)) << text;
  }
  // 128 levels are read, the options' own object the first; the 129th is refused.
  auto nested = [](std::size_t brackets) {
    return R"({"url":"a","x":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}";
  };
  EXPECT_TRUE(read_fetch_options(nested(127)).ok());
  auto deeper = read_fetch_options(nested(128));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message, prefix + "recursion limit exceeded at line 1 column 143");
}

// A fault in the request path (here memory that runs out while the options
// are read) answers with the request id the options text names, read from it
// as any JSON: a text nested deeper than any reader goes is JSON all the
// same, and only a text that is no JSON gives none.
TEST(ExecuteEntry, AFaultKeepsTheRequestIdOfADeepOptionsText) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string name;
    std::string options;
    std::optional<std::string> fallback_id;
  };
  const Case cases[] = {
      {"past 1,024 levels", R"({"requestId":" r1 ","x":)" + nested(1100) + R"(,"url":"http://127.0.0.1:9/"})", " r1 "},
      {"shallow", R"({"url":"http://127.0.0.1:9/","x":)" + nested(200) + R"(,"requestId":"r1"})", "r1"},
      {"the later of two", R"({"requestId":"r0","x":)" + nested(1100) + R"(,"requestId":"r1","url":"u"})", "r1"},
      {"not a string", R"({"requestId":)" + nested(1100) + R"(,"url":"u"})", std::nullopt},
      {"not JSON", R"({"requestId":"r1","x":)" + nested(1100), std::nullopt},
  };
  // The entry's work once its text is read: what the C entry runs, a fault
  // inside included.
  ApiClientHttpRequest* handle = api_client_http_prepare("r1");
  ASSERT_NE(handle, nullptr);
  for (const auto& c : cases) {
    std::size_t faults = 0;
    for (long count = 0;; ++count) {
      testing::fail_allocation_after(count);
      auto answer = execute_http_entry(c.options, {}, handle);
      const bool reached = testing::allocations_before_failure() < 0;
      testing::fail_allocation_after(-1);
      const auto document = nlohmann::json::parse(answer.result_json);
      if (document["errorCode"] == "internal_error") {
        ++faults;
        EXPECT_EQ(document["errorMessage"], "API client native operation failed");
        if (c.fallback_id) {
          EXPECT_EQ(document.value("requestId", "(none)"), *c.fallback_id) << c.name << " " << count;
        } else {
          EXPECT_FALSE(document.contains("requestId")) << c.name << " " << count << ": " << answer.result_json;
        }
      } else {
        EXPECT_EQ(document["errorCode"], "invalid_argument") << c.name << ": " << answer.result_json;
      }
      if (!reached) break;
    }
    EXPECT_GT(faults, 0u) << c.name;
  }
  api_client_http_free(handle);
}

TEST(ConnectToEntries, HostTargetPort) {
  struct Case {
    std::string_view text;
    std::optional<ConnectToEntry> entry;
  };
  const Case cases[] = {
      {"api.vx.test:203.0.113.7:8443", ConnectToEntry{"api.vx.test", "203.0.113.7", 8443}},
      {"api.vx.test:[2001:db8::5]:443", ConnectToEntry{"api.vx.test", "2001:db8::5", 443}},
      {"[2001:db8::1]:backend.vx.test:1", ConnectToEntry{"[2001:db8::1]", "backend.vx.test", 1}},
      {"API.VX.test:backend:65535", ConnectToEntry{"API.VX.test", "backend", 65535}},
      {"api.vx.test:203.0.113.7:0", std::nullopt},
      {"api.vx.test:203.0.113.7:65536", std::nullopt},
      {"api.vx.test:203.0.113.7:+443", std::nullopt},
      {"api.vx.test:203.0.113.7:0443", std::nullopt},
      {"api.vx.test:203.0.113.7", std::nullopt},
      {"api.vx.test::443", std::nullopt},
      {":203.0.113.7:443", std::nullopt},
      {"api.vx.test:2001:db8::5:443", std::nullopt},
      {"api.vx.test:[2001:db8::5:443", std::nullopt},
      {"api.vx.test:[not-v6]:443", std::nullopt},
      {"api vx:203.0.113.7:443", std::nullopt},
      {"api.vx.test:203.0.113.7:443:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = internal::parse_connect_to_entry(c.text);
    ASSERT_EQ(parsed.ok(), c.entry.has_value()) << c.text;
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, *c.entry) << c.text;
    } else {
      EXPECT_EQ(parsed.error().rfind("invalid connectTo entry: ", 0), 0u) << parsed.error();
    }
  }
}

// "ipOverride" takes the URL's host and port, the port the scheme's default
// when the URL names none, as the URL Standard gives it.
TEST(IpOverrideEntries, HostAndPortOfTheUrl) {
  struct Case {
    std::string_view url;
    std::string_view override_text;
    std::string host;
    std::uint16_t port;  // 0: refused, with `message`
    std::string_view message;
  };
  const Case cases[] = {
      {"http://API.vx.test/a", "192.0.2.1", "api.vx.test", 80, ""},
      {"https://api.vx.test/", "192.0.2.1", "api.vx.test", 443, ""},
      {"ws://api.vx.test/socket", "192.0.2.1", "api.vx.test", 80, ""},
      {"wss://api.vx.test/socket", "2001:db8::1", "api.vx.test", 443, ""},
      {"ftp://files.vx.test/list", "192.0.2.1", "files.vx.test", 21, ""},
      {"https://api.vx.test:8443/", "192.0.2.1", "api.vx.test", 8443, ""},
      {"https://api.vx.test:443/", "192.0.2.1", "api.vx.test", 443, ""},
      {"gopher://api.vx.test/", "192.0.2.1", "", 0, "invalid url: the URL has no port"},
      {"gopher://api.vx.test:70/", "192.0.2.1", "api.vx.test", 70, ""},
      {"https://api.vx.test/", "192.0.2.1:443", "", 0, "invalid ipOverride: not an IP address"},
      {"no url", "192.0.2.1", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto entry = internal::ip_override_entry(c.url, std::string(c.override_text));
    ASSERT_EQ(entry.ok(), c.port != 0) << c.url << " " << (entry.ok() ? "" : entry.error().message);
    if (!entry.ok()) {
      EXPECT_EQ(entry.error().code, codes::kInvalidArgument) << c.url;
      if (!c.message.empty()) {
        EXPECT_EQ(entry.error().message, c.message) << c.url;
      }
      continue;
    }
    EXPECT_EQ(entry->host, c.host) << c.url;
    EXPECT_EQ(entry->port, c.port) << c.url;
    EXPECT_EQ(entry->address, *parse_ip_literal(std::string(c.override_text))) << c.url;
  }
}

TEST(ResponseTexts, LengthsPhrasesValuesAndHeaderOrder) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> lengths[] = {
      {"12", 12},         {"+12", 12},       {"0", 0},           {"18446744073709551615", UINT64_MAX},
      {"12 ", std::nullopt}, {" 12", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},  {"", std::nullopt},   {"++12", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"12\x7f", std::nullopt}, {"1\t2", std::nullopt}, {"12 bytes", std::nullopt},
  };
  for (const auto& [text, length] : lengths) EXPECT_EQ(internal::parse_content_length(text), length) << text;
  EXPECT_EQ(internal::reason_phrase(200), "OK");
  EXPECT_EQ(internal::reason_phrase(404), "Not Found");
  EXPECT_FALSE(internal::reason_phrase(599).has_value());
  EXPECT_EQ(internal::header_value_to_text("a\tb ~"), "a\tb ~");
  EXPECT_EQ(internal::header_value_to_text("caf\xc3\xa9"), "");
  EXPECT_EQ(internal::header_value_to_text("a\x7f"), "");
  const egress::HttpHeaders raw = {{"Set-Cookie", "a=1"}, {"Server", "x"}, {"set-cookie", "b=2"}, {"X-E", "\x80"}};
  EXPECT_EQ(internal::response_headers(raw),
            (std::vector<Header>{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"server", "x"}, {"x-e", ""}}));
  // Many headers under names spelled in mixed case: names in the order they
  // first came, each name's values in arrival order.
  egress::HttpHeaders many;
  for (int i = 0; i < 300; ++i) {
    many.emplace_back((i % 2 ? "X-N" : "x-n") + std::to_string(i % 37 == 0 ? 99 : i % 11), "v" + std::to_string(i));
  }
  std::vector<Header> grouped;
  std::vector<std::string> order;
  for (const auto& [name, value] : many) {
    const std::string lower = ascii_lower(name);
    if (std::find(order.begin(), order.end(), lower) == order.end()) order.push_back(lower);
  }
  for (const auto& name : order) {
    for (const auto& [raw_name, value] : many) {
      if (ascii_lower(raw_name) == name) grouped.push_back({name, value});
    }
  }
  EXPECT_EQ(internal::response_headers(many), grouped);
}

TEST(ResponseTexts, RedactionAndFailureMessages) {
  const std::pair<std::string_view, std::string_view> urls[] = {
      {"https://user:secret@api.vx.test:8443/a/b?token=1#frag", "https://api.vx.test:8443/a/b"},
      {"https://api.vx.test/a?x=1", "https://api.vx.test/a"},
      {"http://a@b@api.vx.test", "http://api.vx.test"},
      {"https://api.vx.test/p@th", "https://api.vx.test/p@th"},
      {"no-scheme?q", "no-scheme"},
  };
  for (const auto& [url, redacted] : urls) EXPECT_EQ(internal::redact_url(url), redacted) << url;
  EXPECT_EQ(internal::compose_client_error_message("reset", std::string("Connection reset (os error 104)"),
                                                   std::string("https://u:p@h/x?t=1"), std::uint16_t{502}),
            "detail=reset; root=Connection reset (os error 104); url=https://h/x; status=502");
  EXPECT_EQ(internal::compose_client_error_message("d", std::string("  "), std::nullopt, std::nullopt), "detail=d");
  const struct {
    egress::HttpClientFailure failure;
    std::optional<std::string> innermost;
  } causes[] = {
      {{Error{"other", "outer"}, std::string("Connection reset (os error 104)"), "", false},
       std::string("Connection reset (os error 104)")},
      {{Error{"other", "outer"}, std::string(" \t "), "", false}, std::nullopt},  // blank cause: no outer text
      {{Error{"other", "outer"}, std::nullopt, "", false}, std::string("outer")},  // no cause: its own text
      {{Error{"other", " "}, std::nullopt, "", false}, std::nullopt},
  };
  for (const auto& c : causes) EXPECT_EQ(internal::innermost_error_text(c.failure), c.innermost) << c.failure.error.message;
  egress::HttpClientFailure failure;
  failure.url = "https://api.vx.test/a?key=1";
  struct Case {
    std::string code;
    std::string_view send_code;
    std::string_view read_code;
  };
  const Case cases[] = {
      {"timed_out", codes::kRequestTimeout, codes::kRequestTimeout},
      {std::string(egress::kTooManyRedirects), codes::kRedirectFailed, codes::kResponseReadFailed},
      {std::string(egress::kBadRedirect), codes::kRedirectFailed, codes::kResponseReadFailed},
      {"invalid_input", codes::kRequestBuildFailed, codes::kResponseReadFailed},
      {"connection_refused", codes::kRequestFailed, codes::kResponseReadFailed},
      {"other", codes::kRequestFailed, codes::kResponseReadFailed},
  };
  for (const auto& c : cases) {
    failure.error = Error{c.code, "text"};
    EXPECT_EQ(internal::map_client_send_error(failure).code, c.send_code) << c.code;
    EXPECT_EQ(internal::map_body_read_error(failure).code, c.read_code) << c.code;
    EXPECT_NE(internal::map_client_send_error(failure).message.find(": detail=text; root=text; url=https://api.vx.test/a"),
              std::string::npos)
        << "an error without a cause is its own root";
    EXPECT_NE(internal::map_body_read_error(failure).message.find(": detail=text; root=text; url="), std::string::npos);
    EXPECT_EQ(internal::map_client_send_error(failure).message.find("key=1"), std::string::npos);
  }
}

TEST(OptionChecks, MethodsHeadersOverridesAndPins) {
  EXPECT_TRUE(internal::is_method_token("PATCH"));
  EXPECT_TRUE(internal::is_method_token("X-CUSTOM!"));
  EXPECT_FALSE(internal::is_method_token(""));
  EXPECT_FALSE(internal::is_method_token("GE T"));
  EXPECT_FALSE(internal::is_method_token("GET\r\n"));
  struct HeaderCase {
    Header header;
    std::optional<std::string> message;
  };
  const HeaderCase headers[] = {
      {{"X-A", "v\tw \x80"}, std::nullopt},
      {{"X A", "v"}, "invalid header name: X A"},
      {{"", "v"}, "invalid header name: "},
      {{"X-A", "v\nInjected: 1"}, "invalid header value: X-A=v\nInjected: 1"},
      {{"Authorization", "Bearer s3cret\r\n"}, "invalid header value: Authorization=<masked>"},
      {{"proxy-authorization", "x\x7f"}, "invalid header value: proxy-authorization=<masked>"},
      {{"Cookie", "a=\x01"}, "invalid header value: Cookie=<masked>"},
  };
  for (const auto& c : headers) {
    const auto refused = internal::check_request_headers({c.header});
    ASSERT_EQ(refused.has_value(), c.message.has_value()) << c.header.name;
    if (refused) {
      EXPECT_EQ(refused->code, codes::kInvalidArgument);
      EXPECT_EQ(refused->message, *c.message);
    }
  }
  struct OverrideCase {
    std::string name;
    FetchOptions options;
    bool overrides;
  };
  auto with = [](auto change) {
    FetchOptions o;
    o.url = "https://api.vx.test/";
    change(o);
    return o;
  };
  const OverrideCase overrides[] = {
      {"plain", with([](FetchOptions&) {}), false},
      {"timeout only", with([](FetchOptions& o) { o.timeout_ms = 1; o.http_version = "http2"; o.accept_encoding = "gzip"; }), false},
      {"follow true", with([](FetchOptions& o) { o.follow_redirects = true; }), false},
      {"follow false", with([](FetchOptions& o) { o.follow_redirects = false; }), true},
      {"max redirects 0", with([](FetchOptions& o) { o.max_redirects = 0; }), true},
      {"connect timeout", with([](FetchOptions& o) { o.connect_timeout_ms = 5; }), true},
      {"insecure false", with([](FetchOptions& o) { o.allow_insecure = false; }), false},
      {"insecure", with([](FetchOptions& o) { o.allow_insecure = true; }), true},
      {"blank pem", with([](FetchOptions& o) { o.ca_cert_pem = " \n"; }), false},
      {"pem", with([](FetchOptions& o) { o.ca_cert_pem = "x"; }), true},
      {"blank override", with([](FetchOptions& o) { o.ip_override = "  "; }), false},
      {"override", with([](FetchOptions& o) { o.ip_override = "192.0.2.1"; }), true},
      {"empty connectTo", with([](FetchOptions& o) { o.connect_to = std::vector<std::string>{}; }), false},
      {"connectTo", with([](FetchOptions& o) { o.connect_to = std::vector<std::string>{""}; }), true},
  };
  for (const auto& c : overrides) EXPECT_EQ(internal::has_client_overrides(c.options), c.overrides) << c.name;

  const std::string good = "sha256//" + base64_encode(std::string(32, 'x'));
  FetchOptions pinned = with([&](FetchOptions& o) { o.pinned_public_keys = std::vector<std::string>{"  ", " " + good}; });
  EXPECT_TRUE(internal::has_pins(pinned));
  EXPECT_EQ(*internal::checked_pins(pinned), std::vector<std::string>{good});
  FetchOptions blank = with([](FetchOptions& o) { o.pinned_public_keys = std::vector<std::string>{"   "}; });
  EXPECT_FALSE(internal::has_pins(blank));
  for (std::string bad : {std::string("abc"), "sha256//" + base64_encode(std::string(31, 'x')), std::string("sha256//@@")}) {
    FetchOptions o = with([&](FetchOptions& x) { x.pinned_public_keys = std::vector<std::string>{bad}; });
    auto checked = internal::checked_pins(o);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_EQ(checked.error().code, codes::kInvalidArgument);
  }
}

// A socket error of the direct route reaches the diagnostics as the schema's
// word; kinds the schema does not name are "other".
TEST(EgressErrorKinds, SystemErrorsReachTheirDiagnosticWords) {
  const struct {
    int error_number;
    std::string_view kind;
    std::string_view word;
  } cases[] = {
      {EPIPE, "broken_pipe", "broken_pipe"},
      {ECONNRESET, "connection_reset", "connection_reset"},
      {ECONNREFUSED, "connection_refused", "connection_refused"},
      {ETIMEDOUT, "timed_out", "timed_out"},
      {EADDRINUSE, "addr_in_use", "addr_in_use"},
      {EAGAIN, "would_block", "would_block"},
      {ENETUNREACH, "network_unreachable", "other"},
      {ENOTCONN, "not_connected", "other"},
      {EMFILE, "other", "other"},
  };
  for (const auto& c : cases) {
    const Error error = egress::os_io_error(c.error_number);
    EXPECT_EQ(error.code, c.kind) << c.error_number;
    EXPECT_EQ(internal::egress_error_kind_word(egress::io_error_kind_of(error)), c.word) << c.error_number;
  }
}

TEST(Candidates, NormalisedInOrderWithoutRepeats) {
  EXPECT_EQ(internal::normalise_candidates({" 192.0.2.1 ", "[2001:DB8:0:0:0:0:0:1]", "192.0.2.1", "example"}, 3),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(internal::normalise_candidates({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, 3).size(), 3u);
  EXPECT_EQ(internal::normalise_candidates({"::ffff:1.2.3.4", "\u00a0198.51.100.1\u2003"}, 3),
            (std::vector<std::string>{"::ffff:1.2.3.4", "198.51.100.1"}));
  EXPECT_TRUE(internal::normalise_candidates({"192.0.2.010", "1.2.3", ""}, 3).empty());
}

TEST(Registry, CancelLatestFiresOnlyTheNewestToken) {
  auto& registry = active_request_registry();
  const std::string id = "registry-test-" + std::to_string(::getpid());
  async::CancellationToken first, second, other;
  auto a = registry.register_cancellable_request(id, first);
  auto b = registry.register_cancellable_request(id, second);
  auto c = registry.register_cancellable_request(id + "-other", other);
  EXPECT_FALSE(registry.register_cancellable_request(std::nullopt, async::CancellationToken()).has_value());
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(a->sequence, b->sequence);
  registry.cancel_latest(" " + id + "\u3000");
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  registry.unregister(*b);
  registry.cancel_latest(id);
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  registry.unregister(*a);
  registry.unregister(*c);
  registry.cancel_latest("   ");
}

// A newer token of the id is registered at every instant, so cancel-latest
// must never reach the oldest one, however the registrations of other
// threads interleave with it (and whatever their sequence numbers are).
TEST(Registry, CancelLatestNeverFiresAnOlderTokenUnderConcurrentRegistrations) {
  ActiveRequestRegistry registry;
  const std::string id = "registry-race";
  async::CancellationToken oldest;
  auto kept = registry.register_cancellable_request(id, oldest);
  ASSERT_TRUE(kept);
  std::atomic<bool> done{false};
  std::promise<void> cancelled_last;
  auto cancelling_ended = cancelled_last.get_future();
  auto previous = registry.register_cancellable_request(id, async::CancellationToken());
  std::thread rotating([&] {
    for (int round = 0; round < 5'000; ++round) {
      // Other ids take sequence numbers in between, as other requests do.
      for (int skip = round % 17; skip > 0; --skip) {
        auto other = registry.register_cancellable_request("registry-race-other", async::CancellationToken());
        registry.unregister(*other);
      }
      auto next = registry.register_cancellable_request(id, async::CancellationToken());
      registry.unregister(*previous);
      previous = std::move(next);
    }
    done = true;
    vx::testing::wait_within_limit(cancelling_ended, "the cancel's end");
    registry.unregister(*previous);
  });
  std::thread cancelling([&] {
    while (!done && !oldest.is_cancelled()) registry.cancel_latest(id);
    cancelled_last.set_value();
  });
  vx::testing::join_within_limit(rotating, "the rotating thread");
  vx::testing::join_within_limit(cancelling, "the cancelling thread");
  EXPECT_FALSE(oldest.is_cancelled()) << "an older token was fired while a newer one was registered";
  registry.cancel_latest(id);
  EXPECT_TRUE(oldest.is_cancelled()) << "once alone, it is the newest";
  registry.unregister(*kept);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(TrustAnchors, BuiltInTableHoldsThePublicRootsAndTheNamedOnes) {
  const auto anchors = internal::built_in_trust_anchors();
  ASSERT_TRUE(anchors);
  EXPECT_GE(anchors->size(), 120u);
  // The named roots must be there; an outside reader checks the subjects.
  const auto dir = std::filesystem::path("/usr/share/ca-certificates/mozilla");
  for (const char* name : {"ISRG_Root_X1", "DigiCert_Global_Root_G2", "Amazon_Root_CA_1", "Certainly_Root_R1"}) {
    const auto subject = shell_output("openssl x509 -noout -subject -in " + (dir / (std::string(name) + ".crt")).string());
    EXPECT_FALSE(subject.empty()) << name;
  }
}

TEST(TrustAnchors, PemSectionsAndTheInsecureRule) {
  vx::testing::TempDir dir("vx-pem");
  auto pki = vx::testing::TestPki::create(dir.path());
  ASSERT_TRUE(pki.ok()) << pki.error().message;
  const std::string ca = pki->authority().certificate_pem;
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto two = internal::read_pem_certificates("junk before\n" + ca + key + ca);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->size(), 2u) << "other sections are skipped";
  EXPECT_TRUE(internal::read_pem_certificates("no sections at all")->empty());
  EXPECT_FALSE(internal::read_pem_certificates("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n").ok());

  EXPECT_TRUE(internal::build_http_client(std::string("no certificates here"), false).ok());
  auto insecure = internal::build_http_client(std::string("no certificates here"), true);
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error(), (ApiError{codes::kInvalidArgument, "invalid caCertPem: no certificates in PEM"}));
  auto widened = internal::build_http_client(ca, false);
  ASSERT_TRUE(widened.ok());
  EXPECT_EQ(widened->trust->size(), internal::built_in_trust_anchors()->size() + 1);
  auto broken = internal::build_http_client(std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                                            false);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message.rfind("invalid caCertPem: ", 0), 0u);
}

TEST(Runtime, TwoNamedWorkersAndNamedBlockingThreads) {
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  auto again = request_runtime();
  EXPECT_EQ(*runtime, *again) << "one runtime for the process";
  // A blocking job names its thread too.
  const std::string name = block_on(**runtime, []() -> boost::asio::awaitable<std::string> {
    std::function<std::string()> job = [] {
      char buffer[32] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      return std::string(buffer);
    };
    co_return co_await run_blocking<std::string>(std::move(job));
  }());
  EXPECT_EQ(name, "request-worker");
  const auto count_workers = [] {
    int workers = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      workers += line == "request-worker";
    }
    return workers;
  };
  // A worker names itself once it runs, which on a loaded machine can be a
  // moment after the runtime has answered through the other one.
  // Two workers and at least the blocking thread that just ran.
  vx::testing::wait_until_within_limit([&] { return count_workers() >= 3; }, "`count_workers() >= 3`");
  EXPECT_THROW(block_on(**runtime, [](RequestRuntime* rt) -> boost::asio::awaitable<int> {
                 co_return block_on(*rt, []() -> boost::asio::awaitable<int> { co_return 1; }());
               }(*runtime)),
               std::logic_error)
      << "blocking on the runtime from its own thread is a fault";
}

}  // namespace
}  // namespace vx::api

namespace vx::api {
namespace {

#if !defined(__SANITIZE_ADDRESS__)
// Leaves the process 2 MiB of address space beyond what it holds: too little
// for a thread's stack. The limit it had is given back.
rlimit leave_no_room_for_threads() {
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  rlimit tight = old;
  tight.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
  ::setrlimit(RLIMIT_AS, &tight);
  return old;
}

// A runtime that cannot start its threads (no address space left for their
// stacks) is reported and tried again by the next request.
[[noreturn]] void create_runtime_without_room() {
  const rlimit old = leave_no_room_for_threads();
  auto first = request_runtime();
  ::setrlimit(RLIMIT_AS, &old);
  if (first.ok() || first.error().code != codes::kRuntimeInitFailed || first.error().message.empty()) _exit(1);
  _exit(request_runtime().ok() ? 0 : 2);
}

// A request run on an event loop of its own when no runtime can be made for
// its exchange fails with the runtime's failure, thrown nowhere.
[[noreturn]] void request_without_room_for_the_runtime() {
  if (!internal::shared_http_client().ok()) _exit(3);  // built while there is room
  boost::asio::io_context context;
  const rlimit old = leave_no_room_for_threads();
  FetchOptions options;
  options.url = "http://127.0.0.1:9/";
  auto answer = boost::asio::co_spawn(
      context,
      [](FetchOptions options) -> boost::asio::awaitable<std::optional<ApiResult<FetchResult>>> {
        co_return co_await execute_http_request(std::move(options), {}, std::nullopt, nullptr, std::nullopt);
      }(std::move(options)),
      boost::asio::use_future);
  context.run();
  std::optional<ApiResult<FetchResult>> result;
  try {
    result = vx::testing::get_within_limit(answer, "the answer");
  } catch (...) {
    _exit(1);
  }
  ::setrlimit(RLIMIT_AS, &old);
  _exit(!result->ok() && result->error().code == codes::kRuntimeInitFailed ? 0 : 2);
}
#endif

TEST(RuntimeDeathTest, ARequestWithoutARuntimeForItsExchangeFailsWithItsFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits and the sanitizer's shadow memory do not mix";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(request_without_room_for_the_runtime(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(RuntimeDeathTest, FailedCreationIsReportedAndRetried) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits and the sanitizer's shadow memory do not mix";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_runtime_without_room(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vx::api

namespace vx::api {
namespace {

// This program installs no consumer and opens no session log.
TEST(ApiTraces, WithoutAConsumerNoTraceIsOpened) {
  const std::string id = "0b6f6a4e-8d2a-4c35-9b8e-1f2a3b4c5d6e";
  EXPECT_EQ(start_api_diagnostic_trace(id.data(), id.size(), "a", 1), nullptr);
  finish_api_diagnostic_trace(nullptr, RequestResult{});  // an absent trace: nothing happens
}

}  // namespace
}  // namespace vx::api

namespace vx::api {
namespace {

#if !defined(__SANITIZE_ADDRESS__)
// With no descriptor left for the runtime's event loop, every request is
// answered with the runtime's failure (a literal address, and a host name
// whose lookup would wait on a timer), and a later one, with descriptors
// again, makes the runtime.
[[noreturn]] void request_without_descriptors() {
  const int lowest = ::fcntl(0, F_DUPFD, 0);
  ::close(lowest);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  const auto expected = std::string(R"({"ok":false,"headers":[],"errorCode":"runtime_init_failed","errorMessage":")") +
                        std::strerror(EMFILE) + "\"}";
  ApiClientHttpRequest* handle = api_client_http_prepare("");
  for (const char* options : {R"({"url":"http://127.0.0.1:9/"})", R"({"url":"http://localhost:9/"})"}) {
    ::setrlimit(RLIMIT_NOFILE, &tight);
    const auto answer = execute_http_entry(options, {}, handle);
    ::setrlimit(RLIMIT_NOFILE, &old);
    if (answer.result_json != expected) {
      std::fprintf(stderr, "%s: %s\n", options, answer.result_json.c_str());
      _exit(1);
    }
  }
  api_client_http_free(handle);
  _exit(request_runtime().ok() ? 0 : 2);
}
#endif

TEST(RuntimeDeathTest, ALoopWithoutDescriptorsIsTheRuntimesFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' type checks read memory through a pipe, which needs a descriptor";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(request_without_descriptors(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vx::api
