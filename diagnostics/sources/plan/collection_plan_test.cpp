#include "diagnostics/sources/plan/collection_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json_writer.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/test_support.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
const std::string kOld = "11111111-1111-4111-8111-111111111111";
const std::string kOlder = "22222222-2222-4222-8222-222222222222";

std::string segment(const std::string& session, const std::string& body = "") {
  return "FILE_LOG_SEGMENT " + session + " 1714558830000\n" + body;
}

struct PlanFixture {
  PlanFixture() {
    root = f.dir.path() / "app";
    fs::create_directories(root);
    context.app_data_root = root;
    context.logs_root = root / "logs";
    context.file_source_root = root;
    context.app_session_id = kApp;
    context.document_session_id = kApp;
    context.bundle_identity = bundle::test::test_identity();
    context.metadata_complete = true;
    context.session_document = Json{{"appVersion", "1.2.3"}, {"appSessionId", kApp}, {"secret", "s"}};
    steps.service_data_directory = [this] { return f.dir.path() / "service"; };
    steps.owner_identity = [] { return std::optional<std::string>("1000"); };
  }
  void log(const fs::path& relative, const std::string& text, int age_seconds = 0) {
    const fs::path path = context.logs_root / relative;
    test::write_file(path, text);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  BundleResult<CollectionResult> collect() { return collect_session_logs(context, *f.job, f.area, steps); }

  test::JobFixture f;
  fs::path root;
  CollectorContext context;
  CollectionSteps steps;
};

const SourceStatus* status_of(const CollectionResult& result, const std::string& id) {
  for (const auto& status : result.coverage) {
    if (status.source_id == id) return &status;
  }
  return nullptr;
}

std::map<std::string, std::string> entries_of(CollectionResult& result) {
  std::map<std::string, std::string> out;
  for (auto& entry : result.entries) out[entry.path] = test::read_all(*entry.stream);
  return out;
}

// The folder check counts what is there but not a folder, and not what is
// missing (a path through a file leads nowhere: missing too); app sessions
// become references in the order found.
TEST(CollectionPlan, FolderCheckAndAppSessionRefs) {
  testing::TempDir dir("vx-plan-folders");
  std::filesystem::create_directories(dir.path() / "real");
  (void)testing::write_text_file(dir.path() / "file", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const struct {
    const char* name;
    bool real;
    std::uint64_t counted;
  } cases[] = {{"real", true, 0}, {"missing", false, 0}, {"file", false, 1}, {"link", false, 1}, {"file/below", false, 0}};
  for (const auto& c : cases) {
    std::uint64_t errors = 0;
    EXPECT_EQ(is_real_directory(dir.path() / c.name, errors), c.real) << c.name;
    EXPECT_EQ(errors, c.counted) << c.name;
  }
  const auto refs = add_app_session_refs({"b", "a"});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].kind, "app");
  EXPECT_EQ(refs[0].session_id, "b");
  EXPECT_EQ(refs[1].session_id, "a");
  EXPECT_EQ(&app_session_field_schema(), &app_session_field_schema()) << "one schema for the process";
}

TEST(CollectionPlan, NoLogsAtAll) {
  PlanFixture p;
  auto result = p.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;
  const auto* logs = status_of(result.value(), "app.file-log");
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->status, SourceState::kNotFound);
  EXPECT_EQ(logs->reason, std::nullopt);
  auto entries = entries_of(result.value());
  EXPECT_EQ(entries["collection/app-log-state.json"],
            R"({"apiSummaryFlushed":true,"writerReady":false,"flushCompleted":false,"legacyObservedBytes":0,)"
            R"("omittedFiles":0,"scanReadErrors":0,"scanLimited":false})");
  EXPECT_EQ(entries["sessions/app/" + kApp + "/session.json"],
            R"({"appVersion":"1.2.3","appSessionId":")" + kApp + R"(","metadataComplete":true})");
  EXPECT_EQ(status_of(result.value(), "app.log-state")->reason, "writer_unavailable");
  EXPECT_EQ(status_of(result.value(), "app.session")->status, SourceState::kOk);
  EXPECT_TRUE(result->sessions.empty());
  for (const auto& [path, text] : entries) EXPECT_FALSE(path.starts_with("sessions/app/" + kApp + "/app")) << path;
}

