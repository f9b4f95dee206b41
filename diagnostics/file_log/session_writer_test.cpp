// The writer's file steps on real folders: records, segment headers,
// rotation, retention (dated by headers and by `touch -d`), the capping of
// earlier-layout files, links refused, the listing and the tail.
#include "diagnostics/file_log/session_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::file_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both ids have the 36-character UUID form that is_session_id accepts, so a folder named by either
// counts as a session. The fixture's writer owns kSession, so files under kEarlier belong to an
// earlier session.
const std::string kSession = "0b3c5a52-1f0e-4d7a-9c1e-6f2a8b9d4e31";
const std::string kEarlier = "7d2f9e10-3c4b-4a5d-8e6f-1a2b3c4d5e6f";

// Gives the unit a segment header holds, milliseconds since the epoch. An age reaching back before
// 1970 would wrap in the unsigned cast, so keep ages small.
std::uint64_t ms_ago(std::chrono::system_clock::duration age) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() - age).time_since_epoch())
          .count());
}

// The ASSERT returns from this helper only. When the tool fails, the test is marked failed but its
// body goes on with an undated file, so later failures may just follow from this one.
void touch(const fs::path& path, const std::string& when) {
  auto outcome = testing::run_tool("touch", {"-d", when, path.string()});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.standard_error;
}

class WriterFixture : public ::testing::Test {
 protected:
  // The three fields must agree, since the writer gets its root from sessions_folder and its
  // segment from active_segment. The session folder is made but app.log is not, and legacy_root
  // stays unset, so earlier-layout files are looked for in root() alone.
  void SetUp() override {
    writer.session_id = kSession;
    writer.sessions_folder = root() / "sessions";
    writer.active_segment = root() / "sessions" / kSession / "app.log";
    fs::create_directories(writer.active_segment.parent_path());
  }
  fs::path root() const { return dir.path() / "logs"; }
  fs::path session_file(const std::string& id, const char* name) const { return root() / "sessions" / id / name; }
  // The header carries kSession even for a file placed under kEarlier. The retention tests count
  // on the header's time being used all the same, because every file written here has a fresh
  // modification time.
  void segment(const fs::path& path, std::uint64_t start_ms, std::string_view body = "line\n") {
    (void)testing::write_text_file(path, segment_header(kSession, start_ms) + std::string(body));
  }

  testing::TempDir dir{"vx-file-log"};
  SessionLogWriter writer;
};

// A record holds at most 8192 bytes, line feed included. 8191 letters plus the feed just fit, and
// a feed already present is not doubled. One letter more is cut to 8179 bytes, and the 13 bytes of
// " [truncated]\n" bring it back to 8192.
TEST(SessionRecord, LineFeedsAndCuts) {
  struct Case {
    std::string line;
    std::size_t record_bytes;
    bool truncated;
  };
  // Shows that a cut never splits a character: 8179 is not a multiple of 3, so the cut falls back
  // to 2726 whole characters, 8178 bytes, and the record ends at 8191.
  std::string three_byte;
  for (int i = 0; i < 3000; ++i) three_byte += "\xE2\x82\xAC";  // 9000 bytes
  const Case cases[] = {
      {"", 1, false},
      {"plain", 6, false},
      {std::string(8191, 'a'), 8192, false},
      {std::string(8191, 'a') + "\n", 8192, false},
      {std::string(8192, 'a'), 8179 + 13, true},
      {std::string(8192, 'a') + "\n", 8179 + 13, true},
      {three_byte, 8178 + 13, true},
  };
  for (const auto& c : cases) {
    bool truncated = false;
    auto record = make_session_record(c.line, truncated);
    EXPECT_EQ(record.size(), c.record_bytes) << c.line.size();
    EXPECT_EQ(truncated, c.truncated) << c.line.size();
    EXPECT_EQ(record.back(), '\n');
    if (c.truncated) {
      EXPECT_TRUE(record.ends_with(" [truncated]\n"));
    }
  }
}

