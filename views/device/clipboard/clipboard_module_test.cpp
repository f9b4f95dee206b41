/*
 * Exercises the clipboard module from the bundle's side and its write sequence slot by slot. Calls
 * invokes a method's handler directly and turns its promise into a future. ScriptedWriteApi makes
 * one chosen step fail and logs the order of the steps, while GateWriteApi stops the worker inside
 * a write so that a test can fill the queue or drop the module behind it. The fixture gives each
 * test its own clipboard folder and roaming folder, and resets the history state on both sides of
 * a test because that state and the worker are shared by the whole process.
 */
#include "views/device/clipboard/clipboard_module.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/utf8.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "views/device/clipboard/clipboard_history.h"

namespace vx::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;

// Holds the definition, and with it the handlers, so that drop() can let the module go while its
// tasks still wait. A test that wants to drop a module must keep no other copy of the definition.
class Calls {
 public:
  explicit Calls(modules::ModuleDefinition definition) : definition_(std::move(definition)) {}

  // Starts a call; the future settles with the promise.
  std::shared_future<Result<Json>> start(std::string_view method, Json arguments = Json::array()) {
    // Owned by the settling callback alone once start() returns. If the last copy of that callback
    // goes away unsettled, the std::promise is destroyed with it, which makes the future ready
    // with a broken_promise error instead of leaving it pending.
    auto promised = std::make_shared<std::promise<Result<Json>>>();
    auto future = promised->get_future().share();
    const auto* found = definition_.find(method);
    EXPECT_NE(found, nullptr) << method;
    modules::Promise promise([promised](Result<Json> outcome) { promised->set_value(std::move(outcome)); });
    // std::get throws when the method is of another kind, so this also demands that each called
    // method is a promise method.
    std::get<modules::PromiseHandler>(found->handler)(modules::Arguments(std::move(arguments), {}), promise);
    return future;
  }
  Result<Json> call(std::string_view method, Json arguments = Json::array()) {
    auto future = start(method, std::move(arguments));
    // A promise that stays pending becomes an ordinary "timeout" error, so a test fails with a
    // message instead of hanging. A promise released unsettled makes get() throw std::future_error
    // here.
    if (future.wait_for(120s) != std::future_status::ready) return make_error("timeout", "never settled");
    return future.get();
  }
  // Assigning an empty definition destroys the handlers and releases whatever they hold.
  void drop() { definition_ = {}; }

 private:
  modules::ModuleDefinition definition_;
};

// On a rejection the failure is recorded with its code and message, and the returned text
// "<rejected>" lets the caller's comparison go on without touching a missing value.
Json value_of(const Result<Json>& outcome) {
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().code + ": " + outcome.error().message);
  return outcome.ok() ? *outcome : Json("<rejected>");
}

// The counterpart for expected failures: a call that succeeded yields an empty Error, so the
// comparison that follows fails too.
Error error_of(const Result<Json>& outcome) {
  EXPECT_FALSE(outcome.ok());
  return outcome.ok() ? Error{} : outcome.error();
}

// Every slot logged; `fail_at` makes that call fail with `error`.
class ScriptedWriteApi final : public ClipboardWriteApi {
 public:
  // An empty `fail_at` matches no step name, so every step succeeds.
  ScriptedWriteApi(std::string fail_at, std::uint32_t error) : fail_at_(std::move(fail_at)), error_(error) {}

  std::vector<std::string> log;
  std::string text;  // what reached the clipboard

