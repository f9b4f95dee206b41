// The executor on the ordinary client against nginx and scripted peers, with
// curl's command line beside each override, and the direct request entries
// end to end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "api/request/http_c_api.h"
#include "api/request/internal/pipeline.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/utf8.h"
#include "net/egress/route_state.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using vx::testing::NginxPeer;
using vx::testing::ScriptedTcpPeer;
using vx::testing::send_all;
using vx::testing::shell_output;

// Builds a chain in which /r/N redirects to /r/(N-1), so a request for /r/N takes exactly N
// redirects to reach the end. With i = 3 the line reads "return 302 /r/2", and /r/11 is the
// longest chain on offer, one hop more than the ten that the redirect test expects to pass by
// default.
std::string redirect_chain() {
  std::string out;
  for (int i = 1; i <= 11; ++i) {
    out += "    location = /r/" + std::to_string(i) + " { return 302 /r/" + std::to_string(i - 1) + "; }\n";
  }
  // /r/0 closes the chain with a 200 and the body "end"; without it, the redirect from /r/1 would
  // lead to a missing page.
  return out + "    location = /r/0 { return 200 \"end\"; }\n";
}

// The server answers from its own variables, so a test reads in the body what really arrived on
// the wire. "$connection" is nginx's serial number of the connection: two equal answers mean that
// one connection carried both requests. /files/ and /slow/ have no return line and serve files
// from the document root. At 8 KiB a second, the 200 KiB file under /slow/ takes about 25 seconds,
// which leaves time to cancel it.
const std::string kLocations = R"(
    location = /ok { return 200 "ok\n"; }
    location = /echo { return 200 "$request_method $server_protocol a=$http_x_a ae=$http_accept_encoding accept=$http_accept length=$content_length"; }
    location = /conn { return 200 "$connection"; }
    location = /host { return 200 "$host:$server_port"; }
    location = /missing { return 404 "nope"; }
    location = /odd { return 599 "odd"; }
    location = /cookies { add_header Set-Cookie "a=1"; add_header Set-Cookie "b=2"; return 200 "c"; }
    location = /loop { return 302 /loop; }
    location /files/ { }
    location /slow/ { limit_rate 8k; }
)" + redirect_chain();

// 1 << 20 is 1,048,576 bytes, far more than a single socket read normally delivers, yet well under
// the body ceiling.
constexpr std::size_t kBigSize = 1 << 20;

// Runs the executor's coroutine on the shared request runtime and blocks the test thread until it
// has ended. Must be called from a thread outside that runtime, as the tests do.
ApiResult<FetchResult> execute(FetchOptions options, std::optional<async::CancellationToken> token = std::nullopt,
                               SharedProgress progress = nullptr, std::vector<std::uint8_t> body = {},
                               DiagnosticsScope diagnostics = std::nullopt) {
  // Starts out empty and is filled inside the coroutine, so the runtime can pass the outcome back
  // without having to make up a result first.
  struct Holder {
    std::optional<ApiResult<FetchResult>> result;
  };
  auto runtime = request_runtime();
  // The lambda captures nothing and takes everything as parameters. A coroutine copies its
  // parameters into its own frame, while captures would stay in the temporary closure object and
  // could be gone when the coroutine resumes.
  auto held = block_on(**runtime, [](FetchOptions options, std::vector<std::uint8_t> body,
                                     std::optional<async::CancellationToken> token, SharedProgress progress,
                                     DiagnosticsScope diagnostics) -> asio::awaitable<Holder> {
    Holder out;
    out.result.emplace(co_await execute_http_request(std::move(options), std::move(body), std::move(token),
                                                     std::move(progress), std::move(diagnostics)));
    co_return out;
  }(std::move(options), std::move(body), std::move(token), std::move(progress), std::move(diagnostics)));
  // The optional is engaged here: the coroutine has no way to return a Holder other than past the
  // emplace.
  return std::move(*held.result);
}

std::string body_text(const FetchResult& result) { return std::string(result.body.begin(), result.body.end()); }

// One nginx serves all tests of a suite, since starting it for each test would be slow. The static
// pointers belong to the suite: set up once, deleted at the end. DirectRequestEntries inherits
// this fixture, and as a suite of its own it runs the set-up again and gets a fresh peer and a
// fresh file.
class ExecutorWithNginx : public ::testing::Test {
 protected:
  // The peer has to come first, because the files are written below its document root. A failed
  // ASSERT leaves the function at once, so the later steps can count on the earlier ones.
  static void SetUpTestSuite() {
    auto started = NginxPeer::start({kLocations});
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer_ = std::move(started).value().release();
    std::filesystem::create_directories(peer_->docroot() / "slow");
    // The returned text is the file's content. It is kept in big_, so that downloads are compared
    // byte for byte and not just by size.
    std::string big = vx::testing::write_random_file(peer_->docroot() / "files" / "big.bin", kBigSize, 11);
    ASSERT_EQ(big.size(), kBigSize);
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "slow" / "data.bin", std::string(200 * 1024, 's')).ok());
    // One byte over the body ceiling; sparse, so it costs no disk.
    std::ofstream(peer_->docroot() / "files" / "huge.bin").close();
    // Growing an empty file this way fills it with zeros. The ceiling is 67,108,864 bytes, as the
    // error text in the ceiling test shows, so the file has 67,108,865 and is the smallest one
    // that must be refused.
    std::filesystem::resize_file(peer_->docroot() / "files" / "huge.bin", internal::kBodyCeiling + 1);
    big_ = new std::string(std::move(big));
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete big_;
  }
  // The egress route is process-wide state. Publishing an empty one before each test keeps a route
  // set elsewhere in the process from changing where these requests go.
  void SetUp() override { egress::publish_direct_egress_route(std::nullopt); }

  // Ten seconds bound a request that hangs, so a broken case ends as a failed expectation and not
  // as a stuck run. Tests change the returned options before they run them.
  static FetchOptions get(std::string url) {
    FetchOptions options;
    options.url = std::move(url);
    options.timeout_ms = 10'000;
    return options;
  }
  static ApiResult<FetchResult> run(FetchOptions options, std::optional<async::CancellationToken> token = std::nullopt,
                                    SharedProgress progress = nullptr, std::vector<std::uint8_t> body = {}) {
    return execute(std::move(options), std::move(token), std::move(progress), std::move(body));
  }
  static std::string text(const FetchResult& result) { return std::string(result.body.begin(), result.body.end()); }

  // curl's command line on the same request: "status url" and the body.
  struct CurlAnswer {
    std::string status_and_url;
    std::string body;
  };
  // The body goes to a file and the -w text to standard output, which keeps the two apart even
  // when the body contains line ends. "--noproxy '*'" makes the reference independent of proxy
  // variables in the environment. The arguments are pasted into a shell command, so a caller has
  // to quote whatever the shell would interpret.
  static CurlAnswer curl(const std::string& arguments) {
    const vx::testing::TempDir dir("vx-curl-body");
    const auto file = dir.path() / "body";
    CurlAnswer answer;
    answer.status_and_url = shell_output("curl -s --noproxy '*' -o " + file.string() +
                                         " -w '%{http_code} %{url_effective}' " + arguments);
    std::ifstream in(file, std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(in), {});
    return answer;
  }
  static std::string status_and_url(const FetchResult& result) {
    return std::to_string(*result.status) + " " + *result.response_url;
  }

  static NginxPeer* peer_;
  static std::string* big_;
};
NginxPeer* ExecutorWithNginx::peer_ = nullptr;
std::string* ExecutorWithNginx::big_ = nullptr;

