// Batches through the C entries, on loopback: records and their order, the
// one final record, stop and shutdown, refused payloads and starts, and the
// records checked from outside by python3.
#include "selection/ping/batch_ping.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/native_string.h"
#include "selection/ping/batch_test_support.h"
#include "selection/ping/ping_entries.h"
#include "selection/ping/ping_test_support.h"
#include "selection/ping/tcp_ping.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"

namespace vx::ping {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::Listener;
using Json = nlohmann::json;

std::string target(const std::string& host, std::uint16_t port, int count = 1, const std::string& key = "") {
  Json t = {{"host", host}, {"port", port}, {"count", count}};
  if (!key.empty()) t["key"] = key;
  return t.dump();
}

TEST(BatchPingTest, EmptyTargetsGiveOnlyTheSummary) {
  Collector collector;
  ASSERT_TRUE(collector.start(" empty-1 ", R"({"targets":[]})"));
  ASSERT_TRUE(collector.wait_freed());
  EXPECT_EQ(collector.copy(), std::vector<std::string>{
                                  R"({"requestId":"empty-1","key":null,"host":null,"port":null,"totalCount":0,)"
                                  R"("successCount":0,"avgTime":null,"resolvedAddr":null,"success":true,"done":true,)"
                                  R"("cancelled":false,"error":null,"attemptsMs":null})"});
  EXPECT_EQ(collector.frees, 1);
  EXPECT_EQ(collector.records_after_free, 0);
}

// A name the system resolver answers with a link-local address gives an
// endpoint with a zone; the record names the IP alone.
TEST(BatchPingTest, TheResolvedAddressIsWrittenWithoutAZone) {
  PingStats stats;
  stats.success_count = 1;
  stats.attempts = {1.5};
  stats.total_attempts = 1;
  stats.average_ms = 1.5;
  stats.resolved = boost::asio::ip::tcp::endpoint(
      boost::asio::ip::address_v6(boost::asio::ip::make_address_v6("fe80::1").to_bytes(), 1), 443);
  const Result<PingStats> outcome = stats;
  const BatchPingResult record = target_record("id", std::nullopt, "fe80::1%lo", 443, 1, &outcome, false);
  EXPECT_EQ(record.resolved_addr, "fe80::1");
  EXPECT_EQ(ip_text(boost::asio::ip::make_address("10.0.0.1")), "10.0.0.1");
}

TEST(BatchPingTest, TargetsRecordsAndTheSummaryPassTheOutsideCheck) {
  Listener v4;
  Listener v6("::1", v4.port());
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  Collector collector;
  const std::string payload =
      "{\"targets\":[" + target("127.0.0.1", v4.port(), 5, "  open ") + "," + target("[::1]", v4.port(), 3) + "," +
      target("127.0.0.1", closed, 2) + "," + R"({"key":"no-port","host":"127.0.0.1","count":20000000},)" +
      R"({"key":"","host":" \t","ip":" 127.0.0.1 ","port":)" + std::to_string(v4.port()) + R"(,"count":0,"extra":[1,{}]})" +
      "],\"options\":{\"count\":2,\"timeoutMs\":800}}";
  ASSERT_TRUE(collector.start("mixed", payload));
  ASSERT_TRUE(collector.wait_freed());
  auto records = collector.copy();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(test::check_records_outside(records), "");

  std::map<std::string, Json> by_host_port;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    Json record = Json::parse(records[i]);
    by_host_port[record["key"].is_string() ? record["key"].get<std::string>()
                                           : record["host"].dump() + ":" + record["port"].dump()] = record;
  }
  EXPECT_EQ(by_host_port["open"]["totalCount"], 5);
  EXPECT_EQ(by_host_port["open"]["resolvedAddr"], "127.0.0.1");
  const Json& v6_record = by_host_port["\"[::1]\":" + std::to_string(v4.port())];
  EXPECT_EQ(v6_record["resolvedAddr"], "::1");
  EXPECT_EQ(v6_record["successCount"], 3);
  const Json& refused = by_host_port["\"127.0.0.1\":" + std::to_string(closed)];
  EXPECT_EQ(refused["totalCount"], 2) << "the batch's count applies to targets without their own";
  EXPECT_EQ(refused["error"], "connect to 127.0.0.1:" + std::to_string(closed) +
                                  " failed: Connection refused (os error 111)");
  const Json& no_port = by_host_port["no-port"];
  EXPECT_EQ(no_port["error"], "target has no address or no port");
  EXPECT_EQ(no_port["totalCount"], 10000000) << "counts above ten million are lowered";
  EXPECT_EQ(no_port["lossRate"], 1.0);
  const Json& by_ip = by_host_port["\"127.0.0.1\":" + std::to_string(v4.port())];
  EXPECT_EQ(by_ip["key"], nullptr);
  EXPECT_EQ(by_ip["totalCount"], 1) << "count 0 gives one attempt";