  // Any nonzero value serves as a window; 0 is the failure the write looks for.
  Window createWindow() override { return step("createWindow") ? 7 : 0; }
  void destroyWindow(Window) override { log.push_back("destroyWindow"); }
  bool openClipboard(Window) override { return step("openClipboard"); }
  bool emptyClipboard() override { return step("emptyClipboard"); }
  bool closeClipboard() override { return step("closeClipboard"); }
  // Keeps a single block, since a write allocates once. The size arrives in bytes and is stored in
  // UTF-16 units: 12 bytes give 6 zeroed units.
  Memory globalAlloc(std::size_t bytes) override {
    if (!step("globalAlloc")) return 0;
    block_.assign(bytes / 2, u'\0');
    return 1;
  }
  void globalFree(Memory) override { log.push_back("globalFree"); }
  void* globalLock(Memory) override { return step("globalLock") ? block_.data() : nullptr; }
  // Follows the Win32 rule that GlobalUnlock returns false when the last lock is released, with no
  // error set. The return value therefore cannot tell success from failure, which is why the write
  // has to clear the last error before this call.
  bool globalUnlock(Memory) override {
    log.push_back("globalUnlock");
    if (fail_at_ == "globalUnlock") last_error_ = error_;
    return false;  // unlocked; only a set last error makes it a failure
  }
  // Reads the block up to its first zero unit, so `text` shows what was copied into the block and
  // not merely what was passed to the write.
  bool setClipboardData(Memory) override {
    if (!step("setClipboardData")) return false;
    text = utf16_to_utf8_lenient(std::u16string_view(block_.data()));
    return true;
  }
  // The sizing call and the copying call share one slot and are told apart by the null buffer, so
  // each can be failed by its own name.
  int multiByteToWideChar(const char* utf8, char16_t* buffer, int count) override {
    const std::string name = buffer == nullptr ? "multiByteToWideChar(size)" : "multiByteToWideChar(copy)";
    if (!step(name)) return 0;
    // For "h\xc3\xa9llo" the 6 bytes become 5 units, and the terminator makes 6, which is the
    // count the sizing call answers.
    auto units = utf8_to_utf16_lenient(utf8);
    units.push_back(u'\0');
    if (buffer == nullptr) return static_cast<int>(units.size());
    // Copies at most `count` units, so a write that allocated too little cannot run past the
    // block.
    std::copy(units.begin(), units.begin() + std::min<std::size_t>(units.size(), static_cast<std::size_t>(count)), buffer);
    return static_cast<int>(units.size());
  }
  std::uint32_t getLastError() override { return last_error_; }
  void clearLastError() override {
    log.push_back("clearLastError");
    last_error_ = 0;
  }

 private:
  // Logs before it decides, so the failing call itself stands in the log. The last error is set on
  // failure only; a step that succeeds leaves the old value, as stale errors do on the platform.
  bool step(const std::string& name) {
    log.push_back(name);
    if (name != fail_at_) return true;
    last_error_ = error_;
    return false;
  }
  std::string fail_at_;
  std::uint32_t error_;
  std::uint32_t last_error_ = 0;
  std::u16string block_;
};

