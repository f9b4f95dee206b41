// "DiagnosticKitCxx" called the way the module host calls it: its argument
// checks, both families against real files in the test's own data folder,
// the busy answers of the two queues, and a crashed child whose record the
// module then lists.
#include "diagnostics/kit/kit_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ffi.h"
#include "diagnostics/kit/archive_presentation.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

// The whole program runs on one home: the kit's root, the default log
// folder and Documents all land inside it. A crash child shares its parent's.
constexpr const char* kChildHome = "VANTORIX_KIT_TEST_HOME";
std::optional<testing::TempDir> own_home() {
  if (std::getenv(kChildHome) != nullptr) return std::nullopt;
  return testing::TempDir("vx-kit-module");
}
struct Home {
  std::optional<testing::TempDir> owned = own_home();
  fs::path root = owned ? owned->path() : fs::path(std::getenv(kChildHome));
  testing::ScopedEnvironment home{"HOME", (root / "home").string()};
  testing::ScopedEnvironment data{"XDG_DATA_HOME", (root / "data").string()};
  testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
  const fs::path& path() const { return root; }
};
Home* g_home = nullptr;

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_home = new Home(); }
  void TearDown() override {
    delete g_home;
    g_home = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

fs::path kit_root() { return g_home->path() / "data" / "DiagnosticKit"; }

class Calls {
 public:
  Calls() : definition_(make_diagnostic_kit_module({})) {}

  std::shared_future<Result<Json>> start(std::string_view method, Json arguments = Json::array()) {
    auto promised = std::make_shared<std::promise<Result<Json>>>();
    auto future = promised->get_future().share();
    const auto* found = definition_.find(method);
    EXPECT_NE(found, nullptr) << method;
    if (found == nullptr) return future;
    modules::Promise promise([promised](Result<Json> outcome) { promised->set_value(std::move(outcome)); });
    std::get<modules::PromiseHandler>(found->handler)(modules::Arguments(std::move(arguments), {}), promise);
    return future;
  }
  Result<Json> call(std::string_view method, Json arguments = Json::array()) {
    auto future = start(method, std::move(arguments));
    if (future.wait_for(120s) != std::future_status::ready) return make_error("timeout", "never settled");
    return future.get();
  }
  const modules::ModuleDefinition& definition() const { return definition_; }

 private:
  modules::ModuleDefinition definition_;
};

Json value_of(const Result<Json>& outcome) {
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().code + ": " + outcome.error().message);
  return outcome.ok() ? *outcome : Json("<rejected>");
}

// A rejection's message; its code is always the platform's default.
std::string rejection(const Result<Json>& outcome) {
  EXPECT_FALSE(outcome.ok()) << (outcome.ok() ? outcome->dump() : "");
  if (outcome.ok()) return "<resolved>";
  EXPECT_EQ(outcome.error().code, modules::kUnspecified);
  return outcome.error().message;
}

// The entry names of a zip archive, as python's zipfile reads them.
std::string zip_names(const std::string& archive) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c", "import sys,zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))", archive};
  spec.capture_output = true;
  auto listed = platform::run_process(spec, 120s);
  EXPECT_TRUE(listed.ok() && listed->exited && listed->exit_code == 0)
      << (listed.ok() ? listed->standard_error : listed.error().message);
  return listed.ok() ? listed->standard_output : std::string();
}

TEST(KitArguments, NumbersAreCheckedAsUnsignedIntegers) {
  const double below_2_64 = std::nextafter(18446744073709551616.0, 0.0);
  struct Case {
    Json value;
    unsigned bits;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {0, 64, 0},
      {-0.0, 64, 0},
      {4096, 64, 4096},
      {below_2_64, 64, static_cast<std::uint64_t>(below_2_64)},
      {18446744073709551616.0, 64, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), 64, std::nullopt},  // as a double it is 2^64
      {1.5, 64, std::nullopt},
      {-1, 64, std::nullopt},
      {nullptr, 64, std::nullopt},  // NaN and the infinities cross as null
      {"12", 64, std::nullopt},
      {true, 64, std::nullopt},
      {4294967295.0, 32, 4294967295u},
      {4294967296.0, 32, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsigned_number(c.value, c.bits), c.expected) << c.value.dump() << " in " << c.bits << " bits";
  }
}

