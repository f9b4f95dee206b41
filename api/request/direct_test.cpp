// The direct egress stage: the executor while a direct egress route is held
// (on loopback, with dnsmasq as the route's DNS forwarder), its checks and
// overrides, its diagnostics, and a request through the C entries out of a
// veth pair in network namespaces of the test's own.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/request/http_c_api.h"
#include "api/request/internal/capture_consumer.h"
#include "api/request/internal/pipeline.h"
#include "common/uuid.h"
#include "net/egress/route_state.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vx::testing::ScriptedTcpPeer;
using vx::testing::send_all;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::CaptureEnvironment);
using testing::events_of;

ApiResult<FetchResult> run(FetchOptions options, std::optional<async::CancellationToken> token = std::nullopt,
                           DiagnosticsScope scope = std::nullopt, bool direct_only = false) {
  struct Holder {
    std::optional<ApiResult<FetchResult>> result;
  };
  auto held = block_on(**request_runtime(), [](FetchOptions options, std::optional<async::CancellationToken> token,
                                               DiagnosticsScope scope, bool direct_only) -> asio::awaitable<Holder> {
    Holder out;
    if (direct_only) {
      out.result.emplace(co_await send_via_direct_egress(std::move(options), {}, std::move(token), nullptr, scope));
    } else {
      out.result.emplace(co_await execute_http_request(std::move(options), {}, std::move(token), nullptr, scope));
    }
    co_return out;
  }(std::move(options), std::move(token), std::move(scope), direct_only));
  return std::move(*held.result);
}

std::string text(const FetchResult& result) { return std::string(result.body.begin(), result.body.end()); }

class DirectRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto nginx = vx::testing::NginxPeer::start({R"(
      location = /ok { return 200 "direct\n"; }
      location = /busy { return 503 "busy"; }
      location = /moved { return 302 /ok; }
      location = /host { return 200 "$host"; }
    )"});
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(nginx).value().release();
    vx::testing::DnsmasqPeer::Options options;
    options.hosts = {{"127.0.0.1", "fwd.vx.test"}, {"198.18.0.5", "fake.vx.test"}};
    auto dns = vx::testing::DnsmasqPeer::start(options);
    ASSERT_TRUE(dns.ok()) << dns.error().message;
    dns_ = std::move(dns).value().release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dns_;
  }
  void SetUp() override { hold_route(); }
  void TearDown() override { egress::publish_direct_egress_route(std::nullopt); }

  static void hold_route() {
    egress::publish_direct_egress_route(egress::DirectEgressRoute{dns_->port(), 7, ::if_nametoindex("lo")});
  }
  static FetchOptions get(std::string url) {
    FetchOptions options;
    options.url = std::move(url);
    options.timeout_ms = 10'000;
    return options;
  }

  static vx::testing::NginxPeer* nginx_;
  static vx::testing::DnsmasqPeer* dns_;
};
vx::testing::NginxPeer* DirectRoute::nginx_ = nullptr;
vx::testing::DnsmasqPeer* DirectRoute::dns_ = nullptr;

TEST_F(DirectRoute, RequestsLeaveThroughTheDirectEgressClient) {
  const std::string id = format_uuid(*random_uuid_v4());
  RequestDiagnosticsContext context{start_api_diagnostic_trace(id.data(), id.size(), "direct", 6), 1, {}};
  context.defaults.domain = "https://api.vx.test";
  auto ok = run(get(nginx_->http_url("/ok")), std::nullopt, context);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(ok->ok);
  EXPECT_FALSE(ok->status_text.has_value()) << "no reason phrase on this route";
  EXPECT_EQ(text(*ok), "direct\n");
  const auto events = events_of(id);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1].phase, DiagnosticPhase::http_exchange);
  EXPECT_EQ(events[1].fields.transport_path, TransportPath::direct_egress);
  bool connected = false;
  for (const auto& e : events) {
    if (e.phase == DiagnosticPhase::tcp_connect && e.outcome == DiagnosticOutcome::success) {
      connected = true;
      EXPECT_EQ(e.fields.transport_path, TransportPath::direct_egress);
      EXPECT_EQ(e.fields.domain, "https://api.vx.test") << "the observer carries the context's defaults";
      EXPECT_EQ(e.fields.direct_egress_generation, 7u);
      EXPECT_EQ(e.fields.ip_family, IpFamily::ipv4);
    }
  }
  EXPECT_TRUE(connected) << "the connection observer reports into the request's trace";
  EXPECT_EQ(events.back().phase, DiagnosticPhase::http_exchange);
  EXPECT_EQ(events.back().outcome, DiagnosticOutcome::success);
  EXPECT_EQ(events.back().fields.status_code, 200u);
  EXPECT_EQ(events.back().fields.received_bytes, 7u);

  auto busy = run(get(nginx_->http_url("/busy")));
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(busy->ok);
  auto moved = get(nginx_->http_url("/moved"));
  moved.follow_redirects = false;
  moved.max_redirects = 5;
  EXPECT_EQ(run(moved)->status, 302);
  moved.follow_redirects.reset();
  EXPECT_EQ(run(moved)->status, 200);
}

