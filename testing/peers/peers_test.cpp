#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

namespace vx::testing {
namespace {

TEST(TestPeers, NginxServesItsDocroot) {
  auto peer = NginxPeer::start({"location / { }"});
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  EXPECT_TRUE(wait_for_tcp_port((*peer)->http_port(), std::chrono::seconds(1)));
  EXPECT_FALSE((*peer)->authority_pem().empty());
}

TEST(TestPeers, DnsmasqListens) {
  auto peer = DnsmasqPeer::start({{{"127.0.0.1", "a.vx.test"}}, "vx.test"});
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  EXPECT_NE((*peer)->port(), 0);
}

// The system hands a just-closed port out again now and then (about once in
// a few thousand pairs): a thousand calls in a row all but surely meet that.
TEST(TestPeers, FreePortsInARowDiffer) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint16_t port = i % 2 == 0 ? free_tcp_port() : free_udp_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice, call " << i;
  }
}

// While held, the port refuses connections on both loopbacks and no server
// can take it, whether it asks to reuse addresses or not.
TEST(TestPeers, AClosedPortRefusesAndCannotBeTaken) {
  ClosedTcpPort closed;
  ASSERT_NE(closed.port(), 0);
  auto attempt = [&](int family, bool connect_to, bool reuse) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(closed.port());
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(closed.port());
      address->sin6_addr = in6addr_loopback;
      size = sizeof *address;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    const int result = connect_to ? ::connect(fd, address, size) : ::bind(fd, address, size);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    EXPECT_EQ(attempt(family, true, false), ECONNREFUSED);
    EXPECT_EQ(attempt(family, false, false), EADDRINUSE);
    EXPECT_EQ(attempt(family, false, true), EADDRINUSE);
  }
}

}  // namespace
}  // namespace vx::testing
