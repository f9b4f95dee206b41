/*
 * Runs the direct egress HTTP client end to end against local servers and checks the returned
 * head, the body bytes, the error texts and the reported stage events. One nginx peer, started
 * once and shared by the tests, answers ordinary requests; scripted TCP peers, a full listener and
 * a dnsmasq forwarder stand in where a test needs silence, broken replies or name lookups. Tests
 * typically build a request with get() or secure(), adjust a few fields and send it through
 * direct_http_send_with_timeout. The published route and the pending refresh request live outside
 * the fixture and outlast a single test, so SetUp clears both before each test and TearDown
 * withdraws the route again.
 */
#include "net/egress/http.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "net/egress/download.h"
#include "net/egress/io_error.h"
#include "net/egress/test_run.h"
#include "net/egress/route_state.h"
#include "testing/peers/peers.h"

namespace vx::egress {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vx::testing::NginxPeer;
using vx::testing::ScriptedTcpPeer;

// 1 MiB, which must stay well above the 100000 bytes at which the sink in
// SinkErrorStopsTheTransfer gives up, or that test could no longer tell an early stop from a full
// transfer.
constexpr std::size_t kBigSize = 1 << 20;

// The redirect chain counts down: /redirect/3 answers 307, /redirect/2 answers 301, /redirect/1
// answers 302, then /ok, so reaching the end takes three hops. /echo reflects what nginx received,
// and its line ends right after the type, which lets a test pin an empty type by expecting the
// newline. /cross changes the host name but keeps the port. /conn returns nginx's serial number
// for the connection, which shows whether two requests shared a socket.
constexpr const char* kLocations = R"(
    location = /ok { return 200 "ok\n"; }
    location = /echo {
      return 200 "auth=$http_authorization cookie=$http_cookie method=$request_method proto=$server_protocol length=$content_length type=$content_type\n";
    }
    location = /conn { return 200 "$connection"; }
    location = /redirect/1 { return 302 /ok; }
    location = /redirect/2 { return 301 /redirect/1; }
    location = /redirect/3 { return 307 /redirect/2; }
    location = /loop { return 302 /loop; }
    location = /cross { return 302 http://localhost:$server_port/echo; }
    location = /same { return 308 /echo; }
    location = /see-other { return 303 /echo; }
    location = /to-ftp { return 302 ftp://127.0.0.1/file; }
    location = /missing-page { return 404 "nope\n"; }
    location /files/ { }
    location /slow/ { limit_rate 4k; }
)";

std::string text(const std::vector<std::uint8_t>& body) { return std::string(body.begin(), body.end()); }

class HttpWithNginx : public ::testing::Test {
 protected:
  // A failed assertion returns from here at once and leaves the remaining statics null, so the
  // order matters: the peer has to exist before files can be written under its docroot.
  static void SetUpTestSuite() {
    auto started = NginxPeer::start({kLocations});
    ASSERT_TRUE(started.ok()) << started.error().message;
    // Ownership passes from the smart pointer to the raw static; TearDownTestSuite deletes it.
    peer_ = std::move(started).value().release();
    std::filesystem::create_directories(peer_->docroot() / "slow");
    std::string big = vx::testing::write_random_file(peer_->docroot() / "files" / "big.bin", kBigSize, 7);
    ASSERT_EQ(big.size(), kBigSize);
    // 256 KiB at the 4k rate of /slow/ needs about 64 seconds, far beyond the 600 ms deadline and
    // the 200 ms timer used with this file. Shrinking it could let those transfers finish.
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "slow" / "data.bin", std::string(256 * 1024, 's')).ok());
    big_ = new std::string(std::move(big));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when SetUpTestSuite stopped before
    // setting one or both.
    delete peer_;
    delete big_;
  }
  void SetUp() override {
    // Starts without a route, then discards any refresh request left by an earlier test. A stale
    // one would let VanishedInterfaceAsksForARefresh pass without its own request having asked for
    // anything.
    publish_direct_egress_route(std::nullopt);
    (void)take_egress_refresh_request();
  }
  void TearDown() override { publish_direct_egress_route(std::nullopt); }