TEST_F(DirectRoute, ChecksComeBeforeAnyConnection) {
  ScriptedTcpPeer peer([](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  struct Case {
    std::string name;
    std::function<void(FetchOptions&)> change;
    std::string_view code;
  };
  const Case cases[] = {
      {"pins", [](FetchOptions& o) { o.pinned_public_keys = std::vector<std::string>{"abc", ""}; },
       codes::kDirectEgressUnsupported},
      {"header with a line feed", [](FetchOptions& o) { o.headers = std::vector<Header>{{"X-A", "1\r\nX-B: 2"}}; },
       codes::kInvalidArgument},
      {"method with a line feed", [](FetchOptions& o) { o.method = "GET\r\n"; }, codes::kInvalidArgument},
      {"override with a port", [](FetchOptions& o) { o.ip_override = "127.0.0.1:443"; }, codes::kInvalidArgument},
      {"override in brackets", [](FetchOptions& o) { o.ip_override = "[::1]"; }, codes::kInvalidArgument},
      {"fake-ip override", [](FetchOptions& o) { o.ip_override = "198.19.255.1"; }, codes::kDnsResolveFailed},
      {"fake-ip target", [](FetchOptions& o) { o.connect_to = std::vector<std::string>{"127.0.0.1:198.18.0.1:80"}; },
       codes::kDnsResolveFailed},
      {"malformed entry before the match", [](FetchOptions& o) { o.connect_to = std::vector<std::string>{"x", "127.0.0.1:127.0.0.1:1"}; },
       codes::kInvalidArgument},
      {"unknown target", [](FetchOptions& o) { o.connect_to = std::vector<std::string>{"127.0.0.1:nothing.vx.test:80"}; },
       codes::kDnsResolveFailed},
      {"bad url", [](FetchOptions& o) { o.url = "http://[::1/"; }, codes::kInvalidArgument},
      // The route's own checks report before the method and header checks.
      {"fake-ip override and a bad method",
       [](FetchOptions& o) {
         o.ip_override = "198.18.0.9";
         o.method = "GET\r\n";
       },
       codes::kDnsResolveFailed},
      {"fake-ip target and a bad header",
       [](FetchOptions& o) {
         o.connect_to = std::vector<std::string>{"127.0.0.1:198.18.0.1:80"};
         o.headers = std::vector<Header>{{"X-A", "1\n"}};
       },
       codes::kDnsResolveFailed},
  };
  for (const auto& c : cases) {
    auto options = get(url);
    c.change(options);
    auto result = run(options);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error();
  }
  EXPECT_EQ(peer.connections(), 0);
  auto blank_pins = get(url);
  blank_pins.pinned_public_keys = std::vector<std::string>{"   "};
  EXPECT_TRUE(run(blank_pins).ok());

  // Without a route: inactive, before the URL is looked at.
  egress::publish_direct_egress_route(std::nullopt);
  auto inactive = run(get("no url at all"), std::nullopt, std::nullopt, true);
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error().code, codes::kDirectEgressInactive);
  auto pinned = get("no url");
  pinned.pinned_public_keys = std::vector<std::string>{"abc"};
  EXPECT_EQ(run(pinned, std::nullopt, std::nullopt, true).error().code, codes::kDirectEgressUnsupported)
      << "pins are refused before the route is read";
}

TEST_F(DirectRoute, OverridesPickTheAddress) {
  const std::string port = std::to_string(nginx_->http_port());
  const std::string url = "http://API.vx.test:" + port + "/host";
  struct Case {
    std::string name;
    std::function<void(FetchOptions&)> change;
    std::optional<std::string_view> failure;
  };
  const Case cases[] = {
      {"override", [](FetchOptions& o) { o.ip_override = " 127.0.0.1 "; }, std::nullopt},
      {"address target", [&](FetchOptions& o) {
         o.ip_override = "192.0.2.10";  // replaced by the matching entry
         o.connect_to = std::vector<std::string>{"other.vx.test:192.0.2.1:1", "api.VX.test:127.0.0.1:" + port, "never read"};
       },
       std::nullopt},
      {"name target via the forwarder", [&](FetchOptions& o) { o.connect_to = std::vector<std::string>{"api.vx.test:fwd.vx.test:" + port}; },
       std::nullopt},
      {"forwarder answers a fake-ip", [&](FetchOptions& o) { o.connect_to = std::vector<std::string>{"api.vx.test:fake.vx.test:" + port}; },
       codes::kRequestFailed},
  };
  for (const auto& c : cases) {
    auto options = get(url);
    c.change(options);
    auto result = run(options);
    if (c.failure) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().code, *c.failure) << c.name << ": " << result.error();
      EXPECT_NE(result.error().message.find("fake-ip"), std::string::npos) << result.error();
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(text(*result), "api.vx.test") << c.name;
  }
}