TEST(CollectionPlan, ChoosesTheActiveLogAndTheNewestOthers) {
  PlanFixture p;
  p.log("sessions/" + kApp + "/app.log", segment(kApp, "2024-05-01T10:20:30Z INFO pid=1\n"), 500);
  p.log("sessions/" + kApp + "/app.log.1", segment(kApp), 10);
  p.log("sessions/" + kOld + "/app.log", segment(kOld), 20);
  p.log("sessions/" + kOlder + "/app.log.1", segment(kOld), 5);  // another session's header
  p.log("app.log", "2024-05-01T10:20:30Z WARN legacy=1\n", 100);
  auto result = p.collect();
  ASSERT_TRUE(result.ok()) << result.error().code;
  auto entries = entries_of(result.value());
  EXPECT_TRUE(entries.contains("sessions/app/" + kApp + "/app.log.jsonl"));
  EXPECT_TRUE(entries.contains("unassigned/legacy/app-1.jsonl"));  // kOlder's file, second newest
  EXPECT_TRUE(entries.contains("sessions/app/" + kApp + "/app.log.1.jsonl"));
  EXPECT_FALSE(entries.contains("sessions/app/" + kOld + "/app.log.jsonl"));
  const auto* logs = status_of(result.value(), "app.file-log");
  EXPECT_EQ(logs->status, SourceState::kTruncated);
  EXPECT_EQ(logs->reason, "source_limit");
  EXPECT_EQ(result->sessions, (std::vector<SessionRef>{{"app", kApp}}));
  auto state = Json::parse(entries["collection/app-log-state.json"]);
  EXPECT_EQ(state["omittedFiles"], 2);
  EXPECT_EQ(state["legacyObservedBytes"], 35);
  const auto first = test::lines_of(entries["sessions/app/" + kApp + "/app.log.jsonl"]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(Json::parse(first[0])["event"], "session_start");
}

TEST(CollectionPlan, ScanLimitsAndReadErrors) {
  {
    PlanFixture p;
    for (int i = 0; i < 70; ++i) fs::create_directories(p.context.logs_root / "sessions" / ("tmp" + std::to_string(i)));
    auto result = p.collect();
    ASSERT_TRUE(result.ok());
    auto state = Json::parse(entries_of(result.value())["collection/app-log-state.json"]);
    EXPECT_EQ(state["scanLimited"], true);
    EXPECT_EQ(state["scanReadErrors"], 0);
    // Nothing found, but the scan stopped early: truncated.
    EXPECT_EQ(status_of(result.value(), "app.file-log")->status, SourceState::kTruncated);
  }
  {
    PlanFixture p;
    p.log("sessions/" + kApp + "/app.log", segment(kApp));
    fs::create_directories(p.f.dir.path() / "elsewhere");
    test::write_file(p.f.dir.path() / "elsewhere" / "app.log", segment(kOld));
    fs::create_directory_symlink(p.f.dir.path() / "elsewhere", p.context.logs_root / "sessions" / kOld);
    fs::create_directories(p.context.logs_root / "sessions" / kOlder / "app.log");
    auto result = p.collect();
    ASSERT_TRUE(result.ok());
    auto entries = entries_of(result.value());
    EXPECT_EQ(Json::parse(entries["collection/app-log-state.json"])["scanReadErrors"], 2);
    EXPECT_EQ(*status_of(result.value(), "app.file-log"),
              (SourceStatus{"app.file-log", SourceState::kReadError, status_of(result.value(), "app.file-log")->bytes,
                            "not_collected"}));
  }
  {
    // A legacy root that is the logs root is scanned once.
    PlanFixture p;
    p.log("app.log", "x\n");
    p.context.legacy_log_root = p.context.logs_root / "";
    auto result = p.collect();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(Json::parse(entries_of(result.value())["collection/app-log-state.json"])["legacyObservedBytes"], 2);
  }
  {
    PlanFixture p;
    p.context.file_source_root = p.f.dir.path() / "elsewhere";
    p.log("app.log", "x\n");
    auto result = p.collect();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "prefix not found");
  }
  // The app data root needs only a folder above it.
  const struct {
    const char* root;
    bool accepted;
  } roots[] = {{"relative", false}, {"/", false}, {"", false}, {"relative/", false},
               {"relative/data", true}, {"/data", true}, {"/data/", true}};
  for (const auto& r : roots) {
    PlanFixture p;
    p.context.app_data_root = r.root;
    auto result = p.collect();
    if (r.accepted) {
      EXPECT_TRUE(result.ok()) << r.root << ": " << result.error().code;
    } else {
      ASSERT_FALSE(result.ok()) << r.root;
      EXPECT_EQ(result.error().code, "app_data_root") << r.root;
    }
  }
}

