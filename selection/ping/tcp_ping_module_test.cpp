// "TcpPingCxx" as the host drives it: argument rules, the single-ping result
// reading, the batch payload, events, the busy queue and teardown.
#include "selection/ping/tcp_ping_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "selection/ping/module_test_support.h"
#include "selection/ping/ping_test_support.h"
#include "selection/ping/shared_runtime.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::ping {
namespace {

using namespace std::chrono_literals;
using test::Json;
using test::RecordingEmitter;
using test::Settlement;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TcpPingModuleTest, StartPingNumbersAreNormalised) {
  struct Row {
    std::optional<double> port, count, timeout;
    std::uint16_t want_port;
    std::uint32_t want_count;
    std::uint64_t want_timeout;
  };
  const Row rows[] = {
      {0.0, 1.0, std::nullopt, 0, 1, 3000},       {-1.0, 0.5, kNaN, 0, 1, 3000},
      {65536.0, kNaN, -5.0, 0, 4, 100},           {kNaN, 1e12, 0.0, 0, 4294967295u, 100},
      {65535.9, 3.0, 50.0, 65535, 3, 100},        {1.5, 2.0, 1e9, 1, 2, 60000},
      {443.0, 0.0, 2500.9, 443, 1, 2500},         {std::nullopt, std::nullopt, std::nullopt, 0, 4, 3000},
  };
  for (const auto& row : rows) {
    const auto numbers = normalise_start_ping(row.port, row.count, row.timeout);
    EXPECT_EQ(numbers.port, row.want_port);
    EXPECT_EQ(numbers.count, row.want_count);
    EXPECT_EQ(numbers.timeout_ms, row.want_timeout);
  }
}