TEST(KitArguments, CanonicalIdsAndLogPaths) {
  struct IdCase {
    std::string_view text;
    bool canonical;
  };
  for (const auto& c : std::initializer_list<IdCase>{
           {"0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1b", true},
           {"0F8E2C1A-9B3D-4E5F-8A7B-6C5D4E3F2A1B", true},
           {"0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1", false},
           {"0f8e2c1a9-b3d-4e5f-8a7b-6c5d4e3f2a1b", false},
           {"0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1g", false},
           {"{f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1b", false},
           {"", false}}) {
    EXPECT_EQ(is_canonical_id(c.text), c.canonical) << c.text;
  }
  struct PathCase {
    std::string_view path, directory, file_name;
  };
  for (const auto& c : std::initializer_list<PathCase>{{"C:\\x\\Logs\\app.log", "C:\\x\\Logs\\", "app.log"},
                                                       {"/var/log/x/app.log", "/var/log/x/", "app.log"},
                                                       {"app.log", ".", "app.log"},
                                                       {"/dir/", "/dir/", ""}}) {
    const auto parts = split_log_path(c.path);
    EXPECT_EQ(parts.directory, c.directory) << c.path;
    EXPECT_EQ(parts.file_name, c.file_name) << c.path;
  }
}

TEST(KitArguments, FileLogConfigTakesDefaultsAndChecksItsNumbers) {
  auto read = read_file_log_config(Json::parse(R"({"fileName":"a.log","maxBytes":1048576,"historyCount":3,
      "directory":"/tmp/x","other":1})"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->file_name, "a.log");
  EXPECT_EQ(read->max_bytes, 1048576u);
  EXPECT_EQ(read->history_count, 3u);
  EXPECT_EQ(read->directory, "/tmp/x");
  // A number member of another kind (not a number, not null) is read as its default.
  for (const char* text : {"{}", "[1,2]", "\"text\"", "null", R"({"directory":null,"fileName":5})",
                           R"({"maxBytes":"12","historyCount":true})", R"({"historyCount":"1","maxBytes":[1]})"}) {
    auto defaults = read_file_log_config(Json::parse(text));
    ASSERT_TRUE(defaults.ok()) << text;
    EXPECT_EQ(defaults->file_name, "") << text;
    EXPECT_EQ(defaults->max_bytes, 0u) << text;
    EXPECT_EQ(defaults->history_count, 0u) << text;
    EXPECT_EQ(defaults->directory, std::nullopt) << text;
  }
  for (const char* text : {R"({"maxBytes":-1})", R"({"maxBytes":null})", R"({"maxBytes":1.5})",
                           R"({"historyCount":4294967296})", R"({"historyCount":null})"}) {
    EXPECT_FALSE(read_file_log_config(Json::parse(text)).ok()) << text;
  }
}

TEST(KitModule, RegistersTwentySixPromiseMethodsInOrder) {
  Calls calls;
  const auto& definition = calls.definition();
  EXPECT_EQ(definition.name, "DiagnosticKitCxx");
  EXPECT_FALSE(definition.constants);
  std::vector<std::string> names;
  for (const auto& method : definition.methods) {
    EXPECT_TRUE(method.is_promise()) << method.name;
    names.push_back(method.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "configureFileLog", "appendFileLogLines", "flushFileLog", "getFileLogPath",
                       "getFileLogFiles", "readFileLogTail", "clearFileLogs", "setFileLogRustLevel",
                       "localDiagnostics", "presentDiagnosticArchive", "generateSystemReport", "log",
                       "getLogFiles", "rotateLogs", "exportLogs", "collectDiagnostics", "getPendingCrashReports",
                       "markCrashUploaded", "getUploadQueueStatus", "retryFailedUploads", "pauseUploads",
                       "resumeUploads", "cleanupCompleted", "enqueueUpload", "initialize", "shutdown"}));
  modules::ModuleRegistry registry;
  diagnostic_kit_package_provider()(registry);
  EXPECT_NE(registry.find_module("DiagnosticKitCxx"), nullptr);
}

