// The three modules as the application's bundle meets them: registered by
// their packages, served by the module host to a bundle running in Node.js.
#include <gtest/gtest.h>

#include "selection/ping/network_info_module.h"
#include "selection/ping/ping_test_support.h"
#include "selection/ping/tcp_ping_module.h"
#include "selection/server_selection_module.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"

namespace vx::selection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

// Runs the script once and checks its single report section by section. The ASSERT lines stop the
// test before a report that never came would be read.
TEST(SelectionBundleTest, ThreeModulesFromABundle) {
  ping::test::Listener listener;
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  // Both ports travel as text in environment variables; listener and held are declared first and
  // so live until the run is over.
  auto run = vx::testing::run_bundle(
      {server_selection_package_provider(), ping::tcp_ping_package_provider(), ping::network_info_package_provider()},
      fs::path(VANTORIX_SOURCE_DIR) / "selection/testdata/selection_bundle.js",
      {{"SELECTION_BUNDLE_PORT", std::to_string(listener.port())}, {"SELECTION_BUNDLE_CLOSED", std::to_string(closed)}},
      vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];
  // A failure the script reports itself is printed here, before the members below are read.
  ASSERT_FALSE(out.contains("failed")) << out["failed"];

  EXPECT_EQ(out["networkInfo"], Json::parse(R"({"carrier":"","stateKeys":["type","isConnected","supportsIPv6"],
      "reachable":true,"unreachable":false,
      "badTimeout":{"code":"EUNSPECIFIED","message":"NETWORK_INFO_E_INVALID_TIMEOUT: expected 1..60000 ms"}})"));

  const Json& ping = out["ping"];
  EXPECT_EQ(ping["average"], "number");
  EXPECT_EQ(ping["refused"], nullptr);
  // Three items are expected, and the last one is the closing item with done and the success
  // count.
  ASSERT_EQ(ping["batch"].size(), 3u) << ping["batch"];
  EXPECT_EQ(ping["batch"][2]["done"], true);
  EXPECT_EQ(ping["batch"][2]["successCount"], 1);
  // A batch that cannot start still answers with one closing item, so a caller waiting for done
  // sees it.
  EXPECT_EQ(ping["failed"], Json::parse(R"([{"requestId":"","done":true,"success":false,
      "error":"the batch ping could not be started"}])"));

  const Json& s = out["selection"];
  EXPECT_EQ(s["idIsText"], true);
  EXPECT_EQ(s["cancelBadId"], false);
  EXPECT_EQ(s["probe"]["bestLine"]["id"], "l1");
  EXPECT_EQ(s["probe"]["effectiveRegionCode"], "HK");
  // A request id is good for one probe; the second use is refused with a real Error object that
  // carries no code.
  EXPECT_EQ(s["again"], Json::parse(R"({"message":"unknown or already submitted probe request","hasCode":false,
      "isError":true})"));
  EXPECT_EQ(s["home"], Json::parse(R"({"decision":"allow_connect"})"));
  EXPECT_EQ(s["owner"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s["ranked"]["scores"][0]["latencyMs"], 12.0);
  EXPECT_EQ(s["missingArgument"], "Expected argument in position 0 to be passed");
  // An explicit undefined is a type error, while an absent argument is named by its position,
  // counted from 0. An array is described as an object.
  EXPECT_EQ(s["badArguments"], Json::parse(R"({
      "probeNumber": {"thrown": "Value is a number, expected a String"},
      "probeOne": {"thrown": "Expected argument in position 1 to be passed"},
      "rankUndefined": {"thrown": "Value is undefined, expected a String"},
      "rankObject": {"thrown": "Value is an object, expected a String"},
      "decideNull": {"thrown": "Value is null, expected a String"},
      "decideNone": {"thrown": "Expected argument in position 0 to be passed"},
      "quickBoolean": {"thrown": "Value is a boolean, expected a String"},
      "cancelArray": {"thrown": "Value is an object, expected a String"}})"));
}

}  // namespace
}  // namespace vx::selection
