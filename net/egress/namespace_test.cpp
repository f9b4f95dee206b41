// Interface binding seen from a network namespace: a veth pair between two
// fresh namespaces, with the far end listening. A socket tied to the veth
// reaches it; one tied to another interface, without that route, does not.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "net/egress/http.h"
#include "net/egress/io_error.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::egress {
namespace {

using vx::platform::ProcessSpec;

class VethNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_ = vx::testing::find_program("ip");
    const auto socat = vx::testing::find_program("socat");
    if (::geteuid() != 0 || ip_.empty() || socat.empty()) {
      GTEST_SKIP() << "veth test needs root, ip and socat; skipped";
    }
    const std::string tag = std::to_string(::getpid() % 100000);
    near_ = "vxen" + tag;
    far_ = "vxef" + tag;
    if (auto failed = ip({"netns", "add", near_}); !failed.empty()) {
      GTEST_SKIP() << "network namespaces are not available here (" << failed << "); skipped";
    }
    created_near_ = true;
    ASSERT_EQ(ip({"netns", "add", far_}), "");
    created_far_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"-n", near_, "link", "add", "vxa", "type", "veth", "peer", "name", "vxb", "netns", far_},
        {"-n", near_, "link", "add", "vxd", "type", "veth", "peer", "name", "vxe"},
        {"-n", near_, "addr", "add", "10.77.0.1/24", "dev", "vxa"},
        {"-n", near_, "addr", "add", "10.78.0.1/24", "dev", "vxd"},
        {"-n", near_, "link", "set", "vxa", "up"},
        {"-n", near_, "link", "set", "vxd", "up"},
        {"-n", near_, "link", "set", "vxe", "up"},
        {"-n", near_, "link", "set", "lo", "up"},
        {"-n", far_, "addr", "add", "10.77.0.2/24", "dev", "vxb"},
        {"-n", far_, "link", "set", "vxb", "up"},
        {"-n", far_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      const auto failed = ip(step);
      if (!failed.empty()) GTEST_SKIP() << "veth pairs are not available here (" << failed << "); skipped";
    }
    const auto reply = files_.path() / "reply";
    ASSERT_TRUE(vx::testing::write_text_file(
                    reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")
                    .ok());
    auto started = vx::testing::start_peer_process(
        ip_, {"netns", "exec", far_, socat.string(), "TCP-LISTEN:8080,bind=10.77.0.2,reuseaddr,fork",
              vx::testing::socat_fixed_reply(reply)},
        files_.path());
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_.emplace(std::move(started).value());

    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
    entered_ = true;
    wait_for_listener();
    publish_direct_egress_route(std::nullopt);
    (void)take_egress_refresh_request();
  }

  void TearDown() override {
    publish_direct_egress_route(std::nullopt);
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    server_.reset();
    if (created_near_) (void)ip({"netns", "del", near_});
    if (created_far_) (void)ip({"netns", "del", far_});
  }

  std::string ip(std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = ip_;
    spec.arguments = std::move(arguments);
    spec.capture_output = true;
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(120));
    if (!outcome.ok()) return outcome.error().message;
    if (outcome->exit_code != 0) return outcome->standard_error.empty() ? "failed" : outcome->standard_error;
    return "";
  }

  void wait_for_listener() {
    while (!direct_connect_with_timeout("10.77.0.2", 8080, 1, 0).ok()) ::usleep(20000);
  }

  std::filesystem::path ip_;
  std::string near_, far_;
  bool created_near_ = false, created_far_ = false, entered_ = false;
  int home_ = -1;
  vx::testing::TempDir files_{"vx-egress-veth"};
  std::optional<vx::platform::ChildProcess> server_;
};

TEST_F(VethNamespaces, ConnectsLeaveThroughTheRouteInterface) {
  const std::uint32_t veth = ::if_nametoindex("vxa");
  const std::uint32_t other = ::if_nametoindex("vxd");
  ASSERT_NE(veth, 0u);
  ASSERT_NE(other, 0u);

  publish_direct_egress_route(DirectEgressRoute{53, 1, veth});
  auto through_veth = direct_connect_with_timeout("10.77.0.2", 8080, 2, 0);
  ASSERT_TRUE(through_veth.ok()) << through_veth.error().message;

  DirectHttpRequest request;
  request.timeout = std::chrono::seconds(3);
  request.url = "http://10.77.0.2:8080/";
  std::vector<std::uint8_t> body;
  auto head = direct_http_send_with_timeout(request, std::nullopt, body);
  ASSERT_TRUE(head.ok()) << head.error().message;
  EXPECT_EQ(std::string(body.begin(), body.end()), "hi");

  publish_direct_egress_route(DirectEgressRoute{53, 2, other});
  // Tied to an interface without the route, the kernel looks for the peer on
  // that link: no answer, or unreachable.
  const std::set<std::string> unreachable = {"timed_out", "host_unreachable", "network_unreachable"};
  auto through_other = direct_connect_with_timeout("10.77.0.2", 8080, 1, 0);
  ASSERT_FALSE(through_other.ok()) << "a socket tied to the other interface must not reach the peer";
  EXPECT_TRUE(unreachable.contains(through_other.error().code)) << through_other.error().message;
  EXPECT_TRUE(take_egress_refresh_request());

  body.clear();
  auto http_other = direct_http_send_with_timeout(request, std::nullopt, body);
  ASSERT_FALSE(http_other.ok());
  EXPECT_TRUE(unreachable.contains(http_other.error().code)) << http_other.error().message;
  EXPECT_TRUE(take_egress_refresh_request());

  // IPv6 without any route: the error carries the system's code.
  publish_direct_egress_route(std::nullopt);
  auto v6 = direct_connect_with_timeout("2001:db8::1", 443, 2, 0);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(os_error_code_of(v6.error()), ENETUNREACH) << v6.error().message;
}

}  // namespace
}  // namespace vx::egress