// Each row fails one step and fixes the name reported, the error carried and the exact clean-up.
// The clean-up undoes what was reached, in reverse: an open clipboard is closed, an allocated
// block is freed and the window is destroyed last.
TEST(ClipboardWriteTest, EachFailingStepNamesItselfAndCleansUp) {
  const std::vector<std::string> full = {
      "createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc", "globalLock",
      "multiByteToWideChar(copy)", "clearLastError", "globalUnlock", "setClipboardData", "closeClipboard",
      "destroyWindow"};
  // Some rows hold rules that are easy to break. Opening is tried five times before it counts as
  // failed. A failed copy still unlocks before it frees, but without clearing the last error,
  // because that unlock is not judged. After setClipboardData succeeds the block belongs to the
  // clipboard, so a failing closeClipboard must not be followed by globalFree.
  struct Case {
    std::string fail_at;
    std::string failed_call;
    std::vector<std::string> log;
  } cases[] = {
      {"", "", full},
      {"createWindow", "CreateWindowExW", {"createWindow"}},
      {"openClipboard",
       "OpenClipboard",
       {"createWindow", "openClipboard", "openClipboard", "openClipboard", "openClipboard", "openClipboard",
        "destroyWindow"}},
      {"emptyClipboard", "EmptyClipboard",
       {"createWindow", "openClipboard", "emptyClipboard", "closeClipboard", "destroyWindow"}},
      {"multiByteToWideChar(size)", "MultiByteToWideChar(size)",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "closeClipboard",
        "destroyWindow"}},
      {"globalAlloc", "GlobalAlloc",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc",
        "closeClipboard", "destroyWindow"}},
      {"globalLock", "GlobalLock",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc", "globalLock",
        "globalFree", "closeClipboard", "destroyWindow"}},
      {"multiByteToWideChar(copy)", "MultiByteToWideChar(copy)",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc", "globalLock",
        "multiByteToWideChar(copy)", "globalUnlock", "globalFree", "closeClipboard", "destroyWindow"}},
      {"globalUnlock", "GlobalUnlock",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc", "globalLock",
        "multiByteToWideChar(copy)", "clearLastError", "globalUnlock", "globalFree", "closeClipboard",
        "destroyWindow"}},
      {"setClipboardData", "SetClipboardData",
       {"createWindow", "openClipboard", "emptyClipboard", "multiByteToWideChar(size)", "globalAlloc", "globalLock",
        "multiByteToWideChar(copy)", "clearLastError", "globalUnlock", "setClipboardData", "globalFree",
        "closeClipboard", "destroyWindow"}},
      {"closeClipboard", "CloseClipboard", full},
  };
  for (const auto& c : cases) {
    ScriptedWriteApi api(c.fail_at, 1418);
    auto status = write_clipboard_text(api, "h\xc3\xa9llo");
    EXPECT_EQ(status.failedCall, c.failed_call) << c.fail_at;
    // The number has to come back unchanged, which shows that it was taken before the clean-up
    // could disturb it.
    EXPECT_EQ(status.win32Error, c.fail_at.empty() ? 0u : 1418u) << c.fail_at;
    EXPECT_EQ(api.log, c.log) << c.fail_at;
    // Closing comes after the text was handed over, so a failure there is reported although the
    // text has arrived.
    if (c.fail_at.empty() || c.fail_at == "closeClipboard") {
      EXPECT_EQ(api.text, "h\xc3\xa9llo");
    }
  }
}

// Checks how a failed status reaches the bundle: one code for the operation, and a message built
// from the step's name and its error number.
TEST(ClipboardWriteTest, ModuleRejectsWithTheStepAndItsError) {
  auto api = std::make_shared<ScriptedWriteApi>("setClipboardData", 5);
  // A clipboard of the test's own: the user's lives in the runtime folder.
  const vx::testing::TempDir dir("vx-clipboard-write");
  auto clipboard = std::make_shared<platform::Clipboard>(dir.path() / "clipboard");
  Calls calls(make_clipboard_module({}, {.clipboard = clipboard, .writeApi = api}));
  EXPECT_EQ(error_of(calls.call("setString", Json::array({"x"}))),
            (Error{"CB_E_OPERATION", "SetClipboardData failed (Win32 error 5)"}));
}

class ClipboardModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard_ = std::make_shared<platform::Clipboard>(dir_.path() / "clipboard");
    // Copied into a string because the pointer from getenv may not survive the setenv below. An
    // unset variable stays distinct from an empty one, so TearDown can restore either.
    saved_config_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                                   : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    // Forgets the store's readiness after the variable is set, so the first history call of the
    // test initialises the store in this test's folder.
    reset_clipboard_history_for_testing();
    reset_clipboard_store_ready_for_testing();
  }
  void TearDown() override {
    if (saved_config_) {
      ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // Resets again so that a later test in the same process does not go on with a folder that is
    // about to be removed.
    reset_clipboard_history_for_testing();
    reset_clipboard_store_ready_for_testing();
  }
  // With no write slots given, writes go through the platform's slots over `clipboard_`, so
  // setString and getString meet on the same clipboard.
  Calls module() { return Calls(make_clipboard_module({}, {.clipboard = clipboard_, .writeApi = nullptr})); }

  // util-linux flock takes the clipboard's lock for a shell that then
  // becomes the sleeper holding it, so killing that one process frees it.
  platform::ChildProcess hold_clipboard() {
    // The shell's redirection can create the lock file but not its folder.
    fs::create_directories(clipboard_->folder());
    // The path follows the script as `$0`. Descriptor 9 stays open across `exec sleep`, and the
    // lock lasts as long as that descriptor.
    auto child = platform::ChildProcess::start(
        {.program = "/bin/sh",
         .arguments = {"-c", "exec 9>>\"$0\"; flock 9; exec sleep infinity", clipboard_->lock_file().string()}});
    EXPECT_TRUE(child.ok());
    // Held once a try of our own is refused.
    for (;;) {
      // A flock belongs to the open file description, so a fresh open in this process competes
      // with the child's lock like any other program.
      const int fd = ::open(clipboard_->lock_file().c_str(), O_RDWR | O_CLOEXEC);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      // Closing also gives up the lock if this try won it, which leaves the child free to take it.
      if (fd >= 0) ::close(fd);
      if (held) break;
      std::this_thread::sleep_for(5ms);
    }
    return std::move(child).value();
  }

  // Declared first and so destroyed last: the folder outlives the clipboard object that points
  // into it.
  vx::testing::TempDir dir_{"vx-clipboard-module"};
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::optional<std::string> saved_config_;
};