// An HTTP error status is not a failed request: 404 and 599 come back as results whose own ok flag
// is false. Error results are left for requests that got no usable answer.
TEST_F(ExecutorWithNginx, ResponsesOfAnyStatusAreSuccesses) {
  struct Case {
    std::string path;
    int status;
    bool ok;
    std::optional<std::string> status_text;
    std::string body;
  };
  // 599 has no registered reason phrase, so the status text is absent there instead of being an
  // empty or invented one.
  const Case cases[] = {
      {"/ok", 200, true, "OK", "ok\n"},
      {"/missing", 404, false, "Not Found", "nope"},
      {"/odd", 599, false, std::nullopt, "odd"},
  };
  for (const auto& c : cases) {
    auto options = get(peer_->http_url(c.path));
    // The blanks around the id are trimmed, and the result reports "r-1".
    options.request_id = "  r-1 ";
    auto result = run(options);
    ASSERT_TRUE(result.ok()) << c.path << ": " << result.error();
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(result->ok, c.ok) << c.path;
    EXPECT_EQ(result->status_text, c.status_text) << c.path;
    EXPECT_EQ(text(*result), c.body) << c.path;
    EXPECT_EQ(result->request_id, "r-1") << c.path;
    EXPECT_EQ(result->response_url, peer_->http_url(c.path)) << c.path;
  }
  // An id that is empty after trimming counts as no id; the result then has none, not an empty
  // string.
  auto blank_id = get(peer_->http_url("/ok"));
  blank_id.request_id = " \t";
  EXPECT_FALSE(run(blank_id)->request_id.has_value());

  auto cookies = run(get(peer_->http_url("/cookies")));
  ASSERT_TRUE(cookies.ok());
  // Two Set-Cookie lines have to stay two entries in the order they arrived. Joined by a comma
  // they could not be split again reliably, because cookie attributes such as Expires contain
  // commas themselves.
  std::vector<std::string> set_cookie;
  for (const auto& header : cookies->headers) {
    EXPECT_EQ(header.name, ascii_lower(header.name));
    if (header.name == "set-cookie") set_cookie.push_back(header.value);
  }
  EXPECT_EQ(set_cookie, (std::vector<std::string>{"a=1", "b=2"}));

  // The same file is fetched twice over TLS. The first attempt shows that the peer's certificate
  // is refused by default, which is what gives meaning to the success with ca_cert_pem below.
  auto big = run(get(peer_->https_url("/files/big.bin")));
  EXPECT_FALSE(big.ok()) << "the built-in anchors do not know the peer's authority";
  auto trusted = get(peer_->https_url("/files/big.bin"));
  trusted.ca_cert_pem = peer_->authority_pem();
  auto fetched = run(trusted);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(text(*fetched), *big_);
}