TEST(KitFileLog, UnconfiguredModuleAnswersEachMethodItsWay) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("flushFileLog")), nullptr);
  EXPECT_EQ(value_of(calls.call("clearFileLogs")), nullptr);
  EXPECT_EQ(value_of(calls.call("setFileLogRustLevel", {"off"})), nullptr);
  for (const char* method : {"appendFileLogLines", "getFileLogPath", "getFileLogFiles", "readFileLogTail"}) {
    EXPECT_EQ(rejection(calls.call(method)), std::string("FileLog.") + method + ": configureFileLog() must be called first");
  }
  EXPECT_EQ(rejection(calls.call("setFileLogRustLevel", {"info"})),
            "FileLog.setFileLogRustLevel: configureFileLog() must be called first");
  for (const Json& level : {Json("INFO"), Json(" info"), Json(""), Json(3), Json()}) {
    EXPECT_EQ(rejection(calls.call("setFileLogRustLevel", Json::array({level}))),
              "FileLog.setFileLogRustLevel: level must be one of off|error|warn|info|debug|trace")
        << level.dump();
  }
  // Number checks happen before anything is queued, also on a configured module.
  for (const Json& bad : {Json(-1), Json(0.5), Json()}) {
    EXPECT_EQ(rejection(calls.call("readFileLogTail", Json::array({bad}))),
              "FileLog.readFileLogTail: maxBytes must be a non-negative finite number")
        << bad.dump();
  }
  EXPECT_EQ(rejection(calls.call("configureFileLog", Json::parse(R"([{"maxBytes":-1}])"))),
            "FileLog.configureFileLog: maxBytes must be a non-negative finite number");
  // A maxBytes of another kind than a number reads as 0, as a missing one does.
  for (const Json& other : {Json("12"), Json(true), Json::object()}) {
    EXPECT_EQ(rejection(calls.call("readFileLogTail", Json::array({other}))),
              "FileLog.readFileLogTail: configureFileLog() must be called first")
        << other.dump();
  }
}