TEST(CollectionPlan, FileLogAndPendingEvents) {
  {
    PlanFixture p;
    p.steps.file_log_current = [] {
      FileLogHandle handle;
      handle.flush = [](std::chrono::nanoseconds wait) -> BundleStatus {
        EXPECT_EQ(wait, 200ms);
        return source_error(ErrorCategory::kTimedOut, "session_request_timeout");
      };
      handle.statistics = [] { return std::optional<FileLogCounters>(FileLogCounters{1, 2, 3, 4, 5, 6, 7}); };
      return std::optional<FileLogHandle>(handle);
    };
    std::vector<Json> emitted;
    p.steps.take_pending_events = [](const std::function<void(std::vector<Json>&)>& while_locked) {
      PendingEvents pending{PendingEvents::State::kTaken, {Json{{"event", "a"}}}};
      while_locked(pending.events);
      return pending;
    };
    p.steps.flush_diagnostics_window = [](std::vector<Json>& events, WindowTime now) {
      EXPECT_TRUE(now.wall_ms.has_value());
      events.push_back(Json{{"event", "request_summary"}});
    };
    p.steps.emit_events = [&emitted](const std::vector<Json>& events) {
      emitted = events;
      return true;
    };
    auto result = p.collect();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(emitted.size(), 2u);
    EXPECT_EQ(entries_of(result.value())["collection/app-log-state.json"],
              R"({"apiSummaryFlushed":true,"writerReady":true,"flushCompleted":false,"truncatedEvents":1,)"
              R"("truncatedLegacyFiles":2,"writeErrors":3,"queuedEvents":4,"queuedBytes":5,"droppedEvents":6,)"
              R"("flushTimeouts":7,"legacyObservedBytes":0,"omittedFiles":0,"scanReadErrors":0,"scanLimited":false})");
    EXPECT_EQ(status_of(result.value(), "app.log-state")->reason, "flush_timeout");
  }
  {
    PlanFixture p;
    p.steps.take_pending_events = [](const auto&) { return PendingEvents{PendingEvents::State::kBusy, {}}; };
    p.steps.file_log_current = [] {
      FileLogHandle handle;
      handle.flush = [](std::chrono::nanoseconds) { return BundleStatus{}; };
      return std::optional<FileLogHandle>(handle);
    };
    p.context.metadata_complete = false;
    auto result = p.collect();
    ASSERT_TRUE(result.ok());
    auto state = Json::parse(entries_of(result.value())["collection/app-log-state.json"]);
    EXPECT_EQ(state["apiSummaryFlushed"], false);
    EXPECT_EQ(state["flushCompleted"], true);
    EXPECT_FALSE(state.contains("queuedEvents"));
    EXPECT_EQ(status_of(result.value(), "app.log-state")->status, SourceState::kOk);
    EXPECT_EQ(*status_of(result.value(), "app.session"),
              (SourceStatus{"app.session", SourceState::kTruncated, status_of(result.value(), "app.session")->bytes,
                            "not_collected"}));
  }
  {
    PlanFixture p;
    p.log("sessions/" + kApp + "/app.log", segment(kApp));
    for (int i = 0; i < 5; ++i) fs::create_directories(p.context.logs_root / "sessions" / std::to_string(i));
    p.steps.take_pending_events = [&p](const auto&) {
      p.f.job->cancel();
      return PendingEvents{};
    };
    auto result = p.collect();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "cancelled");
  }
}

