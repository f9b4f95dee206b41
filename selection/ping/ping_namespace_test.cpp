// The TCP ping over a real link with latency: two network namespaces joined
// by the delay link (20 ms each way), a listener in the far one, curl's
// connect time as the peer (within 15 ms: the link is a python program that a
// loaded machine schedules late now and then), SYNs dropped for time-outs, no IPv6 route for
// the unreachable case. The outer test builds the namespaces and runs this
// program again inside the near one, where the Inside tests do the pinging.
#include <net/if.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <iostream>

#include "net/egress/route_state.h"
#include "selection/ping/batch_test_support.h"
#include "selection/ping/ping_test_support.h"
#include "selection/ping/tcp_ping.h"
#include "testing/peers/netns.h"

namespace vx::ping {
namespace {

using namespace std::chrono_literals;
using vx::testing::DelayLink;

// The far listener started by the outer test answers here, so a connect takes one round trip over
// the link.
constexpr std::uint16_t kOpenPort = 8080;
// Nothing is started on this port, so the far kernel refuses the connect.
constexpr std::uint16_t kClosedPort = 8081;
// Handed to DelayLink::start as the port whose SYNs are dropped; a connect to it ends only at its
// time limit.
constexpr std::uint16_t kDroppedPort = 9999;

std::string far_address() { return std::string(DelayLink::kFarAddress); }

// Blocks the test's thread until the coroutine has finished on the shared test runtime. The time
// limit counts per attempt, so two attempts of 150 ms on a dropped port take at least 300 ms.
Result<PingStats> ping(std::string host, std::uint16_t port, std::uint32_t count, std::uint64_t timeout_ms) {
  return test::run_on(test::test_runtime(), tcp_ping_host(PingRequest{std::move(host), port, count, timeout_ms}));
}

// The fastest successful attempt: compared with curl's fastest connect.
double fastest(const AttemptTimes& attempts) {
  // With no successful attempt the answer stays infinity, which fails a nearness check instead of
  // passing for a very fast connect.
  double best = std::numeric_limits<double>::infinity();
  for (const auto& attempt : attempts) {
    if (attempt) best = std::min(best, *attempt);
  }
  return best;
}

// Builds the link, measures curl's connect time, then runs this program again in the near
// namespace with that figure in its environment. The inner run's output is shown only when it
// fails or VX_SHOW_INSIDE is set.
TEST(PingOverDelayLink, FromTheNearNamespace) {
  if (vx::testing::inside_test_namespace()) GTEST_SKIP() << "the outer half runs outside the namespaces";
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  auto link = DelayLink::start({20ms, {kDroppedPort}});
  ASSERT_TRUE(link.ok()) << link.error().message;
  // Declared between the link and the server, so it is destroyed after the listener that was given
  // its path and before the link.
  vx::testing::TempDir folder("vx-ping-ns");
  auto server = (*link)->start_far_listener(kOpenPort, folder.path());
  ASSERT_TRUE(server.ok()) << server.error().message;
  // curl's connect time through the same link is the peer's figure.
  auto curl = (*link)->curl_connect_ms(kOpenPort);
  ASSERT_TRUE(curl.ok()) << curl.error().message;
  const double curl_fastest = *curl;
  // A connect waits for the SYN to go out and the answer to come back, 20 + 20 = 40 ms. Without
  // this check a link that adds no delay would still let both figures agree.
  EXPECT_GT(curl_fastest, 35.0) << "the link must add about 40 ms to a connect";

  auto inside = vx::testing::run_self_inside((*link)->near(), "PingInsideNearNamespace.*",
                                             {{"VX_CURL_CONNECT_MS", std::to_string(curl_fastest)}});
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  EXPECT_EQ(inside->exit_code, 0) << inside->standard_output << inside->standard_error;
  // The exit code is also 0 when the tests are skipped or the filter matches none, so the count
  // proves that they ran. It has to change whenever an Inside test is added or removed.
  EXPECT_NE(inside->standard_output.find("[  PASSED  ] 6 tests"), std::string::npos) << inside->standard_output;
  if (std::getenv("VX_SHOW_INSIDE")) std::cout << inside->standard_output;
}

// Base of the tests that need the near namespace. In an ordinary run of the whole program they
// skip themselves, and the outer test starts them where they can work.
class PingInsideNearNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vx::testing::inside_test_namespace()) GTEST_SKIP() << "runs inside the near namespace only";
  }
  // The Inside tests share one process, so a route published by one, or IPv6 attempts stopped by
  // another, would carry over into the next without these two calls.
  void TearDown() override {
    egress::publish_direct_egress_route(std::nullopt);
    note_ipv6_reachable();
  }
};

