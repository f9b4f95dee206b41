// "ServerSelectionCxx" as the host drives it: request ids, the probe flow
// with its deliveries, the shared worker queue, argument errors, teardown.
#include "selection/server_selection_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "selection/ping/tcp_ping_module.h"

#include "selection/ping/module_test_support.h"
#include "selection/ping/ping_test_support.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"

namespace vx::selection {
namespace {

using namespace std::chrono_literals;
using ping::test::Settlement;
using modules::Json;

Json sync(const modules::ModuleDefinition& module, std::string_view method, Json arguments) {
  Settlement settled;
  ping::test::call(module, method, std::move(arguments), settled.promise());
  auto outcome = settled.wait(120s);
  if (!outcome) return "unsettled";
  if (!outcome->ok()) return Json{{"code", outcome->error().code}, {"message", outcome->error().message}};
  return **outcome;
}

std::string lines_params(std::uint16_t port, int timeout_ms = 1000) {
  return Json{{"lines", Json::array({{{"id", 1}, {"name", "one"}, {"ip", "127.0.0.1"}, {"port", port}}})},
              {"sampleCount", 1},
              {"timeoutMs", timeout_ms}}
      .dump();
}

TEST(ServerSelectionModuleTest, RequestIdTexts) {
  EXPECT_EQ(parse_probe_request_id("1"), 1u);
  EXPECT_EQ(parse_probe_request_id("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"0", "01", "+1", "-1", " 1", "1 ", "", "18446744073709551616", "1e3", "x"}) {
    EXPECT_FALSE(parse_probe_request_id(bad).has_value()) << bad;
  }
}

TEST(ServerSelectionModuleTest, ProbeFlowFromCreateToDelivery) {
  ping::test::Listener listener;
  auto module = make_server_selection_module({});
  const Json first = sync(module, "createProbeRequest", Json::array());
  const Json second = sync(module, "createProbeRequest", Json::array());
  ASSERT_TRUE(first.is_string());
  EXPECT_NE(first, "0");
  EXPECT_GT(std::stoull(second.get<std::string>()), std::stoull(first.get<std::string>()));

  for (const char* bad : {"0", "01", "+1", " 1", ""}) EXPECT_EQ(sync(module, "cancelProbe", Json::array({bad})), false);

  Settlement probed;
  ping::test::call(module, "probeLines", Json::array({first, lines_params(listener.port())}), probed.promise());
  auto result = probed.wait();
  ASSERT_TRUE(result && result->ok());
  const Json answer = Json::parse((*result)->get<std::string>());
  EXPECT_EQ(answer["bestLine"]["id"], 1);

  Settlement again;
  ping::test::call(module, "probeLines", Json::array({first, lines_params(listener.port())}), again.promise());
  auto refused = again.wait();
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error(), make_error("", "unknown or already submitted probe request"));

  // Cancelled before it ran: the probe does not run and the answer says so.
  EXPECT_EQ(sync(module, "cancelProbe", Json::array({second})), true);
  Settlement cancelled;
  ping::test::call(module, "probeLines", Json::array({second, lines_params(listener.port())}), cancelled.promise());
  auto cancel_answer = cancelled.wait();
  ASSERT_TRUE(cancel_answer && cancel_answer->ok());
  EXPECT_EQ(**cancel_answer, R"({"error":"probe_cancelled"})");

  Settlement invalid;
  ping::test::call(module, "probeLines", Json::array({"007", "{}"}), invalid.promise());
  EXPECT_EQ(invalid.wait()->error().message, "invalid probe request ID");
}

// A settlement the delivery queue has no memory to hold is made where it
// was reached: whichever allocation of a call runs out, the call throws to
// its caller (whose failure path settles it) or its promise settles. The
// promise is out of the module's hands by then, and would stay open.
TEST(ServerSelectionModuleTest, ASettlementTheDeliveryHasNoMemoryForStillSettles) {
  auto module = make_server_selection_module({});
  const auto& probe = std::get<modules::PromiseHandler>(module.find("probeLines")->handler);
  long count = 0;
  for (;; ++count) {
    Settlement settled;
    // Made before memory runs out: only the method's own allocations fail.
    const modules::Arguments arguments(Json::array({"007", "{}"}), {});
    modules::Promise promise = settled.promise();
    bool threw = false;
    vx::testing::fail_allocation_after(count);
    try {
      probe(arguments, std::move(promise));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool failed = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    if (!failed) break;  // the call made fewer allocations than the count
    if (threw) continue;
    auto outcome = settled.wait();
    ASSERT_TRUE(outcome) << "unsettled when allocation " << count << " of the call failed";
    EXPECT_FALSE(outcome->ok()) << count;
  }
  EXPECT_GT(count, 3) << "the call made hardly any allocations";
}

// createProbeRequest when one of its allocations fails: an error without a
// code, and no request left behind under an id the bundle never got, so the
// owner still has all 18 places.
TEST(ServerSelectionModuleTest, ARequestThatCannotBeMadeTakesNoPlace) {
  long count = 0;
  for (;; ++count) {
    auto module = make_server_selection_module({});
    const auto& create = std::get<modules::SyncHandler>(module.find("createProbeRequest")->handler);
    const modules::Arguments none(Json::array(), {});
    std::optional<Result<Json>> first;
    vx::testing::fail_allocation_after(count);
    try {
      first.emplace(create(none));
    } catch (const std::bad_alloc&) {
    }
    const bool failed = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    if (!failed) break;  // the call made fewer allocations than the count
    ASSERT_TRUE(first.has_value()) << "allocation " << count << " threw out of the method";
    if (!first->ok()) {
      EXPECT_EQ(first->error().code, "") << count;
    }
    int made = first->ok() ? 1 : 0;
    while (sync(module, "createProbeRequest", Json::array()).is_string()) ++made;
    EXPECT_EQ(made, 18) << "when allocation " << count << " failed";
  }
  EXPECT_GT(count, 1) << "the call made hardly any allocations";
}

TEST(ServerSelectionModuleTest, OutstandingLimitAndEntryAnswers) {
  auto module = make_server_selection_module({});
  std::vector<Json> ids;
  for (int i = 0; i < 18; ++i) ids.push_back(sync(module, "createProbeRequest", Json::array()));
  const Json nineteenth = sync(module, "createProbeRequest", Json::array());
  EXPECT_EQ(nineteenth["message"], "probe request refused: too many outstanding requests");
  Settlement probed;
  ping::test::call(module, "probeLines", Json::array({ids[0], R"({"lines":[]})"}), probed.promise());
  ASSERT_TRUE(probed.wait());
  EXPECT_TRUE(sync(module, "createProbeRequest", Json::array()).is_string()) << "a delivered request makes room";

  EXPECT_EQ(sync(module, "scoreRegionSpeed", Json::array({"[]"})), "[]");
  EXPECT_EQ(sync(module, "rankLines", Json::array({"{}"})),
            R"({"error":"invalid rank lines JSON: missing field `lines` at line 1 column 2"})");
  EXPECT_EQ(sync(module, "decideLine", Json::array({R"({"scores":[]})"})),
            R"({"currentScoreIndex":null,"bestIndex":null,"selected":"none","shouldSwitch":false,"reason":"empty"})");
}

TEST(ServerSelectionModuleTest, BusyQueueAndTeardown) {
  ping::test::SilentPort silent;
  std::vector<Settlement> probes(19);
  Settlement ranked;
  {
    auto module = make_server_selection_module({});
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const Json id = sync(module, "createProbeRequest", Json::array());
      if (!id.is_string()) break;  // 18 at most are outstanding
      ping::test::call(module, "probeLines", Json::array({id, lines_params(silent.port(), 10000)}), probes[i].promise());
      // Only waiting tasks count against the 16 places: the two workers
      // take theirs, each then inside its connect.
      if (i == 1) {
        vx::testing::wait_until_within_limit([&] { return silent.connecting() >= 2; }, "`silent.connecting() >= 2`");
      }
    }
    ping::test::call(module, "rankLines", Json::array({"{}"}), ranked.promise());
    auto busy = ranked.wait(120s);
    ASSERT_TRUE(busy && !busy->ok());
    EXPECT_EQ(busy->error(), make_error("", "native_busy: selection queue full"));
    // The queue is the process's: another module's probe finds it full too.
    auto other = make_server_selection_module({});
    Settlement refused;
    ping::test::call(other, "probeLines",
                     Json::array({sync(other, "createProbeRequest", Json::array()), lines_params(silent.port(), 10000)}),
                     refused.promise());
    auto full = refused.wait(120s);
    ASSERT_TRUE(full && !full->ok());
    EXPECT_EQ(full->error(), make_error("", "native_busy: probe queue full"));
  }
  // Teardown cancelled the running probes; nothing is delivered for them.
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < 18; ++i) EXPECT_FALSE(probes[i].settled()) << i;
}

// The program's end with a probe and a single ping still running on the
// process-wide queues and their modules never torn down: the queues' end
// stops them, so the process ends at once. Runs in a process of its own (the
// end is for good), which ends through exit() as the program does.
constexpr const char* kEndVariable = "VX_TEST_QUEUES_AT_EXIT";

TEST(ServerSelectionModuleTest, RunningWorkOfTheQueuesEndsWithTheProcess) {
  if (std::getenv(kEndVariable) == nullptr) {
    const auto began = std::chrono::steady_clock::now();
    auto inner = ping::test::run_case_alone("ServerSelectionModuleTest.RunningWorkOfTheQueuesEndsWithTheProcess", kEndVariable);
    ASSERT_TRUE(inner.ok()) << inner.error().message;
    EXPECT_TRUE(inner->exited) << inner->standard_output;
    EXPECT_EQ(inner->exit_code, 0) << inner->standard_output << inner->standard_error;
    EXPECT_NE(inner->standard_output.find("both running"), std::string::npos) << inner->standard_output;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the probe and the ping would each run for hours";
    return;
  }
  static ping::test::SilentPort silent;
  // Kept for the process: no teardown cancels anything.
  static auto* selection_module = new modules::ModuleDefinition(make_server_selection_module({}));
  static auto* ping_module = new modules::ModuleDefinition(ping::make_tcp_ping_module({}));
  const Json id = sync(*selection_module, "createProbeRequest", Json::array());
  Settlement probed;
  ping::test::call(*selection_module, "probeLines", Json::array({id, lines_params(silent.port(), 1000000000)}),
                   probed.promise());
  Settlement pinged;
  ping::test::call(*ping_module, "startPing", Json::array({"127.0.0.1", silent.port(), 4294967295.0, 60000}),
                   pinged.promise());
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(probed.settled());
  ASSERT_FALSE(pinged.settled());
  std::printf("both running\n");
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace
}  // namespace vx::selection