  const Json summary = Json::parse(records.back());
  EXPECT_EQ(summary["totalCount"], 5);
  EXPECT_EQ(summary["successCount"], 3);
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["cancelled"], false);
}

TEST(BatchPingTest, AThousandMixedTargetsEndInOneFinalRecord) {
  Listener listener;
  vx::testing::ClosedTcpPort held;
  const std::uint16_t closed = held.port();
  Json targets = Json::array();
  for (int i = 0; i < 1000; ++i) {
    switch (i % 4) {
      case 0: targets.push_back({{"host", "127.0.0.1"}, {"port", listener.port()}, {"count", 2}}); break;
      case 1: targets.push_back({{"host", "127.0.0.1"}, {"port", closed}, {"count", 1}}); break;
      case 2: targets.push_back({{"host", "127.0.0.1"}, {"count", 1}}); break;
      default: targets.push_back({{"key", std::to_string(i)}, {"port", 80}}); break;
    }
  }
  Collector collector;
  ASSERT_TRUE(collector.start("thousand", Json{{"targets", targets}, {"options", {{"concurrency", 64}}}}.dump()));
  ASSERT_TRUE(collector.wait_freed());
  auto records = collector.copy();
  EXPECT_EQ(records.size(), 1001u);
  EXPECT_EQ(test::check_records_outside(records), "");
  EXPECT_EQ(Json::parse(records.back())["successCount"], 250);
}

TEST(BatchPingTest, RefusedPayloadsReleaseTheUserDataOnce) {
  const std::vector<std::string> refused = {
      R"({"targets":[{"count":2.5}]})",   R"({"targets":[{"port":70000}]})", R"({"targets":[{"timeoutMs":-1}]})",
      R"({"targets":[{"count":1e2}]})",   R"({"targets":[{"host":5}]})",     R"({"targets":null})",
      R"({"options":{}})",                R"([])",                           R"([[], null, 3])",
      R"({"targets":[],"targets":[]})",   R"({"targets":[]} x)",             R"("targets")",
  };
  for (const auto& payload : refused) {
    SCOPED_TRACE(payload);
    Collector collector;
    EXPECT_FALSE(collector.start("refused", payload));
    EXPECT_EQ(collector.frees, 1);
    EXPECT_TRUE(collector.records.empty());
  }
  // The array forms read like the objects; unknown keys are skipped.
  Collector accepted;
  EXPECT_TRUE(accepted.start("array-form", R"([[["k", null, null, null, 1]], {"concurrency": 1, "future": true}])"));
  ASSERT_TRUE(accepted.wait_freed());
  ASSERT_EQ(accepted.records.size(), 2u);
  EXPECT_EQ(Json::parse(accepted.records[0])["key"], "k");
  // A key of another name is passed over whatever its value, however deep.
  Collector deep;
  EXPECT_TRUE(deep.start("deep", R"({"targets":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}"));
  ASSERT_TRUE(deep.wait_freed());
  EXPECT_EQ(deep.records.size(), 1u);
}

TEST(BatchPingTest, CEntriesRefuseMissingArguments) {
  EXPECT_FALSE(tcp_ping_start_batch("id", "{\"targets\":[]}", &Collector::on_record, nullptr, nullptr));
  struct Row {
    const char* id;
    const char* payload;
    bool callback;
  };
  const Row rows[] = {
      {" \t\u3000", R"({"targets":[]})", true},
      {nullptr, R"({"targets":[]})", true},
      {"id", nullptr, true},
      {"id", "  ", true},
      {"id", R"({"targets":[]})", false},
      {"\xff", R"({"targets":[]})", true},
  };
  for (const auto& row : rows) {
    Collector collector;
    EXPECT_FALSE(tcp_ping_start_batch(row.id, row.payload, row.callback ? &Collector::on_record : nullptr, &collector,
                                      &Collector::on_free));
    EXPECT_EQ(collector.frees, 1);
    EXPECT_TRUE(collector.records.empty());
  }
  EXPECT_FALSE(tcp_ping_stop_batch("never-started"));
  EXPECT_FALSE(tcp_ping_stop_batch(nullptr));
}