TEST(KitFileLog, ConfiguredLogTakesLinesAndReadsThemBack) {
  // The file log takes folders inside the local data folder only.
  struct {
    fs::path path() const { return g_home->path() / "data" / "bundle-logs"; }
  } dir;
  Calls calls;
  auto configured = calls.call("configureFileLog", Json::array({{{"directory", dir.path().string()},
                                                                  {"fileName", "bundle.log"},
                                                                  {"maxBytes", 1 << 20},
                                                                  {"historyCount", 2}}}));
  const std::string path = value_of(configured).get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), dir.path()) << path;
  EXPECT_EQ(value_of(calls.call("getFileLogPath")), path);

  // Queued one after the other, they settle in order: the append lands before the read.
  auto appended = calls.start("appendFileLogLines", Json::parse(R"([["first line","second \u00e9",7]])"));
  auto flushed = calls.start("flushFileLog");
  auto tail = calls.start("readFileLogTail", {4096});
  ASSERT_EQ(tail.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(value_of(vx::testing::get_within_limit(appended, "the append")), nullptr);
  EXPECT_EQ(value_of(vx::testing::get_within_limit(flushed, "the flush")), nullptr);
  const std::string text = value_of(vx::testing::get_within_limit(tail, "the tail's read")).get<std::string>();
  EXPECT_NE(text.find("first line"), std::string::npos) << text;
  EXPECT_NE(text.find("second \u00e9"), std::string::npos) << text;
  std::ifstream file(path);
  const std::string on_disk((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(on_disk.find("second \u00e9"), std::string::npos);
  EXPECT_EQ(value_of(calls.call("readFileLogTail", {-0.0})), "");
  EXPECT_EQ(value_of(calls.call("appendFileLogLines", Json::array({Json::array()}))), nullptr);

  const Json files = value_of(calls.call("getFileLogFiles"));
  ASSERT_TRUE(files.is_array());
  EXPECT_NE(std::find(files.begin(), files.end(), Json(path)), files.end()) << files.dump();

  // The native logger goes to the configured log's folder and name, then off again.
  EXPECT_EQ(value_of(calls.call("setFileLogRustLevel", {"debug"})), nullptr);
  EXPECT_EQ(value_of(calls.call("setFileLogRustLevel", {"off"})), nullptr);

  // A log of our own (not the session's) may be cleared.
  EXPECT_EQ(value_of(calls.call("clearFileLogs")), nullptr);
  EXPECT_FALSE(fs::exists(path) && fs::file_size(path) > 0);

  // A failed reconfiguration keeps the earlier log.
  std::ofstream(dir.path() / "plain") << "x";
  EXPECT_FALSE(calls.call("configureFileLog", Json::array({{{"directory", (dir.path() / "plain" / "sub").string()},
                                                             {"fileName", "other.log"}}}))
                   .ok());
  EXPECT_EQ(value_of(calls.call("getFileLogPath")), path);
}

TEST(KitFileLog, WithoutADirectoryTheDefaultFolderIsMade) {
  Calls calls;
  const Json configs[] = {Json::parse(R"({"fileName":"default.log"})"),
                          Json::parse(R"({"fileName":"default.log","directory":""})")};
  auto program = platform::program_path();
  ASSERT_TRUE(program.ok());
  const fs::path expected = g_home->path() / "data" / program->stem() / "Logs";
  for (const auto& config : configs) {
    const std::string path = value_of(calls.call("configureFileLog", Json::array({config}))).get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), expected) << config.dump();
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

// Each family's worker is held by a task of the test's; the queue then takes
// its capacity of waiting calls and refuses the next one at once, while the
// other family still takes calls.
TEST(KitQueues, FullQueuesAnswerBusyAtOnce) {
  struct Family {
    modules::BoundedExecutor& (*executor)();
    std::size_t capacity;
    const char* method;
    std::string_view busy;
    const char* other_method;
  };
  const Family families[] = {
      {file_log_executor, kFileLogQueueCapacity, "flushFileLog", kFileLogBusy, "generateSystemReport"},
      {diagnostic_kit_executor, kDiagnosticKitQueueCapacity, "generateSystemReport", kDiagnosticKitBusy,
       "flushFileLog"},
  };
  Calls calls;
  for (const auto& family : families) {
    std::promise<void> release;
    std::promise<void> holding;
    ASSERT_TRUE(family.executor().trySubmit([gate = release.get_future().share(), &holding] {
      holding.set_value();
      vx::testing::wait_within_limit(gate, "the gate's opening");
    }));
    vx::testing::wait_within_limit(holding.get_future(), "the hold of the worker");
    std::vector<std::shared_future<Result<Json>>> waiting;
    for (std::size_t i = 0; i < family.capacity; ++i) waiting.push_back(calls.start(family.method));
    auto refused = calls.start(family.method);
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << family.method;
    EXPECT_EQ(rejection(vx::testing::get_within_limit(refused, "the refused call")), family.busy);
    auto other = calls.start(family.other_method);
    release.set_value();
    EXPECT_TRUE(value_of(vx::testing::get_within_limit(other, "the other call")).is_null() ||
                value_of(other.get()).is_string());
    for (auto& call : waiting) EXPECT_TRUE(vx::testing::get_within_limit(call, "each waiting call").ok());
  }
}

TEST(KitService, ShutdownFirstThenEveryMethodOnRealFiles) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  // The root is the process's: tasks queued by an earlier run of this case go.
  fs::remove(kit_root() / "upload" / "tasks.json");
  EXPECT_EQ(value_of(calls.call("initialize")), nullptr);
  EXPECT_TRUE(fs::is_directory(kit_root() / "logs"));
  EXPECT_TRUE(fs::is_directory(kit_root() / "crashes"));
  EXPECT_TRUE(fs::is_directory(kit_root() / "upload"));

  EXPECT_EQ(value_of(calls.call("log", {"warning", "disk almost full", "storage"})), nullptr);
  EXPECT_EQ(value_of(calls.call("log", {"info", "no tag"})), nullptr);
  const Json files = value_of(calls.call("getLogFiles"));
  ASSERT_TRUE(files.is_array() && !files.empty()) << files.dump();
  std::ifstream log(files[0].get<std::string>());
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[WARN] [storage] disk almost full"), std::string::npos) << text;
  EXPECT_TRUE(value_of(calls.call("rotateLogs")).is_number());

  testing::TempDir out("vx-kit-export");
  const std::string with_report =
      value_of(calls.call("exportLogs", {out.path().string(), true, true, true})).get<std::string>();
  EXPECT_EQ(fs::path(with_report).parent_path(), out.path());
  EXPECT_NE(zip_names(with_report).find("system_report.json"), std::string::npos);
  const std::string without_report =
      value_of(calls.call("exportLogs", {out.path().string(), false, true, false})).get<std::string>();
  EXPECT_EQ(zip_names(without_report).find("system_report.json"), std::string::npos);

  // No folder given: Documents.
  const std::string documents = value_of(calls.call("exportLogs", {nullptr, false, false, false})).get<std::string>();
  EXPECT_EQ(fs::path(documents).parent_path(), g_home->path() / "home" / "Documents");

  const Json collected = Json::parse(value_of(calls.call("collectDiagnostics", {out.path().string(), true, true}))
                                         .get<std::string>());
  std::vector<std::string> keys;
  for (const auto& item : collected.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"systemReportJson", "archivePath", "diagnosticsPath"}));
  EXPECT_TRUE(collected["systemReportJson"].is_string());
  EXPECT_TRUE(Json::parse(collected["systemReportJson"].get<std::string>()).contains("manufacturer"));
  EXPECT_TRUE(fs::exists(collected["archivePath"].get<std::string>()));
  EXPECT_TRUE(collected["diagnosticsPath"].is_null());

  EXPECT_EQ(Json::parse(value_of(calls.call("getPendingCrashReports")).get<std::string>()), Json::array());
  EXPECT_EQ(value_of(calls.call("markCrashUploaded", {"no-such-crash"})), nullptr);

  // The queue takes the task type before the path.
  const std::string task = value_of(calls.call("enqueueUpload", {"/tmp/archive.7z", "diagnostics"})).get<std::string>();
  EXPECT_TRUE(is_canonical_id(task)) << task;
  std::ifstream tasks(kit_root() / "upload" / "tasks.json");
  const Json stored = Json::parse(tasks);
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["taskType"], "diagnostics") << stored.dump();
  EXPECT_EQ(stored[0]["filePath"], "/tmp/archive.7z") << stored.dump();
  EXPECT_EQ(value_of(calls.call("pauseUploads")), nullptr);
  EXPECT_EQ(Json::parse(value_of(calls.call("getUploadQueueStatus")).get<std::string>())["paused"], true);
  EXPECT_EQ(value_of(calls.call("resumeUploads")), nullptr);
  EXPECT_EQ(value_of(calls.call("retryFailedUploads")), 0);
  EXPECT_EQ(value_of(calls.call("cleanupCompleted")), 0);
  EXPECT_EQ(Json::parse(value_of(calls.call("getUploadQueueStatus")).get<std::string>())["total"], 1);

  const Json report = Json::parse(value_of(calls.call("generateSystemReport")).get<std::string>());
  EXPECT_EQ(report["systemName"], "Windows");
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
}