// Blanks may be tabs or repeated, and the id may be upper case, but the line feed is required and
// must come within the first 128 bytes; the row of 130 spaces has it too late. 9223372036855 ms
// fits 64 bits, yet as nanoseconds it is just above the signed 64-bit maximum of
// 9223372036854775807, so it must be refused and not wrap.
TEST(SegmentHeader, ReadsOnlyWellFormedFirstLines) {
  const std::string id = kSession;
  struct Case {
    std::string bytes;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"FILE_LOG_SEGMENT " + id + " 1718100000000\nrest", 1718100000000},
      {"FILE_LOG_SEGMENT\t" + id + "  +42\n", 42},
      {"FILE_LOG_SEGMENT " + id + " 0\n", 0},
      {"FILE_LOG_SEGMENT " + std::string("0B3C5A52-1F0E-4D7A-9C1E-6F2A8B9D4E31") + " 7\n", 7},
      {"FILE_LOG_SEGMENT " + id + " 1718100000000", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " 17181x\n", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " -5\n", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " +\n", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " 99999999999999999999\n", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " 9223372036855\n", std::nullopt},
      {"FILE_LOG_SEGMENT " + id + " 1 extra\n", std::nullopt},
      {"FILE_LOG_SEGMENTS " + id + " 1\n", std::nullopt},
      {"FILE_LOG_SEGMENT 0b3c5a521f0e4d7a9c1e6f2a8b9d4e31 1\n", std::nullopt},
      {std::string(130, ' ') + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto start = parse_segment_header(c.bytes);
    // An ASSERT, because the next check dereferences the result: once both sides agree, a row with
    // a time has a start to read.
    ASSERT_EQ(start.has_value(), c.ms.has_value()) << c.bytes;
    if (c.ms) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count(), *c.ms);
    }
  }
}

TEST_F(WriterFixture, SegmentWithoutHeaderIsDatedByItsModificationTime) {
  const auto path = session_file(kEarlier, "app.log");
  (void)testing::write_text_file(path, "no header here\n");
  // The zone is spelled out so the expected 1583298367 seconds hold whatever the machine's local
  // zone is.
  touch(path, "2020-03-04 05:06:07 UTC");
  auto start = read_segment_start(path);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(start->time_since_epoch()).count(), 1583298367);
}

// Three stored files, 1, 2 and 3 hours old, are all young, so only the limit of two can remove
// one. The limit spans sessions, and the active segment does not use up a place: it stays along
// with two others.
TEST_F(WriterFixture, RetentionKeepsTheTwoNewestYoungFiles) {
  segment(writer.active_segment, ms_ago(0s));
  segment(session_file(kSession, "app.log.1"), ms_ago(1h));
  segment(session_file(kEarlier, "app.log"), ms_ago(2h));
  segment(session_file(kEarlier, "app.log.1"), ms_ago(3h));
  ASSERT_TRUE(prune_session_logs(writer).ok());
  EXPECT_TRUE(fs::exists(writer.active_segment));
  EXPECT_TRUE(fs::exists(session_file(kSession, "app.log.1")));
  EXPECT_TRUE(fs::exists(session_file(kEarlier, "app.log")));
  EXPECT_FALSE(fs::exists(session_file(kEarlier, "app.log.1")));
}

