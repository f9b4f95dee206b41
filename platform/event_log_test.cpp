// The event log on a real folder: channels as files, queries newest first
// with their filters and time window, damaged and unfinished lines, failed
// writes, locks held by others and bad lock files, the channel's bound and
// its trim on a failing or slow disk, writers in several processes, and
// rendering into variants.
#include "platform/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/unique_fd.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/temp_dir.h"
#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EventLogTest : public ::testing::Test {
 protected:
  EventLog log() const { return EventLog(root_ / "eventlog"); }

  static EventRecord event(std::string provider, std::uint16_t id, std::chrono::system_clock::duration age,
                           std::vector<std::pair<std::string, std::string>> data = {}) {
    EventRecord record;
    record.provider = std::move(provider);
    record.event_id = id;
    record.level = 2;
    record.time_created = file_time_of(std::chrono::system_clock::now() - age);
    record.data = std::move(data);
    return record;
  }
  // The ids a query answers, in order.
  std::vector<std::string> ids(const EventQuery& query) const {
    auto results = log().query(query);
    EXPECT_TRUE(results.ok()) << (results.ok() ? "" : results.error().code);
    std::vector<std::string> out;
    if (!results.ok()) return out;
    for (;;) {
      auto next = results->next(50ms);
      if (!next.ok()) {
        if (next.error().code == "no_more_items") break;
        out.push_back(next.error().code);
        continue;
      }
      out.push_back(std::to_string(next->event_id));
    }
    return out;
  }

  vx::testing::TempDir folder_{"vx-eventlog"};
  fs::path root_ = folder_.path();
};

TEST_F(EventLogTest, QueriesAnswerNewestFirstWithinTheirFilters) {
  const std::string channel = "Microsoft-Windows-Windows Defender/Operational";
  ASSERT_TRUE(log().write(channel, event("Defender", 1116, 8 * 24h, {{"Threat Name", "old"}})).ok());
  ASSERT_TRUE(log().write(channel, event("Defender", 1117, 2h, {{"Threat Name", "a"}})).ok());
  ASSERT_TRUE(log().write(channel, event("Other", 1116, 1h)).ok());
  ASSERT_TRUE(log().write(channel, event("Defender", 5007, 1h)).ok());
  ASSERT_TRUE(log().write(channel, event("Defender", 1116, 1min, {{"Threat Name", "b"}})).ok());
  ASSERT_TRUE(log().write(channel, event("Defender", 1116, -1h, {{"Threat Name", "later"}})).ok());
  EXPECT_TRUE(fs::exists(root_ / "eventlog" / "Microsoft-Windows-Windows%20Defender%2FOperational.events"))
      << "one file per channel, named without folders";

  struct Row {
    const char* name;
    EventQuery query;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"everything", {channel, "", {}, 0, "", {}}, {"1116", "1116", "5007", "1116", "1117", "1116"}},
      {"provider", {channel, "Defender", {}, 0, "", {}}, {"1116", "1116", "5007", "1117", "1116"}},
      {"ids", {channel, "Defender", {1116, 1117}, 0, "", {}}, {"1116", "1116", "1117", "1116"}},
      {"seven days; a later time passes", {channel, "Defender", {1116, 1117}, 604800000, "", {}},
       {"1116", "1116", "1117"}},
      {"one named value", {channel, "", {}, 0, "Threat Name", {"a", "b"}}, {"1116", "1117"}},
      {"the system's own channel, empty before its first event", {"System", "", {}, 0, "", {}}, {}},
      {"another channel", {"Microsoft-Windows-Other/Operational", "", {}, 0, "", {}}, {}},
  };
  for (const auto& row : rows) {
    if (row.query.channel == "Microsoft-Windows-Other/Operational") {
      auto missing = log().query(row.query);
      ASSERT_FALSE(missing.ok()) << row.name;
      EXPECT_EQ(missing.error().code, "channel_not_found");
      EXPECT_EQ(event_error_number(missing.error()), kEventErrorChannelNotFound);
      continue;
    }
    EXPECT_EQ(ids(row.query), row.expected) << row.name;
  }
  EXPECT_EQ(log().write("", event("p", 1, 0s)).error().code, "invalid_parameter");
  EXPECT_EQ(log().write("a\nb", event("p", 1, 0s)).error().code, "invalid_parameter");
  auto huge = event("p", 1, 0s, {{"x", std::string(kEventRecordLimitBytes, 'x')}});
  EXPECT_EQ(log().write("System", huge).error().code, "invalid_parameter");
}