TEST(TcpPingModuleTest, PingAverageReading) {
  struct Row {
    const char* text;
    bool ok;
    std::optional<double> average;
  };
  const Row rows[] = {
      {R"({"ok":true,"avgTime":null,"avg":12.5})", true, 12.5},
      {R"({"ok":true,"value":7})", true, 7.0},
      {R"({"ok":false,"avgTime":3})", true, std::nullopt},
      {R"({"avgTime":3})", true, std::nullopt},
      {R"({"ok":true})", true, std::nullopt},
      {R"({"ok":true,"avgTime":"3"})", false, std::nullopt},
      {R"({"ok":"yes"})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
      {R"({"ok":true,"avgTime":3} // comment)", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto average = parsePingAverage(row.text);
    ASSERT_EQ(average.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*average, row.average);
    }
  }
}

TEST(TcpPingModuleTest, BatchPayloadFromTheBundlesArguments) {
  EXPECT_EQ(buildBatchPayload(Json::parse(R"([{"key":"  a ","host":"","ip":" 10.0.0.1\t","port":443}])"), nullptr),
            R"({"targets":[{"key":"a","host":"10.0.0.1","port":443,"count":4,"timeoutMs":3000}]})");
  EXPECT_EQ(buildBatchPayload(Json::parse(R"([{"port":"443"},{"host":" h ","ip":"1.1.1.1","port":70000,"count":0}])"),
                              Json::parse(R"({"count":2,"timeoutMs":800})")),
            R"({"targets":[{"key":null,"host":null,"port":null,"count":2,"timeoutMs":800},)"
            R"({"key":null,"host":"h","port":null,"count":1,"timeoutMs":800}]})");
  EXPECT_EQ(buildBatchPayload(Json::array(), Json::parse(R"({"concurrency":0})")),
            R"({"targets":[],"options":{"concurrency":1}})");
  EXPECT_EQ(buildBatchPayload(Json::array(), Json::parse(R"({"concurrency":7.9})")),
            R"({"targets":[],"options":{"concurrency":7}})");
  EXPECT_EQ(buildBatchPayload(Json::array(), Json::parse(R"({"concurrency":null})")), R"({"targets":[]})");
  EXPECT_EQ(buildBatchPayload("not a list", Json::parse(R"({"concurrency":"5"})")), R"({"targets":[]})");
  EXPECT_EQ(buildBatchPayload(Json::parse(R"([{"timeoutMs":1e9,"count":1e12}])"), nullptr),
            R"({"targets":[{"key":null,"host":null,"port":null,"count":4294967295,"timeoutMs":60000}]})");
}

TEST(TcpPingModuleTest, PingsAndBatchesThroughTheModule) {
  test::Listener listener;
  auto emitter = std::make_shared<RecordingEmitter>();
  auto module = make_tcp_ping_module(modules::ModuleContext{emitter});

  Settlement reached;
  test::call(module, "startPing", Json::array({"127.0.0.1", listener.port(), 2, 1000}), reached.promise());
  auto average = reached.wait();
  ASSERT_TRUE(average && average->ok());
  EXPECT_TRUE((*average)->is_number());

  Settlement refused;
  vx::testing::ClosedTcpPort closed;
  test::call(module, "startPing", Json::array({"127.0.0.1", closed.port(), 1}), refused.promise());
  auto none = refused.wait();
  ASSERT_TRUE(none && none->ok());
  EXPECT_TRUE((*none)->is_null());

  Settlement started;
  test::call(module, "startBatchPing",
             Json::array({"b1", Json::array({{{"key", "k"}, {"host", "127.0.0.1"}, {"port", listener.port()}}}),
                          {{"count", 2}}}),
             started.promise());
  ASSERT_TRUE(emitter->wait_for(2));
  auto events = emitter->events();
  EXPECT_EQ(events[0].first, "TcpPingBatchResult");
  EXPECT_EQ(events[0].second["key"], "k");
  EXPECT_TRUE(events[0].second["totalCount"].is_number_float()) << "numbers reach the bundle as doubles";
  EXPECT_EQ(events[0].second["totalCount"], 2.0);
  EXPECT_EQ(events[1].second["done"], true);

  // A batch that cannot start gives exactly one failure event.
  Settlement not_started;
  test::call(module, "startBatchPing", Json::array({" ", Json::array()}), not_started.promise());
  ASSERT_TRUE(emitter->wait_for(3));
  EXPECT_EQ(emitter->events()[2].second,
            Json::parse(R"({"requestId":" ","done":true,"success":false,"error":"the batch ping could not be started"})"));
}

TEST(TcpPingModuleTest, BusyQueueAndTeardown) {
  test::Listener listener;
  auto emitter = std::make_shared<RecordingEmitter>();
  std::vector<Settlement> pings(19);
  {
    auto module = make_tcp_ping_module(modules::ModuleContext{emitter});
    // Ten million attempts each: two run, sixteen wait, the next is refused.
    for (auto& ping : pings) {
      test::call(module, "startPing", Json::array({"127.0.0.1", listener.port(), 1e12, 1000}), ping.promise());
      vx::testing::wait_until_within_limit([&] { return !(&ping == &pings[1] && ping_runtime().users() < 2); },
                                           "`!(&ping == &pings[1] && ping_runtime().users() < 2)`");
    }
    auto busy = pings.back().wait(120s);
    ASSERT_TRUE(busy.has_value());
    ASSERT_FALSE(busy->ok());
    EXPECT_EQ(busy->error().code, "TCP_PING_ERROR");
    EXPECT_EQ(busy->error().message, "native_busy: tcp ping queue full");

    test::Settlement batch;
    test::call(module, "startBatchPing",
               Json::array({"long", Json::array({{{"host", "127.0.0.1"}, {"port", listener.port()}, {"count", 1e9}}})}),
               batch.promise());
    // The module goes: its shutdown ends the running pings and the batch.
  }
  for (int i = 0; i < 2; ++i) {
    auto ended = pings[i].wait(120s);
    ASSERT_TRUE(ended.has_value()) << "a running ping settles as usual";
    EXPECT_TRUE(ended->ok() && (*ended)->is_null());
  }
  std::this_thread::sleep_for(50ms);
  for (int i = 2; i < 18; ++i) EXPECT_FALSE(pings[i].settled()) << "queued pings of a gone module settle nothing";
  EXPECT_TRUE(emitter->events().empty()) << "the stopped batch's summary reaches no event";
}

}  // namespace
}  // namespace vx::ping
