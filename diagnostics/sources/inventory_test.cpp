#include "diagnostics/sources/inventory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "common/json_writer.h"
#include "diagnostics/sources/test_support.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;

// A context of its own with four spool files, as the run makes it.
struct Writer {
  Writer() {
    context.budget_ns = 5'000'000'000ull;
    context.job = f.job.get();
    for (auto& output : context.outputs) output.spool = reserve_spool_file(f.area, 1048576, 10000000).value();
  }
  int write(int kind, const std::string& text) { return write_inventory_record(context, kind, text.data(), text.size()); }
  JobFixture f;
  InventoryContext context;
};

std::string app(const std::string& name) { return R"({"recordType":"application","name":")" + name + "\"}"; }
std::string summary(const std::string& status, const std::string& extra = "") {
  return R"({"recordType":"summary","status":")" + status + R"(","returnedCount":1)" + extra + "}";
}

TEST(InventoryWriter, RecordRules) {
  {
    Writer w;
    std::string padded = R"({"recordType":"application","name":"a","pad":")";
    padded += std::string(8192 - padded.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), 8192u);
    EXPECT_EQ(w.write(1, padded), 1);
    EXPECT_EQ(w.context.outputs[0].lines_written, 1u);
    EXPECT_EQ(w.write(1, padded + " "), 0);
    EXPECT_EQ(w.context.stop_reason, "oversized_record");
    EXPECT_EQ(w.write(2, R"({"recordType":"service","name":"s"})"), 0);  // the run has stopped
  }
  {
    Writer w;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(w.write(1, app("a" + std::to_string(i))), 1) << i;
    EXPECT_EQ(w.write(1, summary("ok")), 1);
    EXPECT_EQ(w.context.outputs[0].summary_state, SourceState::kOk);
    Writer v;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v.write(1, app("a")), 1);
    EXPECT_EQ(v.write(1, app("a")), 0);
    EXPECT_EQ(v.context.stop_reason, "source_limit");
  }
  {
    Writer w;
    EXPECT_EQ(w.write(1, "not json"), 1);
    EXPECT_EQ(w.write(1, R"({"recordType":"process","name":"p"})"), 1);
    EXPECT_EQ(w.write(3, R"({"recordType":"process","name":""})"), 1);
    EXPECT_EQ(w.write(1, R"({"recordType":"summary","status":"ok"})"), 1);
    EXPECT_EQ(w.context.outputs[0].dropped_records, 3u);
    EXPECT_EQ(w.context.outputs[0].records_offered, 3u);
    EXPECT_EQ(w.context.outputs[0].bytes_offered, 9u + 36 + 39);
    EXPECT_EQ(w.context.outputs[2].dropped_records, 1u);
    EXPECT_FALSE(w.context.outputs[0].summary_state.has_value());
    EXPECT_FALSE(w.context.stop_reason.has_value());
    EXPECT_EQ(w.write(0, app("a")), 0);
    EXPECT_EQ(w.context.stop_reason, "invalid_record");
  }
  {
    Writer w;
    EXPECT_EQ(w.write(1, summary("partial", R"(,"permissionDenied":2,"timeLimitReached":true)")), 1);
    EXPECT_EQ(w.context.outputs[0].summary_state, SourceState::kTruncated);
    EXPECT_EQ(w.context.outputs[0].summary_reason, "timeout");
    EXPECT_EQ(w.write(1, app("late")), 0);
    EXPECT_EQ(w.context.outputs[0].dropped_records, 1u);
    EXPECT_EQ(w.context.stop_reason, "invalid_record");
    EXPECT_EQ(w.write(2, R"({"recordType":"service","name":"s"})"), 0);
  }
  EXPECT_EQ(inventory_record_sink(nullptr, 1, nullptr, 0), 0);
}