// With no option set, ten redirects are followed and the eleventh is an error, not a 302 handed
// back. The response URL is that of the last hop, as curl's url_effective is.
TEST_F(ExecutorWithNginx, RedirectChainsOfTenAndEleven) {
  auto ten = run(get(peer_->http_url("/r/10")));
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->response_url, peer_->http_url("/r/0"));
  auto eleven = run(get(peer_->http_url("/r/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().code, codes::kRedirectFailed);
  EXPECT_EQ(curl("-L --max-redirs 10 " + peer_->http_url("/r/10")).status_and_url, status_and_url(*ten));

  // Redirect options against curl's --max-redirs.
  struct Case {
    std::string name;
    // An empty optional leaves the executor's default in force: a limit alone does not switch
    // following off.
    std::optional<bool> follow;
    std::optional<std::uint32_t> max;
    std::string curl_arguments;
    std::optional<std::string_view> failure;
  };
  // From /r/3 three redirects are needed. A limit of 3 reaches /r/0, a limit of 2 fails at the
  // third hop, and a limit of 0 fails at the first. Following switched off is different: the 302
  // itself is the answer, whatever the limit says. curl without -L does the same, hence the empty
  // arguments in the first case.
  const Case cases[] = {
      {"follow none", false, 5, "", std::nullopt},
      {"three of three", std::nullopt, 3, "-L --max-redirs 3", std::nullopt},
      {"two of three", std::nullopt, 2, "", codes::kRedirectFailed},
      {"zero", std::nullopt, 0, "", codes::kRedirectFailed},
  };
  for (const auto& c : cases) {
    auto options = get(peer_->http_url("/r/3"));
    options.follow_redirects = c.follow;
    options.max_redirects = c.max;
    auto result = run(options);
    // Failing cases are judged by their code alone and skip the comparison with curl, so their
    // empty curl arguments are not used.
    if (c.failure) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().code, *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    const auto reference = curl(c.curl_arguments + " " + peer_->http_url("/r/3"));
    EXPECT_EQ(status_and_url(*result), reference.status_and_url) << c.name;
    EXPECT_EQ(text(*result), reference.body) << c.name;
  }
  auto no_follow = get(peer_->http_url("/r/1"));
  no_follow.follow_redirects = false;
  auto kept = run(no_follow);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_FALSE(kept->ok);
  EXPECT_EQ(kept->status_text, "Found");
}

TEST_F(ExecutorWithNginx, MethodHeadersVersionsAndEncodings) {
  // Each call starts from fresh options, so one case's changes cannot leak into the next.
  auto echo = [&](auto change) {
    auto options = get(peer_->http_url("/echo"));
    change(options);
    return run(options);
  };
  auto post = echo([](FetchOptions& o) { o.method = "post"; });
  ASSERT_TRUE(post.ok());
  // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(text(*post).rfind("POST HTTP/1.1", 0), 0u) << text(*post);
  EXPECT_NE(text(*post).find("accept=*/*"), std::string::npos) << "the client's default accept header";
  // Two rules in one answer. Header names compare without regard to case and the later entry
  // replaces the earlier, so X-A: 1 and x-a: 2 arrive as a=2. An Accept-Encoding given as a header
  // wins over the accept_encoding option, so "br" arrives and not "gzip".
  auto headers = echo([](FetchOptions& o) {
    o.headers = std::vector<Header>{{"X-A", "1"}, {"x-a", "2"}, {"Accept-Encoding", "br"}};
    o.accept_encoding = " gzip ";
  });
  ASSERT_TRUE(headers.ok());
  EXPECT_NE(text(*headers).find("a=2 ae=br"), std::string::npos) << text(*headers);
  // Without a header of that name the option applies, trimmed to "gzip".
  auto encoding = echo([](FetchOptions& o) { o.accept_encoding = " gzip "; });
  EXPECT_NE(text(*encoding).find("ae=gzip"), std::string::npos);

  struct Failing {
    std::string name;
    std::function<void(FetchOptions&)> change;
    std::string_view code;
    std::string message;
  };
  // Messages are compared whole, including what they echo. The explicit lengths keep the text
  // behind an embedded NUL: "invalid method: " has 16 bytes and "GE\0T" has 4, which gives 20; for
  // the header name it is 21 plus 5, so 26. An ordinary header's value is quoted in the message,
  // while Authorization's is replaced by a mask, so that credentials stay out of error texts.
  const Failing failing[] = {
      {"spaced method", [](FetchOptions& o) { o.method = "GE T"; }, codes::kInvalidArgument, "invalid method: GE T"},
      {"blank method", [](FetchOptions& o) { o.method = "  "; }, codes::kInvalidArgument, "invalid method:   "},
      // Upper-cased, never trimmed.
      {"padded method", [](FetchOptions& o) { o.method = " post "; }, codes::kInvalidArgument,
       "invalid method:  POST "},
      // A NUL is no token byte: handed on as a C string, the method would be
      // cut to "GE" and the header name to "X-A".
      {"NUL in the method", [](FetchOptions& o) { o.method = std::string("GE\0T", 4); }, codes::kInvalidArgument,
       std::string("invalid method: GE\0T", 20)},
      {"NUL in a header name", [](FetchOptions& o) { o.headers = std::vector<Header>{{std::string("X-A\0B", 5), "1"}}; },
       codes::kInvalidArgument, std::string("invalid header name: X-A\0B", 26)},
      {"line feed", [](FetchOptions& o) { o.headers = std::vector<Header>{{"X-A", "1\nX-B: 2"}}; },
       codes::kInvalidArgument, "invalid header value: X-A=1\nX-B: 2"},
      {"secret", [](FetchOptions& o) { o.headers = std::vector<Header>{{"Authorization", "Bearer a\r\n"}}; },
       codes::kInvalidArgument, "invalid header value: Authorization=<masked>"},
      // Two bad options: the client's overrides, then the method, then the
      // pins, then the headers.
      {"method before pins",
       [](FetchOptions& o) {
         o.method = "GE T";
         o.pinned_public_keys = std::vector<std::string>{"abc"};
       },
       codes::kInvalidArgument, "invalid method: GE T"},
      {"ipOverride before pins",
       [](FetchOptions& o) {
         o.ip_override = "nope";
         o.pinned_public_keys = std::vector<std::string>{"abc"};
       },
       codes::kInvalidArgument, "invalid ipOverride: not an IP address"},
      {"pins before headers",
       [](FetchOptions& o) {
         o.pinned_public_keys = std::vector<std::string>{"abc"};
         o.headers = std::vector<Header>{{"X A", "1"}};
       },
       codes::kInvalidArgument, "invalid pinned public key: abc"},
  };
  // This peer sends nothing; it is here for its connection counter, read once the malformed
  // requests have run.
  ScriptedTcpPeer silent([](int, const std::string&) {});
  for (const auto& f : failing) {
    auto options = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    f.change(options);
    auto result = run(options);
    ASSERT_FALSE(result.ok()) << f.name;
    EXPECT_EQ(result.error(), (ApiError{f.code, f.message})) << f.name;
  }
  auto broken_encoding = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  // A control byte is not allowed in a header value. For this option it shows up when the request
  // is built, so the code is kRequestBuildFailed, whereas a bad entry in the headers list gives
  // kInvalidArgument. The escape ends after \x01, since "i" is not a hexadecimal digit.
  broken_encoding.accept_encoding = "gz\x01ip";
  auto refused = run(broken_encoding);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, codes::kRequestBuildFailed);
  EXPECT_EQ(silent.connections(), 0) << "nothing malformed reaches the network";

  struct Version {
    std::string name;
    // A function and not a string, so that each URL is made when its case runs.
    std::function<std::string()> url;
    std::optional<std::string> version;
    std::string protocol;
  };
  // The version names compare without regard to case but are not trimmed. "HTTP2" selects HTTP/2,
  // while " http2" with its leading blank is not recognised and leaves the choice automatic, which
  // is HTTP/1.1 on a plain connection. Over TLS the automatic choice ends at HTTP/2. On a plain
  // URL "http2" means speaking HTTP/2 from the first byte, which is why that case has a port of
  // its own.
  const Version versions[] = {
      {"tls automatic", [&] { return peer_->https_url("/echo"); }, std::nullopt, "HTTP/2.0"},
      {"tls http1.1", [&] { return peer_->https_url("/echo"); }, "http1.1", "HTTP/1.1"},
      {"tls http1", [&] { return peer_->https_url("/echo"); }, "http1", "HTTP/1.1"},
      {"tls upper case", [&] { return peer_->https_url("/echo"); }, "HTTP2", "HTTP/2.0"},
      {"h2c prior knowledge", [&] { return "http://127.0.0.1:" + std::to_string(peer_->h2c_port()) + "/echo"; }, "http2",
       "HTTP/2.0"},
      {"h1 automatic", [&] { return peer_->http_url("/echo"); }, " http2", "HTTP/1.1"},
  };
  for (const auto& v : versions) {
    auto options = get(v.url());
    options.http_version = v.version;
    options.ca_cert_pem = peer_->authority_pem();
    auto result = run(options);
    ASSERT_TRUE(result.ok()) << v.name << ": " << result.error();
    EXPECT_EQ(text(*result).rfind("GET " + v.protocol, 0), 0u) << v.name << ": " << text(*result);
  }
}

TEST_F(ExecutorWithNginx, OverridesAgreeWithCurl) {
  const std::string port = std::to_string(peer_->http_port());
  // "ipOverride" beside --resolve.
  auto override = get("http://api.vx.invalid:" + port + "/host");
  override.ip_override = " 127.0.0.1 ";
  auto resolved = run(override);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  const auto by_curl = curl("--resolve api.vx.invalid:" + port + ":127.0.0.1 http://api.vx.invalid:" + port + "/host");
  EXPECT_EQ(status_and_url(*resolved), by_curl.status_and_url);
  EXPECT_EQ(text(*resolved), by_curl.body);

  // "connectTo" beside --connect-to, with an address and with a name.
  for (const std::string target : {"127.0.0.1", "localhost"}) {
    // The URL has no port and so means port 80; the connection still has to reach the peer's real
    // port, which only the entry names. The first entry is for another host and leads to a
    // documentation address, so using it by mistake would fail. The second matches although its
    // host is in upper case.
    auto connect = get("http://api.vx.invalid/host");
    connect.connect_to = std::vector<std::string>{"other.vx.invalid:192.0.2.1:1", "API.VX.INVALID:" + target + ":" + port};
    auto connected = run(connect);
    ASSERT_TRUE(connected.ok()) << target << ": " << connected.error();
    // curl's form has four parts: host, port, target host and target port. The empty second part
    // stands for any port, which matches the three-part entries used here.
    const auto reference = curl("--connect-to api.vx.invalid::" + target + ":" + port + " http://api.vx.invalid/host");
    EXPECT_EQ(status_and_url(*connected), reference.status_and_url) << target;
    EXPECT_EQ(text(*connected), reference.body) << target;
  }
  // A connectTo entry for the same host wins over ipOverride.
  auto both = get("http://api.vx.invalid:" + port + "/host");
  both.ip_override = "192.0.2.1";
  both.connect_to = std::vector<std::string>{"api.vx.invalid:127.0.0.1:" + port};
  EXPECT_TRUE(run(both).ok());

  struct Failing {
    std::string name;
    std::function<void(FetchOptions&)> change;
    std::string_view code;
  };
  // An override must be a bare address, so one with a port is refused. The list of entries is
  // checked as well: "bad" fails the request although the entry after it fits the host. A target
  // name that does not resolve has a code of its own, which tells it apart from malformed input.
  const Failing failing[] = {
      {"override not an address", [](FetchOptions& o) { o.ip_override = "192.0.2.10:443"; }, codes::kInvalidArgument},
      {"override, URL without host", [](FetchOptions& o) { o.url = "no url"; o.ip_override = "127.0.0.1"; },
       codes::kInvalidArgument},
      {"malformed entry first", [](FetchOptions& o) { o.connect_to = std::vector<std::string>{"bad", "api.vx.invalid:127.0.0.1:1"}; },
       codes::kInvalidArgument},
      {"target does not resolve", [](FetchOptions& o) { o.connect_to = std::vector<std::string>{"api.vx.invalid:nothing.vx.invalid:80"}; },
       codes::kDnsResolveFailed},
      {"bad pem", [](FetchOptions& o) { o.ca_cert_pem = "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n"; },
       codes::kInvalidArgument},
  };
  for (const auto& f : failing) {
    auto options = get("http://api.vx.invalid/host");
    f.change(options);
    auto result = run(options);
    ASSERT_FALSE(result.ok()) << f.name;
    EXPECT_EQ(result.error().code, f.code) << f.name << ": " << result.error();
  }
}

TEST_F(ExecutorWithNginx, TrustPinsAndInsecureRequests) {
  // A pin is the base64 text of the SHA-256 digest over the public key in DER form, as curl's
  // --pinnedpubkey takes it. "-w0" stops base64 from wrapping or ending the text with a line feed,
  // which would otherwise become part of the pin.
  const std::string pin = "sha256//" + shell_output("openssl x509 -in " + peer_->server_certificate().string() +
                                                    " -pubkey -noout | openssl pkey -pubin -outform der | "
                                                    "openssl dgst -sha256 -binary | base64 -w0");
  auto pinned = get(peer_->https_url("/ok"));
  pinned.ca_cert_pem = peer_->authority_pem();
  // An empty entry beside the real pin neither matches by itself nor spoils the list: one matching
  // pin is enough.
  pinned.pinned_public_keys = std::vector<std::string>{"", pin};
  auto matched = run(pinned);
  ASSERT_TRUE(matched.ok()) << matched.error();
  const auto reference = curl("--cacert " + peer_->authority_certificate().string() + " --pinnedpubkey '" + pin + "' " +
                              peer_->https_url("/ok"));
  EXPECT_EQ(status_and_url(*matched), reference.status_and_url);
  EXPECT_EQ(text(*matched), reference.body);

  // 32 bytes is the length of a SHA-256 digest, so this pin is well formed and passes the option
  // checks. It is then refused during the handshake, which is why the code is kRequestFailed and
  // not kInvalidArgument.
  const std::string wrong = "sha256//" + base64_encode(std::string(32, '\x01'));
  pinned.pinned_public_keys = std::vector<std::string>{wrong};
  auto mismatch = run(pinned);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code, codes::kRequestFailed);
  // curl prints 000 as the status when it received no HTTP response at all.
  EXPECT_EQ(curl("--cacert " + peer_->authority_certificate().string() + " --pinnedpubkey '" + wrong + "' " +
                 peer_->https_url("/ok"))
                .status_and_url.substr(0, 3),
            "000")
      << "curl refuses the same pin";
  auto plain = get(peer_->http_url("/ok"));
  plain.pinned_public_keys = std::vector<std::string>{pin};
  EXPECT_EQ(run(plain).error().code, codes::kRequestBuildFailed) << "a pin cannot hold without TLS";
  // The URL is still plain HTTP here, yet the answer is kInvalidArgument: a pin's form is checked
  // before the question whether the request uses TLS.
  plain.pinned_public_keys = std::vector<std::string>{"md5//abc"};
  EXPECT_EQ(run(plain).error().code, codes::kInvalidArgument);

  // Certificate checks off: logged, and the self-signed server is accepted.
  std::vector<std::string> warnings;
  // Log records may arrive from the threads that run the request, so the list is locked both in
  // the sink and when it is read.
  std::mutex warnings_mutex;
  const int sink = log::add_sink([&](const log::Record& record) {
    if (record.level != log::Level::kWarn) return;
    std::lock_guard lock(warnings_mutex);
    warnings.emplace_back(record.message);
  });
  auto insecure = get("https://127.0.0.1:" + std::to_string(peer_->bad_tls_port()) + "/ok?token=secret");
  EXPECT_FALSE(run(insecure).ok());
  insecure.allow_insecure = true;
  auto accepted = run(insecure);
  // The sink refers to local variables of this test. It has to go before the first ASSERT that
  // could return early, or a later record would be written into a dead list.
  log::remove_sink(sink);
  log::reset_sinks();
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(text(*accepted), "ok\n");
  std::lock_guard lock(warnings_mutex);
  // Exactly one warning: the refused request before it logs none, and the accepted one logs a
  // single line.
  ASSERT_EQ(warnings.size(), 1u);
}

