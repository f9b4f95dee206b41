#include "testing/peers/peers.h"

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

}  // namespace
}  // namespace vx::testing