TEST(InventoryWriter, PartialSummaryReasons) {
  struct Row {
    std::string members;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {R"("timeLimitReached":true,"permissionDenied":1)", "timeout"},
      {R"("registryStatus":"timeout")", "timeout"},
      {R"("permissionDenied":1,"parseErrors":1)", "permission_denied"},
      {R"("configQueryStatus":"permission_denied")", "permission_denied"},
      {R"("parseErrors":3,"readErrors":1)", "invalid_record"},
      {R"("readErrors":1)", "read_error"},
      {R"("packageManagerStatus":"error")", "read_error"},
      {R"("serviceEnumerationStatus":"unsupported")", "unsupported"},
      {R"("configQueryLimitReached":true)", "source_limit"},
      {R"("truncated":true)", "source_limit"},
      {R"("registryStatus":"ok")", "read_error"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(partial_summary_reason(Json::parse("{" + row.members + "}")), row.reason) << row.members;
  }
}

TEST(SecurityDetections, Rendering) {
  struct Row {
    const char* name;
    std::string values;
    std::string record;  // empty: invalid
  };
  const std::vector<Row> rows = {
      {"text time with offset and source name",
       R"({"eventId":1116,"systemTime":"2024-05-01T18:20:30.5+08:00","threatName":"T","sourceName":"Real-Time",)"
       R"("path":"file:_C:\\Users\\x\\evil.exe","processName":"C:\\Windows\\explorer.exe"})",
       R"({"recordType":"security_detection","product":"microsoft_defender","eventId":1116,"threatName":"T",)"
       R"("detectedAt":"2024-05-01T10:20:30.500Z","detectionSource":"Real-Time","fileName":"evil.exe",)"
       R"("processName":"explorer.exe"})"},
      {"file time", R"({"eventId":1117,"systemTime":133590324305000000,"threatName":"T","detectionSource":"D","sourceName":"S"})",
       R"({"recordType":"security_detection","product":"microsoft_defender","eventId":1117,"threatName":"T",)"
       R"("detectedAt":"2024-05-01T10:20:30.500Z","detectionSource":"D"})"},
      {"no threat name", R"({"eventId":1116,"systemTime":"2024-05-01T10:20:30Z"})", ""},
      {"before 1970", R"({"eventId":1116,"systemTime":"1969-12-31T23:59:59Z","threatName":"T"})", ""},
      {"file time before 1970", R"({"eventId":1116,"systemTime":116444735999999999,"threatName":"T"})", ""},
      {"id not a number", R"({"eventId":"1116","systemTime":"2024-05-01T10:20:30Z","threatName":"T"})", ""},
      {"text cut at a NUL", R"({"eventId":1,"systemTime":"2024-05-01T10:20:30Z","threatName":"A\u0000B","actionName":")" +
                                std::string(4097, 'a') + "\"}",
       R"({"recordType":"security_detection","product":"microsoft_defender","eventId":1,"threatName":"A",)"
       R"("detectedAt":"2024-05-01T10:20:30.000Z"})"},
  };
  for (const auto& row : rows) {
    auto record = render_security_detection(Json::parse(row.values));
    if (row.record.empty()) {
      EXPECT_FALSE(record.has_value()) << row.name;
    } else {
      ASSERT_TRUE(record.has_value()) << row.name;
      EXPECT_EQ(json::compact_json(*record), row.record) << row.name;
    }
  }
  EXPECT_EQ(inventory_file_name("C:\\dir/sub\\ name.exe "), "name.exe");
  EXPECT_EQ(inventory_file_name("webfile:_x"), "x");
  EXPECT_EQ(inventory_file_name("webfile:_"), std::nullopt);
  EXPECT_EQ(inventory_file_name("a/"), std::nullopt);
  EXPECT_EQ(inventory_file_name("a\x01"), std::nullopt);
}