TEST_F(ExecutorWithNginx, SharedClientKeepsConnectionsAndIgnoresProxies) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen on port 1, so a client that honoured the proxy variables would
  // fail here. The variables are removed again before the first ASSERT, because an early return
  // would leave them set for the rest of the process.
  auto first = run(get(peer_->http_url("/conn")));
  auto second = run(get(peer_->http_url("/conn")));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(text(*first), text(*second)) << "requests without overrides share the client's connections";
  auto dedicated = get(peer_->http_url("/conn"));
  // A connect timeout counts as an override, so this request gets its own client with its own
  // connections, and nginx reports another connection number.
  dedicated.connect_timeout_ms = 5000;
  EXPECT_NE(text(*run(dedicated)), text(*first)) << "a request with overrides has a client of its own";
}

// Its error text turns up behind the fixed lead in the message that the caller sees.
Result<std::shared_ptr<egress::HttpClient>> failing_builder() { return make_error("tls", "no client today"); }

TEST_F(ExecutorWithNginx, FailedSharedClientBuildIsTriedAgain) {
  // In a full run earlier tests have already built the shared client. The failure expected below
  // therefore relies on the setter making the next request build again instead of using the client
  // it has.
  internal::set_shared_client_builder(&failing_builder);
  auto failed = run(get(peer_->http_url("/ok")));
  // Restored before any ASSERT can return, so that the failing builder does not outlast this test.
  internal::set_shared_client_builder(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (ApiError{codes::kClientBuildFailed, "HTTP client could not be built: no client today"}))
      << "the lead of every client's build failure";
  EXPECT_TRUE(run(get(peer_->http_url("/ok"))).ok());
}

// Atomic because the builder runs on whichever thread happens to build the client.
std::atomic<int> shared_builds{0};
Result<std::shared_ptr<egress::HttpClient>> counting_builder() {
  ++shared_builds;
  // Slow enough that every other request asks while this build runs.
  std::this_thread::sleep_for(50ms);
  return internal::build_shared_http_client();
}

// Eight threads send their first request at about the same time. They have to share one build: the
// others wait for the one under way and then use its client, so eight successes go with a count of
// one.
TEST_F(ExecutorWithNginx, RequestsStartingTogetherBuildTheSharedClientOnce) {
  internal::set_shared_client_builder(&counting_builder);
  // Reset before the first thread starts, so that a repeated run of this test in one process
  // counts from zero again.
  shared_builds = 0;
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (run(get(peer_->http_url("/ok"))).ok()) ++succeeded;
    });
  }
  for (auto& caller : callers) vx::testing::join_within_limit(caller, "the calling threads");
  internal::set_shared_client_builder(nullptr);
  EXPECT_EQ(succeeded, 8);
  EXPECT_EQ(shared_builds, 1);
}

