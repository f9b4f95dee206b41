/*
 * These tests drive the early-startup API through its entry points and check three results: return
 * codes, the failure record file in the logs root, and the lines taken by an in-memory session
 * log. The state under test belongs to the process, so the fixture resets it around each case, and
 * cases that need an unloaded profile or a real process exit use a child process. Cases that use a
 * session log install the binder first, then open the log, then record steps. A failure goes to
 * the file when there is no session log or when its flush fails.
 */
#include "diagnostics/early_startup.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics {
namespace {

// Passes the length separately, so text with a NUL inside reaches the check whole instead of
// ending at the NUL.
std::int32_t set_root(std::string_view text) { return diagnostics_early_set_root(text.data(), text.size()); }

// A file that cannot be opened gives an empty string, because the stream state is not checked.
// Callers that parse the result then fail on the JSON, not here.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cells are process-wide and set once: every case starts from a fresh process's state.
class EarlyStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_early_records_for_testing();
    // The profile stays loaded for the life of the process, so when several cases share a process
    // this call is repeated and has to return 0 each time. A failed ASSERT here also keeps the
    // test body from running.
    ASSERT_EQ(diagnostics_host_profile_load(), 0);
  }
  void TearDown() override { reset_early_records_for_testing(); }
};

TEST(EarlyStartupProfile, OpeningTheLogNeedsTheProfile) {
  // The profile is loaded once per process and never dropped: a child shows
  // the process before the load.
  vx::testing::TempDir root("vx-early");
  // The child starts with a copy of this process's memory, so host_profile() is null there only
  // while nothing in this process has loaded the profile. The case therefore has to run before the
  // fixture cases, whose SetUp loads it.
  const pid_t child = fork();
  if (child == 0) {
    reset_early_records_for_testing();
    set_session_log_binder({[](const std::string&, const std::string&) { return 0; }, [] {
                              return std::shared_ptr<EarlySessionLog>();
                            }});
    // The operands run left to right: the open is refused with -1 first, and only then is
    // install_metadata() checked, which shows that the refused call left no state behind.
    const bool before = host_profile() == nullptr && diagnostics_early_open_log(root.path().c_str()) == -1 &&
                        !install_metadata();
    // The load has to come first in this chain. The last operand repeats the open that was refused
    // above, with the same path, so the profile is the only thing that changed between the two
    // results.
    const bool loaded = diagnostics_host_profile_load() == 0 && host_profile() != nullptr &&
                        host_profile()->brand_id == "Vantorix" && host_profile()->flow_layout &&
                        diagnostics_early_open_log(root.path().c_str()) == 0;
    // The child reports through its exit status, since an EXPECT failing in it would not reach the
    // parent's results. _exit also skips the exit handlers and destructors copied from the parent,
    // including the one of root.
    _exit(before && loaded ? 0 : 1);
  }
  const int status = vx::testing::wait_child_within_limit(child, "the child that loads the profile");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Detached threads (the collector, archive jobs, the upload) read the early
// records while the process exits. The child is a fresh process, so the
// handler registered first runs last: the thread keeps reading for 50 ms
// after every other exit step, and a record destroyed by one of them shows
// as a changed value or a fault.
TEST(EarlyStartupExit, RecordsOutliveTheExitOfTheProcess) {
  // The threadsafe style runs the test binary again instead of only forking, so the child starts
  // with unset records whatever this process has already stored.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again in a process of its own and
  // ends inside the statement, so it writes into the parent's folder, which
  // the parent removes.
  constexpr const char* kLogsVariable = "VX_EARLY_EXIT_LOGS";
  std::optional<vx::testing::TempDir> own;
  std::string logs;
  // The variable tells the two processes apart. The parent finds it unset, makes the folder and
  // sets it; the child inherits it, takes this branch and leaves own empty, so it has no folder to
  // remove.
  if (const char* given = std::getenv(kLogsVariable)) {
    logs = given;
  } else {
    own.emplace("vx-early-exit");
    logs = (own->path() / "logs").string();
    ::setenv(kLogsVariable, logs.c_str(), 1);
  }
  // The exit codes separate the outcomes: 0 is the normal end, 2 means the log did not open, and 3
  // means the reader thread saw a value change. A fault ends the child by a signal, which
  // ExitedWithCode(0) does not accept either.
  EXPECT_EXIT(
      {
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        (void)diagnostics_host_profile_load();
        set_session_log_binder({[](const std::string&, const std::string&) { return 0; },
                                [] { return std::shared_ptr<EarlySessionLog>(); }});
        if (diagnostics_early_open_log(logs.c_str()) != 0) _exit(2);
        const std::string id = app_session_id();
        const auto metadata = install_metadata();
        std::thread([id, metadata] {
          // The loop compares against copies captured by value before the exit began, so the
          // expected values do not depend on static storage. It has no end of its own: the thread
          // is detached and stops with the process.
          for (;;) {
            const HostProfile* profile = host_profile();
            if (app_session_id() != id || install_metadata() != metadata || profile == nullptr ||
                profile->brand_id != "Vantorix" || std::string_view(diagnostics_snapshot_scope()) != "VantorixRuntime" ||
                try_current_session_log() != nullptr || record_startup_failure("exit_probe", ErrorDomain::kIo, 1, 0) != -1) {
              _exit(3);
            }
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the process that made the folder clears the variable. If it stayed set, a repeated run of
  // this body in the same process would take the child's branch and use a folder that is gone.
  if (own) ::unsetenv(kLogsVariable);
}

// Opening the log asks only for UTF-8 and an absolute path (a ".." in it is
// the session log's to take apart, and taken as given).
TEST_F(EarlyStartupTest, OpeningTheLogTakesAnyAbsoluteUtf8Root) {
  std::string bound;
  set_session_log_binder({[&](const std::string& root, const std::string&) {
                            bound = root;
                            return 0;
                          },
                          [] { return std::shared_ptr<EarlySessionLog>(); }});
  EXPECT_EQ(diagnostics_early_open_log(nullptr), -1);
  EXPECT_EQ(diagnostics_early_open_log("relative/logs"), -1);
  // The byte 0xff never occurs in valid UTF-8, so this path is absolute but still refused.
  EXPECT_EQ(diagnostics_early_open_log("/tmp/\xff/logs"), -1);
  EXPECT_FALSE(install_metadata()) << "a refused root makes no bootstrap state";
  // The three refusals above fixed no root, so this first valid one is accepted. The binder then
  // receives the text unchanged, with its ".." still in it.
  ASSERT_EQ(diagnostics_early_open_log("/tmp/vx-early/../vx-early-open/logs"), 0);
  EXPECT_EQ(bound, "/tmp/vx-early/../vx-early-open/logs");
}

TEST_F(EarlyStartupTest, InstallMetadataNamesTheRootAndTheSession) {
  vx::testing::TempDir root("vx-early");
  set_session_log_binder({[](const std::string&, const std::string&) { return 0; }, [] {
                            return std::shared_ptr<EarlySessionLog>();
                          }});
  // The metadata depends on the open, not on a working session log: it is absent before the call
  // and present after it, although the binder here hands out a null log throughout.
  EXPECT_FALSE(install_metadata());
  ASSERT_EQ(diagnostics_early_open_log(root.path().c_str()), 0);
  // This has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(install_metadata());
  const auto metadata = nlohmann::json::parse(*install_metadata());
  EXPECT_EQ(metadata["logsRoot"], root.path().string());
  EXPECT_EQ(metadata["appSessionId"], app_session_id());
  EXPECT_EQ(metadata["appVersion"], "3.6.6");
  EXPECT_EQ(metadata["buildId"].get<std::string>().size(), 36u);
  EXPECT_EQ(metadata["clockAnchorStatus"], "ok");
}

// Two functions that behave alike, so only their addresses tell a repeated registration from a
// conflicting one.
std::int64_t provider_a(char*, std::uint64_t) { return -1; }
std::int64_t provider_b(char*, std::uint64_t) { return -1; }
int inventory_a(DiagnosticsInventorySink, void*, std::uint32_t) { return 2; }

TEST_F(EarlyStartupTest, ProvidersAndScopeAreStoredOnce) {
  EXPECT_EQ(diagnostics_register_snapshot_provider(nullptr), -1);
  EXPECT_EQ(diagnostics_register_snapshot_provider(provider_a), 0);
  EXPECT_EQ(diagnostics_register_snapshot_provider(provider_a), 0);
  // The first provider wins. Registering provider_a again returns 0, a different one returns -1,
  // and the stored pointer is still provider_a.
  EXPECT_EQ(diagnostics_register_snapshot_provider(provider_b), -1);
  EXPECT_EQ(registered_snapshot_provider(), &provider_a);
  EXPECT_EQ(diagnostics_register_inventory_provider(nullptr), -1);
  EXPECT_EQ(diagnostics_register_inventory_provider(inventory_a), 0);
  EXPECT_EQ(registered_inventory_provider(), &inventory_a);
  EXPECT_STREQ(diagnostics_snapshot_scope(), "VantorixRuntime");
  // This compares the pointers, not the text: repeated calls must return the same address, so a
  // caller may keep it.
  EXPECT_EQ(diagnostics_snapshot_scope(), diagnostics_snapshot_scope());
  // A run of other characters becomes one hyphen, and hyphens at the ends are dropped. In
  // "--a..b__c--" the two dots give one "-", the underscores stay and the outer hyphens go,
  // leaving "a-b__c". "***" has nothing left and falls back to the default name.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"VantorixRuntime", "VantorixRuntime"}, {"Vantorix Runtime!", "Vantorix-Runtime"},
               {"--a..b__c--", "a-b__c"},            {"", "VantorixRuntime"},
               {"***", "VantorixRuntime"},           {"a/\\b", "a-b"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_service_identity(c.in), c.out) << c.in;
}

TEST_F(EarlyStartupTest, RootIsCheckedAndFixedOnce) {
  EXPECT_EQ(set_root("relative/logs"), -1);
  // A ".." is refused here, whereas diagnostics_early_open_log accepts one.
  EXPECT_EQ(set_root("/a/../logs"), -1);
  // The explicit length of 4 keeps the NUL and the "b" behind it in the string.
  EXPECT_EQ(set_root(std::string("/a\0b", 4)), -1);
  EXPECT_EQ(set_root("/a/\xff"), -1);
  EXPECT_EQ(set_root(std::string(16385, '/')), -1);
  EXPECT_EQ(diagnostics_early_set_root(nullptr, 0), -1);
  EXPECT_EQ(set_root("/home/u/.local/share/com.vantorix.vip/logs"), 0);
  // The same components, however spelled.
  for (const char* same : {"/home/u/.local/share//com.vantorix.vip/logs", "/home/u/.local/share/com.vantorix.vip/logs/",
                           "/home/u/.local/share/com.vantorix.vip/./logs", "/home/u/./.local/share/com.vantorix.vip/logs//"}) {
    EXPECT_EQ(set_root(same), 0) << same;
  }
  // Once a root is fixed, a path with other components gets -1, even though it would have been
  // valid as the first one.
  EXPECT_EQ(set_root("/elsewhere/logs"), -1);
  EXPECT_EQ(set_root("/home/u/.local/share/com.vantorix.vip/Logs"), -1) << "letter case is part of the name";
  const std::string flow = "/home/u/.local/share/logs";
  // The flow root is held apart from the logs root: this path differs from the one fixed above and
  // is still accepted. It follows the same rule for repeated spellings.
  EXPECT_EQ(diagnostics_early_set_flow_root(flow.data(), flow.size()), 0);
  const std::string flow_again = "/home/u/.local/share/./logs/";
  EXPECT_EQ(diagnostics_early_set_flow_root(flow_again.data(), flow_again.size()), 0);
}

TEST_F(EarlyStartupTest, ArgumentsOutsideTheTablesWriteNothing) {
  vx::testing::TempDir root("vx-early");
  // A usable root is set first, so a record written in spite of the bad arguments would show up in
  // the file check below.
  ASSERT_EQ(set_root(root.path().string()), 0);
  struct Case {
    std::uint32_t step, phase, domain;
  };
  // Steps 0 and 24 and phases 0 and 4 lie just outside their ranges. Phases 1 and 2, begin and
  // success, may not name an error domain, and 7 is past the last domain, since 6 is accepted for
  // a failure.
  for (auto c : {Case{0, 3, 1}, Case{24, 3, 1}, Case{1, 0, 0}, Case{1, 4, 0}, Case{1, 1, 1}, Case{1, 2, 5}, Case{1, 3, 7}}) {
    EXPECT_EQ(diagnostics_early_record_step(c.step, c.phase, c.domain, 5, 1), -1) << c.step << "/" << c.phase;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
  // Without a session log, begin and success records have nowhere to go.
  EXPECT_EQ(diagnostics_early_record_step(1, 1, 0, 0, 1), -1);
}

TEST_F(EarlyStartupTest, FailureWithoutSessionLogReplacesTheFailureRecord) {
  vx::testing::TempDir root("vx-early");
  ASSERT_EQ(set_root(root.path().string()), 0);
  ASSERT_EQ(diagnostics_early_record_step(19, 3, 4, -1, 42), 0);
  // The second failure must replace the first. The file then holds one line, with the phase and
  // the 43 ms of this call, and the code 99 is left out.
  ASSERT_EQ(diagnostics_early_record_step(2, 3, 6, 99, 43), 0);
  auto text = read_file(root.path() / "native-startup-failure.json");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto event = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(event["phase"], "app_sdk_load");
  EXPECT_EQ(event["outcome"], "failed");
  EXPECT_EQ(event["errorDomain"], "unknown");
  EXPECT_FALSE(event.contains("errorCode")) << "domain 6 carries no code";
  EXPECT_EQ(event["elapsedMs"], 43);
  std::vector<std::string> keys;
  // ordered_json keeps members in the order they were written, so the comparison below fixes their
  // order as well as their names.
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "component", "event", "phase", "outcome", "errorDomain",
                                             "elapsedMs", "pid", "timestampMs", "monotonicMs"}));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json.part"));

  // Here the event is built without writing a file. Unlike domain 6, domain 5 keeps its code, and
  // -1 stays a signed number.
  auto coded = nlohmann::ordered_json::parse(build_startup_event(4, 3, 5, -1, 0));
  EXPECT_EQ(coded["errorCode"], -1);
  EXPECT_EQ(coded["errorDomain"], "contract");
}

// The record is what is read after a start that ended badly, so it must
// outlive a lost power: strace shows the ".part" file flushed before its
// rename and the folder flushed after it. The test runs itself traced.
TEST_F(EarlyStartupTest, TheFailureRecordIsFlushedAroundItsRename) {
  // Only the traced copy started below has this variable. It writes one record and returns, so the
  // checks further down run in the outer process alone.
  if (const char* traced_root = std::getenv("VX_EARLY_TRACED_ROOT")) {
    ASSERT_EQ(set_root(traced_root), 0);
    ASSERT_EQ(diagnostics_early_record_step(2, 3, 6, 99, 43), 0);
    return;
  }
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  vx::testing::TempDir root("vx-early-traced");
  const auto trace = root.path() / "trace.txt";
  // The leak checker of a sanitizer build cannot run under a tracer.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 VX_EARLY_TRACED_ROOT='" + root.path().string() +
                              "' /usr/bin/strace -f -qq -o '" +
                              trace.string() + "' -e trace=fsync,fdatasync,rename,renameat,renameat2 /proc/" +
                              std::to_string(::getpid()) +
                              "/exe --gtest_filter=EarlyStartupTest.TheFailureRecordIsFlushedAroundItsRename >/dev/null";
  // The command names this process by its pid, because /proc/self would mean the process that
  // opens it. strace passes on the exit status of the program it traces, so a failed assertion in
  // the inner run also shows here.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
  std::vector<std::string> calls;
  std::istringstream lines(read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    // Both names are searched for, because "fdatasync(" does not contain "fsync(".
    if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) calls.push_back("flush");
    if (line.find("native-startup-failure.json.part") != std::string::npos && line.find("rename") != std::string::npos) {
      calls.push_back("rename");
    }
  }
  const auto rename = std::find(calls.begin(), calls.end(), "rename");
  ASSERT_NE(rename, calls.end()) << read_file(trace);
  // The search stops at the rename, so getting that iterator back means no flush came earlier. The
  // order flush, rename, flush passes both checks; rename, flush fails this one.
  EXPECT_NE(std::find(calls.begin(), rename, "flush"), rename) << "no flush before the rename";
  EXPECT_NE(std::find(rename, calls.end(), "flush"), calls.end()) << "no flush after the rename";
}

TEST_F(EarlyStartupTest, AFailureBeforeTheStepsIsKeptUnderItsName) {
  vx::testing::TempDir root("vx-early");
  ASSERT_EQ(set_root(root.path().string()), 0);
  // Both refused calls come before the valid one, so the missing file proves that they wrote
  // nothing.
  EXPECT_EQ(record_startup_failure(kSingleInstanceGatePhase, ErrorDomain::kNone, 0, 1), -1) << "a failure has a kind";
  EXPECT_EQ(record_startup_failure("", ErrorDomain::kIo, 2, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
  ASSERT_EQ(record_startup_failure(kSingleInstanceGatePhase, ErrorDomain::kIo, 2, 7), 0);
  auto event = nlohmann::ordered_json::parse(read_file(root.path() / "native-startup-failure.json"));
  EXPECT_EQ(event["phase"], "single_instance_gate");
  EXPECT_EQ(event["outcome"], "failed");
  EXPECT_EQ(event["errorDomain"], "io");
  EXPECT_EQ(event["errorCode"], 2);
  EXPECT_EQ(event["elapsedMs"], 7);
}

TEST_F(EarlyStartupTest, LinkedOrMissingRootKeepsNoRecord) {
  vx::testing::TempDir base("vx-early");
  std::filesystem::create_directory(base.path() / "real");
  std::filesystem::create_directory_symlink(base.path() / "real", base.path() / "link");
  // Setting the root does not reject a link. The refusal comes when the record is written, and
  // nothing may reach the folder behind the link.
  ASSERT_EQ(set_root((base.path() / "link").string()), 0);
  EXPECT_EQ(diagnostics_early_record_step(3, 3, 1, 5, 1), -1);
  EXPECT_TRUE(std::filesystem::is_empty(base.path() / "real"));
}

TEST_F(EarlyStartupTest, MissingRootFolderKeepsNoRecord) {
  vx::testing::TempDir base("vx-early");
  // A root that does not exist yet is accepted as a path, but recording a failure does not create
  // it.
  ASSERT_EQ(set_root((base.path() / "not-yet").string()), 0);
  EXPECT_EQ(diagnostics_early_record_step(3, 3, 1, 5, 1), -1);
  EXPECT_FALSE(std::filesystem::exists(base.path() / "not-yet"));
}

// A session log kept in memory, with a switch for each way it can fail: accept refuses a line,
// flushes reports a failed flush, and faults throws before anything is stored, so lines keeps its
// size.
struct MemoryLog : EarlySessionLog {
  std::vector<std::string> lines;
  bool accept = true;
  bool flushes = true;
  bool faults = false;
  bool try_submit_line(const std::string& line) override {
    if (faults) throw std::runtime_error("session log fault");
    if (accept) lines.push_back(line);
    return accept;
  }
  bool flush(std::chrono::milliseconds) override { return flushes; }
};

TEST_F(EarlyStartupTest, SessionLogTakesEventsAndAFailedFlushFallsBackToTheRecord) {
  vx::testing::TempDir root("vx-early");
  auto log = std::make_shared<MemoryLog>();
  std::string bound_session;
  set_session_log_binder({[&](const std::string&, const std::string& session) {
                            bound_session = session;
                            return 0;
                          },
                          [log] { return log; }});
  auto text = root.path().string();
  ASSERT_EQ(diagnostics_early_set_root(text.data(), text.size()), 0);
  ASSERT_EQ(diagnostics_early_open_log(text.c_str()), 0);
  EXPECT_EQ(bound_session.size(), 36u);
  // Opening compares the root byte for byte, so one trailing slash is enough for -1, while setting
  // the root treats both spellings as the same.
  EXPECT_EQ(diagnostics_early_open_log((text + "/").c_str()), -1) << "byte for byte the first root";

  EXPECT_EQ(diagnostics_early_record_step(4, 2, 0, 0, 5), 0);
  ASSERT_EQ(log->lines.size(), 1u);
  auto line = nlohmann::ordered_json::parse(log->lines[0]);
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["ctx"]["appSessionId"], bound_session);
  EXPECT_EQ(line["ctx"]["processSessionId"], bound_session);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));

  // From here the log still takes lines but reports a failed flush. The failure is then kept in
  // both places, as an ERROR line and as the file, and the call still returns 0.
  log->flushes = false;
  EXPECT_EQ(diagnostics_early_record_step(21, 3, 2, 0x80004005, 6), 0);
  EXPECT_EQ(nlohmann::ordered_json::parse(log->lines.back())["level"], "ERROR");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
}

// A fault while a step is recorded leaves the recording lock poisoned: no later
// step is recorded, even once the session log works again.
TEST_F(EarlyStartupTest, AFaultWhileRecordingStopsAllLaterRecording) {
  vx::testing::TempDir root("vx-early");
  auto log = std::make_shared<MemoryLog>();
  set_session_log_binder({[](const std::string&, const std::string&) { return 0; }, [log] { return log; }});
  auto text = root.path().string();
  ASSERT_EQ(diagnostics_early_set_root(text.data(), text.size()), 0);
  ASSERT_EQ(diagnostics_early_open_log(text.c_str()), 0);
  ASSERT_EQ(diagnostics_early_record_step(1, 1, 0, 0, 1), 0);

  log->faults = true;
  // The exception thrown by the log does not leave the entry point; the caller sees -1.
  EXPECT_EQ(diagnostics_early_record_step(1, 2, 0, 0, 2), -1);
  log->faults = false;
  // The log works again at this point, so the -1 comes from the earlier fault and not from this
  // call.
  EXPECT_EQ(diagnostics_early_record_step(1, 2, 0, 0, 3), -1);
  EXPECT_EQ(diagnostics_early_record_step(2, 3, 1, 5, 4), -1) << "not even through the failure record";
  // The one line is the begin record from before the fault.
  EXPECT_EQ(log->lines.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "native-startup-failure.json"));
}

}  // namespace
}  // namespace vx::diagnostics