// A damaged record, and a line a writer left unfinished, are skipped: the
// events around them still read, and the next event is not spoiled.
TEST_F(EventLogTest, UnreadableLinesAreSkipped) {
  ASSERT_TRUE(log().write("System", event("p", 1, 3min)).ok());
  const fs::path file = root_ / "eventlog" / "System.events";
  std::ofstream(file, std::ios::app) << "{\"provider\":\"p\",\"eventId\":70000}\nnot json\n";
  ASSERT_TRUE(log().write("System", event("p", 2, 2min)).ok());
  std::ofstream(file, std::ios::app) << "{\"provider\":\"p\",\"eventId\":9,\"lev";
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"2", "1"})) << "an unfinished last line";
  ASSERT_TRUE(log().write("System", event("p", 3, 1min)).ok());
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"3", "2", "1"}));
  // A line is read as a JSON object: a member given twice keeps its later value.
  std::ofstream(file, std::ios::app) << "{\"provider\":\"p\",\"eventId\":5,\"level\":4,\"timeCreated\":1,\"data\":[],"
                                        "\"eventId\":6}\n";
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"6", "3", "2", "1"}));
}

// A FIFO at a channel's name is never waited on: a write and a query each
// answer at once that it is no regular file, and the FIFO keeps its name.
TEST_F(EventLogTest, AFifoAtAChannelIsRefusedWithoutWaiting) {
  ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok());
  const fs::path file = root_ / "eventlog" / "Application.events";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto written = log().write("Application", event("p", 2, 0s));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), make_error("event_log_io", file.string() + " is not a regular file"));
  auto read = log().query({"Application", "", {}, 0, "", {}});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), make_error("file_corrupt", file.string() + " is not a regular file"));
  EXPECT_TRUE(fs::is_fifo(file));
}

// A write that fails part-way (here the file size limit cuts it) leaves
// nothing of its line behind.
TEST_F(EventLogTest, AFailedWriteIsCutBackOffTheChannel) {
  ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok());
  const fs::path file = root_ / "eventlog" / "System.events";
  const auto before = fs::file_size(file);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(before + 20), static_cast<rlim_t>(before + 20)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = log().write("System", event("p", 2, 0s, {{"pad", std::string(200, 'x')}}));
    _exit(!written.ok() && written.error().code == "event_log_io" ? 0 : 1);
  }
  const int status = vx::testing::wait_child_within_limit(child, "the child with a file size limit");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut write reports its failure";
  EXPECT_EQ(fs::file_size(file), before);
  ASSERT_TRUE(log().write("System", event("p", 3, 0s)).ok());
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"3", "1"}));
}