TEST_F(ExecutorWithNginx, BodyCeilingProgressAndCancellation) {
  auto huge = run(get(peer_->http_url("/files/huge.bin")));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().code, codes::kResponseReadFailed);
  EXPECT_NE(huge.error().message.find("exceeds 67108864 bytes"), std::string::npos) << huge.error();

  // The observer runs while the request does; the list is read only after run has returned, so it
  // needs no lock here.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto progress = std::make_shared<const ProgressCallback>(
      [&](std::uint64_t received, std::optional<std::uint64_t> total) { calls.emplace_back(received, total); });
  auto streamed = run(get(peer_->http_url("/files/big.bin")), std::nullopt, progress);
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(text(*streamed), *big_);
  ASSERT_FALSE(calls.empty());
  // The last report has to carry the full size both as received and as total, 1,048,576 each.
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{kBigSize}, std::optional<std::uint64_t>(kBigSize)));

  // A token fired while the body streams ends the request; the observer is
  // not called again.
  async::CancellationToken token;
  std::atomic<int> seen{0};
  // The token is fired from inside the second report, with most of the file still to come at the
  // limited rate. The counter has to stay at 2 afterwards: chunks that arrive after the
  // cancellation must not be reported.
  auto counting = std::make_shared<const ProgressCallback>([&](std::uint64_t, std::optional<std::uint64_t>) {
    if (++seen == 2) token.cancel();
  });
  // The whole file would take longer than the ten-second limit from get, so the code also shows
  // that it was the token and not the time limit that ended the request.
  auto cancelled = run(get(peer_->http_url("/slow/data.bin")), token, counting);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), request_cancelled_error());
  EXPECT_EQ(seen.load(), 2);

  // A fired token: nothing is sent.
  ScriptedTcpPeer counter([](int, const std::string&) {});
  async::CancellationToken fired;
  fired.cancel();
  EXPECT_EQ(run(get("http://127.0.0.1:" + std::to_string(counter.port()) + "/"), fired).error(),
            request_cancelled_error());
  EXPECT_EQ(counter.connections(), 0);
}

// Answers no real server gives, from a scripted one.
TEST(ExecutorWithScriptedServer, AnnouncedLengthsAndOddValues) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::uint64_t> announced;
  };
  // A length that cannot be read as a whole number is treated as not announced.
  // 18446744073709551616 is one more than a 64-bit unsigned value can hold, and it must become
  // "unknown" instead of wrapping round to 0. A leading plus sign and blanks at the end are
  // accepted, a word after the number is not.
  const Case cases[] = {
      {"plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +12\r\nConnection: close\r\n\r\nhello world!", 12},
      {"trailing blank", "HTTP/1.1 200 OK\r\nContent-Length: 12 \r\nConnection: close\r\n\r\nhello world!", 12},
      {"word after", "HTTP/1.1 200 OK\r\nContent-Length: 12 bytes\r\nConnection: close\r\n\r\nhello world!",
       std::nullopt},
      {"two to the 64",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\nConnection: close\r\n\r\nhello world!",
       std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedTcpPeer peer([&](int fd, const std::string&) { send_all(fd, c.reply); });
    FetchOptions options;
    options.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    options.timeout_ms = 5000;
    std::optional<std::uint64_t> announced;
    // Kept apart from the announced length, because an empty length alone would not tell an
    // observer that was called without a total from one that was not called.
    bool called = false;
    auto progress = std::make_shared<const ProgressCallback>([&](std::uint64_t, std::optional<std::uint64_t> total) {
      called = true;
      announced = total;
    });
    auto result = execute(options, std::nullopt, progress);
    // The client itself refuses some framings; the answer is then one clean
    // failure, never a crash or a huge reservation.
    if (!result.ok()) {
      EXPECT_TRUE(result.error().code == codes::kRequestFailed || result.error().code == codes::kResponseReadFailed)
          << c.name << ": " << result.error();
      continue;
    }
    EXPECT_EQ(body_text(*result), "hello world!") << c.name;
    EXPECT_TRUE(called) << c.name;
    // The announced length is ours to read from the header, not the client's.
    std::optional<std::uint64_t> header_length;
    for (const auto& h : result->headers) {
      // Reads the header again with the executor's own parser. The total given to the observer
      // must agree with it, so both are compared with the same expected value.
      if (h.name == "content-length") header_length = internal::parse_content_length(h.value);
    }
    EXPECT_EQ(header_length, c.announced) << c.name;
    EXPECT_EQ(announced, c.announced) << c.name;
  }

  // Header values with bytes beyond ASCII, here the two UTF-8 bytes of an accented letter, come
  // out as empty text instead of failing the whole response. A tab inside a value is legal and
  // kept.
  ScriptedTcpPeer high([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nX-High: caf\xc3\xa9\r\nX-Low: a\tb\r\nContent-Length: 0\r\n\r\n");
  });
  FetchOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(high.port()) + "/";
  auto listed = execute(options);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::map<std::string, std::string> values;
  for (const auto& h : listed->headers) values[h.name] = h.value;
  EXPECT_EQ(values["x-high"], "");
  EXPECT_EQ(values["x-low"], "a\tb");
  EXPECT_TRUE(listed->body.empty());
}

TEST(ExecutorWithScriptedServer, HugeAnnouncedLengthReservesLittle) {
  // Announces 8 EiB and sends three bytes: the reservation stays small and
  // the short body is a read failure.
  ScriptedTcpPeer liar([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc");
    ::shutdown(fd, SHUT_WR);
  });
  FetchOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(liar.port()) + "/";
  options.timeout_ms = 5000;
  // The request runs once without and once with an observer, since a body may be collected
  // differently when its progress is reported; the outcome has to be the same.
  for (bool streamed : {false, true}) {
    auto progress = streamed ? std::make_shared<const ProgressCallback>([](std::uint64_t, std::optional<std::uint64_t>) {})
                             : nullptr;
    auto result = execute(options, std::nullopt, progress);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, codes::kResponseReadFailed) << result.error();
  }
}

TEST(ExecutorWithScriptedServer, StallsEndInTimeOutsAndTokensEndThemEarly) {
  // Declared before the peers, whose handlers read it, so it is still alive when they are
  // destroyed.
  std::atomic<bool> release{false};
  ScriptedTcpPeer no_head([&](int, const std::string&) {
    vx::testing::wait_until_within_limit([&] { return release.load(); }, "`release.load()`");
  });
  // Sends 4 of the 100 announced bytes and then nothing, so the time limit expires in the middle
  // of the body, after a complete head.
  ScriptedTcpPeer stalled_body([&](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    vx::testing::wait_until_within_limit([&] { return release.load(); }, "`release.load()`");
  });
  FetchOptions head_options;
  head_options.url = "http://127.0.0.1:" + std::to_string(no_head.port()) + "/";
  head_options.timeout_ms = 300;
  auto no_answer = execute(head_options);
  ASSERT_FALSE(no_answer.ok());
  EXPECT_EQ(no_answer.error().code, codes::kRequestTimeout);
  // A time-out has one code but two texts: this one while waiting for the head, "response body
  // timed out" once the body has begun.
  EXPECT_EQ(no_answer.error().message.rfind("request timed out: detail=", 0), 0u) << no_answer.error();

  FetchOptions body_options;
  body_options.url = "http://127.0.0.1:" + std::to_string(stalled_body.port()) + "/stalled?secret=1";
  body_options.timeout_ms = 300;
  auto partial = execute(body_options);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().code, codes::kRequestTimeout);
  EXPECT_EQ(partial.error().message.rfind("response body timed out: ", 0), 0u) << partial.error();
  EXPECT_EQ(partial.error().message.find("secret"), std::string::npos) << "no query in messages";

  // Without a time limit, the token ends the wait for the head at once.
  head_options.timeout_ms.reset();
  async::CancellationToken token;
  // The token is captured by copy. Copies share one state, so firing this one ends the request
  // that holds another.
  std::thread firer([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = execute(head_options, token);
  // Joined, and the peers released, before the first ASSERT below: destroying a thread that is
  // still joinable would end the whole process.
  vx::testing::join_within_limit(firer, "the thread that fires the token");
  release.store(true);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), request_cancelled_error());
  // The bound is generous so that a slow machine does not fail the test; it only has to tell an
  // ended wait from an endless one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the head has no time limit: only the token ends it";
}