// Only two stored files exist here, within the number kept, so their deletion can come from age
// alone. One is dated by modification time, the other by a header of seven days and one hour. A
// folder whose name is not a session id is neither listed nor removed.
TEST_F(WriterFixture, FilesAWeekOldGoAndEmptyEarlierSessionFoldersWithThem) {
  (void)testing::write_text_file(root() / "app.log", "legacy\n");
  touch(root() / "app.log", "8 days ago");
  segment(session_file(kEarlier, "app.log"), ms_ago(std::chrono::hours(24 * 7 + 1)));
  (void)testing::write_text_file(root() / "sessions" / "not-a-session" / "app.log", "kept\n");
  fs::create_directories(root() / "sessions" / "c8d9e0f1-a2b3-4c5d-8e7f-901234567890");
  ASSERT_TRUE(prune_session_logs(writer).ok());
  EXPECT_FALSE(fs::exists(root() / "app.log"));
  EXPECT_FALSE(fs::exists(root() / "sessions" / kEarlier));
  EXPECT_FALSE(fs::exists(root() / "sessions" / "c8d9e0f1-a2b3-4c5d-8e7f-901234567890"));
  EXPECT_TRUE(fs::exists(root() / "sessions" / "not-a-session" / "app.log"));
  EXPECT_TRUE(fs::exists(writer.active_segment.parent_path())) << "the current folder stays even when empty";
}