// Another user can open the channel to read it, and nothing else: whatever
// it locks, writers and readers go on. A lock file that an older writer left
// open to everyone beside the channels is no lock of the log's any more.
TEST_F(EventLogTest, NoOtherUserCanHoldTheLogUp) {
  ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok());
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(root_ / "eventlog" / "locks").permissions() & fs::perms::mask, fs::perms::owner_all);
  const fs::path old_lock = root_ / "eventlog" / "Application.lock";
  { std::ofstream(old_lock) << ""; }
  fs::permissions(old_lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    // Every file it can open, it holds locked: shared where it may only
    // read, as a reader of an older log did.
    int held = 0;
    std::error_code unlisted;
    for (fs::directory_iterator it(root_ / "eventlog", unlisted), end; !unlisted && it != end; it.increment(unlisted)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ++held;
    }
    const int dir = ::open((root_ / "eventlog").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0) ++held;
    const char count = static_cast<char>(held);
    (void)::write(ready[1], &count, 1);
    char wait_byte = 0;
    (void)::read(done[0], &wait_byte, 1);
    _exit(0);
  }
  // Only the child writes its count: a child that ends without it (it
  // could not reach the folder) ends the read instead of leaving it waiting.
  ::close(ready[1]);
  ::close(done[0]);
  char held = 0;
  if (vx::testing::read_within_limit(ready[0], &held, 1, "the other user's locks") != 1) {
    ::close(ready[0]);
    ::close(done[1]);
    const int status = vx::testing::wait_child_within_limit(child, "the other user's process");
    FAIL() << "the other user's process ended before it held the log's files, status " << status;
  }
  EXPECT_EQ(held, 3) << "the channel, the old lock file and the folder, never a writer's lock";
  auto written = log().write("System", event("p", 2, 0s));
  EXPECT_TRUE(written.ok()) << written.error().message;
  auto other = log().write("Application", event("p", 3, 0s));
  EXPECT_TRUE(other.ok()) << other.error().message;
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(ids({"Application", "", {}, 0, "", {}}), (std::vector<std::string>{"3"}));
  (void)::write(done[1], "x", 1);
  const int status = vx::testing::wait_child_within_limit(child, "the other user's process");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], done[1]}) ::close(fd);
}

// A writer waits a short while for a lock its own kind holds, then drops the
// event with a log line; a reader never waits for it.
TEST_F(EventLogTest, AWriterDropsItsEventPastTheLockWait) {
  ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok());
  UniqueFd holder(::open((root_ / "eventlog" / "locks" / "System.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::vector<std::string> lines;
  const int sink = log::add_sink([&](const log::Record& record) { lines.push_back(log::format_line(record)); });
  auto dropped = log().write("System", event("p", 2, 0s));
  log::reset_sinks();
  (void)sink;
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, "timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN event_log: event dropped: the channel stayed locked channel=System event_id=2"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"1"}));
  holder.reset();
  EXPECT_TRUE(log().write("System", event("p", 3, 0s)).ok());
}

// A lock file that is not as a writer makes it (open to others, or another
// user's) is still the lock: two writers that meet it while an earlier writer
// holds it both wait, neither replaces it and writes beside the holder.
TEST_F(EventLogTest, TwoWritersMeetingABadLockFileWaitForItsHolder) {
  struct Row {
    const char* name;
    bool others_read;  // mode 0644, as an older writer left it
    bool other_owner;  // owned by another user
  };
  const Row rows[] = {{"open to others", true, false}, {"another user's", false, true}};
  for (const auto& row : rows) {
    fs::remove_all(root_ / "eventlog");
    ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok()) << row.name;
    fs::path lock_file;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "eventlog")) {
      if (entry.path().filename() == "System.lock") lock_file = entry.path();
    }
    ASSERT_FALSE(lock_file.empty()) << row.name;
    if (row.others_read) {
      ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
    }
    if (row.other_owner) {
      ASSERT_EQ(::chown(lock_file.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(lock_file.c_str(), &before), 0);
    UniqueFd holder(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    std::string outcomes[2];
    const auto write = [this](std::uint16_t id) {
      auto written = log().write("System", event("p", id, 0s));
      return written.ok() ? std::string("ok") : written.error().code;
    };
    std::thread first([&] { outcomes[0] = write(2); });
    std::thread second([&] { outcomes[1] = write(3); });
    vx::testing::join_within_limit(first, "the first writer");
    vx::testing::join_within_limit(second, "the second writer");
    EXPECT_EQ(outcomes[0], "timeout") << row.name << ": a writer held the lock beside its holder";
    EXPECT_EQ(outcomes[1], "timeout") << row.name << ": a writer held the lock beside its holder";
    EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"1"})) << row.name;
    struct stat after {};
    ASSERT_EQ(::stat(lock_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << row.name << ": the lock file was replaced";

    holder.reset();
    std::thread third([&] { outcomes[0] = write(4); });
    std::thread fourth([&] { outcomes[1] = write(5); });
    vx::testing::join_within_limit(third, "the third writer");
    vx::testing::join_within_limit(fourth, "the fourth writer");
    EXPECT_EQ(outcomes[0] + outcomes[1], "okok") << row.name;
    EXPECT_EQ(ids({"System", "", {}, 0, "", {}}).size(), 3u) << row.name;
  }
}