  // The 10 second limit makes a stuck exchange fail its test rather than hang the run. Tests about
  // timing set a shorter one.
  static DirectHttpRequest get(std::string url) {
    DirectHttpRequest request;
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(10);
    return request;
  }
  // The peer's certificate is issued by its own authority, so the request has to carry that
  // authority's PEM. Dropping ca_pem, as the certificate tests do, makes verification fail.
  static DirectHttpRequest secure(std::string path) {
    DirectHttpRequest request = get(peer_->https_url(path));
    request.ca_pem = peer_->authority_pem();
    return request;
  }

  static NginxPeer* peer_;
  static std::string* big_;
};
NginxPeer* HttpWithNginx::peer_ = nullptr;
std::string* HttpWithNginx::big_ = nullptr;

TEST_F(HttpWithNginx, PlainGetReturnsHeadAndBody) {
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(get(peer_->http_url("/ok")), std::nullopt, body);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->final_url, peer_->http_url("/ok"));
  EXPECT_EQ(text(body), "ok\n");
  bool has_server = false;
  for (const auto& [name, value] : head->headers) has_server = has_server || (name == "Server" && !value.empty());
  EXPECT_TRUE(has_server);

  // Emptied so the next comparison covers the 404's bytes alone, whatever the call does with
  // content already in the vector.
  body.clear();
  auto missing = direct_http_send_with_timeout(get(peer_->http_url("/missing-page")), std::nullopt, body);
  // An HTTP error status is still a completed exchange: ok() speaks for the transport, and the 404
  // shows up in status.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(text(body), "nope\n") << "the body of any final status goes to the caller";
}

TEST_F(HttpWithNginx, VersionPreferenceIsHonoured) {
  struct Case {
    const char* name;
    DirectHttpRequest request;
    const char* protocol;
  };
  auto with_version = [](DirectHttpRequest r, std::uint8_t v) {
    r.http_version = v;
    return r;
  };
  // Version 0 leaves the choice to the client: HTTP/2 over TLS, HTTP/1.1 over cleartext. Version 2
  // over cleartext goes to the peer's separate h2c port.
  const Case cases[] = {
      {"https automatic", with_version(secure("/echo"), 0), "proto=HTTP/2.0"},
      {"https 1.1 only", with_version(secure("/echo"), 1), "proto=HTTP/1.1"},
      {"https 2 only", with_version(secure("/echo"), 2), "proto=HTTP/2.0"},
      {"http automatic", with_version(get(peer_->http_url("/echo")), 0), "proto=HTTP/1.1"},
      {"cleartext 2 only",
       with_version(get("http://127.0.0.1:" + std::to_string(peer_->h2c_port()) + "/echo"), 2), "proto=HTTP/2.0"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(c.request, std::nullopt, body);
    ASSERT_TRUE(head.ok()) << c.name << ": " << head.error().message;
    EXPECT_NE(text(body).find(c.protocol), std::string::npos) << c.name << ": " << text(body);
  }
}

TEST_F(HttpWithNginx, CertificatesAreVerified) {
  const std::string bad = "https://localhost:" + std::to_string(peer_->bad_tls_port()) + "/ok";
  struct Case {
    const char* name;
    DirectHttpRequest request;
    bool succeeds;
  };
  auto insecure = [](DirectHttpRequest r) {
    r.insecure = true;
    return r;
  };
  auto no_ca = [](DirectHttpRequest r) {
    r.ca_pem.reset();
    return r;
  };
  auto other_name = [](DirectHttpRequest r) {
    r.url = "https://127.0.0.2:" + r.url.substr(r.url.rfind(':') + 1);
    r.connect_address = asio::ip::make_address("127.0.0.1");
    return r;
  };
  // Trusting the peer's authority does not help here, because the certificate on this port is
  // self-signed. Only the insecure flag lets the exchange through.
  DirectHttpRequest bad_with_ca = get(bad);
  bad_with_ca.ca_pem = peer_->authority_pem();
  const Case cases[] = {
      {"issued by the request's authority", secure("/ok"), true},
      {"system store only", no_ca(secure("/ok")), false},
      {"name not in the certificate", other_name(secure("/ok")), false},
      {"self-signed", bad_with_ca, false},
      {"self-signed, insecure", insecure(get(bad)), true},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(c.request, std::nullopt, body);
    EXPECT_EQ(head.ok(), c.succeeds) << c.name << (head.ok() ? "" : ": " + head.error().message);
    if (!head.ok()) {
      EXPECT_EQ(head.error().code, "invalid_data") << c.name << ": " << head.error().message;
    }
  }
}

// The handshake fails because the request no longer names the authority. The failure must be the
// last event, so nothing may be reported after it, and its error kind has to agree with the
// invalid_data code that CertificatesAreVerified expects.
TEST_F(HttpWithNginx, FailedHandshakeIsReportedAtItsStage) {
  DirectHttpRequest request = secure("/ok");
  request.ca_pem.reset();
  std::vector<EgressEvent> events;
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(request, std::nullopt, body, {},
                                            [&](const EgressEvent& e) { events.push_back(e); });
  ASSERT_FALSE(head.ok());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, EgressStage::tls_handshake);
  EXPECT_EQ(events.back().result, EgressStageResult::failed);
  EXPECT_EQ(events.back().error_kind, IoErrorKind::invalid_data);
}