// The host's system snapshot and its five sources.
TEST(CollectionPlan, SystemSnapshot) {
  const std::string observed = "2024-05-01T10:20:30Z";
  Json whole = Json::object();
  whole["schemaVersion"] = 1;
  whole["observedAt"] = observed;
  whole["service"] = Json{{"status", "ok"}, {"events", Json::array({Json{{"eventId", 7}}})}};
  whole["environment"] = Json{{"status", "ok"}, {"timezone", "Asia/Shanghai"}};
  whole["resources"] = Json{{"status", "unavailable"}};
  whole["network"] = Json{{"status", "ok"}, {"dnsStatus", "unavailable"}, {"routeLimitReached", true}};
  Json records = Json::array();
  for (int i = 0; i < 6; ++i) records.push_back(Json{{"pid", i}});
  whole["exits"] = Json{{"status", "ok"}, {"records", records}};

  struct Row {
    const char* name;
    std::function<std::int64_t(char*, std::size_t)> provider;
    SourceState state;
    const char* reason;
  };
  auto answer = [](std::string text) {
    return [text](char* buffer, std::size_t capacity) -> std::int64_t {
      std::copy_n(text.data(), std::min(text.size(), capacity), buffer);
      return static_cast<std::int64_t>(text.size());
    };
  };
  Json v2 = whole;
  v2["schemaVersion"] = 2;
  Json long_time = whole;
  long_time["observedAt"] = std::string(65, '1');
  const std::vector<Row> rows = {
      {"no provider", nullptr, SourceState::kNotFound, "collector_unavailable"},
      {"no snapshot", [](char*, std::size_t) -> std::int64_t { return 0; }, SourceState::kNotFound,
       "collector_unavailable"},
      {"does not fit", [](char*, std::size_t) -> std::int64_t { return -2; }, SourceState::kTruncated, "byte_limit"},
      {"past the buffer", [](char*, std::size_t) -> std::int64_t { return 65537; }, SourceState::kTruncated,
       "byte_limit"},
      {"failed", [](char*, std::size_t) -> std::int64_t { return -1; }, SourceState::kReadError, "not_collected"},
      {"schema 2", answer(json::compact_json(v2)), SourceState::kReadError, "not_collected"},
      {"observedAt of 65", answer(json::compact_json(long_time)), SourceState::kReadError, "not_collected"},
      {"not JSON", answer("{"), SourceState::kReadError, "not_collected"},
  };
  for (const auto& row : rows) {
    SourceRegistry registry;
    std::vector<SnapshotSource> snapshots;
    std::vector<SourceStatus> presets;
    auto statuses = collect_system_snapshot(registry, snapshots, presets, row.provider);
    ASSERT_TRUE(statuses.ok()) << row.name;
    EXPECT_TRUE(statuses->empty()) << row.name;
    EXPECT_TRUE(snapshots.empty()) << row.name;
    ASSERT_EQ(presets.size(), 5u) << row.name;
    for (const auto& preset : presets) {
      EXPECT_EQ(preset.status, row.state) << row.name;
      EXPECT_EQ(preset.reason, row.reason) << row.name;
    }
  }

  SourceRegistry registry;
  std::vector<SnapshotSource> snapshots;
  std::vector<SourceStatus> presets;
  auto statuses = collect_system_snapshot(registry, snapshots, presets, answer(json::compact_json(whole)));
  ASSERT_TRUE(statuses.ok());
  EXPECT_TRUE(presets.empty());
  ASSERT_EQ(statuses->size(), 5u);
  auto find = [&](const char* id) {
    for (const auto& s : *statuses) {
      if (s.source_id == id) return s;
    }
    return SourceStatus{};
  };
  EXPECT_EQ(find("system.service").status, SourceState::kOk);
  EXPECT_EQ(find("system.resources").status, SourceState::kNotFound);
  EXPECT_EQ(find("system.resources").reason, "not_collected");
  EXPECT_EQ(find("system.network").status, SourceState::kTruncated);
  EXPECT_EQ(find("system.network").reason, "source_limit");
  EXPECT_EQ(find("system.exits").reason, "source_limit");
  const auto& exits = snapshots.back();
  EXPECT_EQ(exits.archive_path, "system/exits.json");
  auto exits_doc = Json::parse(exits.data);
  EXPECT_EQ(exits_doc["records"].size(), 4u);
  EXPECT_EQ(exits_doc["status"], "truncated");
  EXPECT_EQ(exits_doc["observedAt"], observed);
  EXPECT_EQ(snapshots[0].sections.size(), 2u);
  EXPECT_TRUE(registry.contains("system.network"));

  for (const char* word : {"ok ", "OK"}) {
    Json odd = whole;
    odd["network"]["status"] = word;
    odd.erase("exits");
    SourceRegistry r;
    std::vector<SnapshotSource> s;
    std::vector<SourceStatus> p;
    auto got = collect_system_snapshot(r, s, p, answer(json::compact_json(odd)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(p, (std::vector<SourceStatus>{{"system.exits", SourceState::kReadError, 0, "invalid_record"}}));
    for (const auto& status : *got) {
      if (status.source_id == "system.network") {
        EXPECT_EQ(status.status, SourceState::kReadError) << word;
        EXPECT_EQ(status.reason, "invalid_record") << word;
      }
    }
  }
  // A second registration of a section's id fails the run.
  auto again = collect_system_snapshot(registry, snapshots, presets, answer(json::compact_json(whole)));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "snapshot_source_registration");
}

TEST(CollectionPlan, ServiceFoldersAndOwner) {
  for (const char* owner : {"S-1-5-21-1-2-3-1001", "1000"}) EXPECT_TRUE(is_valid_owner_id(owner)) << owner;
  const std::string long_sid = "S-1-" + std::string(180, '1');
  for (std::string owner : {std::string("S-1-5--21"), std::string("S-1-"), std::string("S-1-5-"), std::string("x1"),
                            long_sid + "1", std::string("")}) {
    EXPECT_FALSE(is_valid_owner_id(owner)) << owner;
  }
  EXPECT_TRUE(is_valid_owner_id(long_sid));

  CollectionSteps steps;
  steps.service_data_directory = [] { return fs::path("/data/VantorixRuntime"); };
  std::optional<fs::path> common, owner;
  steps.plan_installer_log_sources = [&](SourceRegistry&, std::vector<SourcePolicy>&, const fs::path& c,
                                         const std::optional<fs::path>& o) {
    common = c;
    owner = o;
    return BundleStatus{};
  };
  for (std::optional<std::string> id : {std::optional<std::string>("S-1-5--21"), std::optional<std::string>()}) {
    steps.owner_identity = [id] { return id; };
    SourceRegistry registry;
    std::vector<SourcePolicy> policies;
    std::vector<SourceStatus> presets;
    ASSERT_TRUE(register_service_log_sources(registry, policies, presets, steps).ok());
    EXPECT_EQ(presets, (std::vector<SourceStatus>{{"vpn.service.owner", SourceState::kReadError, 0, "not_collected"}}));
    EXPECT_EQ(common, fs::path("/data/VantorixRuntime/diagnostics/common"));
    EXPECT_FALSE(owner.has_value());
  }
  steps.owner_identity = {};
  SourceRegistry registry;
  std::vector<SourcePolicy> policies;
  std::vector<SourceStatus> presets;
  ASSERT_TRUE(register_service_log_sources(registry, policies, presets, steps).ok());
  EXPECT_TRUE(presets.empty());
  EXPECT_EQ(owner, fs::path("/data/VantorixRuntime/diagnostics/owners") / ("S-1-5-21-0-0-0-" + std::to_string(::getuid())))
      << "the owner the installation names to the service";

  EXPECT_TRUE(register_service_snapshot_slot(registry).ok());
  auto twice = register_service_snapshot_slot(registry);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code, "service_snapshot_registration");
  EXPECT_EQ(twice.error().category, ErrorCategory::kOther);
}

}  // namespace
}  // namespace vx::diagnostics::sources