TEST_F(ClipboardModuleTest, WritesAndReadsTheClipboardText) {
  auto calls = module();
  EXPECT_EQ(value_of(calls.call("getString")), "");
  // The emoji takes two UTF-16 units, so it checks surrogate pairs. The explicit length 8 keeps
  // the zero byte in the argument, and the write stops there, leaving "cut". A broken byte is
  // replaced, not refused.
  struct Case {
    Json argument;
    std::string read;
  } cases[] = {
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"", ""},
      {std::string("cut\0here", 8), "cut"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {nullptr, ""},
  };
  // The null row is sent as an empty argument list. It still writes: the text of the row before it
  // is gone afterwards.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(calls.call("setString", c.argument.is_null() ? Json::array() : Json::array({c.argument}))),
              nullptr);
    EXPECT_EQ(value_of(calls.call("getString")), c.read) << c.argument;
  }
  // An image and no text reads as no text.
  ASSERT_TRUE(clipboard_->open(0));
  ASSERT_TRUE(clipboard_->empty());
  auto block = platform::global_alloc(4);
  ASSERT_TRUE(clipboard_->set_data(platform::kClipboardBitmap, block));
  // Must be closed before the read, since a held clipboard also reads as empty and would hide what
  // is checked here.
  ASSERT_TRUE(clipboard_->close());
  EXPECT_EQ(value_of(calls.call("getString")), "");
}

TEST_F(ClipboardModuleTest, AClipboardHeldByAnotherProgram) {
  auto calls = module();
  // Text is put there first, so the empty answer below can come only from the clipboard being
  // held.
  ASSERT_EQ(value_of(calls.call("setString", Json::array({"before"}))), nullptr);
  auto holder = hold_clipboard();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(value_of(calls.call("getString")), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);  // four pauses between five tries
  // A write reports the held clipboard as an error, where a read answers with empty text.
  EXPECT_EQ(error_of(calls.call("setString", Json::array({"x"}))),
            (Error{"CB_E_OPERATION", "OpenClipboard failed (Win32 error " + std::to_string(EWOULDBLOCK) + ")"}));
  // The write failed at opening, before anything was emptied, so the earlier text is still there
  // once the lock is free.
  holder.kill();
  EXPECT_EQ(value_of(calls.call("getString")), "before");
}