TEST_F(HttpWithNginx, ConnectTimeLimitIsSeparateFromTheDeadline) {
  test::FullListener full;
  // A fatal assertion inside open() would only leave open() itself; this wrapper makes it end the
  // test too, before an unusable port is used.
  ASSERT_NO_FATAL_FAILURE(full.open());
  DirectHttpRequest request = get("http://127.0.0.1:" + std::to_string(full.port) + "/");
  request.timeout = std::chrono::seconds(5);
  std::vector<std::uint8_t> body;
  const auto start = steady_clock::now();
  // The second argument limits the connect phase alone. With 300 ms here against 5 seconds for the
  // whole exchange, finishing under 2 seconds shows which limit fired. Both limits yield the code
  // timed_out, so the message is what tells them apart.
  auto head = direct_http_send_with_timeout(request, milliseconds(300), body);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, "direct TCP connect timed out");
  EXPECT_EQ(head.error().code, "timed_out");
  EXPECT_LT(took, milliseconds(2000));
}

TEST_F(HttpWithNginx, HttpTwoOnlyRefusesAServerWithoutIt) {
  DirectHttpRequest request = get("https://localhost:" + std::to_string(peer_->bad_tls_port()) + "/ok");
  // Certificate checking is off so that the self-signed certificate does not fail first and hide
  // the protocol error. Asking for version 2 makes HTTP/2 a requirement, with no fallback to 1.1.
  request.insecure = true;
  request.http_version = 2;
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(request, std::nullopt, body);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, "server does not support HTTP/2");
}

TEST_F(HttpWithNginx, RedirectsFollowTheBudget) {
  struct Case {
    const char* path;
    std::uint64_t budget;
    std::uint16_t status;
    const char* final_path;
  };
  // A spent budget is not an error: the redirect response itself becomes the result. With budget
  // 2, /redirect/3 and /redirect/2 are followed, then the 302 from /redirect/1 is returned with
  // that URL as final_url. Budget 0 returns the first 307 untouched, and the loop ends after five
  // hops with its own 302.
  const Case cases[] = {
      {"/redirect/3", 3, 200, "/ok"},       {"/redirect/3", 10, 200, "/ok"},
      {"/redirect/3", 2, 302, "/redirect/1"}, {"/redirect/3", 0, 307, "/redirect/3"},
      {"/loop", 5, 302, "/loop"},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      DirectHttpRequest request = tls ? secure(c.path) : get(peer_->http_url(c.path));
      request.max_redirects = c.budget;
      std::vector<std::uint8_t> body;
      auto head = direct_http_send_with_timeout(request, std::nullopt, body);
      ASSERT_TRUE(head.ok()) << c.path << ": " << head.error().message;
      EXPECT_EQ(head->status, c.status) << c.path << " budget " << c.budget;
      EXPECT_EQ(head->final_url, tls ? peer_->https_url(c.final_path) : peer_->http_url(c.final_path));
      if (c.status == 200) {
        EXPECT_EQ(text(body), "ok\n") << "redirect bodies are dropped";
      }
    }
  }
}

