#include "views/device/clipboard/clipboard_history.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/native_string.h"
#include "platform/process.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"

namespace vx::device {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json answer(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return nullptr;
  auto parsed = ordered_json::parse(text);
  native_string_free(text);
  return parsed;
}

std::string file_text(const fs::path& path) {
  auto text = read_file(path);
  return text.ok() ? *text : "<" + text.error().message + ">";
}

class ClipboardHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_clipboard_history_for_testing();
    set_clipboard_history_clock_for_testing([this] { return now_.load(); });
    base_ = dir_.path() / "config" / "VantorixApp" / "Clipboard";
  }
  void TearDown() override { reset_clipboard_history_for_testing(); }

  ordered_json init() { return answer(clipboard_history_init(base_.c_str())); }
  ordered_json add(const std::string& text) { return answer(clipboard_history_add(text.c_str())); }
  ordered_json get(std::int32_t limit = 100) { return answer(clipboard_history_get(limit)); }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    const auto all = get();
    for (const auto& entry : all["value"]) out.push_back(entry["content"]);
    return out;
  }
  fs::path file() const { return base_ / kClipboardHistoryFile; }

  vx::testing::TempDir dir_{"vx-clipboard-history"};
  fs::path base_;
  std::atomic<std::int64_t> now_{1734321234567};
};

const ordered_json kOk = ordered_json::parse(R"({"ok":true,"value":null})");

TEST_F(ClipboardHistoryTest, AddsNewestFirstSkippingEmptyTextsAndQuickRepeats) {
  ASSERT_EQ(init(), kOk);
  EXPECT_EQ(add(""), kOk);
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_EQ(add("A"), kOk);
  now_ += 4999;
  EXPECT_EQ(add("A"), kOk);  // a repeat within the window: the first keeps its time
  EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[
      {"id":"1734321234567","content":"A","timestamp":1734321234567}]})"));
  now_ += 1;
  EXPECT_EQ(add("A"), kOk);  // 5 s after the newest: a second entry
  now_ += 10;
  add("B");
  now_ += 10;
  add("A");  // B in between: only the newest entry is compared
  EXPECT_EQ(contents(), (std::vector<std::string>{"A", "B", "A", "A"}));

  // A clock that went back counts as a repeat too.
  now_ -= 100000;
  add("A");
  EXPECT_EQ(contents().size(), 4u);

  struct Limit {
    std::int32_t limit;
    std::size_t count;
  } limits[] = {{0, 0}, {-1, 0}, {INT32_MIN, 0}, {3, 3}, {4, 4}, {INT32_MAX, 4}};
  for (const auto& c : limits) {
    auto got = get(c.limit);
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["value"].size(), c.count) << c.limit;
  }
}

TEST_F(ClipboardHistoryTest, KeepsAHundredEntriesAndTenThousandCharacters) {
  ASSERT_EQ(init(), kOk);
  for (int i = 0; i < 101; ++i) {
    now_ += 1;
    ASSERT_EQ(add("text " + std::to_string(i)), kOk);
  }
  auto all = contents();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front(), "text 100");
  EXPECT_EQ(all.back(), "text 1");
  auto stored = read_clipboard_history(file_text(file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 100u);

  std::string long_text;
  for (int i = 0; i < 10001; ++i) long_text += "\xc3\xa9";
  now_ += 1;
  ASSERT_EQ(add(long_text), kOk);
  EXPECT_EQ(contents().front(), long_text.substr(0, 20000));
  std::string exact;
  for (int i = 0; i < 10000; ++i) exact += "\xf0\x9f\x98\x80";
  now_ += 1;
  ASSERT_EQ(add(exact), kOk);
  EXPECT_EQ(contents().front(), exact);
}

TEST_F(ClipboardHistoryTest, WritesTheFileExactlyPrivateAndReadsItBack) {
  ASSERT_EQ(init(), kOk);
  ASSERT_EQ(add("q\"b\\n\nc\x01 \xe2\x98\x83\b\f\r\t"), kOk);
  EXPECT_EQ(file_text(file()),
            "[{\"id\":\"1734321234567\",\"content\":\"q\\\"b\\\\n\\nc\\u0001 \xe2\x98\x83\\b\\f\\r\\t\","
            "\"timestamp\":1734321234567}]");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // python3's reader sees the same text; a new process's store reads it back.
  auto checked = platform::run_process(
      {.program = "/usr/bin/python3",
       .arguments = {"-c", "import json,sys; print(json.dumps(json.load(open(sys.argv[1]))[0]['content']))",
                     file().string()},
       .capture_output = true},
      std::chrono::seconds(20));
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->standard_output, "\"q\\\"b\\\\n\\nc\\u0001 \\u2603\\b\\f\\r\\t\"\n");
  reset_clipboard_history_for_testing();
  ASSERT_EQ(init(), kOk);
  EXPECT_EQ(contents(), (std::vector<std::string>{"q\"b\\n\nc\x01 \xe2\x98\x83\b\f\r\t"}));

  EXPECT_EQ(answer(clipboard_history_clear()), kOk);
  EXPECT_EQ(file_text(file()), "[]");
  EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[]})"));
}