TEST(KitService, UnreadableTaskListFailsInitializationUntilMended) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  fs::create_directories(kit_root() / "upload");
  const fs::path list = kit_root() / "upload" / "tasks.json";
  std::ofstream(list) << "{not a list";
  EXPECT_EQ(rejection(calls.call("log", {"info", "x"})), "DiagnosticKit failed to load upload queue");
  EXPECT_EQ(rejection(calls.call("getUploadQueueStatus")), "DiagnosticKit failed to load upload queue");
  std::ofstream(list) << "[]";
  EXPECT_EQ(value_of(calls.call("log", {"info", "after the mend"})), nullptr);
  EXPECT_EQ(Json::parse(value_of(calls.call("getUploadQueueStatus")).get<std::string>())["total"], 0);
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
}

// The local data and Documents folders are asked for with the create flag: a
// folder that cannot be made is no folder, and the temporary folder stands in.
TEST(KitService, KnownFoldersThatCannotBeMadeFallBackToTheTemporaryFolder) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  testing::TempDir dir("vx-kit-fallback");
  std::ofstream(dir.path() / "plain") << "x";
  fs::create_directories(dir.path() / "home" / "config");
  std::ofstream(dir.path() / "home" / "Documents") << "a file where the folder would be";
  fs::create_directories(dir.path() / "tmp");
  {
    testing::ScopedEnvironment data("XDG_DATA_HOME", (dir.path() / "plain" / "data").string());
    testing::ScopedEnvironment home("HOME", (dir.path() / "home").string());
    testing::ScopedEnvironment config("XDG_CONFIG_HOME", (dir.path() / "home" / "config").string());
    testing::ScopedEnvironment tmp("TMPDIR", (dir.path() / "tmp").string());
    EXPECT_EQ(value_of(calls.call("initialize")), nullptr);
    EXPECT_TRUE(fs::is_directory(dir.path() / "tmp" / "DiagnosticKit" / "logs"));
    const auto exported = calls.call("exportLogs", {nullptr, false, false, false});
    EXPECT_EQ(fs::path(value_of(exported).get<std::string>()).parent_path(), dir.path() / "tmp");
    EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  }
}

