// "NetworkInfo": the network-state rule over interface lists, the
// connectivity check's validation order, targets and deadline, the module's
// queues and teardown, and the state of real namespaces checked against ip.
#include "selection/ping/network_info_module.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "selection/ping/module_test_support.h"
#include "selection/ping/ping_test_support.h"
#include "testing/peers/netns.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::ping {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceKind;
using platform::NetworkInterface;
using test::Json;
using test::Settlement;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

NetworkInterface link(std::string name, InterfaceKind kind, bool running, bool loopback = false,
                      std::vector<std::string> v6 = {}) {
  NetworkInterface out;
  out.name = std::move(name);
  out.kind = kind;
  out.up = running;
  out.running = running;
  out.loopback = loopback;
  out.addresses.push_back({false, "10.0.0.2", 24, 0});
  for (auto& address : v6) out.addresses.push_back({true, address, 64, 0});
  return out;
}

TEST(NetworkStateTest, RuleOverInterfaceLists) {
  struct Row {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    const char* type;
    bool connected;
    bool ipv6;
  };
  const NetworkInterface lo = link("lo", InterfaceKind::unknown, true, true, {"::1"});
  const Row rows[] = {
      {"no interfaces", {}, "unknown", false, false},
      {"loopback counts like any adapter that is up", {lo}, "unknown", true, true},
      {"loopback down", {link("lo", InterfaceKind::unknown, false, true, {"::1"})}, "unknown", false, false},
      {"wifi wins whatever the order; loopback's ::1 counts",
       {lo, link("eth0", InterfaceKind::ethernet, true), link("wlan0", InterfaceKind::wifi, true)}, "wifi", true, true},
      {"wifi first", {link("wlan0", InterfaceKind::wifi, true), link("eth0", InterfaceKind::ethernet, true)}, "wifi",
       true, false},
      {"ethernet only", {link("eth0", InterfaceKind::ethernet, true, false, {"fe80::1"})}, "ethernet", true, true},
      {"mobile broadband only", {link("wwan0", InterfaceKind::cellular, true)}, "unknown", true, false},
      {"down interfaces are skipped",
       {link("wlan0", InterfaceKind::wifi, false, false, {"2001:db8::1"}), link("eth0", InterfaceKind::ethernet, true)},
       "ethernet", true, false},
      {"a tunnel counts", {link("tun0", InterfaceKind::unknown, true, false, {"fd00::1"})}, "unknown", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const NetworkState state = network_state_of(row.interfaces);
    EXPECT_EQ(state.type, row.type);
    EXPECT_EQ(state.is_connected, row.connected);
    EXPECT_EQ(state.supports_ipv6, row.ipv6);
  }
}

TEST(TcpConnectivityTest, ValidationOrderAndMessages) {
  struct Row {
    double timeout;
    std::vector<std::string> hosts;
    std::vector<double> ports;
    std::string message;  // empty: answered false
  };
  const std::string timeout_text = "NETWORK_INFO_E_INVALID_TIMEOUT: expected 1..60000 ms";
  const Row rows[] = {
      {0, {}, {80}, ""},
      {kNaN, {"a"}, {}, ""},
      {0.5, {"127.0.0.1"}, {80}, timeout_text},
      {60000.5, {"127.0.0.1"}, {80}, timeout_text},
      {kNaN, {"127.0.0.1"}, {80}, timeout_text},
      {0, {""}, {80}, timeout_text},
      {100, {"127.0.0.1", ""}, {80}, "NETWORK_INFO_E_INVALID_HOST"},
      {100, {std::string("a\0b", 3)}, {0}, "NETWORK_INFO_E_INVALID_HOST"},
      {100, {"127.0.0.1"}, {80.5}, "NETWORK_INFO_E_INVALID_PORT"},
      {100, {"127.0.0.1"}, {0}, "NETWORK_INFO_E_INVALID_PORT"},
      {100, {"127.0.0.1"}, {65536}, "NETWORK_INFO_E_INVALID_PORT"},
      {100, {"127.0.0.1"}, {kNaN}, "NETWORK_INFO_E_INVALID_PORT"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto answer = probeTcpConnectivity(row.timeout, row.hosts, row.ports);
    if (row.message.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_FALSE(*answer);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().code, "");
      EXPECT_EQ(answer.error().message, row.message);
    }
  }
}

TEST(TcpConnectivityTest, TargetsInOrderUntilOneConnects) {
  test::Listener on_one("127.0.0.1");
  test::Listener on_two("127.0.0.2", on_one.port());
  vx::testing::ClosedTcpPort held;
  const double closed = held.port();
  const double open = on_one.port();
  // A:closed, A:open connects, so B is never tried.
  auto first = probeTcpConnectivity(2000, {"127.0.0.1", "127.0.0.2"}, {closed, open});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(on_one.accepted(), 1);
  EXPECT_EQ(on_two.accepted(), 0);
  // A name that does not resolve and a refusing address are skipped.
  auto later = probeTcpConnectivity(2000, {"bad..name", "127.0.0.3", "127.0.0.2"}, {closed, open});
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(*later);
  EXPECT_EQ(on_two.accepted(), 1);
  auto none = probeTcpConnectivity(2000, {"bad..name", "127.0.0.1"}, {closed, 65535});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto literal = probeTcpConnectivity(60000, {"::1"}, {65535});
  ASSERT_TRUE(literal.ok());
}

TEST(TcpConnectivityTest, OneDeadlineForTheWholeCheck) {
  test::SilentPort silent;
  const double port = silent.port();
  const auto start = std::chrono::steady_clock::now();
  // Long enough that a loaded machine cannot blur one shared second with
  // four seconds of deadlines of their own.
  auto answer = probeTcpConnectivity(1000.9, {"127.0.0.1", "localhost"}, {port, port});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(*answer);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 2500ms) << "the four targets share one deadline";
}

