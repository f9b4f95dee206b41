/*
 * Checks the crash record's text directly and the signal handler through forked children that
 * really die or exit. A child resets the signals, may plant an earlier handler, installs ours on a
 * temporary folder and then meets a signal; the parent reads the wait status to learn how it ended
 * and the folder to learn what was recorded. The order inside a child matters, because the first
 * installation fixes which handlers are chained to. Exit status 42 means the earlier handler ran,
 * 90 that the setup failed.
 */
#include "diagnostics/kit/crash_handler.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "diagnostics/kit_store/diagnostic_log_service.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child and answers its wait status. The handler is
// process-wide and never removed, so only children install it.
int in_child(const std::function<void()>& body) {
  // The child leaves by _exit, so it never returns into the test runner or runs the parent's exit
  // handlers. A body that survives gives exit status 0, which the tests can tell from death by a
  // signal.
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return vx::testing::wait_child_within_limit(pid, "the child that meets the fault");
}

// A forked child inherits the parent's signal handling. Without this reset, installation would
// save and chain to whatever handlers the test process had. Call it before planting an earlier
// handler and before installing ours.
void default_dispositions() {
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(signal, SIG_DFL);
}

std::vector<fs::path> records_in(const fs::path& folder) {
  std::vector<fs::path> found;
  // The order of entries is unspecified, so callers must not depend on it.
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

nlohmann::json read_json(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // Throws on a cut-off or mixed record, which fails the test; a file that parses was written
  // whole.
  return nlohmann::json::parse(text.str());
}

// A diagnostic service at `root` (records land in root/crashes) with the
// handler pointed at it; answers the service.
std::uint64_t install_or_die(const fs::path& root) {
  const std::uint64_t service = diagnostic_service_create(root.c_str());
  // An assertion in the child would not reach the parent's results, so a failed setup is reported
  // by an exit status used for nothing else.
  if (service == 0 || !install_crash_handler(service)) _exit(90);
  return service;
}

fs::path crashes(const testing::TempDir& root) { return root.path() / std::string(kit_store::kCrashFolder); }

TEST(CrashRecord, FormatsTheExceptionCodeAddressAndIdentity) {
  const std::string device = crash_device_info();
  char buffer[4096];
  const CrashStamp stamp{1700000000123, 4242, 4343};
  const std::size_t length =
      format_crash_record(buffer, sizeof buffer, stamp, 0xC0000005u, 0x7ff6a0001234ull, device);
  ASSERT_GT(length, 0u);
  // Copied because the later calls write over the same buffer.
  const std::string text(buffer, length);
  EXPECT_EQ(text.rfind("{\"id\":\"1700000000123-4242-4343\",\"timestamp\":1700000000123,", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("},\"status\":\"pending\",\"filePath\":null}")) << text;
  const auto record = nlohmann::json::parse(text);
  EXPECT_EQ(record["message"], "Unhandled Windows exception 0xC0000005");
  EXPECT_EQ(record["stackTrace"][0]["address"], "0x7FF6A0001234");
  EXPECT_EQ(record["stackTrace"].size(), 1u);
  EXPECT_EQ(record["platform"], "windows");
  EXPECT_EQ(record["crashType"], "native");
  EXPECT_TRUE(record["filePath"].is_null());
  EXPECT_TRUE(record["deviceInfo"].contains("osVersion"));
  // An address of 0 and a buffer that is one byte short.
  EXPECT_EQ(nlohmann::json::parse(std::string(buffer, format_crash_record(buffer, sizeof buffer, stamp, 0xC0000409u,
                                                                          0, device)))["stackTrace"][0]["address"],
            "0x0");
  // One byte less than the record needs: only the last character is missing, and the answer must
  // still be 0, not a shortened length.
  EXPECT_EQ(format_crash_record(buffer, length - 1, stamp, 0xC0000005u, 0x7ff6a0001234ull, device), 0u);
}

TEST(CrashRecord, SignalsMapToWindowsCodes) {
  EXPECT_EQ(exception_code_of_signal(SIGSEGV), 0xC0000005u);
  EXPECT_EQ(exception_code_of_signal(SIGILL), 0xC000001Du);
  EXPECT_EQ(exception_code_of_signal(SIGFPE), 0xC0000094u);
  EXPECT_EQ(exception_code_of_signal(SIGBUS), 0xC0000006u);
  EXPECT_EQ(exception_code_of_signal(SIGABRT), 0xC0000409u);
  // A signal the handler does not cover.
  EXPECT_EQ(exception_code_of_signal(SIGTERM), 0u);
}

// Each signal, raised in a child with no handler before ours: one valid record
// with the signal's code and the child still dies of that signal.
TEST(CrashHandler, EverySignalLeavesARecordAndKillsTheChild) {
  const struct {
    int signal;
    const char* message;
  } cases[] = {
      {SIGSEGV, "Unhandled Windows exception 0xC0000005"}, {SIGBUS, "Unhandled Windows exception 0xC0000006"},
      {SIGILL, "Unhandled Windows exception 0xC000001D"},  {SIGFPE, "Unhandled Windows exception 0xC0000094"},
      {SIGABRT, "Unhandled Windows exception 0xC0000409"},
  };
  // Every case needs a child and a folder of its own, since the signal ends the process and
  // exactly one file is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    testing::TempDir folder("vx-crash");
    const int status = in_child([&] {
      default_dispositions();
      install_or_die(folder.path());
      // A raised signal has no faulting address, so the address is not checked here; the next test
      // does that with a real fault.
      raise(c.signal);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The same signal as the cause of death shows that recording did not swallow it or turn it
    // into a plain exit.
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const auto files = records_in(crashes(folder));
    ASSERT_EQ(files.size(), 1u);
    const auto record = read_json(files[0]);
    EXPECT_EQ(record["message"], c.message);
    EXPECT_EQ(files[0].filename().string(), "crash-" + record["id"].get<std::string>() + ".json");
    // Recorded as the service records: the record names its own file.
    EXPECT_EQ(record["filePath"], files[0].string());
    // The id's first part and the timestamp come from the same stamp, so they must agree even when
    // a retry has moved the time forward.
    EXPECT_EQ(record["id"].get<std::string>().substr(0, record["id"].get<std::string>().find('-')),
              std::to_string(record["timestamp"].get<std::uint64_t>()));
    // python3 reads it as JSON too
    EXPECT_EQ(testing::shell_output("python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"status\"])' " +
                                    files[0].string()),
              "pending\n");
  }
}

TEST(CrashHandler, RealFaultOnAnotherThreadNamesThatThreadAndTheAddress) {
  testing::TempDir folder("vx-crash");
  const int status = in_child([&] {
    default_dispositions();
    install_or_die(folder.path());
    std::thread([] {
      // Alternate signal stacks belong to a single thread; the one set up by the installation does
      // not serve this thread.
      ensure_alternate_signal_stack();
      // Address 16 lies in the unmapped first page, so the store faults and the kernel reports
      // 0x10. volatile keeps the store from being optimised away.
      volatile int* bad = reinterpret_cast<int*>(0x10);
      *bad = 1;
    }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto files = records_in(crashes(folder));
  ASSERT_EQ(files.size(), 1u);
  const auto record = read_json(files[0]);
  EXPECT_EQ(record["stackTrace"][0]["address"], "0x10");
  // The id reads time-process-thread. On Linux the main thread's id equals the process id, so two
  // different numbers show that the faulting thread was named and not the main one.
  const std::string id = record["id"];
  const auto second = id.find('-');
  const auto third = id.find('-', second + 1);
  EXPECT_NE(id.substr(second + 1, third - second - 1), id.substr(third + 1)) << "thread id equals process id";
}

// Ends the child with 42, a status that neither a normal end nor a failed setup gives.
extern "C" void exit_with_marker(int, siginfo_t*, void*) { _exit(42); }

// A handler before ours that holds every faulting thread until all have come,
// so their recordings overlap, then ends the child.
std::atomic<int> g_arrived{0};
constexpr int kFaultingThreads = 8;
// Our handler records before it chains, so a thread counted here has finished its recording. Once
// the count is 8 all records are done, and ending the process cannot cut one short.
extern "C" void wait_for_all_then_exit(int, siginfo_t*, void*) {
  g_arrived.fetch_add(1);
  while (g_arrived.load() < kFaultingThreads) usleep(10000);
  _exit(42);
}

// Threads that fault at once each write a whole record of their own, and the
// service lists every one of them as pending.
TEST(CrashHandler, ThreadsFaultingAtOnceEachLeaveAWholeRecord) {
  testing::TempDir folder("vx-crash");
  const int status = in_child([&] {
    default_dispositions();
    // Planted before the installation, so that it is the handler saved and chained to.
    struct sigaction previous {};
    previous.sa_sigaction = wait_for_all_then_exit;
    previous.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &previous, nullptr);
    install_or_die(folder.path());
    // The threads spin on this flag until all have been created, so that they fault close together
    // and not one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kFaultingThreads; ++i) {
      threads.emplace_back([&go] {
        ensure_alternate_signal_stack();
        while (!go.load()) {
        }
        volatile int* bad = reinterpret_cast<int*>(0x20);
        *bad = 1;
      });
    }
    go = true;
    // The joins do not finish in a passing run: the faulting threads stay in their handlers until
    // one of them ends the process.
    for (auto& thread : threads) thread.join();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 42);
  const auto files = records_in(crashes(folder));
  // Eight records stay below the handler's limit of 16 for a process, so none may be missing.
  // Raising kFaultingThreads above 16 would break this check.
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kFaultingThreads));
  // A set drops repeats, so its size equals the file count only if every record names a different
  // thread.
  std::set<std::string> threads;
  for (const auto& file : files) {
    const auto record = read_json(file);
    EXPECT_EQ(record["filePath"], file.string());
    EXPECT_EQ(file.filename().string(), "crash-" + record["id"].get<std::string>() + ".json");
    EXPECT_EQ(record["stackTrace"][0]["address"], "0x20");
    const std::string id = record["id"];
    threads.insert(id.substr(id.rfind('-') + 1));
  }
  EXPECT_EQ(threads.size(), files.size()) << "one record per faulting thread";
  // A new service in the parent, opened on the same folder after the child has ended, must find
  // the child's records.
  const std::uint64_t service = diagnostic_service_create(folder.path().c_str());
  char* pending = diagnostic_read_crash_reports(service);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(nlohmann::json::parse(pending).size(), files.size());
  // The text returned by the service is owned by the caller and is released with the matching free
  // function.
  native_string_free(pending);
  diagnostic_service_free(service);
}

TEST(CrashHandler, ChainsToThePreviousHandlerAfterRecording) {
  testing::TempDir folder("vx-crash");
  const int status = in_child([&] {
    default_dispositions();
    struct sigaction previous {};
    previous.sa_sigaction = exit_with_marker;
    previous.sa_flags = SA_SIGINFO;
    sigaction(SIGABRT, &previous, nullptr);
    install_or_die(folder.path());
    raise(SIGABRT);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The earlier handler ends the process at once, so a record can exist only if it was written
  // before the chaining.
  EXPECT_EQ(records_in(crashes(folder)).size(), 1u);
}

TEST(CrashHandler, AfterShutdownOnlyChains) {
  testing::TempDir folder("vx-crash");
  const int status = in_child([&] {
    default_dispositions();
    install_or_die(folder.path());
    // The handler stays registered but finds service 0, writes nothing and goes on to the default
    // action, which kills the child.
    clear_crash_service();
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(records_in(crashes(folder)).empty());
}

// A second installation (a new service after shutdown) records into the new
// folder and still chains to the handler found at the first one.
TEST(CrashHandler, SecondInstallMovesTheFolderAndKeepsThePreviousHandler) {
  testing::TempDir first("vx-crash");
  testing::TempDir second("vx-crash");
  const int status = in_child([&] {
    default_dispositions();
    struct sigaction previous {};
    previous.sa_sigaction = exit_with_marker;
    previous.sa_flags = SA_SIGINFO;
    // Set only once, before the first installation. The second one must not query the signals
    // again, or it would save our own handler in place of this one.
    sigaction(SIGFPE, &previous, nullptr);
    install_or_die(first.path());
    clear_crash_service();
    install_or_die(second.path());
    raise(SIGFPE);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The first folder exists but stays empty: the one crash belongs to the service installed last.
  EXPECT_TRUE(records_in(crashes(first)).empty());
  EXPECT_EQ(records_in(crashes(second)).size(), 1u);
}

TEST(CrashHandler, AServiceWithoutAPreparedFolderIsAnError) {
  const int status = in_child([] {
    // No service was created in this child, so the installation must refuse the number. It still
    // runs in a child because a wrong success would leave the handler in the test process.
    const auto installed = install_crash_handler(987654321);
    _exit(!installed && installed.error().code == "crash_folder_unavailable" ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vx::diagnostics::kit