TEST_F(ClipboardHistoryTest, AFailedReplaceKeepsFileAndListAsTheyWere) {
  ASSERT_EQ(init(), kOk);
  ASSERT_EQ(add("kept"), kOk);
  // The history file's name taken by a folder with content: the rename fails.
  const fs::path moved = dir_.path() / "moved.json";
  fs::rename(file(), moved);
  fs::create_directories(file() / "inside");
  now_ += 10000;
  auto failed = add("lost");
  EXPECT_EQ(failed["ok"], false);
  // The format's fixed text and the system's description of the failed rename, nothing between.
  EXPECT_EQ(failed["error"], std::string("failed to replace the clipboard history file: ") + std::strerror(EISDIR));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1) << "a temporary file stayed";
  EXPECT_EQ(contents(), (std::vector<std::string>{"kept"}));
  auto cleared = answer(clipboard_history_clear());
  EXPECT_EQ(cleared["error"], failed["error"]);
  EXPECT_EQ(contents(), (std::vector<std::string>{"kept"}));
}

// The temporary file is "history.json.tmp.<pid>.<ms>" beside the file: one
// left by an earlier write (or a link in its place) is replaced, never
// followed, and gone once the history file is in place.
TEST_F(ClipboardHistoryTest, TheTemporaryFileHasTheFormatsName) {
  ASSERT_EQ(init(), kOk);
  const fs::path temporary = base_ / ("history.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(now_));
  { std::ofstream(temporary) << "left by an interrupted write"; }
  ASSERT_EQ(add("first"), kOk);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(contents(), (std::vector<std::string>{"first"}));

  vx::testing::TempDir outside("vx-clipboard-outside");
  const fs::path target = outside.path() / "target";
  { std::ofstream(target) << "not the history's"; }
  now_ += 10000;
  const fs::path linked = base_ / ("history.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(now_));
  fs::create_symlink(target, linked);
  ASSERT_EQ(add("second"), kOk);
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  EXPECT_EQ(file_text(target), "not the history's");
  EXPECT_EQ(contents(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
}

TEST_F(ClipboardHistoryTest, AnUnreadableFileIsSetAsideAndTheHistoryStartsEmpty) {
  const char* files[] = {
      "not json",
      "{}",
      R"([{"id":"1","content":"x","timestamp":1.5}])",
      R"([{"id":"1","content":"x","timestamp":1e3}])",
      R"([{"id":"1","content":"x","timestamp":9223372036854775808}])",
      R"([{"id":"1","content":"x"}])",
      R"([{"id":1,"content":"x","timestamp":1}])",
      R"([{"id":"1","content":"x","timestamp":1,"id":"2"}])",
      "[\"\xff\"]",
  };
  for (const char* text : files) {
    reset_clipboard_history_for_testing();
    set_clipboard_history_clock_for_testing([this] { return now_.load(); });
    fs::remove_all(base_);
    fs::create_directories(base_);
    ASSERT_TRUE(write_file_atomic(file(), text).ok());
    EXPECT_EQ(init(), kOk) << text;
    EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[]})")) << text;
    EXPECT_FALSE(fs::exists(file())) << text;
    fs::path aside = file();
    aside += ".unreadable-" + std::to_string(now_.load());
    EXPECT_EQ(file_text(aside), text);
    EXPECT_EQ(add("fresh"), kOk) << text;
  }
  // A link is moved aside as a name; its target is never touched.
  reset_clipboard_history_for_testing();
  fs::remove_all(base_);
  fs::create_directories(base_);
  const fs::path target = dir_.path() / "elsewhere.json";
  ASSERT_TRUE(write_file_atomic(target, "not json").ok());
  fs::create_symlink(target, file());
  EXPECT_EQ(init(), kOk);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_EQ(file_text(target), "not json");
  // A file of any size is read whole: 17 MiB, most of it white space.
  reset_clipboard_history_for_testing();
  std::string large = R"([{"id":"7","content":"kept","timestamp":7})";
  large.append((17u << 20) - large.size() - 1, ' ').push_back(']');
  ASSERT_TRUE(write_file_atomic(file(), large).ok());
  ASSERT_EQ(init(), kOk);
  EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[{"id":"7","content":"kept","timestamp":7}]})"));
  // Accepted: a negative time, members in another order, unknown members.
  reset_clipboard_history_for_testing();
  ASSERT_TRUE(write_file_atomic(file(), R"([{"timestamp":-5,"x":[1],"content":"c","id":"-5"}])").ok());
  ASSERT_EQ(init(), kOk);
  EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[{"id":"-5","content":"c","timestamp":-5}]})"));
}

