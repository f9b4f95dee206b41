// The TCP ping on loopback: timing, statistics, names through the system
// resolver and through the direct-egress forwarder, the fake-IP refusal and
// the IPv6 rule. Latency and time-outs over a real link are in
// ping_namespace_test.cpp.
#include "selection/ping/tcp_ping.h"

#include <net/if.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include <boost/asio/post.hpp>

#include "net/egress/route_state.h"
#include "selection/ping/ping_test_support.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::ping {
namespace {

using test::Listener;
using test::run_on;
using test::test_runtime;

Result<PingStats> ping(std::string host, std::uint16_t port, std::uint32_t count = 1, std::uint64_t timeout_ms = 2000) {
  return run_on(test_runtime(), tcp_ping_host(PingRequest{std::move(host), port, count, timeout_ms}));
}

class TcpPingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    egress::publish_direct_egress_route(std::nullopt);
    note_ipv6_reachable();
  }
};

TEST_F(TcpPingTest, TimesEveryAttemptAndClosesAtOnce) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  auto stats = ping(" 127.0.0.1\t", listener.port(), 3);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->total_attempts, 3u);
  EXPECT_EQ(stats->success_count, 3u);
  ASSERT_EQ(stats->attempts.size(), 3u);
  double sum = 0;
  for (const auto& attempt : stats->attempts) {
    ASSERT_TRUE(attempt.has_value());
    EXPECT_GE(*attempt, 0);
    EXPECT_LT(*attempt, 1000);
    sum += *attempt;
  }
  EXPECT_DOUBLE_EQ(stats->average_ms, sum / 3);
  EXPECT_EQ(stats->loss_rate, 0.0);
  EXPECT_EQ(stats->jitter_ms, measure_ping_jitter(stats->attempts));
  EXPECT_EQ(socket_address_text(stats->resolved), "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(listener.accepted(), 3);
}

// The connect is driven first: one that finished in the turn its time limit
// came is a success. Here the ping's event loop is held, once the connect is
// on its way, until the listener has the connection, while a limit of 0 ms
// has long passed; the limit and the connect then reach the loop together.
TEST_F(TcpPingTest, AConnectFinishedWhenItsLimitComesIsASuccess) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  auto lease = test_runtime().acquire();
  ASSERT_TRUE(lease.ok());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto strand = boost::asio::make_strand(lease->executor);
    auto wrapped = [](boost::asio::awaitable<Result<PingStats>> inner)
        -> boost::asio::awaitable<std::optional<Result<PingStats>>> { co_return co_await std::move(inner); };
    auto done = boost::asio::co_spawn(
        strand, wrapped(tcp_ping_host(PingRequest{"127.0.0.1", listener.port(), 1, 0})), boost::asio::use_future);
    std::promise<bool> arrived;
    boost::asio::post(strand, [&] {
      pollfd waiting{listener.fd(), POLLIN, 0};
      arrived.set_value(::poll(&waiting, 1, 10000) == 1);
    });
    ASSERT_TRUE(vx::testing::get_within_limit(arrived.get_future(), "the connect at the listener"))
        << "the connect never reached the listener";
    auto stats = *vx::testing::get_within_limit(done, "the ping");
    ASSERT_TRUE(stats.ok()) << stats.error().message;
    EXPECT_EQ(stats->success_count, 1u);
    EXPECT_EQ(listener.accepted(), 1);
  }
}

TEST_F(TcpPingTest, CountZeroMakesOneAttempt) {
  Listener listener;
  auto stats = ping("127.0.0.1", listener.port(), 0);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->total_attempts, 1u);
  EXPECT_FALSE(stats->jitter_ms.has_value()) << "one sample has no jitter";
}

TEST_F(TcpPingTest, RefusedConnectsGiveTheLastAddressError) {
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  auto stats = ping("127.0.0.1", closed, 2);
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().code, "connect_failed");
  EXPECT_EQ(stats.error().message, "connect to 127.0.0.1:" + std::to_string(closed) +
                                       " failed: Connection refused (os error 111)");
  auto v6 = ping("[::1]", closed);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().message.rfind("connect to [::1]:" + std::to_string(closed) + " failed: ", 0), 0u)
      << v6.error().message;
}

TEST_F(TcpPingTest, RequestsRefusedBeforeAnyLookup) {
  struct Row {
    std::string host;
    std::uint16_t port;
    std::string code;
    std::string message;
  };
  const Row rows[] = {
      {"no-such-host.invalid", 0, "invalid_port", "invalid port 0"},
      {"", 80, "empty_host", "empty host"},
      {" \t\n", 80, "empty_host", "empty host"},
      {"\u3000\u00a0", 80, "empty_host", "empty host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    auto outcome = ping(row.host, row.port);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, row.code);
    EXPECT_EQ(outcome.error().message, row.message);
  }
}

TEST_F(TcpPingTest, NamesGoThroughTheSystemResolverWithoutARoute) {
  Listener listener;
  auto stats = ping(" localhost ", listener.port(), 2);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->resolved.address().to_string(), "127.0.0.1");
  // An empty label fails inside the resolver, before any query leaves; a
  // NUL is part of the name, which no resolver then knows.
  for (const std::string& host : {std::string("bad..name"), std::string("localhost\0x", 11)}) {
    auto missing = ping(host, listener.port());
    ASSERT_FALSE(missing.ok()) << host;
    EXPECT_EQ(missing.error().code, "resolve_failed");
    EXPECT_EQ(missing.error().message, "name lookup failed: Name or service not known");
  }
}