// A system without IPv6 sockets, made by a seccomp filter in a run of this
// program of its own: socket(AF_INET6) answers EAFNOSUPPORT there.
constexpr const char* kRefuseIpv6Variable = "VX_TEST_REFUSE_IPV6_SOCKETS";

bool refuse_ipv6_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

TEST(TcpConnectivityTest, ASocketTheSystemRefusesFailsTheCheck) {
  if (std::getenv(kRefuseIpv6Variable) == nullptr) {
    auto inner = test::run_case_alone("TcpConnectivityTest.ASocketTheSystemRefusesFailsTheCheck", kRefuseIpv6Variable);
    ASSERT_TRUE(inner.ok()) << inner.error().message;
    EXPECT_EQ(inner->exit_code, 0) << inner->standard_output << inner->standard_error;
    EXPECT_NE(inner->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << inner->standard_output;
    return;
  }
  ASSERT_TRUE(refuse_ipv6_sockets()) << std::strerror(errno);
  ASSERT_EQ(::socket(AF_INET6, SOCK_STREAM, 0), -1);
  ASSERT_EQ(errno, EAFNOSUPPORT);
  test::Listener listener;
  // The IPv6 address comes first and fails the whole check; IPv4 alone still works.
  auto refused = probeTcpConnectivity(2000, {"::1", "127.0.0.1"}, {static_cast<double>(listener.port())});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "NETWORK_INFO_E_SOCKET");
  auto v4 = probeTcpConnectivity(2000, {"127.0.0.1"}, {static_cast<double>(listener.port())});
  ASSERT_TRUE(v4.ok()) << v4.error().message;
  EXPECT_TRUE(*v4);
}

