#include "net/egress/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "net/egress/io_error.h"
#include "net/egress/test_run.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::egress {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

std::uint32_t loopback_index() { return ::if_nametoindex("lo"); }

// An interface index that names no interface.
std::uint32_t vanished_index() {
  std::uint32_t index = 4000;
  char name[IF_NAMESIZE];
  while (::if_indextoname(index, name) != nullptr) ++index;
  return index;
}

std::string bound_device(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t size = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &size) != 0) return "?";
  return std::string(name, strnlen(name, size));
}

using test::run;
using test::test_context;

// A loopback listener that accepts in the background.
class Listener {
 public:
  Listener() : peer_([](int, const std::string&) {}) {}
  std::uint16_t port() const { return peer_.port(); }

 private:
  vx::testing::ScriptedTcpPeer peer_;
};

class EgressSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_direct_egress_route(std::nullopt);
    (void)take_egress_refresh_request();
  }
  void TearDown() override { publish_direct_egress_route(std::nullopt); }
};

TEST(FakeIp, OnlyTheIPv4BenchmarkRangeIsFake) {
  struct Case {
    const char* address;
    bool fake;
  };
  const Case cases[] = {
      {"198.18.0.0", true},       {"198.18.0.1", true},  {"198.19.255.255", true}, {"198.17.255.255", false},
      {"198.20.0.0", false},      {"127.0.0.1", false},  {"::ffff:198.18.0.1", false}, {"64:ff9b::c612:1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fake_ip_destination(asio::ip::make_address(c.address)), c.fake) << c.address;
  }
}

TEST_F(EgressSocketsTest, UdpSocketIsTiedToTheRouteInterface) {
  auto plain = bind_physical_udp_socket();
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(bound_device(plain->get()), "");
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(plain->get(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(local.sin_port, 0);
  EXPECT_EQ(::fcntl(plain->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);

  publish_direct_egress_route(DirectEgressRoute{53, 1, loopback_index()});
  auto tied = bind_physical_udp_socket();
  ASSERT_TRUE(tied.ok()) << tied.error().message;
  EXPECT_EQ(bound_device(tied->get()), "lo");

  struct Case {
    std::uint32_t index;
    const char* message;
  };
  const Case failures[] = {{0, "direct egress has no physical interface"},
                           {vanished_index(), "direct egress route is temporarily unavailable"}};
  for (const auto& c : failures) {
    publish_direct_egress_route(DirectEgressRoute{53, 2, c.index});
    auto failed = bind_physical_udp_socket();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
  }
}

TEST_F(EgressSocketsTest, DirectConnectWithTimeoutChecksItsInputs) {
  auto huge = direct_connect_with_timeout("127.0.0.1", 80, UINT64_MAX, 0);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "connect timeout is too large");

  Listener listener;
  auto connected = direct_connect_with_timeout("127.0.0.1", listener.port(), 2, 0);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_EQ(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0) << "callers get a blocking stream";

  vx::testing::ClosedTcpPort closed;
  auto refused = direct_connect_with_timeout("127.0.0.1", closed.port(), 2, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "connection_refused");
  EXPECT_EQ(os_error_code_of(refused.error()), ECONNREFUSED);
}

TEST_F(EgressSocketsTest, DirectConnectResolvesThroughTheForwarderWhileARouteIsHeld) {
  auto dns = vx::testing::DnsmasqPeer::start({{{"127.0.0.1", "web.vx.test"}, {"198.18.0.9", "fake.vx.test"}}, "vx.test"});
  ASSERT_TRUE(dns.ok()) << dns.error().message;
  Listener listener;
  publish_direct_egress_route(DirectEgressRoute{(*dns)->port(), 1, loopback_index()});

  auto connected = direct_connect_with_timeout("web.vx.test", listener.port(), 3, 0);
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_EQ(bound_device(connected->get()), "lo");

  struct Case {
    const char* host;
    const char* message;
  };
  const Case failures[] = {{"missing.vx.test", "could not resolve to any address"},
                           {"fake.vx.test", "refusing fake-ip destination"}};
  for (const auto& c : failures) {
    auto failed = direct_connect_with_timeout(c.host, listener.port(), 3, 0);
    ASSERT_FALSE(failed.ok()) << c.host;
    EXPECT_EQ(failed.error().message, c.message);
  }
}

TEST_F(EgressSocketsTest, DirectTcpConnectReportsItsStages) {
  Listener listener;
  const DirectEgressRoute route{0, 9, loopback_index()};
  std::vector<EgressEvent> events;
  auto socket = run(direct_tcp_connect("127.0.0.1", listener.port(), route,
                                       [&](const EgressEvent& e) { events.push_back(e); }));
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_EQ(bound_device(socket->native_handle()), "lo");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, EgressStage::tcp_connect);
  EXPECT_EQ(events[0].result, EgressStageResult::begun);
  EXPECT_EQ(events[1].result, EgressStageResult::succeeded);
  EXPECT_EQ(events[1].candidate->to_string(), "127.0.0.1");
  EXPECT_EQ(events[1].candidate_family(), 4);
  EXPECT_EQ(events[1].interface_index, loopback_index());
  EXPECT_EQ(events[1].route_generation, 9u);

  struct Case {
    const char* host;
    DirectEgressRoute route;
    const char* message;
  };
  const Case failures[] = {
      {"198.19.0.1", route, "refusing fake-ip destination"},
      {"web.vx.test", DirectEgressRoute{0, 9, loopback_index()}, "direct egress route is temporarily unavailable"},
      {"127.0.0.1", DirectEgressRoute{53, 9, 0}, "direct egress has no physical interface"},
  };
  for (const auto& c : failures) {
    auto failed = run(direct_tcp_connect(c.host, listener.port(), c.route));
    ASSERT_FALSE(failed.ok()) << c.host;
    EXPECT_EQ(failed.error().message, c.message);
  }
}

TEST_F(EgressSocketsTest, DirectTcpConnectNamesAnEmptyAnswer) {
  auto dns = vx::testing::DnsmasqPeer::start({{}, "vx.test"});
  ASSERT_TRUE(dns.ok()) << dns.error().message;
  auto failed = run(direct_tcp_connect("missing.vx.test", 80, DirectEgressRoute{(*dns)->port(), 1, loopback_index()}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no address to connect");
}

TEST_F(EgressSocketsTest, DirectTcpConnectTimesOut) {
  test::FullListener full;
  ASSERT_NO_FATAL_FAILURE(full.open());
  const auto start = std::chrono::steady_clock::now();
  auto failed =
      run(direct_tcp_connect("127.0.0.1", full.port, DirectEgressRoute{53, 1, loopback_index()}, {}, milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "direct TCP connect timed out");
  EXPECT_EQ(failed.error().code, "timed_out");
  EXPECT_LT(took, milliseconds(1500));
}

TEST_F(EgressSocketsTest, ConnectSocketAddrWithoutARouteIsPlain) {
  Listener listener;
  auto socket = run(connect_socket_addr(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port())));
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  EXPECT_EQ(bound_device(socket->native_handle()), "");
}

TEST_F(EgressSocketsTest, ConnectSocketAddrRetriesOnceARefreshedRouteArrives) {
  Listener listener;
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), listener.port());

  // No new route: the first error comes back, and a refresh was asked for.
  publish_direct_egress_route(DirectEgressRoute{53, 1, vanished_index()});
  auto failed = run(connect_socket_addr(target));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "direct egress route is temporarily unavailable");
  EXPECT_TRUE(take_egress_refresh_request());

  // A refresh worker publishes a working route while the connect waits.
  publish_direct_egress_route(DirectEgressRoute{53, 2, vanished_index()});
  std::thread refresher([] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!take_egress_refresh_request() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    publish_direct_egress_route(DirectEgressRoute{53, 3, loopback_index()});
  });
  auto connected = run(connect_socket_addr(target));
  vx::testing::join_within_limit(refresher, "the refreshing thread");
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  EXPECT_EQ(bound_device(connected->native_handle()), "lo");
}

}  // namespace
}  // namespace vx::egress