// Each deletion, look and removal of the retention step is returned when it
// fails, also when what it acts on went or changed after the listing (the
// call is held while the test changes the folder, then goes on).
TEST_F(WriterFixture, RetentionReturnsTheFirstFailedDeletionLookOrRemoval) {
  const fs::path older = session_file(kEarlier, "app.log");
  const fs::path oldest = session_file(kEarlier, "app.log.1");
  const fs::path empty_folder = root() / "sessions" / "c8d9e0f1-a2b3-4c5d-8e7f-901234567890";
  struct Row {
    const char* name;
    long number;          // the held call
    fs::path path;        // its path argument
    // Calls are counted per row, by number and path together. The folder row holds the second
    // look, so the first one passes and the folder disappears between the two.
    int occurrence;       // which call on that path (1: the first)
    std::function<void()> meanwhile;  // done while the call is held
    int answer;           // 0: the call goes on; else it fails with this errno
    std::string message;
  };
  // The first four rows change the folder and let the kernel give the real error. The last changes
  // nothing and injects EEXIST, which POSIX allows rmdir to return for a folder that is not empty,
  // so it must be reported like ENOTEMPTY.
  const Row rows[] = {
      {"a file to delete is gone", __NR_unlink, older, 1, [&] { fs::remove(older); }, 0,
       "No such file or directory (os error 2)"},
      {"an earlier folder is gone at its look", __NR_newfstatat, empty_folder, 2, [&] { fs::remove(empty_folder); }, 0,
       "No such file or directory (os error 2)"},
      {"an empty folder took a file", __NR_rmdir, empty_folder, 1,
       [&] { (void)testing::write_text_file(empty_folder / "late", "x"); }, 0, "Directory not empty (os error 39)"},
      {"an empty folder is gone", __NR_rmdir, empty_folder, 1, [&] { fs::remove(empty_folder); }, 0,
       "No such file or directory (os error 2)"},
      {"a removal the file system answers EEXIST", __NR_rmdir, empty_folder, 1, [] {}, EEXIST,
       "File exists (os error 17)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a rebuilt tree, because the row before may have deleted files or left
    // "late" in the empty folder.
    fs::remove_all(root() / "sessions");
    fs::create_directories(writer.active_segment.parent_path());
    segment(writer.active_segment, ms_ago(0s));
    // Both files are past the age limit, so both are due for deletion. They are taken newest
    // first, which is why a failure on the 8-day file must leave the 9-day one in place.
    segment(older, ms_ago(std::chrono::hours(24 * 8)));
    segment(oldest, ms_ago(std::chrono::hours(24 * 9)));
    fs::create_directories(empty_folder);

    std::optional<LogStatus> pruned;
    int seen = 0;
    bool met = false;
    // The first function runs the retention step; the second is handed each held call with this
    // number and has to answer it, by letting it go or by failing it.
    auto held = testing::hold_syscalls_while(
        {row.number}, [&] { pruned = prune_session_logs(writer); },
        [&](const testing::HeldSyscalls& calls, const testing::HeldSyscalls::Call& call) {
          // newfstatat takes the folder descriptor first and the path second, while unlink and
          // rmdir take the path first. The pointer can be read directly because the step runs in
          // this process.
          const auto* path = reinterpret_cast<const char*>(call.arguments[row.number == __NR_newfstatat ? 1 : 0]);
          // The order of the conditions matters: seen goes up only when the path matches, so calls
          // on other paths do not shift the occurrence. Those calls are let go at once.
          if (path == nullptr || fs::path(path) != row.path || ++seen != row.occurrence) return calls.let_go(call);
          met = true;
          row.meanwhile();
          if (row.answer != 0) return calls.fail(call, row.answer);
          calls.let_go(call);
        });
    ASSERT_TRUE(held.ok()) << held.error().message;
    // Without this check a row could pass on an error that came from somewhere else, with the
    // planned change never made.
    ASSERT_TRUE(met) << "the call to hold never came";
    ASSERT_TRUE(pruned.has_value());
    EXPECT_FALSE(pruned->ok());
    // An ok result has no error to read, so the row stops here, already marked failed, and the
    // next rows still run.
    if (pruned->ok()) continue;
    EXPECT_EQ(pruned->error().message, row.message);
    if (row.number == __NR_unlink) {
      EXPECT_TRUE(fs::exists(oldest)) << "the rest of the list is left alone";
      EXPECT_TRUE(fs::exists(empty_folder)) << "no folder is removed after a failed deletion";
    }
  }
}

// Everything here would be deleted if it were followed: the link's target is 30 days old, and the
// linked session folder holds a file with a segment's name. Links and the FIFO are passed over
// without an error, so the step still succeeds.
TEST_F(WriterFixture, RetentionNeverDeletesThroughLinksOrSpecialFiles) {
  testing::TempDir outside{"vx-outside"};
  (void)testing::write_text_file(outside.path() / "app.log", "not ours\n");
  touch(outside.path() / "app.log", "30 days ago");
  fs::create_directories(root());
  fs::create_symlink(outside.path() / "app.log", root() / "app.log");
  ASSERT_EQ(::mkfifo((root() / "app.log.1").c_str(), 0600), 0);
  fs::create_symlink(outside.path(), root() / "sessions" / kEarlier);
  ASSERT_TRUE(prune_session_logs(writer).ok());
  EXPECT_TRUE(fs::exists(outside.path() / "app.log"));
  EXPECT_TRUE(fs::is_symlink(root() / "app.log"));
  EXPECT_TRUE(fs::is_fifo(root() / "app.log.1"));
  EXPECT_TRUE(fs::is_symlink(root() / "sessions" / kEarlier));
}

TEST_F(WriterFixture, LinksOnTheWayAreRefused) {
  testing::TempDir outside{"vx-outside"};
  // The link dangles on purpose. An open that followed it while creating app.log would make
  // target.log outside, which the check on that file below would show.
  fs::create_symlink(outside.path() / "target.log", writer.active_segment);
  auto opened = open_active_segment(writer);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "session_path_is_link");
  auto tail = read_session_log_tail(writer, 100);
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().message, "session_path_is_link");
  EXPECT_FALSE(fs::exists(outside.path() / "target.log"));

  auto linked_root = bind_writer_legacy_root(writer, dir.path() / "legacy-link");
  EXPECT_TRUE(linked_root.ok()) << "a root that does not exist passes";
  fs::create_symlink(outside.path(), dir.path() / "legacy-link2");
  auto refused = bind_writer_legacy_root(writer, dir.path() / "legacy-link2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "session_path_is_link");
}