TEST_F(HttpWithNginx, CredentialsStayWithTheirHost) {
  struct Case {
    const char* path;
    const char* method;
    const char* expected;
  };
  // Authorization and Cookie survive a redirect on the same host but are dropped when the host
  // changes. A 303 turns POST into GET and sheds the body and its type, hence the empty length and
  // type before the newline. A 308 keeps the method and resends the four bytes of "data".
  const Case cases[] = {
      {"/same", "GET", "auth=Bearer t cookie=k=v method=GET"},
      {"/cross", "GET", "auth= cookie= method=GET"},
      {"/see-other", "POST", "auth=Bearer t cookie=k=v method=GET proto=HTTP/1.1 length= type=\n"},
      {"/same", "POST", "auth=Bearer t cookie=k=v method=POST proto=HTTP/1.1 length=4 type=text/plain\n"},
  };
  for (const auto& c : cases) {
    DirectHttpRequest request = get(peer_->http_url(c.path));
    request.method = c.method;
    request.max_redirects = 3;
    request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "k=v"}};
    if (std::string(c.method) == "POST") {
      request.body = {'d', 'a', 't', 'a'};
      request.headers.emplace_back("Content-Type", "text/plain");
    }
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(request, std::nullopt, body);
    ASSERT_TRUE(head.ok()) << c.path << ": " << head.error().message;
    // rfind with position 0 can match only at the start, so this is a prefix test. The rows that
    // stop after the method leave the rest of the echo line unchecked.
    EXPECT_EQ(text(body).rfind(c.expected, 0), 0u) << c.path << " " << c.method << ": " << text(body);
  }
}

TEST_F(HttpWithNginx, BadRequestsEndWithTheirTexts) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", "unsupported HTTP URL scheme"},
      {"file:///etc/passwd", "unsupported HTTP URL scheme"},
      {"gopher://localhost/", "unsupported HTTP URL scheme"},
      {"http://:80/path", "url has no host"},
      {"https://?x", "url has no host"},
      {"http://", "url has no host"},
      {"not a url", "invalid URL: "},
      {"", "invalid URL: "},
      {"http://exa mple.com/", "invalid URL: "},
      {"http://127.0.0.1:99999/", "invalid URL: "},
      // The whole text is the URL: a NUL is refused, not taken for its end.
      {peer_->http_url("/ok") + std::string("\0/x", 3), "invalid URL: "},
      {peer_->http_url("/to-ftp"), "unsupported HTTP URL scheme"},
  };
  for (const auto& c : cases) {
    DirectHttpRequest request = get(c.url);
    // One hop is allowed so that /to-ftp gets followed, which shows that the scheme check applies
    // to a redirect target as well as to the first URL.
    request.max_redirects = 1;
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(request, std::nullopt, body);
    ASSERT_FALSE(head.ok()) << c.url;
    // Compared as a prefix because the "invalid URL: " text may be followed by details of the
    // parse error.
    EXPECT_EQ(head.error().message.rfind(c.message, 0), 0u) << c.url << ": " << head.error().message;
    EXPECT_EQ(head.error().code, "invalid_input") << c.url;
  }
  DirectHttpRequest injected = get(peer_->http_url("/ok"));
  // Sent as is, the CR LF in the value would end the X-Test line and put a second header on the
  // wire. The refusal names the header but does not repeat the value.
  injected.headers = {{"X-Test", "a\r\nX-Evil: 1"}};
  std::vector<std::uint8_t> body;
  auto refused = direct_http_send_with_timeout(injected, std::nullopt, body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid HTTP header: X-Test");
  // A NUL would cut the method or the name short on its way to the library.
  DirectHttpRequest nul_method = get(peer_->http_url("/ok"));
  nul_method.method = std::string("GE\0T", 4);
  DirectHttpRequest nul_name = get(peer_->http_url("/ok"));
  nul_name.headers = {{std::string("X-A\0B", 5), "1"}};
  // The explicit length 26 is 21 characters of text plus the 5 of the name. Without it the literal
  // would be cut at the NUL and the comparison would miss the final B.
  const std::pair<DirectHttpRequest*, std::string> nul_cases[] = {
      {&nul_method, "invalid HTTP method"}, {&nul_name, std::string("invalid HTTP header: X-A\0B", 26)}};
  for (const auto& [request, message] : nul_cases) {
    auto nul = direct_http_send_with_timeout(*request, std::nullopt, body);
    ASSERT_FALSE(nul.ok()) << message;
    EXPECT_EQ(nul.error().message, message);
  }
}