TEST(NetworkInfoModuleTest, CarrierStateAndChecks) {
  test::Listener listener;
  auto module = make_network_info_module(modules::ModuleContext{});
  Settlement carrier;
  test::call(module, "getCarrier", Json::array(), carrier.promise());
  EXPECT_EQ(**carrier.wait(), "");

  Settlement state;
  test::call(module, "getNetworkState", Json::array(), state.promise());
  auto answered = state.wait();
  ASSERT_TRUE(answered && answered->ok()) << (answered ? answered->error().message : "unsettled");
  EXPECT_TRUE((**answered).contains("type"));
  EXPECT_EQ((**answered).size(), 3u);

  Settlement check;
  test::call(module, "checkTcpConnectivity", Json::array({500, Json::array({"127.0.0.1"}), Json::array({listener.port()})}),
             check.promise());
  EXPECT_EQ(**check.wait(), true);

  Settlement empty;
  test::call(module, "checkTcpConnectivity", Json::array({nullptr, "not a list", Json::array({80})}), empty.promise());
  EXPECT_EQ(**empty.wait(), false);

  Settlement invalid;
  test::call(module, "checkTcpConnectivity", Json::array({}), invalid.promise());
  EXPECT_EQ(**invalid.wait(), false) << "no hosts: false before the missing time limit is looked at";

  Settlement missing_timeout;
  test::call(module, "checkTcpConnectivity", Json::array({nullptr, Json::array({"h"}), Json::array({1})}),
             missing_timeout.promise());
  auto refused = missing_timeout.wait();
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().code, "EUNSPECIFIED") << "no code of the module's own";
  EXPECT_EQ(refused->error().message, "NETWORK_INFO_E_INVALID_TIMEOUT: expected 1..60000 ms");
}

TEST(NetworkInfoModuleTest, BusyQueueAndTeardown) {
  test::SilentPort silent;
  std::vector<Settlement> checks(35);
  {
    auto module = make_network_info_module(modules::ModuleContext{});
    for (std::size_t i = 0; i < checks.size(); ++i) {
      // Running checks outlast the test, so their workers stay taken.
      const int timeout_ms = i < 2 ? 60000 : 700;
      test::call(module, "checkTcpConnectivity",
                 Json::array({timeout_ms, Json::array({"127.0.0.1"}), Json::array({silent.port()})}), checks[i].promise());
      // Only waiting checks count against the 32 places: the two workers
      // take the first two, each then inside its connect.
      if (i == 1) {
        vx::testing::wait_until_within_limit([&] { return silent.connecting() >= 2; }, "`silent.connecting() >= 2`");
      }
    }
    auto busy = checks.back().wait(120s);
    ASSERT_TRUE(busy.has_value());
    ASSERT_FALSE(busy->ok());
    EXPECT_EQ(busy->error().message, "NETWORK_INFO_E_QUEUE_BUSY");
  }
  std::this_thread::sleep_for(800ms);
  for (std::size_t i = 0; i + 1 < checks.size(); ++i) {
    EXPECT_FALSE(checks[i].settled()) << "nothing settles once the module is gone (" << i << ")";
  }
}

// Checks of up to 60 s end with their module: the two workers are free for
// the next module's check at once, and the program's exit does not wait.
TEST(NetworkInfoModuleTest, TeardownEndsTheRunningChecks) {
  test::SilentPort silent;
  test::Listener listener;
  std::vector<Settlement> long_checks(2);
  {
    auto module = make_network_info_module(modules::ModuleContext{});
    for (auto& check : long_checks) {
      test::call(module, "checkTcpConnectivity",
                 Json::array({60000, Json::array({"127.0.0.1"}), Json::array({silent.port()})}), check.promise());
    }
    // Nothing shows when the workers have taken them: wait until both are
    // inside their connects.
    vx::testing::wait_until_within_limit([&] { return silent.connecting() >= 2; }, "`silent.connecting() >= 2`");
  }
  auto next = make_network_info_module(modules::ModuleContext{});
  Settlement quick;
  test::call(next, "checkTcpConnectivity",
             Json::array({500, Json::array({"127.0.0.1"}), Json::array({listener.port()})}), quick.promise());
  auto answered = quick.wait(120s);
  ASSERT_TRUE(answered.has_value()) << "a worker is still held by a check of the module that went";
  EXPECT_EQ(**answered, true);
  for (auto& check : long_checks) EXPECT_FALSE(check.settled());
}

// ---- Real namespaces: a fresh one, then links added, checked against ip ----