TEST_F(DirectRoute, TimeOutsAndCancellation) {
  std::atomic<bool> release{false};
  ScriptedTcpPeer stalled([&](int, const std::string&) {
    vx::testing::wait_until_within_limit([&] { return release.load(); }, "`release.load()`");
  });
  const std::string id = format_uuid(*random_uuid_v4());
  RequestDiagnosticsContext context{start_api_diagnostic_trace(id.data(), id.size(), "direct", 6), 1, {}};
  auto options = get("http://127.0.0.1:" + std::to_string(stalled.port()) + "/");
  options.timeout_ms = 300;
  auto timed_out = run(options, std::nullopt, context);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), (ApiError{codes::kRequestFailed, "direct egress http timed out"}));
  const auto events = events_of(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, DiagnosticPhase::http_exchange);
  EXPECT_EQ(events.back().outcome, DiagnosticOutcome::timeout);
  EXPECT_FALSE(events.back().fields.failure_code.has_value());

  options.timeout_ms = 30'000;
  async::CancellationToken token;
  std::thread firer([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = run(options, token);
  vx::testing::join_within_limit(firer, "the thread that fires the token");
  release.store(true);
  EXPECT_EQ(cancelled.error(), request_cancelled_error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "far below the 30 s time limit";
}

TEST_F(DirectRoute, EncodingHeaderComesAfterTheCallersHeaders) {
  std::string head;
  std::mutex mutex;
  ScriptedTcpPeer recorder([&](int fd, const std::string& request_head) {
    {
      std::lock_guard lock(mutex);
      head = request_head;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto options = get("http://127.0.0.1:" + std::to_string(recorder.port()) + "/");
  options.headers = std::vector<Header>{{"Accept-Encoding", "br"}, {"X-A", "1"}};
  options.accept_encoding = "  gzip ";
  ASSERT_TRUE(run(options).ok());
  std::lock_guard lock(mutex);
  const auto br = head.find("Accept-Encoding: br");
  const auto xa = head.find("X-A: 1");
  const auto gzip = head.find("accept-encoding: gzip");
  ASSERT_NE(gzip, std::string::npos) << head;
  EXPECT_LT(br, xa);
  EXPECT_LT(xa, gzip);
}

TEST_F(DirectRoute, EntriesRunOnBothRoutes) {
  for (bool direct : {true, false}) {
    if (!direct) egress::publish_direct_egress_route(std::nullopt);
    ApiClientHttpRequest* handle = api_client_http_prepare("both-routes");
    const std::string options = R"({"url":")" + nginx_->http_url("/ok") + R"(","requestId":"both-routes"})";
    auto response = api_client_http_execute(options.c_str(), nullptr, 0, handle);
    const auto document = nlohmann::ordered_json::parse(response.result_json);
    EXPECT_EQ(document["status"], 200) << direct;
    EXPECT_EQ(document.contains("statusText"), !direct) << "only the ordinary client names the status";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.body), response.body_len), "direct\n");
    native_string_free(response.result_json);
    api_client_bytes_free(response.body, response.body_len, response.body_capacity);
    api_client_http_free(handle);
  }
}

// Time-outs of the largest unsigned 64-bit value on both routes: each is the
// longest wait the clock holds, and the request is answered.
TEST_F(DirectRoute, TheLargestTimeOutsOnBothRoutes) {
  for (bool direct : {true, false}) {
    if (!direct) egress::publish_direct_egress_route(std::nullopt);
    for (const char* member : {"timeoutMs", "connectTimeoutMs"}) {
      ApiClientHttpRequest* handle = api_client_http_prepare("largest");
      const std::string options = R"({"url":")" + nginx_->http_url("/ok") + R"(","requestId":"largest",")" + member +
                                  R"(":18446744073709551615})";
      auto response = api_client_http_execute(options.c_str(), nullptr, 0, handle);
      const auto document = nlohmann::ordered_json::parse(response.result_json);
      EXPECT_EQ(document["status"], 200) << member << (direct ? " direct: " : " ordinary: ") << document.dump();
      native_string_free(response.result_json);
      api_client_bytes_free(response.body, response.body_len, response.body_capacity);
      api_client_http_free(handle);
    }
  }
}