// Rotation only renames, so app.log is missing afterwards until open_active_segment creates it
// with a new header. The second round starts with all three names present: "oldest" is dropped,
// "first" moves from .1 to .2, and "second" takes .1.
TEST_F(WriterFixture, RotationShiftsTheSegmentsAndStartsAFreshOne) {
  segment(writer.active_segment, ms_ago(0s), "first\n");
  ASSERT_TRUE(rotate_active_segment(writer).ok());
  EXPECT_TRUE(testing::read_text_file(session_file(kSession, "app.log.1")).ends_with("first\n"));
  EXPECT_FALSE(fs::exists(writer.active_segment));
  auto opened = open_active_segment(writer);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(testing::read_text_file(writer.active_segment).starts_with("FILE_LOG_SEGMENT " + kSession + " "));

  segment(writer.active_segment, ms_ago(0s), "second\n");
  segment(session_file(kSession, "app.log.2"), ms_ago(1s), "oldest\n");
  ASSERT_TRUE(rotate_active_segment(writer).ok());
  EXPECT_TRUE(testing::read_text_file(session_file(kSession, "app.log.2")).ends_with("first\n"));
  EXPECT_TRUE(testing::read_text_file(session_file(kSession, "app.log.1")).ends_with("second\n"));
}

TEST_F(WriterFixture, WriteStepRotatesBySizeAtExactlyTwoMebibytes) {
  const std::string header = segment_header(kSession, ms_ago(0s));
  // Header and body come to exactly 2097000 bytes. The 152-byte record fills the segment to
  // 2097152, which is still allowed; the next two bytes would pass the limit, so the segment is
  // rotated before they are written.
  std::string body(2097000 - header.size() - 1, 'x');
  body += '\n';
  (void)testing::write_text_file(writer.active_segment, header + body);
  const std::vector<std::string> fits = {std::string(151, 'a') + "\n"};
  ASSERT_TRUE(write_session_records(writer, fits).ok());
  EXPECT_EQ(fs::file_size(writer.active_segment), 2097152u);
  EXPECT_FALSE(fs::exists(session_file(kSession, "app.log.1")));
  const std::vector<std::string> one_more = {"b\n"};
  ASSERT_TRUE(write_session_records(writer, one_more).ok());
  EXPECT_EQ(fs::file_size(session_file(kSession, "app.log.1")), 2097152u);
  EXPECT_TRUE(testing::read_text_file(writer.active_segment).ends_with("\nb\n"));
}

TEST_F(WriterFixture, WriteStepRotatesASegmentAWeekOld) {
  // One hour short of seven days, the segment is still appended to. The record is handed over
  // without a line feed, and the write step adds it.
  segment(writer.active_segment, ms_ago(std::chrono::hours(24 * 7 - 1)), "young\n");
  const std::vector<std::string> records = {"new"};
  ASSERT_TRUE(write_session_records(writer, records).ok());
  EXPECT_TRUE(testing::read_text_file(writer.active_segment).ends_with("young\nnew\n"));

  // Rotated, the week-old segment is at once too old to keep.
  segment(writer.active_segment, ms_ago(std::chrono::hours(24 * 7)), "old\n");
  ASSERT_TRUE(write_session_records(writer, records).ok());
  EXPECT_FALSE(fs::exists(session_file(kSession, "app.log.1")));
  auto now = testing::read_text_file(writer.active_segment);
  EXPECT_TRUE(now.starts_with("FILE_LOG_SEGMENT ")) << now;
  EXPECT_TRUE(now.ends_with("\nnew\n"));

  // A damaged header dates the segment by its file: a fresh file stays.
  (void)testing::write_text_file(writer.active_segment, "FILE_LOG_SEGMENT damaged\nline\n");
  ASSERT_TRUE(write_session_records(writer, records).ok());
  EXPECT_TRUE(testing::read_text_file(writer.active_segment).starts_with("FILE_LOG_SEGMENT damaged\n"));
}