// Each chunk leaves the peer once the one before it has been reported.
TEST(ExecutorWithScriptedServer, ProgressFollowsTheChunksAsTheyCome) {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // The handler runs on the peer's thread while the observer runs on the request's side, so the
  // mutex guards the list and the condition variable hands the turn back and forth.
  ScriptedTcpPeer chunks([&](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n");
    std::size_t sent = 0;
    for (std::size_t size : {10u, 20u, 5u}) {
      {
        std::unique_lock lock(mutex);
        // Before chunk n is sent, n-1 reports must have come in. The first chunk goes out at once,
        // because 0 >= 0 holds. Without this wait the network could join two chunks into one read,
        // and the list of reports would vary from run to run.
        vx::testing::wait_within_limit(reported, lock, [&] { return calls.size() >= sent; }, "`calls.size() >= sent`");
      }
      send_all(fd, std::string(size, 'c'));
      ++sent;
    }
  });
  FetchOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(chunks.port()) + "/";
  auto progress =
      std::make_shared<const ProgressCallback>([&](std::uint64_t received, std::optional<std::uint64_t> total) {
        std::lock_guard lock(mutex);
        calls.emplace_back(received, total);
        reported.notify_all();
      });
  auto result = execute(options, std::nullopt, progress);
  ASSERT_TRUE(result.ok()) << result.error();
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  // The reports are running totals, not chunk sizes: 10, then 10 + 20 = 30, then 30 + 5 = 35, each
  // with the announced 35.
  EXPECT_EQ(calls, (std::vector<Call>{{10, 35}, {30, 35}, {35, 35}}));
}

TEST(ExecutorWithScriptedServer, ACallersContentLengthMustMatchTheBody) {
  std::vector<std::string> heads;
  std::mutex mutex;
  ScriptedTcpPeer recorder([&](int fd, const std::string& head) {
    {
      std::lock_guard lock(mutex);
      heads.push_back(head);
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  FetchOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(recorder.port()) + "/";
  options.method = "POST";
  // The caller's own length equals the size of the body and is accepted.
  options.headers = std::vector<Header>{{"Content-Length", "5"}};
  const std::vector<std::uint8_t> five{'a', 'b', 'c', 'd', 'e'};
  auto sent = execute(options, std::nullopt, nullptr, five);
  ASSERT_TRUE(sent.ok()) << sent.error();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), 1u);
    std::size_t lengths = 0;
    // Counts the occurrences of the header. The step in the loop head moves one character past the
    // match just found; without it, find would return the same place for ever. The head is lowered
    // first because the spelling of the name on the wire is not fixed.
    for (std::size_t at = 0; (at = ascii_lower(heads[0]).find("content-length:", at)) != std::string::npos; ++at) {
      ++lengths;
    }
    // The client knows the length of the body as well. The header may still appear only once, as a
    // repeated Content-Length makes the framing of a request ambiguous.
    EXPECT_EQ(lengths, 1u) << heads[0];
  }
  // Six against five bytes is refused before a connection is opened: the recorder still counts
  // only the one from the first request.
  options.headers = std::vector<Header>{{"Content-Length", "6"}};
  auto refused = execute(options, std::nullopt, nullptr, five);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (ApiError{codes::kInvalidArgument, "invalid header value: Content-Length=6"}));
  EXPECT_EQ(recorder.connections(), 1);
}

}  // namespace
}  // namespace vx::api

namespace vx::api {
namespace {

// A one-answer server on a chosen address and port (ScriptedTcpPeer binds
// 127.0.0.1 only): two of them on one port tell the attempts apart.
class FixedAddressPeer {
 public:
  // Binds and listens in the constructor, so that a request made right afterwards finds the port
  // open. A failure is kept in ok(), which a test has to check first; the thread is started either
  // way and ends as soon as accept fails.
  FixedAddressPeer(const char* address, std::uint16_t port, std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    // Close-on-exec keeps the socket from being inherited by the commands and servers that these
    // tests start, which could otherwise hold the port open.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 && ::listen(listener_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one after the other on this thread. The loop ends when the
        // destructor shuts the listener down and accept returns an error.
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++connections_;
        char buffer[4096];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        // A stalling peer accepts and reads the request but sends nothing until it is destroyed,
        // so the client sees an open connection without an answer.
        if (stall_) {
          vx::testing::wait_until_within_limit([&] { return stopping_.load(); }, "`stopping_.load()`");
        } else {
          send_all(fd, reply_);
        }
        ::close(fd);
      }
    });
  }
  // The order matters. The flag first lets a stalled handler go on, the shutdown then wakes a
  // waiting accept, and the join comes last, so the thread has stopped using the members before
  // they are destroyed.
  ~FixedAddressPeer() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    vx::testing::join_within_limit(thread_, "the fixed-address peer's thread");
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_.load(); }

 private:
  std::string reply_;
  bool stall_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The body names the server that gave it. Content-Length is 6, the length of "second".
constexpr const char* kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond";

// Works as execute above does, but enters one level higher, at the function that goes through the
// DNS candidates, with an empty body, no token and no observer.
ApiResult<FetchResult> with_candidates(FetchOptions options) {
  struct Holder {
    std::optional<ApiResult<FetchResult>> result;
  };
  auto held = block_on(**request_runtime(), [](FetchOptions options) -> asio::awaitable<Holder> {
    Holder out;
    out.result.emplace(co_await request_with_dns_deadline(std::move(options), {}, std::nullopt, nullptr));
    co_return out;
  }(std::move(options)));
  return std::move(*held.result);
}