// The log folder removed under a running service: the listing is empty and a
// rotation cannot open its new file, which the module passes on as 0.
TEST(KitService, RemovedLogFolderListsNothingAndRotatesNothing) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  EXPECT_EQ(value_of(calls.call("initialize")), nullptr);
  ASSERT_TRUE(fs::is_directory(kit_root() / "logs"));
  fs::remove_all(kit_root() / "logs");
  EXPECT_EQ(value_of(calls.call("getLogFiles")), Json::array());
  EXPECT_EQ(value_of(calls.call("rotateLogs")), 0);
  EXPECT_FALSE(fs::exists(kit_root() / "logs"));
  // A fresh service makes the folder again.
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  EXPECT_EQ(value_of(calls.call("initialize")), nullptr);
  EXPECT_TRUE(fs::is_directory(kit_root() / "logs"));
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
}

TEST(KitLocalDiagnostics, RequestsUpTo8192BytesReachTheNativeSide) {
  Calls calls;
  std::string request = R"({"command":"getConfiguration"})";
  const std::string native = value_of(calls.call("localDiagnostics", {request})).get<std::string>();
  EXPECT_EQ(Json::parse(native)["ok"].is_boolean(), true) << native;
  request.resize(kLocalDiagnosticsRequestLimit, ' ');
  EXPECT_EQ(value_of(calls.call("localDiagnostics", {request})), native) << "padded to exactly 8192 bytes";
  request.push_back(' ');
  const Json refused = Json::parse(value_of(calls.call("localDiagnostics", {request})).get<std::string>());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "invalid_request") << refused.dump();
}

TEST(KitPresentation, BundleIdsAreCheckedBeforeAnyNativeCall) {
  Calls calls;
  for (const Json& id : {Json("0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1"), Json("not an id"), Json(), Json(7)}) {
    EXPECT_EQ(value_of(calls.call("presentDiagnosticArchive", Json::array({id}))), kInvalidBundleId) << id.dump();
  }
  // No collector registered in this program: the native refusal passes unchanged.
  const std::string answer = value_of(calls.call("presentDiagnosticArchive", {"0F8E2C1A-9B3D-4E5F-8A7B-6C5D4E3F2A1B"}))
                                 .get<std::string>();
  EXPECT_EQ(Json::parse(answer)["ok"], false) << answer;
  EXPECT_NE(answer, kInvalidBundleId);
  EXPECT_NE(answer, kPresentationFailed);
}