TEST(BatchPingTest, DuplicateIdsAreRefusedAndStopEndsTheBatch) {
  Listener listener;
  Collector first;
  // Enough attempts to run until stopped.
  ASSERT_TRUE(first.start("dup", "{\"targets\":[" + target("127.0.0.1", listener.port(), 5000000) + "]}"));
  Collector second;
  EXPECT_TRUE(second.start("  dup", R"({"targets":[]})"));
  ASSERT_TRUE(second.wait_freed());
  ASSERT_EQ(second.records.size(), 1u);
  const Json refusal = Json::parse(second.records[0]);
  EXPECT_EQ(refusal["error"], "a batch with this request id is already running");
  EXPECT_EQ(refusal["done"], true);
  EXPECT_EQ(refusal["success"], false);
  EXPECT_EQ(refusal["cancelled"], false);

  EXPECT_TRUE(tcp_ping_stop_batch(" dup "));
  EXPECT_TRUE(tcp_ping_stop_batch("dup")) << "true until the batch removes its entry";
  ASSERT_TRUE(first.wait_freed(120s));
  auto records = first.copy();
  ASSERT_EQ(records.size(), 1u) << "the running step is aborted: no target record";
  const Json summary = Json::parse(records.back());
  EXPECT_EQ(summary["cancelled"], true);
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["done"], true);
  EXPECT_FALSE(tcp_ping_stop_batch("dup"));

  Collector third;
  EXPECT_TRUE(third.start("dup", R"({"targets":[]})"));
  ASSERT_TRUE(third.wait_freed());
  EXPECT_EQ(Json::parse(third.records[0])["error"], nullptr) << "the id is free again";
}

// A start that fails at any allocation, before or after its id is taken,
// leaves the id free: the next start with it runs instead of being refused
// as "already running".
TEST(BatchPingTest, AStartThatFailsGivesItsIdBack) {
  struct Counts {
    std::atomic<int> records{0};
    std::atomic<int> frees{0};
    static void on_record(const char*, void* self) { ++static_cast<Counts*>(self)->records; }
    static void on_free(void* self) { ++static_cast<Counts*>(self)->frees; }
  };
  // One start first, so the sweep meets the same allocations every time (the
  // ping runtime and other first-use state exist then).
  Collector warm;
  ASSERT_TRUE(warm.start("oom", R"({"targets":[]})"));
  ASSERT_TRUE(warm.wait_freed());
  int failed = 0;
  for (long point = 0; point < 400; ++point) {
    Counts counts;
    vx::testing::fail_allocation_after(point);
    const bool started = tcp_ping_start_batch("oom", R"({"targets":[]})", &Counts::on_record, &counts, &Counts::on_free);
    const bool reached = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    if (!started) ++failed;
    // Every start ends by releasing its user data once; a started one sends its one record first.
    vx::testing::wait_until_within_limit([&] { return counts.frees.load() != 0; }, "`counts.frees.load() != 0`");
    ASSERT_EQ(counts.frees.load(), 1) << point;
    EXPECT_EQ(counts.records.load(), started ? 1 : 0) << point;
    if (!reached) break;  // the start made fewer allocations than this: every point was tried
  }
  EXPECT_GT(failed, 3);
  Collector after;
  ASSERT_TRUE(after.start("oom", R"({"targets":[]})"));
  ASSERT_TRUE(after.wait_freed());
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(Json::parse(after.records[0])["error"], nullptr) << after.records[0];
}

TEST(BatchPingTest, StoppedBatchesStartNoFurtherTarget) {
  Listener listener;
  Json targets = Json::array();
  for (int i = 0; i < 50; ++i) targets.push_back({{"host", "127.0.0.1"}, {"port", listener.port()}, {"count", 200000}});
  Collector collector;
  ASSERT_TRUE(collector.start("stop-many", Json{{"targets", targets}, {"options", {{"concurrency", 1}}}}.dump()));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tcp_ping_stop_batch("stop-many"));
  ASSERT_TRUE(collector.wait_freed(120s));
  auto records = collector.copy();
  ASSERT_FALSE(records.empty());
  EXPECT_LE(records.size(), 2u) << "waiting steps deliver nothing";
  EXPECT_EQ(Json::parse(records.back())["cancelled"], true);
}