TEST_F(PingInsideNearNamespace, ConnectTimesMatchCurl) {
  const double curl_ms = std::strtod(std::getenv("VX_CURL_CONNECT_MS"), nullptr);
  auto stats = ping(far_address(), kOpenPort, 5, 2000);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->success_count, 5u);
  // If curl took 41 ms, a fastest attempt from 26 to 56 ms passes.
  EXPECT_NEAR(fastest(stats->attempts), curl_ms, 15.0) << "ours and curl's connect times through the same link";
  EXPECT_GE(stats->average_ms, 35.0);
}

TEST_F(PingInsideNearNamespace, RefusedDroppedAndUnroutedTargets) {
  auto refused = ping(far_address(), kClosedPort, 1, 2000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "connect to 10.200.0.2:8081 failed: Connection refused (os error 111)");

  const auto start = std::chrono::steady_clock::now();
  auto dropped = ping(far_address(), kDroppedPort, 2, 150);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, "connect_timeout");
  EXPECT_EQ(dropped.error().message, "connect to 10.200.0.2:9999 timed out: no answer within the time limit");
  // Two attempts of 150 ms each, one after the other, give the lower bound; the upper one is wide
  // to allow for a loaded machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3000ms);

  // Without a route held, a fake-IP literal is pinged like any address.
  auto fake_range = ping("198.18.0.1", 80, 1, 500);
  ASSERT_FALSE(fake_range.ok());
  EXPECT_EQ(fake_range.error().message, "connect to 198.18.0.1:80 failed: Network is unreachable (os error 101)");
}

TEST_F(PingInsideNearNamespace, UnreachableIpv6IsReportedAndThenSkipped) {
  // All three pings really try and get the system's error; only after the third are IPv6 attempts
  // no longer allowed.
  for (int i = 0; i < 3; ++i) {
    auto v6 = ping("[2001:db8::1]", 443, 1, 500);
    ASSERT_FALSE(v6.ok());
    EXPECT_EQ(v6.error().message, "connect to [2001:db8::1]:443 failed: Network is unreachable (os error 101)");
  }
  EXPECT_FALSE(ipv6_attempts_allowed());
  // The address is written without brackets this time, and the error code shows that the ping was
  // answered by the skip and not by a connect.
  auto skipped = ping("2001:db8::1", 443, 2, 500);
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().code, "ipv6_unreachable");
}

TEST_F(PingInsideNearNamespace, EveryAddressGetsTheWholeTimeLimit) {
  // One name with three addresses, so that a single attempt has several to go through.
  auto dns = vx::testing::DnsmasqPeer::start(
      {{{far_address(), "three.vx.test"}, {"10.200.0.3", "three.vx.test"}, {"10.200.0.4", "three.vx.test"}},
       "vx.test"});
  ASSERT_TRUE(dns.ok()) << dns.error().message;
  // The published route carries the port of the DNS peer just started, which is how the name below
  // gets resolved; TearDown withdraws it.
  egress::publish_direct_egress_route(egress::DirectEgressRoute{(*dns)->port(), 1, ::if_nametoindex("vxn")});
  const auto start = std::chrono::steady_clock::now();
  auto stats = ping("three.vx.test", kDroppedPort, 1, 100);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message, "connect to 10.200.0.4:9999 timed out: no answer within the time limit");
  // One attempt over three addresses at 100 ms each makes 300 ms. A limit shared by the addresses
  // would end near 100 ms. The error above names the last address tried.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3000ms);
}