TEST_F(HttpWithNginx, ConnectOverridesReplaceResolution) {
  // The .invalid domain is reserved and does not resolve, and the URL's port is 1, so a 200 can
  // come only through the overridden address and port.
  DirectHttpRequest request = get("http://api.unresolvable.invalid:1/echo");
  request.connect_address = asio::ip::make_address("127.0.0.1");
  request.connect_port = peer_->http_port();
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(request, std::nullopt, body);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(head->status, 200);

  DirectHttpRequest tls = secure("/ok");
  // Only the port is overridden here. The host stays localhost because the certificate is checked
  // against the URL's name, not against the endpoint dialled.
  tls.url = "https://localhost:1/ok";
  tls.connect_port = peer_->https_port();
  body.clear();
  auto secured = direct_http_send_with_timeout(tls, std::nullopt, body);
  ASSERT_TRUE(secured.ok()) << secured.error().message;
  EXPECT_EQ(text(body), "ok\n");
}

TEST_F(HttpWithNginx, FakeIpDestinationsAreRefused) {
  DirectHttpRequest direct = get("http://198.18.0.5/ok");
  DirectHttpRequest overridden = get(peer_->http_url("/ok"));
  overridden.connect_address = asio::ip::make_address("198.19.1.1");
  for (const auto& request : {direct, overridden}) {
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(request, std::nullopt, body);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().message, "refusing fake-ip destination");
  }
}

TEST_F(HttpWithNginx, LargeBodyArrivesWholeWithProgress) {
  for (const std::uint8_t version : {1, 2}) {
    DirectHttpRequest request = secure("/files/big.bin");
    request.http_version = version;
    std::vector<std::uint8_t> body;
    std::uint64_t last_progress = 0;
    std::uint64_t total = 0;
    // Progress may repeat a value but may not go backwards. The first argument is the bytes
    // received so far and the second the expected size; both must equal kBigSize at the end, over
    // HTTP/1.1 and HTTP/2 alike.
    auto head = direct_http_send_with_timeout(request, std::nullopt, body, [&](std::uint64_t got, std::uint64_t all) {
      EXPECT_GE(got, last_progress);
      last_progress = got;
      total = all;
    });
    ASSERT_TRUE(head.ok()) << head.error().message;
    EXPECT_EQ(body.size(), kBigSize);
    // Written as a boolean so that a mismatch does not print two copies of a megabyte of random
    // bytes.
    EXPECT_TRUE(text(body) == *big_);
    EXPECT_EQ(last_progress, kBigSize);
    EXPECT_EQ(total, kBigSize);
  }
}

TEST_F(HttpWithNginx, SinkErrorStopsTheTransfer) {
  std::uint64_t seen = 0;
  const BodySink sink = [&](std::span<const std::uint8_t> chunk) -> Status {
    seen += chunk.size();
    // The error comes on the first chunk that takes the count past 100000. With chunks of 16384
    // bytes, for instance, that would be the seventh, at 114688. The sink's own message must reach
    // the caller unchanged.
    if (seen > 100000) return io_error(IoErrorKind::other, "enough");
    return ok_status();
  };
  auto head = direct_http_send(get(peer_->http_url("/files/big.bin")), sink);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, "enough");
  EXPECT_LT(seen, kBigSize);
}