TEST(NetworkInfoNamespaceTest, FreshThenLinkedNamespace) {
  if (vx::testing::inside_test_namespace()) GTEST_SKIP() << "the outer half runs outside the namespace";
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  auto space = vx::testing::TestNamespace::create("vxinfo");
  ASSERT_TRUE(space.ok()) << space.error().message;
  auto inside = vx::testing::run_self_inside(**space, "NetworkInfoInsideNamespace.*");
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  EXPECT_EQ(inside->exit_code, 0) << inside->standard_output << inside->standard_error;
  EXPECT_NE(inside->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << inside->standard_output;
}

Json module_state() {
  auto module = make_network_info_module(modules::ModuleContext{});
  Settlement state;
  test::call(module, "getNetworkState", Json::array(), state.promise());
  auto answered = state.wait();
  if (!answered || !answered->ok()) return nullptr;
  return **answered;
}

// ip's output, or none when it failed.
std::optional<std::string> ip_output(std::vector<std::string> arguments) {
  platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("ip");
  spec.arguments = std::move(arguments);
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, 120s);
  if (!outcome.ok() || outcome->exit_code != 0) return std::nullopt;
  return outcome->standard_output;
}

Json ip_json(std::vector<std::string> arguments) {
  auto text = ip_output(std::move(arguments));
  return text ? Json::parse(*text) : Json(nullptr);
}

bool ip(std::vector<std::string> arguments) { return ip_output(std::move(arguments)).has_value(); }

// The module's answer once `settled` holds for it: the kernel reports a veth
// pair's carrier a moment after "up".
template <typename Settled>
Json module_state_once(Settled settled) {
  Json state = module_state();
  while (!settled(state)) {
    std::this_thread::sleep_for(20ms);
    state = module_state();
  }
  return state;
}

TEST(NetworkInfoInsideNamespace, StateFollowsTheLinks) {
  if (!vx::testing::inside_test_namespace()) GTEST_SKIP() << "runs inside a test namespace only";
  // Only loopback, up: connected, with IPv6 when ::1 is on it.
  bool loopback_v6 = false;
  for (const auto& entry : ip_json({"-j", "-6", "addr"})) loopback_v6 = loopback_v6 || entry["ifname"] == "lo";
  EXPECT_EQ(module_state(), (Json{{"type", "unknown"}, {"isConnected", true}, {"supportsIPv6", loopback_v6}}));
  // Without it the namespace has no adapter that is up.
  ASSERT_TRUE(ip({"link", "set", "lo", "down"}));
  EXPECT_EQ(module_state(), Json::parse(R"({"type":"unknown","isConnected":false,"supportsIPv6":false})"));

  // A veth pair up with a global IPv6 address: ethernet, connected, IPv6.
  ASSERT_TRUE(ip({"link", "add", "vxi0", "type", "veth", "peer", "name", "vxi1"}));
  ASSERT_TRUE(ip({"addr", "add", "fd00:77::1/64", "dev", "vxi0", "nodad"}));
  ASSERT_TRUE(ip({"link", "set", "vxi0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "vxi1", "up"}));
  const Json connected = Json::parse(R"({"type":"ethernet","isConnected":true,"supportsIPv6":true})");
  EXPECT_EQ(module_state_once([&](const Json& state) { return state == connected; }), connected);

  // ip's view of the same namespace agrees.
  const Json links = ip_json({"-j", "link"});
  bool ether_up = false;
  for (const auto& entry : links) {
    ether_up = ether_up || (entry["link_type"] == "ether" && entry["operstate"] == "UP");
  }
  EXPECT_TRUE(ether_up);
  bool v6_on_up_link = false;
  for (const auto& entry : ip_json({"-j", "-6", "addr"})) {
    if (entry["ifname"] == "lo" || entry["operstate"] != "UP") continue;
    v6_on_up_link = v6_on_up_link || !entry["addr_info"].empty();
  }
  EXPECT_TRUE(v6_on_up_link);

  // The same links with one described as wireless by a sysfs root of our own.
  vx::testing::TempDir sysfs("vx-sysfs");
  std::filesystem::create_directories(sysfs.path() / "vxi1" / "wireless");
  auto wifi = readNetworkState(sysfs.path());
  ASSERT_TRUE(wifi.ok());
  EXPECT_EQ(wifi->type, "wifi");

  // Down again: not connected.
  ASSERT_TRUE(ip({"link", "set", "vxi0", "down"}));
  ASSERT_TRUE(ip({"link", "set", "vxi1", "down"}));
  EXPECT_EQ(module_state_once([](const Json& state) { return state.is_object() && state["isConnected"] == false; })
                ["isConnected"],
            false);
}

}  // namespace
}  // namespace vx::ping