std::string iso_days_ago(int days) {
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(then.time_since_epoch()).count();
  char buffer[64];
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

struct InventoryRun {
  explicit InventoryRun(InventoryEnvironment env = {}) : environment(std::move(env)) {
    if (!environment.processes) {
      environment.processes = [] { return BundleResult<ProcessListing>(ProcessListing{{{1, 0, "init"}}, 0}); };
    }
  }
  BundleResult<InventoryResult> run(const InventoryProvider& provider, std::uint64_t budget = 50331648) {
    return collect_windows_inventory(*f.job, f.area, budget, provider, environment);
  }
  JobFixture f;
  InventoryEnvironment environment;
};

std::string entry_text(InventoryResult& result, const std::string& path) {
  for (auto& entry : result.entries) {
    if (entry.path == path) return test::read_all(*entry.stream);
  }
  return {};
}

int write_text(InventorySink sink, void* context, int kind, const std::string& text) {
  return sink(context, kind, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SystemInventory, ProviderOutcomes) {
  {
    InventoryRun r;
    auto refused = r.run(nullptr, 524288);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "source_limit");
    EXPECT_TRUE(InventoryRun().run(nullptr, 524289).ok());
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink, void*, std::uint32_t) { return 2; });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->statuses[0], (SourceStatus{"system.applications", SourceState::kUnsupported, 0, "unsupported"}));
    EXPECT_EQ(result->statuses[1], (SourceStatus{"system.services", SourceState::kUnsupported, 0, "unsupported"}));
    EXPECT_EQ(result->statuses[2].status, SourceState::kOk);
    // No security store on this machine: the channel is not found.
    EXPECT_EQ(result->statuses[3].status, SourceState::kUnsupported);
    EXPECT_EQ(result->statuses[3].reason, "unsupported");
    ASSERT_EQ(result->entries.size(), 2u);
    EXPECT_EQ(result->entries[0].path, "system/processes.jsonl");
    EXPECT_EQ(result->entries[1].metadata->records, 1u);  // the security summary alone
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink, void*, std::uint32_t) { return 3; });
    ASSERT_TRUE(result.ok());
    for (const auto& status : result->statuses) {
      EXPECT_EQ(status.status, SourceState::kReadError) << status.source_id;
      EXPECT_EQ(status.reason, "invalid_record") << status.source_id;
    }
  }
  {
    InventoryRun r;
    auto result = r.run([](InventorySink sink, void* context, std::uint32_t) {
      write_text(sink, context, 1, R"({"recordType":"application","name":"Editor","version":"1.2","observedAt":"2024-05-01T10:20:30+02:00","publisherKey":"x"})");
      write_text(sink, context, 1, R"({"recordType":"summary","status":"ok","returnedCount":1})");
      write_text(sink, context, 2, R"({"recordType":"service","name":"svc","startupType":"manual"})");
      write_text(sink, context, 2, "{");
      write_text(sink, context, 2, R"({"recordType":"summary","status":"partial","returnedCount":1,"readErrors":1})");
      return 1;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->statuses[0].status, SourceState::kOk);
    EXPECT_EQ(result->statuses[0].reason, std::nullopt);
    const std::string applications = entry_text(result.value(), "system/applications.jsonl");
    EXPECT_EQ(result->statuses[0].bytes, applications.size());
    EXPECT_EQ(result->statuses[1].status, SourceState::kTruncated);
    EXPECT_EQ(result->statuses[1].reason, "invalid_record");
    EXPECT_EQ(applications,
              R"({"recordType":"application","name":"Editor","version":"1.2","observedAt":"2024-05-01T08:20:30.000Z"})"
              "\n"
              R"({"recordType":"summary","status":"ok","returnedCount":1})"
              "\n");
  }
}