TEST_F(HttpWithNginx, WholeExchangeDeadline) {
  // Accepts the request and answers nothing. The poll keeps the connection open until the client
  // closes it, which makes the socket readable, or until 10 seconds pass; returning at once could
  // look like a server that hung up.
  ScriptedTcpPeer silent([](int fd, const std::string&) {
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 10000);
  });
  // One server is slow in the body and the other silent before the head, so the same 600 ms
  // deadline is tested in both phases of the exchange.
  const std::string urls[] = {peer_->http_url("/slow/data.bin"), "http://127.0.0.1:" + std::to_string(silent.port()) + "/"};
  for (const auto& url : urls) {
    DirectHttpRequest request = get(url);
    request.timeout = milliseconds(600);
    std::vector<std::uint8_t> body;
    const auto start = steady_clock::now();
    auto head = direct_http_send_with_timeout(request, std::nullopt, body);
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(head.ok()) << url;
    EXPECT_EQ(head.error().message, "direct egress http timed out") << url;
    EXPECT_EQ(head.error().code, "timed_out");
    EXPECT_LT(took, milliseconds(1500)) << url;
  }
}

TEST_F(HttpWithNginx, MisbehavingServersFail) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // The failures range from a header of about 300 KiB to a body that stops after 3 of its 100
  // announced bytes. That last reply must count as an error even though a valid head had arrived.
  const Case cases[] = {
      {"oversized header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'x') + "\r\n\r\n"},
      {"garbage", "this is not HTTP at all\r\n\r\n"},
      {"nothing", ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    ScriptedTcpPeer peer([&](int fd, const std::string&) { vx::testing::send_all(fd, c.reply); });
    DirectHttpRequest request = get("http://127.0.0.1:" + std::to_string(peer.port()) + "/");
    request.timeout = std::chrono::seconds(5);
    std::vector<std::uint8_t> body;
    const auto start = steady_clock::now();
    auto head = direct_http_send_with_timeout(request, std::nullopt, body);
    EXPECT_FALSE(head.ok()) << c.name;
    // The 3 second bound lies below the request's 5 second timeout, so the failure has to come
    // from the reply itself and not from the deadline.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
}

TEST_F(HttpWithNginx, ConnectionsAreKeptAlive) {
  std::vector<std::string> connections;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> body;
    auto head = direct_http_send_with_timeout(get(peer_->http_url("/conn")), std::nullopt, body);
    ASSERT_TRUE(head.ok()) << head.error().message;
    connections.push_back(text(body));
  }
  // Equal serial numbers mean that three separate calls used one socket, so the connection
  // outlives the call that opened it.
  EXPECT_EQ(connections[0], connections[1]);
  EXPECT_EQ(connections[1], connections[2]);

  // A new route means new sockets on its interface.
  publish_direct_egress_route(DirectEgressRoute{53, 5, ::if_nametoindex("lo")});
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(get(peer_->http_url("/conn")), std::nullopt, body);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_NE(text(body), connections[0]);
}

TEST_F(HttpWithNginx, RouteResolvesThroughTheForwarderAndReportsStages) {
  auto dns = vx::testing::DnsmasqPeer::start(
      {{{"127.0.0.1", "web.vx.test"}, {"198.18.0.9", "mixed.vx.test"}, {"127.0.0.1", "mixed.vx.test"},
        {"198.19.0.9", "fake.vx.test"}},
       "vx.test"});
  ASSERT_TRUE(dns.ok()) << dns.error().message;
  const std::uint32_t lo = ::if_nametoindex("lo");
  // The checks below show how the fields are used: the forwarder's port, the route generation and
  // the interface index. Loopback is chosen because both the forwarder and nginx are reached
  // there.
  publish_direct_egress_route(DirectEgressRoute{(*dns)->port(), 11, lo});

  std::vector<EgressEvent> events;
  std::vector<std::uint8_t> body;
  DirectHttpRequest request = get("http://web.vx.test:" + std::to_string(peer_->http_port()) + "/ok");
  auto head = direct_http_send_with_timeout(request, std::nullopt, body, {},
                                            [&](const EgressEvent& e) { events.push_back(e); });
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(text(body), "ok\n");
  // Returns the first match as a pointer into events, valid only while the vector does not grow.
  // The later requests in this test pass no event callback, so nothing is appended.
  auto find = [&](EgressStage stage, EgressStageResult result) -> const EgressEvent* {
    for (const auto& e : events) {
      if (e.stage == stage && e.result == result) return &e;
    }
    return nullptr;
  };
  const EgressEvent* resolved = find(EgressStage::dns_lookup, EgressStageResult::succeeded);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->resolved_count, 1u);
  EXPECT_EQ(resolved->resolver_port, (*dns)->port());
  const EgressEvent* connecting = find(EgressStage::tcp_connect, EgressStageResult::begun);
  ASSERT_NE(connecting, nullptr);
  EXPECT_EQ(connecting->candidate->to_string(), "127.0.0.1");
  EXPECT_EQ(connecting->interface_index, lo);
  EXPECT_EQ(connecting->route_generation, 11u);
  ASSERT_NE(find(EgressStage::first_body_chunk, EgressStageResult::succeeded), nullptr);
  const EgressEvent* headers = find(EgressStage::response_headers, EgressStageResult::succeeded);
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->http_status, 200);

  body.clear();
  // The forwarder has no record for this name. No port is needed in the URL, since the request
  // ends before a connection is tried.
  auto missing = direct_http_send_with_timeout(get("http://missing.vx.test/ok"), std::nullopt, body);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "could not resolve to any address");

  // A caller's address for the origin is used as it is: no forwarder lookup.
  body.clear();
  DirectHttpRequest given = get("http://missing.vx.test:" + std::to_string(peer_->http_port()) + "/ok");
  given.connect_address = asio::ip::make_address("127.0.0.1");
  auto connected = direct_http_send_with_timeout(given, std::nullopt, body);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_EQ(text(body), "ok\n");

  // Fake addresses in an answer are skipped; only fake ones is a refusal.
  body.clear();
  auto mixed = direct_http_send_with_timeout(
      get("http://mixed.vx.test:" + std::to_string(peer_->http_port()) + "/ok"), std::nullopt, body);
  ASSERT_TRUE(mixed.ok()) << mixed.error().message;
  EXPECT_EQ(text(body), "ok\n");
  auto fake = direct_http_send_with_timeout(get("http://fake.vx.test:" + std::to_string(peer_->http_port()) + "/ok"),
                                            std::nullopt, body);
  ASSERT_FALSE(fake.ok());
  EXPECT_EQ(fake.error().message, "refusing fake-ip destination");
}