TEST_F(WriterFixture, WriterCutsRecordsItWasHandedWhole) {
  // The write step applies the record rules itself: the empty record becomes a bare line feed, and
  // the 9000 letters are cut to 8179 plus the mark. Only the second raises truncated_events.
  const std::vector<std::string> records = {"", std::string(9000, 'z')};
  ASSERT_TRUE(write_session_records(writer, records).ok());
  auto text = testing::read_text_file(writer.active_segment);
  auto body = text.substr(text.find('\n') + 1);
  EXPECT_EQ(body, "\n" + std::string(8179, 'z') + " [truncated]\n");
  EXPECT_EQ(writer.counters.truncated_events, 1u);
}

// Returns exactly the bytes asked for, so the last line is usually cut short and has no line feed.
// The running number makes lines distinct, and the changing length keeps line starts off any
// regular offset.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " " + std::string(i % 97, 'q') + "\n";
  out.resize(bytes);
  return out;
}

TEST_F(WriterFixture, LegacyFilesAreCappedToTheirLastWholeLines) {
  const fs::path exact = root() / "app.log";
  const fs::path over = root() / "app.log.1";
  (void)testing::write_text_file(exact, numbered_lines(2097152));
  std::string original = numbered_lines(2097153 + 40000);
  // A line longer than a record near the end is left out whole.
  const std::string overlong(9000, 'L');
  original += overlong + "\nlast whole line\npartial";
  (void)testing::write_text_file(over, original);
  // An old date makes a lost one visible, since a rewritten file would otherwise carry the current
  // time. Earlier-layout files are dated by modification time, so without restoring it a capping
  // would make an old log look new to retention.
  touch(over, "2 hours ago");
  const auto mtime = fs::last_write_time(over);
  (void)testing::write_text_file(root() / ".file-log-migration.part", "stale");

  ASSERT_TRUE(migrate_legacy_log(writer).ok());
  EXPECT_EQ(fs::file_size(exact), 2097152u);
  auto capped = testing::read_text_file(over);
  EXPECT_TRUE(capped.starts_with("[file-log legacy truncated]\n"));
  EXPECT_LE(capped.size(), 2097152u);
  // The closing "partial" has no line feed, so it is not a whole line and is dropped.
  EXPECT_TRUE(capped.ends_with("\nlast whole line\n"));
  EXPECT_EQ(capped.find(overlong), std::string::npos);
  // Every copied line is a whole line of the original's end.
  auto body = capped.substr(28);
  // The last line is taken off before the search because the overlong line stood in front of it in
  // the original. Only the text before that gap is one unbroken piece there.
  EXPECT_NE(original.find(body.substr(0, body.size() - std::string("last whole line\n").size())), std::string::npos);
  EXPECT_EQ(fs::last_write_time(over), mtime);
  EXPECT_FALSE(fs::exists(root() / ".file-log-migration.part"));
  // The file of exactly 2097152 bytes is within the limit, so it is neither rewritten nor counted.
  EXPECT_EQ(writer.counters.truncated_legacy_files, 1u);
}