// A FIFO, a socket or a folder at the file's name is no history and is
// never moved: other programs open the first two by that name, and the
// folder is the user's. The call settles with the load's failure (a FIFO is
// never waited on), and so does the next, until the name is free.
TEST_F(ClipboardHistoryTest, WhatIsNoFileKeepsItsNameAndTheLoadFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    mode_t type;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, p.c_str());
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       S_IFSOCK},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "kept"); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_clipboard_history_for_testing();
    set_clipboard_history_clock_for_testing([this] { return now_.load(); });
    fs::remove_all(base_);
    fs::create_directories(base_);
    c.make(file());
    const auto failed = ordered_json{
        {"ok", false},
        {"error", "failed to load the clipboard history file: " + file().string() + " is not a regular file"}};
    EXPECT_EQ(init(), failed);
    EXPECT_EQ(add("text"), failed);
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(base_)) ++names;
    EXPECT_EQ(names, 1u) << "nothing set aside or written beside it";
    fs::remove_all(file());
    EXPECT_EQ(add("text"), kOk) << "a free name loads as an empty history";
  }
}

// A file that fails at every start is set aside each time; only the newest
// copies stay, whatever else the folder holds.
TEST_F(ClipboardHistoryTest, OnlyTheNewestSetAsideCopiesAreKept) {
  fs::create_directories(base_);
  { std::ofstream(base_ / "history.json.unreadable-notanumber") << "other"; }
  { std::ofstream(base_ / "history.json.unreadable-1") << "oldest, from an earlier start"; }
  std::vector<std::int64_t> times;
  for (int i = 0; i < 5; ++i) {
    reset_clipboard_history_for_testing();
    now_ += 1000;
    times.push_back(now_);
    set_clipboard_history_clock_for_testing([this] { return now_.load(); });
    ASSERT_TRUE(write_file_atomic(file(), "not json " + std::to_string(i)).ok());
    ASSERT_EQ(init(), kOk);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"history.json.unreadable-notanumber"};
  for (std::size_t i = 2; i < times.size(); ++i) expected.push_back("history.json.unreadable-" + std::to_string(times[i]));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(file_text(base_ / ("history.json.unreadable-" + std::to_string(times.back()))), "not json 4");
}