TEST(SinglePingEntryTest, AnswersTheSinglePingRecord) {
  Listener listener;
  char* text = tcp_ping_start("127.0.0.1", listener.port(), 2, 1000);
  ASSERT_NE(text, nullptr);
  const Json ok = Json::parse(text);
  native_string_free(text);
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["totalCount"], 2);
  EXPECT_EQ(ok["successCount"], 2);
  EXPECT_TRUE(ok["avgTime"].is_number());
  EXPECT_EQ(ok["resolvedAddr"], "127.0.0.1");
  EXPECT_EQ(ok["lossRate"], 0.0);

  char* failed = tcp_ping_start(nullptr, 80, 0, 1000);
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(failed, R"({"ok":false,"totalCount":1,"successCount":0,"avgTime":null,"resolvedAddr":null,)"
                       R"("error":"empty host","attemptsMs":null})");
  native_string_free(failed);
}

// A ping that meets a fault of its own (here its attempt list cannot grow)
// produced no result: it is not a ping the shutdown stopped.
TEST(SinglePingEntryTest, APingThatRunsOutOfMemoryAnswersNoResult) {
  Listener listener;
  // The kernel holds a limited backlog: the connections are taken off as they come.
  std::atomic<bool> pinging{true};
  std::thread drain([&] {
    while (pinging.load()) {
      listener.accepted();
      std::this_thread::sleep_for(1ms);
    }
  });
  char* text = nullptr;
  std::size_t refused = 0;
  {
    // 5000 attempts outgrow a list of 4096 entries, whose next block is 128 KiB.
    vx::testing::LargeAllocationsFail large(128 * 1024, vx::testing::LargeAllocationsFail::Kind::kNew);
    text = tcp_ping_start("127.0.0.1", listener.port(), 5000, 1000);
    refused = large.refused();
  }
  pinging.store(false);
  vx::testing::join_within_limit(drain, "the listener's drain");
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(text, nullptr) << text;
  native_string_free(text);
}

TEST(PingShutdownTest, EndsBatchesAndSinglePingsThenDropsTheRuntime) {
  // Users an earlier case of the process left (a batch still being freed)
  // end first: the count awaited below must be this case's batch and ping.
  vx::testing::wait_until_within_limit([&] { return ping_runtime().users() <= 0; }, "`ping_runtime().users() <= 0`");
  Listener listener;
  Collector batch;
  ASSERT_TRUE(batch.start("shutdown", "{\"targets\":[" + target("127.0.0.1", listener.port(), 5000000) + "]}"));
  std::string single;
  std::thread pinger([&] {
    char* text = tcp_ping_start("127.0.0.1", listener.port(), 4000000000u, 1000);
    single = text != nullptr ? text : "null";
    native_string_free(text);
  });
  vx::testing::wait_until_within_limit([&] { return ping_runtime().users() >= 2; }, "`ping_runtime().users() >= 2`");

  const auto start = std::chrono::steady_clock::now();
  std::thread second_close([] { tcp_ping_shutdown(); });
  tcp_ping_shutdown();
  vx::testing::join_within_limit(second_close, "the second shutdown");
  vx::testing::join_within_limit(pinger, "the pinging thread");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "nothing was left running past the close";
  EXPECT_FALSE(ping_runtime().has_runtime());
  ASSERT_TRUE(batch.wait_freed(120s));
  EXPECT_EQ(Json::parse(batch.copy().back())["cancelled"], true);
  const Json stopped = Json::parse(single);
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["error"], "the ping was stopped: the ping runtime is shutting down");
  EXPECT_EQ(stopped["totalCount"], 10000000);

  // After the close the runtime is built again on demand.
  Collector after;
  ASSERT_TRUE(after.start("after", "{\"targets\":[" + target("127.0.0.1", listener.port()) + "]}"));
  ASSERT_TRUE(after.wait_freed());
  EXPECT_EQ(Json::parse(after.copy().back())["successCount"], 1);
}

}  // namespace
}  // namespace vx::ping