// An earlier-layout file the user cannot read: of 2 MiB or less only its
// size is read, so it is left as it is and nothing fails; a larger one fails
// as a capping does, with the "legacy_log_migration: " prefix. Run as another
// user (the files are root's), since root reads whatever the mode says.
TEST_F(WriterFixture, AnUnreadableLegacyFileFailsOnlyWhenItMustBeCapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  constexpr uid_t kOther = 65534;
  const struct {
    std::uint64_t size;
    const char* expected;  // the migration's answer
  } cases[] = {{2097152, ""}, {2097153, "legacy_log_migration: Permission denied (os error 13)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The previous row's log goes first, so that the new one is written after the ownership change
    // and stays root's. The folders belong to the other user, who can therefore create files in
    // them; only reading the log is denied.
    fs::remove(root() / "app.log");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0);
    }
    // The recursive walk does not visit the folder it starts from, so that one is changed
    // separately.
    ASSERT_EQ(::chown(dir.path().c_str(), kOther, kOther), 0);
    (void)testing::write_text_file(root() / "app.log", numbered_lines(c.size));
    ASSERT_EQ(::chmod((root() / "app.log").c_str(), 0600), 0) << "root's, unreadable to the other user";
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(answer[0]);
      // The group is changed first, because after setuid the process no longer has the right to
      // change it. Exit code 2 tells a failed switch apart from a migration error, which travels
      // through the pipe.
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) _exit(2);
      auto st = migrate_legacy_log(writer);
      const std::string text = st.ok() ? "" : st.error().message;
      (void)!::write(answer[1], text.data(), text.size());
      // _exit skips the destructors and exit handlers the child copied from the test process, so
      // the fixture and the test runner finish only in the parent.
      _exit(0);
    }
    ::close(answer[1]);
    std::string got;
    char buffer[256];
    // The loop ends when no write end of the pipe is left: the parent has closed its own, and the
    // child's goes when it exits. An empty answer means success, so the exit status is checked as
    // well.
    for (ssize_t n;
         (n = vx::testing::read_within_limit(answer[0], buffer, sizeof buffer, "the other user's answer")) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(answer[0]);
    const int status = vx::testing::wait_child_within_limit(child, "the other user's migration");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fs::file_size(root() / "app.log"), c.size) << "left as it was";
    EXPECT_FALSE(fs::exists(root() / ".file-log-migration.part"));
  }
}

// The log is one byte over the limit, so the temporary file is really needed. A stale regular file
// under that name is no obstacle, but a link stops the capping before the log is changed or the
// link's target is created.
TEST_F(WriterFixture, CappingRefusesALinkedTemporaryFile) {
  testing::TempDir outside{"vx-outside"};
  (void)testing::write_text_file(root() / "app.log", numbered_lines(2097153));
  fs::create_symlink(outside.path() / "x", root() / ".file-log-migration.part");
  auto st = migrate_legacy_log(writer);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "session_path_is_link");
  EXPECT_EQ(fs::file_size(root() / "app.log"), 2097153u);
  EXPECT_FALSE(fs::exists(outside.path() / "x"));
}

// The segments are written moments apart, so only their headers give them this order, while the
// earlier-layout file is placed by its modification time. Listing does not apply the limit of two:
// all three stored files appear.
TEST_F(WriterFixture, ListingPutsTheActiveSegmentFirstThenNewestFirst) {
  segment(writer.active_segment, ms_ago(0s));
  segment(session_file(kSession, "app.log.1"), ms_ago(1h));
  segment(session_file(kEarlier, "app.log"), ms_ago(2h));
  (void)testing::write_text_file(root() / "app.log", "legacy\n");
  touch(root() / "app.log", "3 hours ago");
  auto files = list_session_log_files(writer);
  ASSERT_TRUE(files.ok());
  const std::vector<fs::path> expected = {writer.active_segment, session_file(kSession, "app.log.1"),
                                          session_file(kEarlier, "app.log"), root() / "app.log"};
  EXPECT_EQ(*files, expected);
}

// The cap counts bytes read, not bytes returned. The last 2097152 bytes include two invalid ones,
// and each becomes a three-byte replacement character, so the text is 4 bytes longer than the cap.
// With a limit of 4, the bytes "nd", FF and FE give 8 bytes.
TEST_F(WriterFixture, TailIsCappedAndDecodedLossily) {
  std::string body = std::string(3 * 1024 * 1024, 'a') + "end\xff\xfe";
  (void)testing::write_text_file(writer.active_segment, body);
  auto tail = read_session_log_tail(writer, 10 * 1024 * 1024);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->size(), 2097152 - 2 + 6u);
  EXPECT_TRUE(tail->ends_with("end\xEF\xBF\xBD\xEF\xBF\xBD"));
  auto short_tail = read_session_log_tail(writer, 4);
  ASSERT_TRUE(short_tail.ok());
  EXPECT_EQ(*short_tail, "nd\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vx::diagnostics::file_log