TEST(AttemptsOverCandidates, OnlyFailuresAndTimeOutsMoveOn) {
  const std::uint16_t port = vx::testing::free_tcp_port();
  const std::string url = "http://candidates.vx.invalid:" + std::to_string(port) + "/";
  FixedAddressPeer second("127.0.0.2", port, kOkReply);
  ASSERT_TRUE(second.ok());
  {
    // Nothing listens on the first address: a failure, then the second.
    FetchOptions options;
    options.url = url;
    options.dns.dns_candidates = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    auto result = with_candidates(options);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(body_text(*result), "second");
  }
  {
    FixedAddressPeer first("127.0.0.1", port, "", true);
    ASSERT_TRUE(first.ok());
    FetchOptions options;
    options.url = url;
    // The first address uses up the 200 ms. The second still gets its answer through, so the limit
    // holds for each attempt and not for the sum of them.
    options.timeout_ms = 200;
    options.dns.dns_candidates = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    auto result = with_candidates(options);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(body_text(*result), "second") << "a time-out moves on too";
  }
  {
    // The redirect points back to the same URL. With one redirect allowed, the first 302 is
    // followed and the second goes over the limit. The server did answer, so the next candidate
    // would not help and must not be asked.
    FixedAddressPeer first("127.0.0.1", port,
                           "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(first.ok());
    // The second server has already served the blocks above, so the check compares with this count
    // and not with zero.
    const int before = second.connections();
    FetchOptions options;
    options.url = url;
    options.max_redirects = 1;
    options.dns.dns_candidates = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    auto result = with_candidates(options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, codes::kRedirectFailed);
    EXPECT_EQ(second.connections(), before) << "any other failure ends the request at once";
  }
}

// The five entries as the module calls them.
struct EntryAnswer {
  Json document;
  std::string body;
  // Recorded separately, because an empty text alone would not show whether the entry returned a
  // null pointer or a pointer to nothing.
  bool body_pointer_null = false;
};

// Copies both parts of the answer and then releases them, so tests cannot leak or use native
// memory. Parsing comes before native_string_free and copying before api_client_bytes_free. The
// body is released with the very length and capacity it came with, and a null body is passed on as
// well, with both at zero.
EntryAnswer call_execute(const char* options, ApiClientHttpRequest* request, std::string_view body = {}) {
  auto response = api_client_http_execute(options, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                          request);
  EntryAnswer answer;
  answer.document = Json::parse(response.result_json);
  native_string_free(response.result_json);
  answer.body_pointer_null = response.body == nullptr;
  if (response.body) answer.body.assign(reinterpret_cast<const char*>(response.body), response.body_len);
  EXPECT_TRUE(response.body != nullptr || (response.body_len == 0 && response.body_capacity == 0));
  api_client_bytes_free(response.body, response.body_len, response.body_capacity);
  return answer;
}

class DirectRequestEntries : public ExecutorWithNginx {};

TEST_F(DirectRequestEntries, ReservationsAndTheirFailures) {
  const std::string ok_options = R"({"url":")" + peer_->http_url("/ok") + R"(","requestId":"abc"})";
  // U+3000 is the ideographic space. It is trimmed like an ASCII blank, so the reservation is for
  // "abc" and fits the options.
  ApiClientHttpRequest* handle = api_client_http_prepare("  abc\u3000");
  ASSERT_NE(handle, nullptr);
  auto answer = call_execute(ok_options.c_str(), handle);
  EXPECT_EQ(answer.document["requestId"], "abc");
  EXPECT_EQ(answer.document["ok"], true);
  EXPECT_EQ(answer.document["status"], 200);
  EXPECT_EQ(answer.document["statusText"], "OK");
  EXPECT_EQ(answer.body, "ok\n");

  struct Case {
    std::string name;
    const char* options;
    ApiClientHttpRequest* handle;
    // An ordered document compares its members in order, so these expectations also fix the
    // sequence in which the answer writes its fields.
    Json expected;
  };
  const std::string mismatch = R"({"url":")" + peer_->http_url("/ok") + R"(","requestId":"abd"})";
  const std::string no_id = R"({"url":")" + peer_->http_url("/ok") + R"("})";
  // The byte 0xFF does not occur in valid UTF-8, so this text has to be refused before it is
  // parsed as JSON.
  const std::string bad_utf8 = std::string(R"({"url":")") + "\xff" + R"("})";
  // One reservation serves every case and still works afterwards: failed calls do not use it up.
  // The answer carries a request id only if the options could be read and had one, as in "other
  // id". In the unreadable text the value 1 is the eighth character, hence column 8. Options
  // without an id do not fit a reservation that has one.
  const Case cases[] = {
      {"null options", nullptr, handle,
       Json{{"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"}, {"errorMessage", "null pointer"}}},
      {"not utf-8", bad_utf8.c_str(), handle,
       Json{{"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"}, {"errorMessage", "invalid utf8"}}},
      {"no reservation", ok_options.c_str(), nullptr,
       Json{{"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"},
            {"errorMessage", "Missing request reservation"}}},
      {"unreadable", "{\"url\":1}", handle,
       Json{{"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"},
            {"errorMessage", "invalid request options: invalid type: integer `1`, expected a string at line 1 column 8"}}},
      {"other id", mismatch.c_str(), handle,
       Json{{"requestId", "abd"}, {"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"},
            {"errorMessage", "Request reservation mismatch"}}},
      {"id missing", no_id.c_str(), handle,
       Json{{"ok", false}, {"headers", Json::array()}, {"errorCode", "invalid_argument"},
            {"errorMessage", "Request reservation mismatch"}}},
  };
  for (const auto& c : cases) {
    auto failed = call_execute(c.options, c.handle);
    EXPECT_EQ(failed.document, c.expected) << c.name << ": " << failed.document.dump();
    EXPECT_TRUE(failed.body_pointer_null) << c.name;
    // The entry's work on a text it has read answers the same.
    if (c.options == nullptr || c.options == bad_utf8.c_str()) continue;
    auto answer = execute_http_entry(c.options, {}, c.handle);
    EXPECT_EQ(Json::parse(answer.result_json), c.expected) << c.name << ": " << answer.result_json;
    EXPECT_TRUE(answer.body.empty()) << c.name;
  }
  const auto whole = execute_http_entry(ok_options, {}, handle);
  EXPECT_EQ(Json::parse(whole.result_json)["status"], 200) << whole.result_json;
  EXPECT_EQ(std::string(whole.body.begin(), whole.body.end()), "ok\n");
  api_client_http_free(handle);

  // A reservation without an id runs requests without one.
  ApiClientHttpRequest* anonymous = api_client_http_prepare(" \t");
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(call_execute(no_id.c_str(), anonymous).document["status"], 200);
  api_client_http_cancel(anonymous);  // no token: nothing happens
  EXPECT_EQ(call_execute(no_id.c_str(), anonymous).document["status"], 200);
  api_client_http_free(anonymous);
  EXPECT_EQ(api_client_http_prepare(nullptr), nullptr);
  EXPECT_EQ(api_client_http_prepare("\xff"), nullptr);
  // The entries for freeing and cancelling take null as a call with nothing to do, so a caller may
  // pass on the result of a failed prepare.
  api_client_http_free(nullptr);
  api_client_http_cancel(nullptr);
  api_client_http_cancel_by_id(nullptr);
}

TEST_F(DirectRequestEntries, CancelledByHandleAndById) {
  const std::string slow = R"({"url":")" + peer_->http_url("/slow/data.bin") + R"(","requestId":"slow-1"})";
  for (int by_id = 0; by_id < 2; ++by_id) {
    // Two reservations share one id. Cancelling by id has to hit the newer one, which the request
    // below uses, and leave this one alone.
    ApiClientHttpRequest* earlier = api_client_http_prepare("slow-1");
    ApiClientHttpRequest* handle = api_client_http_prepare("slow-1");
    std::thread canceller([&] {
      // The pause gives the request time to get under way, so that a running transfer is cancelled
      // and not one that has yet to start.
      std::this_thread::sleep_for(200ms);
      if (by_id) {
        api_client_http_cancel_by_id(" slow-1");
      } else {
        api_client_http_cancel(handle);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = call_execute(slow.c_str(), handle);
    vx::testing::join_within_limit(canceller, "the canceller thread");
    EXPECT_EQ(answer.document["errorCode"], "request_cancelled") << by_id;
    EXPECT_EQ(answer.document["errorMessage"], "request cancelled");
    EXPECT_EQ(answer.document["requestId"], "slow-1");
    // The whole file would take about 25 seconds at the limited rate, so less than five means the
    // transfer was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Freeing also takes the reservation out of the registry, which is what makes the earlier one
    // the target of the next cancellation by id.
    api_client_http_free(handle);
    // The earlier reservation of the same id is the latest now, and was not fired.
    const std::string ok = R"({"url":")" + peer_->http_url("/ok") + R"(","requestId":"slow-1"})";
    EXPECT_EQ(call_execute(ok.c_str(), earlier).document["status"], 200);
    api_client_http_cancel_by_id("slow-1");
    // A fired token stays fired: a further request on the same reservation is cancelled from the
    // start. A caller that wants to go on needs a new reservation.
    EXPECT_EQ(call_execute(ok.c_str(), earlier).document["errorCode"], "request_cancelled");
    api_client_http_free(earlier);
  }
}

TEST_F(DirectRequestEntries, ProgressSinksBodiesAndFaults) {
  std::vector<std::uint64_t> seen;
  // The sink is found through the request id in the options, as the execute entry has no parameter
  // for it. It refers to the local list and is therefore unregistered before that list goes out of
  // scope.
  register_progress_sink("with-progress", [&](std::uint64_t received, std::optional<std::uint64_t>) {
    seen.push_back(received);
  });
  ApiClientHttpRequest* handle = api_client_http_prepare("with-progress");
  const std::string big = R"({"url":")" + peer_->http_url("/files/big.bin") + R"(","requestId":"with-progress"})";
  auto answer = call_execute(big.c_str(), handle);
  unregister_progress_sink("with-progress");
  EXPECT_EQ(answer.body.size(), kBigSize);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kBigSize);
  api_client_http_free(handle);

  // A request body travels as bytes; "body" in the options is ignored.
  ApiClientHttpRequest* post = api_client_http_prepare("");
  const std::string echo =
      R"({"url":")" + peer_->http_url("/echo") + R"(","method":"POST","body":"ignored"})";
  // The echoed length tells the two bodies apart: "12345" has 5 bytes, while the "ignored" from
  // the options would give 7.
  auto posted = call_execute(echo.c_str(), post, "12345");
  EXPECT_NE(posted.body.find("length=5"), std::string::npos) << posted.body;
  api_client_http_free(post);

  // An entry run on a request-worker thread is a fault: it still answers,
  // with the request id as the options wrote it.
  ApiClientHttpRequest* inside = api_client_http_prepare("fault-1");
  const std::string options = R"({"url":")" + peer_->http_url("/ok") + R"(","requestId":" fault-1 "})";
  // The id keeps its blanks here, whereas an ordinary answer carries the trimmed one. Apart from
  // the id, the answer has a fixed code and text, and says nothing about what went wrong inside.
  const Json fault{{"requestId", " fault-1 "}, {"ok", false}, {"headers", Json::array()},
                   {"errorCode", "internal_error"}, {"errorMessage", "API client native operation failed"}};
  for (bool through_c : {true, false}) {
    std::function<Json()> job = [&] {
      return through_c ? call_execute(options.c_str(), inside).document
                       : Json::parse(execute_http_entry(options, {}, inside).result_json);
    };
    // run_blocking moves the job to a request worker. The entry would block that worker until a
    // request has ended that may itself need one, which is why it is treated as a fault instead of
    // being run.
    auto faulted = block_on(**request_runtime(), [](std::function<Json()> job) -> asio::awaitable<Json> {
      co_return co_await run_blocking<Json>(std::move(job));
    }(job));
    EXPECT_EQ(faulted, fault) << through_c;
  }
  api_client_http_free(inside);
}

TEST_F(ExecutorWithNginx, UploadRequestsRunWithTheirWatcher) {
  auto first = build_upload_request(peer_->http_url("/echo"), {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                    30'000);
  auto second = build_upload_request(peer_->http_url("/echo"), {}, 30'000);
  ASSERT_TRUE(first.request_id && second.request_id);
  // "diagnostics-upload-" has 19 characters, which leaves 36 for a part that differs from request
  // to request.
  EXPECT_EQ(first.request_id->size(), 55u);
  EXPECT_EQ(first.request_id->rfind("diagnostics-upload-", 0), 0u);
  EXPECT_NE(*first.request_id, *second.request_id);
  EXPECT_EQ(first.method, "POST");
  // The connect limit is 10 seconds although the whole request was given 30, so an unreachable
  // host is given up well before the full time.
  EXPECT_EQ(first.connect_timeout_ms, 10'000u);
  EXPECT_EQ(first.follow_redirects, false);
  EXPECT_EQ(first.max_redirects, 0u);
  EXPECT_EQ(first.allow_insecure, false);
  EXPECT_TRUE(internal::has_client_overrides(first)) << "uploads always build a client of their own";

  // Taken as a baseline because other reservations may exist in the process; the checks below ask
  // only that the number returns to it.
  const std::size_t registered = active_request_registry().size();
  const std::string json = R"({"a":1})";
  // The last argument is the question whether the job has been aborted. run_upload_request asks it
  // while the request runs and fires the request's token once it answers true.
  auto sent = run_upload_request(first, std::vector<std::uint8_t>(json.begin(), json.end()), [] { return false; });
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_NE(body_text(*sent).find("POST HTTP/1.1"), std::string::npos);
  // The JSON text {"a":1} has 7 bytes, all of which arrive as the body.
  EXPECT_NE(body_text(*sent).find("length=7"), std::string::npos);
  EXPECT_EQ(active_request_registry().size(), registered) << "the registration goes with the call";
  auto read = read_upload_response(std::move(sent).value());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->status, 200);
  // A result without a status is an error here, because an upload cannot be judged without one.
  EXPECT_EQ(read_upload_response(FetchResult{}).error().code, "missing_status");

  // A redirect comes back as it is.
  auto moved = run_upload_request(build_upload_request(peer_->http_url("/r/1"), {}, 30'000), {}, [] { return false; });
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);

  // The job's abort stops a request under way within moments.
  std::atomic<bool> release{false};
  ScriptedTcpPeer stalled([&](int, const std::string&) {
    vx::testing::wait_until_within_limit([&] { return release.load(); }, "`release.load()`");
  });
  std::atomic<bool> abort{false};
  std::thread aborter([&] {
    std::this_thread::sleep_for(150ms);
    abort.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  auto stopped = run_upload_request(
      build_upload_request("http://127.0.0.1:" + std::to_string(stalled.port()) + "/upload", {}, 120'000), {},
      [&] { return abort.load(); });
  // As with the other stalled peers, the helper thread is joined and the handler released before
  // an ASSERT can leave the test.
  vx::testing::join_within_limit(aborter, "the aborting thread");
  release.store(true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), request_cancelled_error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "far below the 120 s time limit";
  // Already aborted: the first question fires the token.
  auto at_once = run_upload_request(build_upload_request(peer_->http_url("/ok"), {}, 30'000), {}, [] { return true; });
  EXPECT_FALSE(at_once.ok());
  EXPECT_EQ(active_request_registry().size(), registered);
}

}  // namespace
}  // namespace vx::api