// The copy just set aside is never written over nor pruned: a second one in
// the same millisecond, or one made after the clock went back, takes the
// number one past the newest copy's. The same on a file system without
// RENAME_NOREPLACE (its renameat2 answers EINVAL; a thread of the test's sees
// that here), where a link and an unlink set the file aside.
TEST_F(ClipboardHistoryTest, TheCopyJustSetAsideIsKeptWhateverTheClockSays) {
  const std::int64_t start = now_.load();
  struct Case {
    const char* what;
    std::int64_t clock;    // the store's clock at the set-aside
    std::int64_t number;   // the name it gets
  };
  const Case cases[] = {
      {"first", start, start},
      {"same millisecond", start, start + 1},
      {"clock went back", start - 60000, start + 2},
      {"back again", start - 120000, start + 3},
  };
  const auto set_aside_four_times = [&](const char* system) {
    fs::remove_all(base_);
    fs::create_directories(base_);
    for (const auto& c : cases) {
      reset_clipboard_history_for_testing();
      now_ = c.clock;
      set_clipboard_history_clock_for_testing([this] { return now_.load(); });
      EXPECT_TRUE(write_file_atomic(file(), std::string("not json, ") + c.what).ok());
      EXPECT_EQ(init(), kOk) << system << ", " << c.what;
      EXPECT_EQ(file_text(base_ / ("history.json.unreadable-" + std::to_string(c.number))),
                std::string("not json, ") + c.what)
          << system << ", " << c.what;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> kept{"history.json.unreadable-" + std::to_string(start + 1),
                                        "history.json.unreadable-" + std::to_string(start + 2),
                                        "history.json.unreadable-" + std::to_string(start + 3)};
    EXPECT_EQ(names, kept) << system << ": the three newest, the one just made among them";
  };
  set_aside_four_times("with RENAME_NOREPLACE");
  const auto refused = vx::testing::fail_syscalls_while({__NR_renameat2}, EINVAL,
                                                       [&] { set_aside_four_times("without RENAME_NOREPLACE"); });
  ASSERT_TRUE(refused.ok()) << refused.error().message;
}

TEST_F(ClipboardHistoryTest, AFaultInsideAnEntryAnswersAndTheNextCallRebuildsFromTheFile) {
  ASSERT_EQ(init(), kOk);
  ASSERT_EQ(add("one"), kOk);
  set_clipboard_history_clock_for_testing([]() -> std::int64_t { throw std::runtime_error("clock broke"); });
  auto faulted = add("two");
  EXPECT_EQ(faulted, ordered_json::parse(R"({"ok":false,"error":"clipboard history failed unexpectedly"})"));
  // Behind the store's back, the file changes: the rebuild reads it.
  ASSERT_TRUE(write_file_atomic(file(), R"([{"id":"7","content":"from file","timestamp":7}])").ok());
  set_clipboard_history_clock_for_testing([this] { return now_.load(); });
  EXPECT_EQ(contents(), (std::vector<std::string>{"from file"}));
  EXPECT_EQ(add("three"), kOk);
  EXPECT_EQ(contents(), (std::vector<std::string>{"three", "from file"}));
}

// A history or an entry that cannot be written as JSON for want of memory
// fails with its own text and the writer's, and nothing changes. Three
// entries of 10,000 bytes: their file's text needs a block of more than
// 25,000, one entry's copy for the answer one of 10,000.
TEST_F(ClipboardHistoryTest, AHistoryThatCannotBeWrittenFailsWithItsText) {
  ASSERT_EQ(init(), kOk);
  const std::vector<std::string> texts = {std::string(10000, 'a'), std::string(10000, 'b'), std::string(10000, 'c')};
  for (const auto& text : texts) {
    ASSERT_EQ(add(text), kOk);
    now_ += 10000;
  }
  const std::string file_before = file_text(file());
  struct Case {
    const char* name;
    std::size_t refused_from;
    std::function<ordered_json()> call;
    std::string error;
  };
  const Case cases[] = {
      {"add", 25000, [this] { return add("d"); }, "failed to write the clipboard history as JSON: std::bad_alloc"},
      {"get", 10000, [this] { return get(); }, "failed to write a clipboard history entry as JSON: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    ordered_json outcome;
    {
      vx::testing::LargeAllocationsFail short_of_memory(c.refused_from, vx::testing::LargeAllocationsFail::Kind::kNew);
      outcome = c.call();
    }
    EXPECT_EQ(outcome, (ordered_json{{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(contents(), (std::vector<std::string>{texts[2], texts[1], texts[0]})) << c.name;
    EXPECT_TRUE(file_text(file()) == file_before) << c.name;
  }
}

TEST_F(ClipboardHistoryTest, RefusesBadArgumentsAndWorkBeforeInit) {
  auto before = add("early");
  EXPECT_EQ(before, ordered_json::parse(R"({"ok":false,"error":"clipboard history is not initialised"})"));
  EXPECT_EQ(get(), ordered_json::parse(R"({"ok":true,"value":[]})"));
  EXPECT_EQ(answer(clipboard_history_init("relative/folder"))["ok"], false);
  EXPECT_EQ(answer(clipboard_history_init(nullptr))["ok"], false);
  ASSERT_EQ(init(), kOk);
  EXPECT_EQ(add("bad \xc3"), ordered_json::parse(R"({"ok":false,"error":"clipboard history text is not valid UTF-8"})"));
  EXPECT_EQ(answer(clipboard_history_add(nullptr))["ok"], false);
  EXPECT_EQ(contents(), std::vector<std::string>{});
}

TEST_F(ClipboardHistoryTest, AnUnusableTextIsRefusedBeforeTheHistoryIsLoaded) {
  // A file where the folder should be: every load of the history fails.
  const fs::path blocked = dir_.path() / "blocked";
  ASSERT_TRUE(write_file_atomic(blocked, "not a folder").ok());
  const fs::path base = blocked / "Clipboard";
  ASSERT_EQ(answer(clipboard_history_init(base.c_str()))["ok"], false);
  EXPECT_EQ(add("good")["ok"], false);
  const auto refused = ordered_json::parse(R"({"ok":false,"error":"clipboard history text is not valid UTF-8"})");
  EXPECT_EQ(add("bad \xc3"), refused);
  EXPECT_EQ(answer(clipboard_history_init("bad \xc3")), refused);
}

}  // namespace
}  // namespace vx::device