// The lock folder is the owner's alone or no event is written; what stands
// there is never replaced (an earlier writer may hold a lock inside it).
TEST_F(EventLogTest, ALockFolderOthersCouldEnterIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Row rows[] = {
      {"open to others", [](const fs::path& locks) { ASSERT_EQ(::chmod(locks.c_str(), 0755), 0); }},
      {"another user's", [](const fs::path& locks) { ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0); }},
      {"a link to a private folder",
       [](const fs::path& locks) {
         fs::rename(locks, locks.parent_path() / "elsewhere");
         fs::create_directory_symlink(locks.parent_path() / "elsewhere", locks);
       }},
  };
  for (const auto& row : rows) {
    fs::remove_all(root_ / "eventlog");
    ASSERT_TRUE(log().write("System", event("p", 1, 1min)).ok()) << row.name;
    const fs::path locks = root_ / "eventlog" / "locks";
    row.spoil(locks);
    struct stat before {};
    ASSERT_EQ(::lstat(locks.c_str(), &before), 0);
    auto refused = log().write("System", event("p", 2, 0s));
    ASSERT_FALSE(refused.ok()) << row.name;
    EXPECT_EQ(refused.error().code, "event_log_io") << row.name;
    EXPECT_NE(refused.error().message.find(locks.string()), std::string::npos) << refused.error().message;
    struct stat after {};
    ASSERT_EQ(::lstat(locks.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
    EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), (std::vector<std::string>{"1"})) << row.name;
  }
}

// Whatever the writer's umask, the folder and the channels are readable by
// all and the lock folder the owner's alone, as a trim leaves them.
TEST_F(EventLogTest, ModesDoNotFollowTheUmask) {
  const mode_t earlier = ::umask(077);
  auto written = log().write("System", event("p", 1, 0s));
  ::umask(earlier);
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::pair<fs::path, unsigned> modes[] = {
      {root_ / "eventlog", 0755}, {root_ / "eventlog" / "System.events", 0644}, {root_ / "eventlog" / "locks", 0700}};
  for (const auto& [path, mode] : modes) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, mode) << path;
  }
}

// Lines of the writer's own format up to 100 bytes under the channel's
// bound, so that any event passes it.
void fill_channel(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  const auto line = [](std::size_t pad) {
    return R"({"provider":"fill","eventId":9,"level":4,"timeCreated":1,"data":[["pad",")" + std::string(pad, 'f') +
           "\"]]}\n";
  };
  const std::size_t frame = line(0).size();
  std::uint64_t size = 0;
  while (size + 2 * (frame + 1000) < kEventChannelLimitBytes) {
    out << line(1000);
    size += frame + 1000;
  }
  out << line(kEventChannelLimitBytes - 100 - size - frame);
}