// The presentation against lease doubles: each lease answer ends in its
// fixed text, and the lease is released exactly once after it was taken,
// never when no usable lease id came back.
TEST(KitPresentation, LeaseAnswersArchiveBoundsAndRelease) {
  testing::TempDir dir("vx-kit-present");
  const fs::path small = dir.path() / "small.7z";
  const fs::path empty = dir.path() / "empty.7z";
  const fs::path limit = dir.path() / "limit.7z";
  const fs::path over = dir.path() / "over.7z";
  std::ofstream(small) << "7z";
  std::ofstream(empty).flush();
  std::ofstream(limit).flush();
  fs::resize_file(limit, kPresentableArchiveLimit);
  std::ofstream(over).flush();
  fs::resize_file(over, kPresentableArchiveLimit + 1);
  // No file manager: xdg-open (a recorder of ours) opens the folder.
  fs::create_directories(dir.path() / "bin");
  std::ofstream(dir.path() / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> \"" << (dir.path() / "opened").string()
                                                   << "\"\n";
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
  testing::ScopedEnvironment path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());

  const std::string id = "0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1b";
  const std::string lease = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
  auto granted = [&lease](const fs::path& archive) {
    return Json({{"ok", true}, {"leaseId", lease}, {"path", archive.string()}}).dump();
  };
  const std::string refused = R"({"ok":false,"error":{"code":"archive_busy","message":"archive_busy","retryable":true}})";
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // none: the entry answers null
    std::string expected;
    int releases;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, std::string(kPresentationFailed), 0},
      {"unterminated within 16384 bytes", std::string(16384, ' '), std::string(kPresentationFailed), 0},
      {"not JSON", std::string("{ok"), std::string(kPresentationFailed), 0},
      // Read by the one JSON reader: a byte-order mark is no white space, and
      // nesting past its depth is refused, not read.
      {"a byte-order mark first", "\xEF\xBB\xBF" + refused, std::string(kPresentationFailed), 0},
      {"nested past the reader's depth",
       R"({"ok":false,"x":)" + std::string(1100, '[') + std::string(1100, ']') + "}", std::string(kPresentationFailed),
       0},
      {"ok not a boolean", std::string(R"({"ok":"true"})"), std::string(kPresentationFailed), 0},
      {"refused", refused, refused, 0},
      {"lease id not canonical", std::string(R"({"ok":true,"leaseId":"lease-1","path":"/tmp"})"),
       std::string(kPresentationFailed), 0},
      {"no path", Json({{"ok", true}, {"leaseId", lease}}).dump(), std::string(kPresentationFailed), 1},
      {"empty archive", granted(empty), std::string(kPresentationFailed), 1},
      {"one byte over the limit", granted(over), std::string(kPresentationFailed), 1},
      {"a folder", granted(dir.path()), std::string(kPresentationFailed), 1},
      {"small archive", granted(small), std::string(kArchivePresented), 1},
      {"archive at the limit", granted(limit), std::string(kArchivePresented), 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> acquired;
    std::vector<std::string> released;
    ArchiveLeaseEntries entries{
        [&](const char* text, std::size_t length) -> char* {
          acquired.emplace_back(text, length);
          return c.answer ? ffi_into_c_string(*c.answer) : nullptr;
        },
        [&](const char* text, std::size_t length) -> char* {
          released.emplace_back(text, length);
          return ffi_into_c_string(R"({"ok":true})");
        }};
    EXPECT_EQ(present_diagnostic_archive(id, entries), c.expected) << c.what;
    EXPECT_EQ(acquired, std::vector<std::string>{id}) << c.what;
    EXPECT_EQ(released.size(), static_cast<std::size_t>(c.releases)) << c.what;
    for (const auto& released_id : released) EXPECT_EQ(released_id, lease) << c.what;
  }
  std::ifstream opened(dir.path() / "opened");
  const std::string folders((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(folders, dir.path().string() + "\n" + dir.path().string() + "\n");

  // Not canonical: no native call at all.
  ArchiveLeaseEntries untouchable{[](const char*, std::size_t) -> char* {
                                    ADD_FAILURE() << "acquired";
                                    return nullptr;
                                  },
                                  [](const char*, std::size_t) -> char* {
                                    ADD_FAILURE() << "released";
                                    return nullptr;
                                  }};
  EXPECT_EQ(present_diagnostic_archive("", untouchable), kInvalidBundleId);
  EXPECT_EQ(present_diagnostic_archive(id.substr(1), untouchable), kInvalidBundleId);
}

// Run only as the child of the test below: initialises the kit (which puts
// the crash handler in place) and aborts.
TEST(KitCrash, DISABLED_ChildInitializesAndAborts) {
  Calls calls;
  ASSERT_TRUE(calls.call("initialize").ok());
  std::abort();
}

TEST(KitCrash, CrashedChildLeavesARecordThatIsListed) {
  Calls calls;
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
  std::error_code no_folder_yet;
  for (const auto& entry : fs::directory_iterator(kit_root() / "crashes", no_folder_yet)) fs::remove(entry.path());
  auto self = platform::program_path();
  ASSERT_TRUE(self.ok());
  platform::ProcessSpec spec;
  spec.program = *self;
  spec.arguments = {"--gtest_also_run_disabled_tests", "--gtest_filter=KitCrash.DISABLED_ChildInitializesAndAborts"};
  spec.capture_output = true;
  spec.environment[kChildHome] = g_home->path().string();
  auto outcome = platform::run_process(spec, 60s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->exited) << outcome->standard_output << outcome->standard_error;
  EXPECT_EQ(outcome->signal, SIGABRT);

  const Json pending = Json::parse(value_of(calls.call("getPendingCrashReports")).get<std::string>());
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  const Json& record = pending[0];
  EXPECT_EQ(record["crashType"], "native");
  EXPECT_EQ(record["message"], "Unhandled Windows exception 0xC0000409");
  EXPECT_EQ(record["platform"], "windows");
  EXPECT_EQ(record["status"], "pending");
  const std::string id = record["id"].get<std::string>();
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 2) << id;
  EXPECT_EQ(id.substr(0, id.find('-')), std::to_string(record["timestamp"].get<std::uint64_t>()));

  EXPECT_EQ(value_of(calls.call("markCrashUploaded", {id})), nullptr);
  const Json after = Json::parse(value_of(calls.call("getPendingCrashReports")).get<std::string>());
  EXPECT_EQ(after, Json::array()) << after.dump();
  EXPECT_EQ(value_of(calls.call("shutdown")), nullptr);
}

}  // namespace
}  // namespace vx::diagnostics::kit