TEST_F(ClipboardModuleTest, HistoryThroughTheStoreInTheRoamingFolder) {
  auto calls = module();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(value_of(calls.call("addToHistory", Json::array({text}))), nullptr);
  }
  // Three entries for a limit of 10, newest first.
  auto three = value_of(calls.call("getHistory", Json::array({10})));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["content"], "three");
  // Members in the bundle's order, the time as a number.
  std::vector<std::string> keys;
  for (const auto& [key, value] : three[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "id", "timestamp"}));
  EXPECT_TRUE(three[0]["timestamp"].is_number_float());
  // The id is the timestamp's whole number written as text, which ties the two members together.
  EXPECT_EQ(three[0]["id"], std::to_string(static_cast<std::int64_t>(three[0]["timestamp"].get<double>())));

  // Fractions are cut, so 2.9 gives 2. Zero, negative numbers and anything that is no number, the
  // text "3" included, give no entries, and 1e12, far beyond 32 bits, still gives all 3.
  struct Limit {
    Json argument;
    std::size_t count;
  } limits[] = {{nullptr, 0}, {0, 0}, {-2, 0}, {2.9, 2}, {1e12, 3}, {"3", 0}};
  for (const auto& c : limits) {
    EXPECT_EQ(value_of(calls.call("getHistory", Json::array({c.argument}))).size(), c.count) << c.argument;
  }
  EXPECT_EQ(value_of(calls.call("getHistory")).size(), 0u);

  const fs::path file = dir_.path() / "config" / "device_clipboard_test" / "Clipboard" / kClipboardHistoryFile;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(value_of(calls.call("clearHistory")), nullptr);
  EXPECT_EQ(value_of(calls.call("getHistory", Json::array({10}))), Json::array());

  // A store failure is the store's text under the operation code.
  fs::remove(file);
  // A folder with something in it now stands at the file's path, so the store cannot put a file
  // there.
  fs::create_directories(file / "inside");
  auto failed = error_of(calls.call("addToHistory", Json::array({"x"})));
  EXPECT_EQ(failed.code, "CB_E_OPERATION");
  // The rest of the message is left open.
  EXPECT_THAT(failed.message, ::testing::StartsWith("failed to replace the clipboard history file: "));
}

