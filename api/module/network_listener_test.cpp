// The module's network listener in a namespace the test made: a veth pair
// with an address and a default route, the bundle run by the module host
// under `ip netns exec`, the changes made from outside with `ip -n`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "api/module/api_client_module.h"
#include "testing/peers/bundle.h"
#include "testing/peers/netns.h"
#include "testing/peers/peers.h"

namespace vx::api::module {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

const fs::path kSource(VANTORIX_SOURCE_DIR);
constexpr const char* kInside = "VX_LISTENER_INSIDE";

// Runs only inside the namespace, started by the test below.
TEST(NetworkListenerNamespaceTest, Inside) {
  const char* ns = std::getenv("VX_NS");
  if (std::getenv(kInside) == nullptr || ns == nullptr) GTEST_SKIP() << "run by ListenerEventsFollowTheNamespace";
  auto run = vx::testing::run_bundle({api_client_package_provider()},
                                     kSource / "api/module/testdata/network_listener_bundle.js", {{"VX_NS", ns}},
                                     vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];
  ASSERT_FALSE(out.contains("failed")) << out["failed"];

  EXPECT_EQ(out["stateConnected"], Json::parse(R"({"isConnected":true,"type":"unknown"})"));
  const Json& first = out["first"];
  EXPECT_EQ(first["type"], "ethernet") << first;
  EXPECT_EQ(first["isConnected"], true) << first;
  EXPECT_EQ(first["reconnected"], false) << first;
  EXPECT_EQ(out["firstIdHolds"], true) << first;
  const Json& added = out["added"];
  EXPECT_EQ(added["networkVersion"], first["networkVersion"].get<double>() + 1) << added;
  EXPECT_EQ(added["reconnected"], true) << added;
  EXPECT_EQ(out["addedIdHolds"], true) << added;
  EXPECT_EQ(out["versionAfterAdd"], added["networkVersion"]);
  const Json& lost = out["lost"];
  EXPECT_EQ(lost["type"], "none") << lost;
  EXPECT_EQ(lost["isConnected"], false) << lost;
  EXPECT_EQ(lost["networkId"], "") << lost;
  EXPECT_EQ(lost["networkVersion"], added["networkVersion"].get<double>() + 1) << lost;
  EXPECT_EQ(out["stateWithoutRoute"], Json::parse(R"({"isConnected":false,"type":"none"})"));
}

TEST(NetworkListenerNamespaceTest, ListenerEventsFollowTheNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "inside already";
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  auto ns = vx::testing::TestNamespace::create("vxlisten");
  ASSERT_TRUE(ns.ok()) << ns.error().message;
  const auto& space = **ns;
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"link", "add", "vxa", "type", "veth", "peer", "name", "vxb"},
           {"link", "set", "vxa", "up"},
           {"link", "set", "vxb", "up"},
           {"addr", "add", "10.77.0.1/24", "dev", "vxa"},
           {"route", "add", "default", "dev", "vxa"}}) {
    auto done = space.ip(step);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  auto outcome = space.run(fs::read_symlink("/proc/self/exe"), {"--gtest_filter=NetworkListenerNamespaceTest.Inside"},
                           {{kInside, "1"}, {"VX_NS", space.name()}}, 60s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 0) << outcome->standard_output << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome->standard_output;
}

}  // namespace
}  // namespace vx::api::module