TEST_F(HttpWithNginx, VanishedInterfaceAsksForARefresh) {
  // Looks for an index that no interface has, starting at 4000 and moving up past any that is
  // taken, so the route published next points at a missing interface.
  std::uint32_t index = 4000;
  char name[IF_NAMESIZE];
  while (::if_indextoname(index, name) != nullptr) ++index;
  publish_direct_egress_route(DirectEgressRoute{53, 1, index});
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(get(peer_->http_url("/ok")), std::nullopt, body);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().message, "direct egress route is temporarily unavailable");
  // The failed request must also leave a refresh request behind. SetUp cleared any earlier one, so
  // this one stems from the call above.
  EXPECT_TRUE(take_egress_refresh_request());
}

using test::run;
using test::test_context;

TEST_F(HttpWithNginx, CancellingTheAwaitEndsTheExchange) {
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(200));
    // The || operator cancels the slower side and then waits for it to finish, so the coroutine
    // resumes only once the exchange has ended. If cancellation were ignored, the wait would last
    // until the request's own 10 second timeout and break the 3 second bound below. Index 1 means
    // that the timer won.
    auto first = co_await (async_direct_http_send(get(peer_->http_url("/slow/data.bin")), {}) ||
                           timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  const auto start = steady_clock::now();
  EXPECT_TRUE(run(race()));
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vx::egress