// The store's answer as getHistory reads it: members of another kind than
// their own, a boolean "timestamp" among them, fail the call ("getHistory
// failed"); missing members take their defaults.
TEST(ClipboardHistoryEntriesTest, EachMemberIsTakenOnlyAsItsKind) {
  struct Case {
    const char* answer;
    std::optional<Json> entries;  // none: the call fails
  };
  // Numbers compare by value here, so 7 and 7.0 count as equal; that the time is a floating number
  // is checked in the history test above.
  const Json entry = {{"content", "c"}, {"id", "7"}, {"timestamp", 7.0}};
  // An answer that is valid JSON but no array gives an empty list, not a failure. A null member
  // counts as a wrong kind, unlike a missing one, and one bad element fails the whole answer even
  // after a good one.
  const Case cases[] = {
      {R"([{"content":"c","id":"7","timestamp":7}])", Json::array({entry})},
      {R"([{"timestamp":7,"id":"7","content":"c","extra":[true]}])", Json::array({entry})},
      {R"([{}])", Json::array({{{"content", ""}, {"id", ""}, {"timestamp", 0.0}}})},
      {R"({"content":"c"})", Json::array()},
      {R"([])", Json::array()},
      {R"([{"content":"c","id":"7","timestamp":true}])", std::nullopt},
      {R"([{"content":"c","id":"7","timestamp":"7"}])", std::nullopt},
      {R"([{"content":"c","id":7,"timestamp":7}])", std::nullopt},
      {R"([{"content":null,"id":"7","timestamp":7}])", std::nullopt},
      {R"([{"content":"c"},"c"])", std::nullopt},
      {R"([{"content":"c")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_history_entries(c.answer), c.entries) << c.answer;
}

TEST_F(ClipboardModuleTest, WithoutAUsableRoamingFolderEveryHistoryCallFailsAndTriesAgain) {
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto calls = module();
  const Error unavailable{"CB_E_BASE_INIT", "CB_E_BASE_DIR: roaming data directory is unavailable"};
  // All three calls report the same error in a row, so a failed initialisation is not taken for a
  // finished one.
  EXPECT_EQ(error_of(calls.call("getHistory", Json::array({5}))), unavailable);
  EXPECT_EQ(error_of(calls.call("addToHistory", Json::array({"x"}))), unavailable);
  EXPECT_EQ(error_of(calls.call("clearHistory")), unavailable);
  if (home) ::setenv("HOME", home->c_str(), 1);
  // A roaming folder whose name is not UTF-8 cannot be named to the store.
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config\xff").c_str(), 1);
  const Error not_utf8{"CB_E_BASE_INIT", "CB_E_BASE_DIR: UTF-8 conversion failed"};
  EXPECT_EQ(error_of(calls.call("getHistory", Json::array({5}))), not_utf8);
  EXPECT_FALSE(fs::exists(dir_.path() / "config\xff")) << "nothing is made there";
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  // The same module now succeeds with no reset in between: the store is initialised again on each
  // call until that works once.
  EXPECT_EQ(value_of(calls.call("addToHistory", Json::array({"x"}))), nullptr);
}

// Blocks the worker inside a write until released.
class GateWriteApi final : public ClipboardWriteApi {
 public:
  // The gate stays open from here on, so a later write passes without waiting.
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wakeup_.notify_all();
  }
  // Returns once the worker is inside createWindow, which means the held task has left the queue.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    vx::testing::wait_within_limit(wakeup_, lock, [this] { return entered_; }, "`entered_`");
  }
  Window createWindow() override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    wakeup_.notify_all();
    vx::testing::wait_within_limit(wakeup_, lock, [this] { return open_; }, "`open_`");
    // No window, so the write ends here as a CreateWindowExW failure and the remaining slots need
    // no behaviour.
    return 0;
  }
  void destroyWindow(Window) override {}
  bool openClipboard(Window) override { return false; }
  bool emptyClipboard() override { return false; }
  bool closeClipboard() override { return false; }
  Memory globalAlloc(std::size_t) override { return 0; }
  void globalFree(Memory) override {}
  void* globalLock(Memory) override { return nullptr; }
  bool globalUnlock(Memory) override { return false; }
  bool setClipboardData(Memory) override { return false; }
  int multiByteToWideChar(const char*, char16_t*, int) override { return 0; }
  std::uint32_t getLastError() override { return 0; }
  void clearLastError() override {}

 private:
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(ClipboardModuleTest, ABusyWorkerQueuesSixtyFourCallsAndRefusesTheNext) {
  auto gate = std::make_shared<GateWriteApi>();
  Calls calls(make_clipboard_module({}, {.clipboard = clipboard_, .writeApi = gate}));
  auto running = calls.start("setString", Json::array({"held"}));
  // Without this wait the held write might still take one of the 64 waiting places, and a read in
  // the loop would be refused.
  gate->wait_entered();
  std::vector<std::shared_future<Result<Json>>> queued;
  for (int i = 0; i < 64; ++i) queued.push_back(calls.start("getString"));
  // The 65th waiting call. Its promise settles while the worker is still blocked, so the refusal
  // comes from the submitting side.
  auto refused = calls.start("getString");
  ASSERT_EQ(refused.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(error_of(refused.get()), (Error{"CB_E_QUEUE_BUSY", "Clipboard task queue is full"}));
  gate->release();
  EXPECT_EQ(error_of(vx::testing::get_within_limit(running, "the held call")).message,
            "CreateWindowExW failed (Win32 error 0)");
  // The held write failed before it touched the clipboard, so each queued read finds it empty.
  for (auto& future : queued) {
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(value_of(future.get()), "");
  }
}

TEST_F(ClipboardModuleTest, TasksOfADroppedModuleLeaveTheirPromisesUnsettled) {
  auto gate = std::make_shared<GateWriteApi>();
  Calls calls(make_clipboard_module({}, {.clipboard = clipboard_, .writeApi = gate}));
  auto running = calls.start("setString", Json::array({"held"}));
  gate->wait_entered();
  auto queued = calls.start("getString");
  // The read is still waiting behind the gate at this point, so its module is gone before its turn
  // comes.
  calls.drop();
  gate->release();
  // The running write finishes; the queued read sees the module gone.
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  // A task after it proves the worker passed the dropped one, which went
  // without settling: its promise was released unsettled.
  Calls later = module();
  // The new module shares the same worker, which runs tasks in order, so this answer can arrive
  // only after the dropped read was passed over.
  EXPECT_EQ(value_of(later.call("getString")), "");
  // No waiting is allowed: the broken promise must already have made the future ready.
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(queued.get(), std::future_error);
}

}  // namespace
}  // namespace vx::device