// The whole road in network namespaces made for the test: a veth pair with
// the far end serving, the request leaving through the veth interface. It
// runs in a fresh process, whose request runtime starts inside the namespace.
std::string ip_command(const std::filesystem::path& ip, std::vector<std::string> arguments) {
  vx::platform::ProcessSpec spec;
  spec.program = ip;
  spec.arguments = std::move(arguments);
  spec.capture_output = true;
  auto outcome = vx::platform::run_process(spec, std::chrono::seconds(120));
  if (!outcome.ok()) return outcome.error().message;
  return outcome->exit_code == 0 ? "" : "failed: " + outcome->standard_error;
}

[[noreturn]] void request_through_a_veth_pair() {
  const auto ip = vx::testing::find_program("ip");
  const auto socat = vx::testing::find_program("socat");
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string near = "vxrn" + tag, far = "vxrf" + tag;
  int code = 0;
  std::optional<vx::platform::ChildProcess> server;
  if (!ip_command(ip, {"netns", "add", near}).empty() || !ip_command(ip, {"netns", "add", far}).empty()) _exit(3);
  vx::testing::TempDir files("vx-request-veth");
  const std::vector<std::vector<std::string>> steps = {
      {"-n", near, "link", "add", "vxq", "type", "veth", "peer", "name", "vxr", "netns", far},
      {"-n", near, "addr", "add", "10.79.0.1/24", "dev", "vxq"},
      {"-n", near, "link", "set", "vxq", "up"},
      {"-n", near, "link", "set", "lo", "up"},
      {"-n", far, "addr", "add", "10.79.0.2/24", "dev", "vxr"},
      {"-n", far, "link", "set", "vxr", "up"},
      {"-n", far, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (!ip_command(ip, step).empty()) code = 4;
  }
  (void)vx::testing::write_text_file(files.path() / "reply",
                                     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nfar");
  if (code == 0) {
    auto started = vx::testing::start_peer_process(
        ip, {"netns", "exec", far, socat.string(), "TCP-LISTEN:8080,bind=10.79.0.2,reuseaddr,fork",
             vx::testing::socat_fixed_reply(files.path() / "reply")},
        files.path());
    if (started.ok()) server.emplace(std::move(started).value());
    const int target = ::open(("/run/netns/" + near).c_str(), O_RDONLY | O_CLOEXEC);
    if (!server || target < 0 || ::setns(target, CLONE_NEWNET) != 0) code = 5;
    if (target >= 0) ::close(target);
  }
  if (code == 0) {
    egress::publish_direct_egress_route(egress::DirectEgressRoute{53, 1, ::if_nametoindex("vxq")});
    ApiClientHttpRequest* handle = api_client_http_prepare("veth");
    const std::string options = R"({"url":"http://10.79.0.2:8080/","requestId":"veth","timeoutMs":5000})";
    std::string body;
    while (body != "far") {
      auto response = api_client_http_execute(options.c_str(), nullptr, 0, handle);
      if (response.body) body.assign(reinterpret_cast<const char*>(response.body), response.body_len);
      native_string_free(response.result_json);
      api_client_bytes_free(response.body, response.body_len, response.body_capacity);
      if (body != "far") std::this_thread::sleep_for(50ms);  // socat may not listen yet
    }
    api_client_http_free(handle);
    code = body == "far" ? 0 : 6;
  }
  server.reset();
  (void)ip_command(ip, {"netns", "del", near});
  (void)ip_command(ip, {"netns", "del", far});
  files.remove();  // _exit runs no destructor
  _exit(code);
}

TEST(DirectRouteInNamespaces, EntryRequestLeavesThroughTheVeth) {
  if (::geteuid() != 0 || vx::testing::find_program("ip").empty() || vx::testing::find_program("socat").empty()) {
    GTEST_SKIP() << "needs root, ip and socat";
  }
  const std::string probe = "vxrp" + std::to_string(::getpid() % 100000);
  if (!ip_command(vx::testing::find_program("ip"), {"netns", "add", probe}).empty()) {
    GTEST_SKIP() << "network namespaces are not available here";
  }
  (void)ip_command(vx::testing::find_program("ip"), {"netns", "del", probe});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(request_through_a_veth_pair(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vx::api