TEST(SystemInventory, Processes) {
  // A spawned process appears with the name and pid ps reports.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  InventoryRun real(InventoryEnvironment{proc_process_lister(), nullptr, {}});
  auto result = real.run(nullptr);
  const std::string ps = testing::shell_output("ps -o pid=,comm= -p " + std::to_string(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(result.ok());
  std::istringstream expected(ps);
  std::uint32_t ps_pid = 0;
  std::string ps_name;
  expected >> ps_pid >> ps_name;
  ASSERT_EQ(ps_pid, static_cast<std::uint32_t>(child));
  bool found = false;
  for (const auto& line : test::lines_of(entry_text(result.value(), "system/processes.jsonl"))) {
    auto record = Json::parse(line);
    if (record["recordType"] == "process" && record["pid"] == ps_pid) {
      EXPECT_EQ(record["name"], ps_name);
      EXPECT_EQ(record["parentPid"], static_cast<std::uint32_t>(::getpid()));
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Over 1000 readable names: 1000 records and a partial summary.
  auto listing_of = [](std::vector<ProcessEntry> entries) {
    return [entries] { return BundleResult<ProcessListing>(ProcessListing{entries, 0}); };
  };
  std::vector<ProcessEntry> entries;
  for (std::uint32_t i = 0; i < 1005; ++i) entries.push_back({i + 1, 0, "C:\\x\\p.exe"});
  InventoryRun many(InventoryEnvironment{listing_of(entries), nullptr, {}});
  auto capped = many.run(nullptr);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->statuses[2].status, SourceState::kTruncated);
  EXPECT_EQ(capped->statuses[2].reason, "source_limit");
  const auto lines = test::lines_of(entry_text(capped.value(), "system/processes.jsonl"));
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(Json::parse(lines[0])["name"], "p.exe");
  auto last = Json::parse(lines.back());
  EXPECT_EQ(last["status"], "partial");
  EXPECT_EQ(last["truncated"], true);
  EXPECT_EQ(last["enumerationMethod"], "toolhelp32");

  // An empty or unprintable name is a parse error and is skipped.
  InventoryRun odd(InventoryEnvironment{listing_of({{1, 0, ""}, {2, 0, "a\tb"}, {3, 0, "ok"}}), nullptr, {}});
  auto skipped = odd.run(nullptr);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->statuses[2].reason, "invalid_record");
  const auto odd_lines = test::lines_of(entry_text(skipped.value(), "system/processes.jsonl"));
  ASSERT_EQ(odd_lines.size(), 2u);
  EXPECT_EQ(Json::parse(odd_lines[1])["parseErrors"], 2);
}

TEST(SystemInventory, SecurityStore) {
  testing::TempDir dir("vx-security");
  const fs::path store = security_event_store_path(dir.path());
  fs::create_directories(store.parent_path());
  {
    std::ofstream out(store);
    out << R"({"eventId":1116,"systemTime":")" << iso_days_ago(9) << R"(","threatName":"old"})" << "\n";
    out << R"({"eventId":5007,"systemTime":")" << iso_days_ago(1) << R"(","threatName":"other id"})" << "\n";
    out << "not json\n";
    out << R"({"eventId":1116,"systemTime":")" << iso_days_ago(1) << R"("})" << "\n";
    for (int i = 0; i < 70; ++i) {
      out << R"({"eventId":1117,"systemTime":")" << iso_days_ago(2) << R"(","threatName":"t)" << i << R"("})" << "\n";
    }
  }
  InventoryEnvironment environment;
  environment.security = file_security_event_source(store);
  InventoryRun r(environment);
  auto result = r.run(nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->statuses[3].status, SourceState::kTruncated);
  EXPECT_EQ(result->statuses[3].reason, "source_limit");
  const auto lines = test::lines_of(entry_text(result.value(), "system/security.jsonl"));
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(Json::parse(lines[0])["threatName"], "t69");  // newest first
  EXPECT_EQ(Json::parse(lines[63])["threatName"], "t6");
  auto last = Json::parse(lines.back());
  EXPECT_EQ(last["truncated"], true);
  EXPECT_EQ(last["returnedCount"], 64);

  // An empty store: a summary with status ok and nothing returned.
  std::ofstream(store, std::ios::trunc) << "";
  InventoryEnvironment empty_environment;
  empty_environment.security = file_security_event_source(store);
  InventoryRun empty(empty_environment);
  auto none = empty.run(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->statuses[3].status, SourceState::kOk);
  auto summary = Json::parse(entry_text(none.value(), "system/security.jsonl"));
  EXPECT_EQ(summary["returnedCount"], 0);
  EXPECT_EQ(summary["enumerationMethod"], "defender_event_log");

  // Malformed and nameless events only: parse errors, partial, invalid_record.
  std::ofstream(store, std::ios::trunc) << "[1]\n" << R"({"eventId":1116,"systemTime":")" << iso_days_ago(1) << "\"}\n";
  InventoryEnvironment bad_environment;
  bad_environment.security = file_security_event_source(store);
  InventoryRun bad(bad_environment);
  auto parsed = bad.run(nullptr);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->statuses[3].reason, "invalid_record");
  EXPECT_EQ(Json::parse(entry_text(parsed.value(), "system/security.jsonl"))["parseErrors"], 2);
}

TEST(SystemInventory, TimeBudgets) {
  for (int left_seconds : {30, 1}) {
    InventoryRun r;
    r.f.clock.advance(std::chrono::seconds(45 - left_seconds));
    std::uint32_t given = 0;
    auto result = r.run([&](InventorySink, void*, std::uint32_t limit) {
      given = limit;
      return 0;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(given, left_seconds >= 5 ? 5000u : 1000u) << left_seconds;
  }
  // A provider that outlasts the budget: the outputs without a summary time out.
  InventoryRun slow;
  auto result = slow.run([&](InventorySink, void*, std::uint32_t) {
    slow.f.clock.advance(std::chrono::seconds(6));
    return 0;
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->statuses[0], (SourceStatus{"system.applications", SourceState::kTimeout, 0, "timeout"}));
  EXPECT_EQ(result->statuses[2].status, SourceState::kOk);
  // Cancelled meanwhile: the run fails.
  InventoryRun cancelled;
  auto failed = cancelled.run([&](InventorySink sink, void* context, std::uint32_t) {
    cancelled.f.job->cancel();
    return write_text(sink, context, 1, R"({"recordType":"application","name":"x"})");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "cancelled");
}

}  // namespace
}  // namespace vx::diagnostics::sources