// Log lines from any thread.
class LogLines {
 public:
  LogLines() {
    log::add_sink([this](const log::Record& record) {
      std::lock_guard hold(mutex_);
      lines_.push_back(log::format_line(record));
    });
  }
  ~LogLines() { log::reset_sinks(); }
  std::vector<std::string> lines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An event that was appended is written, whatever the trim after it does:
// here every flush fails, so the channel stays long, the failure has a line
// of its own, and the call succeeds (a supervisor must not log the event as
// dropped).
TEST_F(EventLogTest, AnAppendedEventIsWrittenWhenItsTrimFails) {
  const fs::path file = root_ / "eventlog" / "System.events";
  fill_channel(file);
  LogLines logged;
  std::optional<Status> written;
  const auto refused = vx::testing::fail_syscalls_while({__NR_fsync, __NR_fdatasync}, EIO, [&] {
    written = log().write("System", event("p", 1, 0s, {{"pad", std::string(300, 'x')}}));
  });
  ASSERT_TRUE(refused.ok()) << refused.error().message;
  ASSERT_TRUE(written && written->ok()) << (written ? written->error().message : "");
  EXPECT_GT(fs::file_size(file), kEventChannelLimitBytes) << "the trim went through after all";
  EXPECT_EQ(ids({"System", "p", {}, 0, "", {}}), (std::vector<std::string>{"1"}));
  const auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("WARN event_log: channel not trimmed channel=System error="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Input/output error"), std::string::npos) << lines[0];
  for (const auto& entry : fs::directory_iterator(root_ / "eventlog")) {
    EXPECT_NE(entry.path().extension(), ".trim") << "left behind: " << entry.path();
  }
}

// A trim on a slow disk (its flushes held here until the test lets them go)
// holds up no other writer: an event written meanwhile is written at once,
// and the trimmed channel keeps it.
TEST_F(EventLogTest, ATrimWaitingOnTheDiskHoldsUpNoOtherWriter) {
  const fs::path file = root_ / "eventlog" / "System.events";
  fill_channel(file);
  std::optional<Status> trimmer_wrote;
  bool flushed = false;
  const auto held = vx::testing::hold_syscalls_while(
      {__NR_fsync, __NR_fdatasync},
      [&] { trimmer_wrote = log().write("System", event("trimmer", 1, 0s, {{"pad", std::string(300, 'x')}})); },
      [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
        if (!flushed) {
          flushed = true;
          // The trimmer waits on the disk now.
          auto meanwhile = log().write("System", event("meanwhile", 2, 0s));
          EXPECT_TRUE(meanwhile.ok()) << meanwhile.error().message;
        }
        calls.let_go(call);
      });
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_TRUE(flushed) << "the trim never flushed";
  ASSERT_TRUE(trimmer_wrote && trimmer_wrote->ok()) << (trimmer_wrote ? trimmer_wrote->error().message : "");
  EXPECT_LE(fs::file_size(file), kEventChannelLimitBytes);
  EXPECT_EQ(ids({"System", "trimmer", {}, 0, "", {}}), (std::vector<std::string>{"1"}));
  EXPECT_EQ(ids({"System", "meanwhile", {}, 0, "", {}}), (std::vector<std::string>{"2"}));
}

// The queued writer keeps the order of its events and writes what waits
// before it goes.
TEST_F(EventLogTest, TheQueuedWriterKeepsItsOrder) {
  {
    QueuedEventWriter writer(log());
    for (std::uint16_t id = 1; id <= 20; ++id) writer.post("System", event("p", id, 0s));
  }
  std::vector<std::string> expected;
  for (int id = 20; id >= 1; --id) expected.push_back(std::to_string(id));
  EXPECT_EQ(ids({"System", "", {}, 0, "", {}}), expected);
}

// A channel keeps its newest half once it passes 1 MiB, whole records only.
TEST_F(EventLogTest, AFullChannelKeepsItsNewestRecords) {
  const std::string padding(1000, 'p');
  for (int i = 0; i < 1200; ++i) {
    auto written = log().write("System", event("p", static_cast<std::uint16_t>(i), 0s, {{"pad", padding}}));
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
  EXPECT_LE(fs::file_size(root_ / "eventlog" / "System.events"), kEventChannelLimitBytes);
  const auto kept = ids({"System", "", {}, 0, "", {}});
  ASSERT_GT(kept.size(), 400u);
  EXPECT_EQ(kept.front(), "1199");
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(std::stoi(kept[i]), std::stoi(kept[i - 1]) - 1);
}

// Supervisors in other processes write the same channel: no record is lost or torn.
TEST_F(EventLogTest, WritersInSeveralProcessesKeepEveryRecordWhole) {
  constexpr int kWriters = 4, kEach = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (!log().write("System", event("w" + std::to_string(w), static_cast<std::uint16_t>(i), 0s)).ok()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    const int status = vx::testing::wait_child_within_limit(child, "a writing process");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = ids({"System", "", {}, 0, "", {}});
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(std::count(all.begin(), all.end(), "file_corrupt"), 0);
  EXPECT_EQ(ids({"System", "w2", {}, 0, "", {}}).size(), static_cast<std::size_t>(kEach));
}

TEST_F(EventLogTest, RenderingWritesVariantsThenTheirTexts) {
  auto context = EventRenderContext::create({"Event/System/EventID", "Event/System/Level",
                                             "Event/System/TimeCreated/@SystemTime",
                                             "Event/EventData/Data[@Name='param1']",
                                             "Event/EventData/Data[@Name='missing']", "Event/System/Provider/@Name"});
  ASSERT_TRUE(context.ok());
  EventRecord record = event("Pé", 7036, 0s, {{"param1", "ab"}});
  record.level = 4;

  std::vector<std::uint8_t> small(100, 0xAA);
  auto short_of = context->render(record, small);
  EXPECT_EQ(short_of.error, kEventErrorInsufficientBuffer);
  EXPECT_EQ(short_of.used, 6 * 16 + 6 + 6u) << "six variants, \"ab\" and \"Pé\" with their NULs";
  EXPECT_EQ(small, std::vector<std::uint8_t>(100, 0xAA)) << "a buffer too small is left as it was";

  std::vector<std::uint8_t> buffer(1024, 0);
  auto done = context->render(record, buffer);
  ASSERT_EQ(done.error, 0);
  EXPECT_EQ(done.count, 6u);
  EXPECT_EQ(done.used, short_of.used);
  const auto id = read_event_variant(buffer, 0);
  EXPECT_EQ(id->type, EventVariantType::uint16);
  EXPECT_EQ(id->value, 7036u);
  EXPECT_EQ(read_event_variant(buffer, 1)->type, EventVariantType::byte);
  EXPECT_EQ(read_event_variant(buffer, 1)->value, 4u);
  EXPECT_EQ(read_event_variant(buffer, 2)->type, EventVariantType::file_time);
  EXPECT_EQ(read_event_variant(buffer, 2)->value, record.time_created);
  const auto text = read_event_variant(buffer, 3);
  ASSERT_EQ(text->type, EventVariantType::string);
  EXPECT_EQ(text->value, 96u) << "the first text follows the variants";
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 96, buffer.begin() + 102),
            (std::vector<std::uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(read_event_variant(buffer, 4)->type, EventVariantType::null) << "a value the event lacks";
  EXPECT_EQ(read_event_variant(buffer, 5)->value, 102u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 102, buffer.begin() + 108),
            (std::vector<std::uint8_t>{'P', 0, 0xE9, 0, 0, 0}));
  EXPECT_FALSE(read_event_variant(buffer, 64).has_value());

  for (const char* path : {"Event/System/Bogus", "Event/EventData/Data[@Name='a'b']", "Event/EventData/Data[@Name='']"}) {
    auto refused = EventRenderContext::create({path});
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(event_error_number(refused.error()), kEventErrorInvalidParameter);
  }
}

TEST(EventLogFolder, SitsBesideTheServiceManagersFolderUnlessNamed) {
  ::unsetenv("VANTORIX_EVENT_LOG_DIR");
  EXPECT_EQ(event_log_folder_beside("/x/state/services"), fs::path("/x/state/eventlog"));
  ::setenv("VANTORIX_EVENT_LOG_DIR", "/y/events", 1);
  EXPECT_EQ(event_log_folder_beside("/x/state/services"), fs::path("/y/events"));
  ::setenv("VANTORIX_EVENT_LOG_DIR", "relative", 1);
  EXPECT_EQ(event_log_folder_beside("/x/state/services"), fs::path("/x/state/eventlog"));
  ::unsetenv("VANTORIX_EVENT_LOG_DIR");
  EXPECT_EQ(file_time_of(std::chrono::system_clock::time_point{}), kFileTimeUnixEpoch);
  EXPECT_EQ(file_time_of(std::chrono::system_clock::time_point{} + 1s), kFileTimeUnixEpoch + 10000000);
}

}  // namespace
}  // namespace vx::platform