TEST_F(PingInsideNearNamespace, BatchRecordsThroughTheLinkMatchCurl) {
  using Json = nlohmann::json;
  const double curl_ms = std::strtod(std::getenv("VX_CURL_CONNECT_MS"), nullptr);
  // "open" sets its own count of 4 over the batch's count of 1, and "invalid" leaves out the port.
  const Json targets = Json::array({
      {{"key", "open"}, {"host", far_address()}, {"port", kOpenPort}, {"count", 4}},
      {{"key", "closed"}, {"host", far_address()}, {"port", kClosedPort}},
      {{"key", "filtered"}, {"host", far_address()}, {"port", kDroppedPort}, {"timeoutMs", 50}},
      {{"key", "invalid"}, {"host", far_address()}},
  });
  test::Collector collector;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(collector.start("link", Json{{"targets", targets}, {"options", {{"count", 1}}}}.dump()));
  ASSERT_TRUE(collector.wait_freed());
  const auto took = std::chrono::steady_clock::now() - start;
  auto records = collector.copy();
  EXPECT_EQ(test::check_records_outside(records), "");
  std::map<std::string, Json> by_key;
  for (const auto& text : records) {
    Json record = Json::parse(text);
    // Indexing a record that has no key yields null, so a record without a string key is passed
    // over here.
    if (record["key"].is_string()) by_key[record["key"]] = record;
  }
  AttemptTimes open_attempts;
  for (const auto& attempt : by_key["open"]["attemptsMs"]) open_attempts.push_back(attempt.get<double>());
  EXPECT_NEAR(fastest(open_attempts), curl_ms, 15.0);
  EXPECT_EQ(by_key["closed"]["error"], "connect to 10.200.0.2:8081 failed: Connection refused (os error 111)");
  EXPECT_EQ(by_key["filtered"]["error"], "connect to 10.200.0.2:9999 timed out: no answer within the time limit");
  EXPECT_EQ(by_key["invalid"]["error"], "target has no address or no port");
  // The batch lasts at least as long as its slowest target: four 40 ms
  // connects one after another.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5000ms);

  // A time limit of 50 ms is raised to 100 ms.
  test::Collector filtered;
  // Timed in a batch of its own, because above the four connects of "open", about 160 ms, would
  // hide how long this target took.
  const auto filtered_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(filtered.start("filtered", Json{{"targets", Json::array({targets[2]})}}.dump()));
  ASSERT_TRUE(filtered.wait_freed());
  EXPECT_GE(std::chrono::steady_clock::now() - filtered_start, 95ms);
}

// Five kinds of target take turns, 200 of each: open, closed, dropped, blank address and port 0.
// Only the open ones can succeed.
TEST_F(PingInsideNearNamespace, AThousandMixedTargetsOverTheLink) {
  using Json = nlohmann::json;
  Json targets = Json::array();
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0: targets.push_back({{"host", far_address()}, {"port", kOpenPort}}); break;
      case 1: targets.push_back({{"host", far_address()}, {"port", kClosedPort}}); break;
      case 2: targets.push_back({{"host", far_address()}, {"port", kDroppedPort}, {"timeoutMs", 100}}); break;
      case 3: targets.push_back({{"ip", "  "}, {"port", kOpenPort}}); break;
      default: targets.push_back({{"host", far_address()}, {"port", 0}}); break;
    }
  }
  test::Collector collector;
  ASSERT_TRUE(collector.start("link-1000", Json{{"targets", targets},
                                                {"options", {{"count", 1}, {"concurrency", 64}}}}.dump()));
  ASSERT_TRUE(collector.wait_freed());
  auto records = collector.copy();
  // One record for each of the 1000 targets and a closing summary. The check must stop the test
  // here, since back() below needs a record to read.
  ASSERT_EQ(records.size(), 1001u);
  EXPECT_EQ(test::check_records_outside(records), "");
  // The summary comes last; 1000 / 5 = 200 targets went to the open port.
  EXPECT_EQ(Json::parse(records.back())["successCount"], 200);
}

}  // namespace
}  // namespace vx::ping