TEST(PingJitterTest, MeanAbsoluteDeviationOfUsableTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    AttemptTimes attempts;
    std::optional<double> jitter;
  };
  const Row rows[] = {
      {{10.0, std::nullopt, 20.0, 30.0}, 20.0 / 3},
      {{10.0, 20.0}, 5.0},
      {{10.0}, std::nullopt},
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{5.0, -1.0, inf, nan, 5.0}, 0.0},
      {{-0.0, 0.0}, 0.0},
      {{8e307, 8e307, -1.0}, 0.0},
      {{1.7e308, 1.7e308, 0.0}, std::nullopt},  // the mean overflows
  };
  for (const auto& row : rows) {
    auto jitter = measure_ping_jitter(row.attempts);
    ASSERT_EQ(jitter.has_value(), row.jitter.has_value());
    if (jitter) {
      EXPECT_NEAR(*jitter, *row.jitter, 1e-12);
    }
  }
}

TEST(PingDeadlineTest, SaturatesInsteadOfOverflowing) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, std::numeric_limits<std::uint64_t>::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadline_after(now, 1500), now + std::chrono::milliseconds(1500));
}

// Seconds and nanoseconds are added first and then scaled, which is not the
// same double as nanoseconds divided by a million for about one time in four.
TEST(PingTimeTest, ConnectTimesAreSecondsPlusNanosecondsScaled) {
  struct Row {
    std::int64_t nanoseconds;
    double milliseconds;
  };
  const Row rows[] = {
      {0, 0.0},
      {1, 1.0000000000000002e-06},
      {12'000'000, 12.0},
      {91'130'615, 91.13061499999999},
      {227'868'215, 227.86821500000002},
      {1'001'090'105, 1001.0901050000001},
      {3'280'387'012, 3280.3870119999997},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(connect_time_ms(std::chrono::nanoseconds(row.nanoseconds)), row.milliseconds) << row.nanoseconds;
  }
}

class ForwarderPingTest : public TcpPingTest {
 protected:
  void SetUp() override {
    auto dns = vx::testing::DnsmasqPeer::start(
        {{{"127.0.0.1", "ping.vx.test"}, {"::1", "six.vx.test"}, {"::1", "both.vx.test"}, {"127.0.0.1", "both.vx.test"}},
         "vx.test"});
    ASSERT_TRUE(dns.ok()) << dns.error().message;
    dns_ = std::move(dns).value();
    egress::publish_direct_egress_route(egress::DirectEgressRoute{dns_->port(), 7, ::if_nametoindex("lo")});
  }
  std::unique_ptr<vx::testing::DnsmasqPeer> dns_;
};

TEST_F(ForwarderPingTest, NamesResolveThroughTheForwarderWhileARouteIsHeld) {
  Listener listener;
  auto stats = ping("ping.vx.test", listener.port(), 2);
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ(stats->success_count, 2u);
  auto missing = ping("absent.vx.test", listener.port());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "the direct-egress forwarder returned no address");
}

TEST_F(ForwarderPingTest, FakeIpLiteralsAreRefusedOnlyWhileARouteIsHeld) {
  auto refused = ping("198.19.255.1", 443);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "fake_ip");
  EXPECT_EQ(refused.error().message, "refusing fake-ip destination");
}

TEST_F(ForwarderPingTest, UnreachableIpv6IsSkippedAfterThreeReports) {
  Listener v4;
  Listener v6("::1", v4.port());
  ASSERT_TRUE(v6.ok());
  for (int i = 0; i < 3; ++i) report_ipv6_unreachable();
  ASSERT_FALSE(ipv6_attempts_allowed());

  auto only_v6 = ping("six.vx.test", v4.port(), 4);
  ASSERT_FALSE(only_v6.ok());
  EXPECT_EQ(only_v6.error().code, "ipv6_unreachable");
  EXPECT_EQ(v6.accepted(), 0) << "no connect is made";

  auto both = ping("both.vx.test", v4.port(), 3);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ(both->resolved.address().to_string(), "127.0.0.1");
  EXPECT_EQ(v6.accepted(), 0);
  EXPECT_EQ(v4.accepted(), 3);

  // While IPv6 answers, addresses go in resolver order whatever the family.
  note_ipv6_reachable();
  auto reachable = ping("six.vx.test", v4.port(), 2);
  ASSERT_TRUE(reachable.ok()) << reachable.error().message;
  EXPECT_EQ(v6.accepted(), 2);
}

}  // namespace
}  // namespace vx::ping
