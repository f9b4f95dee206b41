/*
 * Exercises registration, planning and reading against real folders, links, a FIFO and renamed
 * files on disk. Small helpers register one path, plan it and collect the lines that its reading
 * hands out, so a test mostly states content, limit and expected result. Where a file or folder
 * changes, it does so between planning and reading, because that order shows whether the held
 * descriptor or the name decides what is read.
 */
#include "diagnostics/sources/source_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "diagnostics/sources/test_support.h"

namespace vx::diagnostics::sources {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;
using test::write_file;

// The default limit is the largest the registry accepts, so a small file is read whole unless a
// test passes less.
SourceRegistry one_file(const fs::path& root, const std::string& relative, std::uint64_t limit = 2097152) {
  SourceRegistry registry;
  EXPECT_TRUE(registry.insert_file_source("src", FileRegistration{root.string(), {{limit, relative}}}).ok());
  return registry;
}

TEST(SourceRegistry, InsertRefusals) {
  struct Row {
    const char* name;
    std::string id;
    FileRegistration registration;
    bool accepted;
  };
  // The accepted row sits on the edges: 1 and 2097152 are the smallest and largest limits, and
  // "app log.1" has a space inside a name. Each other row breaks a single rule.
  const std::vector<Row> rows = {
      {"plain", "a.b-c_d", {"/tmp/x", {{1, "app.log"}, {2097152, "sessions/x/app log.1"}}}, true},
      {"relative folder", "a", {"tmp/x", {{1, "f"}}}, false},
      {"dot dot folder", "a", {"/tmp/../x", {{1, "f"}}}, false},
      {"no file", "a", {"/tmp/x", {}}, false},
      {"17 files", "a", {"/tmp/x", [] {
                           std::vector<RegisteredFile> files;
                           for (int i = 0; i < 17; ++i) files.push_back({1, "f" + std::to_string(i)});
                           return files;
                         }()},
       false},
      {"limit 0", "a", {"/tmp/x", {{0, "f"}}}, false},
      {"limit over 2 MiB", "a", {"/tmp/x", {{2097153, "f"}}}, false},
      {"equal names", "a", {"/tmp/x", {{1, "f"}, {2, "f"}}}, false},
      {"leading space", "a", {"/tmp/x", {{1, " f"}}}, false},
      {"dot dot file", "a", {"/tmp/x", {{1, "x/../f"}}}, false},
      {"colon", "a", {"/tmp/x", {{1, "f:g"}}}, false},
      {"empty component", "a", {"/tmp/x", {{1, "x//f"}}}, false},
      {"bad id", "a/b", {"/tmp/x", {{1, "f"}}}, false},
      {"long id", std::string(65, 'i'), {"/tmp/x", {{1, "f"}}}, false},
  };
  for (const auto& row : rows) {
    // Fresh for each row: if one were wrongly accepted, later rows with the same id would be
    // refused as repeats and no longer test their own rule.
    SourceRegistry registry;
    auto status = registry.insert_file_source(row.id, row.registration);
    EXPECT_EQ(status.ok(), row.accepted) << row.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().code, "source_registration") << row.name;
    }
  }
  SourceRegistry registry;
  // 65536 is the largest size allowed and 65537 one too many. Once taken, the id "s" is refused to
  // snapshots and file sources alike.
  EXPECT_TRUE(registry.insert_snapshot("s", 65536).ok());
  EXPECT_FALSE(registry.insert_snapshot("s", 1).ok());
  EXPECT_FALSE(registry.insert_snapshot("t", 65537).ok());
  EXPECT_FALSE(registry.insert_snapshot("t", 0).ok());
  EXPECT_FALSE(registry.insert_file_source("s", FileRegistration{"/tmp", {{1, "f"}}}).ok());
}

TEST(SourcePlan, RefusesLinksAndPathsThatLeaveTheRoot) {
  JobFixture f;
  const fs::path root = f.files() / "root";
  write_file(root / "logs" / "app.log", "line\n");
  write_file(f.files() / "outside" / "app.log", "secret\n");
  fs::create_directory_symlink(f.files() / "outside", root / "linked");
  fs::create_symlink(root / "logs" / "app.log", root / "file-link");
  fs::create_directory_symlink(root, f.files() / "root-link");
  // No writer ever opens this FIFO, so an open that waited for one would hang the test. The look
  // at the type by name turns it down first.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // A file whose path is longer than a page (4,096 bytes): the system
  // answers no final path for it, so the path cannot be checked. The folders
  // are made and removed one level at a time, as no path names them whole.
  struct DeepFolders {
    std::vector<int> held;  // the root, then each folder below it
    std::string relative;
    explicit DeepFolders(const fs::path& under) {
      held.push_back(::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const std::string name(200, 'd');
      // 22 folder names of 200 characters with a slash each, plus the file's one character, make
      // 22 * 201 + 1 = 4423 bytes, past a page even without the root's own path.
      for (int level = 0; level < 22; ++level) {
        EXPECT_EQ(::mkdirat(held.back(), name.c_str(), 0700), 0);
        held.push_back(::openat(held.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        relative += name + "/";
      }
      const int file = ::openat(held.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      EXPECT_GE(file, 0);
      ::close(file);
      relative += "f";
    }
    // Goes from the deepest folder up, since a folder must be empty to be removed. Declared after
    // f, this object is destroyed before it, also when an ASSERT leaves the test early.
    ~DeepFolders() {
      ::unlinkat(held.back(), "f", 0);
      for (std::size_t level = held.size() - 1; level > 0; --level) {
        ::close(held[level]);
        ::unlinkat(held[level - 1], std::string(200, 'd').c_str(), AT_REMOVEDIR);
      }
      ::close(held.front());
    }
  } deep(root);
  ASSERT_GT(deep.relative.size(), 4096u);

  struct Row {
    const char* name;
    fs::path root;
    std::string relative;
    SourceState state;
  };
  // kPending marks the row that must open. "APP.log" is not found although same_path folds case:
  // the lookup by name fails first on a file system that tells case apart.
  const std::vector<Row> rows = {
      {"plain file", root, "logs/app.log", SourceState::kPending},
      {"linked folder", root, "linked/app.log", SourceState::kInconsistentSnapshot},
      {"linked file", root, "file-link", SourceState::kInconsistentSnapshot},
      {"linked root", f.files() / "root-link", "logs/app.log", SourceState::kInconsistentSnapshot},
      {"folder for a file", root, "logs", SourceState::kInconsistentSnapshot},
      {"file for a folder", root, "logs/app.log/x", SourceState::kInconsistentSnapshot},
      {"fifo", root, "fifo", SourceState::kInconsistentSnapshot},
      {"missing", root, "logs/app.log.1", SourceState::kNotFound},
      {"other case", root, "logs/APP.log", SourceState::kNotFound},
      {"path past a page", root, deep.relative, SourceState::kInconsistentSnapshot},
  };
  for (const auto& row : rows) {
    // ".", ".." and empty components never get this far: the registry
    // refuses them (SourceRegistry.InsertRefusals).
    auto plan = plan_source_files(one_file(row.root, row.relative, 100), *f.job);
    // A refused file does not fail the plan, so this holds for every row; the refusal is found in
    // plan->failed.
    ASSERT_TRUE(plan.ok()) << row.name;
    if (row.state == SourceState::kPending) {
      EXPECT_EQ(plan->opened.size(), 1u) << row.name;
      EXPECT_TRUE(plan->failed.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(plan->failed.size(), 1u) << row.name;
    EXPECT_EQ(plan->failed[0].state, row.state) << row.name;
    if (row.state == SourceState::kNotFound) {
      EXPECT_EQ(plan->failed[0].os_error, ENOENT) << row.name;
    }
    // Each folder opens by its own short name, so the walk gets deep before the system refuses to
    // spell out a final path. Its error number is kept beside the state.
    if (row.relative == deep.relative) {
      EXPECT_EQ(plan->failed[0].os_error, ENAMETOOLONG) << row.name;
    }
  }
}

TEST(SourcePlan, SharesAFileReachedTwice) {
  JobFixture f;
  const fs::path root = f.files();
  write_file(root / "a" / "service.log", "x\n");
  fs::create_directories(root / "b");
  // One inode under two names, registered below from two different roots. Entries are planned in
  // id order, so "one" opens the file with a limit of 500 and "two" lowers it to 100.
  fs::create_hard_link(root / "a" / "service.log", root / "b" / "other.log");
  SourceRegistry registry;
  ASSERT_TRUE(registry.insert_file_source("one", FileRegistration{root.string(), {{500, "a/service.log"}}}).ok());
  ASSERT_TRUE(registry.insert_file_source("two", FileRegistration{(root / "b").string(), {{100, "other.log"}}}).ok());
  ASSERT_TRUE(registry.insert_snapshot("snap", 4096).ok());
  auto plan = plan_source_files(registry, *f.job);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->opened.size(), 1u);
  EXPECT_EQ(plan->opened[0].references.size(), 2u);
  EXPECT_EQ(plan->opened[0].byte_limit, 100u);
  // Both openings saw the same size and write time, so sharing alone does not count as a change.
  EXPECT_FALSE(plan->opened[0].changed);
  EXPECT_EQ(plan->snapshots.at("snap"), 4096u);
  EXPECT_EQ(distinct_source_ids(plan->opened[0].references), (std::vector<std::string>{"one", "two"}));

  // A cancelled job ends the plan as a whole instead of filling its failed list.
  f.job->cancel();
  auto cancelled = plan_source_files(registry, *f.job);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, "cancelled");
}

struct Collected {
  FileRead read;
  std::vector<std::string> lines;
};

Collected read_planned(JobFixture& f, const OpenedSourceFile& file) {
  Collected out;
  auto read = read_source_file(
      file,
      [&](std::string_view line) -> BundleResult<std::size_t> {
        // Copied, because the view points into the reader's line buffer, which is cleared once the
        // sink has taken the line.
        out.lines.emplace_back(line);
        return line.size();
      },
      *f.job);
  EXPECT_TRUE(read.ok());
  if (read.ok()) out.read = read.value();
  return out;
}

// Takes the parent folder as the root. The returned plan owns the descriptor, so callers keep it
// in a variable until the reading is done.
SourcePlan plan_one(JobFixture& f, const fs::path& file, std::uint64_t limit) {
  auto plan = plan_source_files(one_file(file.parent_path(), file.filename().string(), limit), *f.job);
  EXPECT_TRUE(plan.ok());
  EXPECT_EQ(plan->opened.size(), 1u);
  return std::move(plan).value();
}

TEST(SourceFileReading, Windows) {
  JobFixture f;
  struct Row {
    const char* name;
    std::string content;
    std::uint64_t limit;
    std::vector<std::string> lines;
    // raw includes the one byte read ahead of a cut window: "aa\nb\nc\n" with a limit of 4 gives 1
    // + 4 = 5.
    std::uint64_t raw, skipped;
    std::vector<TruncationCause> causes;
  };
  // With its line feed this makes 8192 bytes, the longest line that passes; too_long has no room
  // left for one and is dropped.
  const std::string long_line(8191, 'l');
  const std::string too_long(8192, 'm');
  // Reads go in chunks of 32 KiB: lines that straddle them, and an over-long
  // line whose skipping goes on in the next chunk.
  std::string straddling;
  std::vector<std::string> straddling_lines;
  // With their line feeds the lines grow from 998 to 1077 bytes, so chunks end at different places
  // within a line. Together they make 83000 bytes, read as three full or partial chunks.
  for (int k = 0; k < 80; ++k) {
    straddling_lines.push_back(std::string(997 + k, static_cast<char>('a' + k % 26)) + "\n");
    straddling += straddling_lines.back();
  }
  const std::string short_run(8000, 'p');
  // Four lines of 8001 bytes make 32004, so the first chunk ends 764 bytes into the long line.
  // That line passes the limit in the second chunk and finds its line feed only in the third.
  const std::string before_cut = short_run + "\n" + short_run + "\n" + short_run + "\n" + short_run + "\n";
  // In "window inside a line" the 10 bytes and the limit of 4 put the start at 6, on the line feed
  // of "bb". The byte before it is a "b", so that line feed is skipped as the rest of a cut line
  // and "cc\n" remains.
  const std::vector<Row> rows = {
      {"lines across read chunks", straddling, 100000, straddling_lines, straddling.size(), 0, {}},
      {"over-long line across read chunks",
       before_cut + too_long + std::string(30000, 'x') + "\nz\n",
       100000,
       {short_run + "\n", short_run + "\n", short_run + "\n", short_run + "\n", "z\n"},
       before_cut.size() + 8192 + 30000 + 3,
       1,
       {TruncationCause::kOverlongLine}},
      {"whole file", "a\nb\n", 100, {"a\n", "b\n"}, 4, 0, {}},
      {"exactly the limit", "a\nb\n", 4, {"a\n", "b\n"}, 4, 0, {}},
      {"window after a line feed", "aa\nb\nc\n", 4, {"b\n", "c\n"}, 5, 0, {TruncationCause::kWindowCut}},
      {"window inside a line", "aaa\nbb\ncc\n", 4, {"cc\n"}, 5, 1, {TruncationCause::kWindowCut}},
      {"last line without a line feed", "a\nb", 100, {"a\n"}, 3, 1, {TruncationCause::kIncompleteLastLine}},
      {"8191 bytes and a line feed", long_line + "\n", 9000, {long_line + "\n"}, 8192, 0, {}},
      {"8192 bytes and a line feed", too_long + "\nz\n", 9000, {"z\n"}, 8195, 1, {TruncationCause::kOverlongLine}},
      {"over-long line that goes on", too_long + "xyz\nz\n", 9000, {"z\n"}, 8198, 1, {TruncationCause::kOverlongLine}},
      {"empty", "", 100, {}, 0, 0, {}},
  };
  for (const auto& row : rows) {
    const fs::path path = f.files() / "w.log";
    // The name is reused for every row, so the file must be planned after this write for its size
    // and time to fit the row.
    write_file(path, row.content);
    auto plan = plan_one(f, path, row.limit);
    auto got = read_planned(f, plan.opened[0]);
    EXPECT_EQ(got.lines, row.lines) << row.name;
    EXPECT_EQ(got.read.counters.raw_bytes_read, row.raw) << row.name;
    EXPECT_EQ(got.read.counters.skipped_lines, row.skipped) << row.name;
    EXPECT_EQ(got.read.counters.records, row.lines.size()) << row.name;
    EXPECT_EQ(got.read.outcome.causes, row.causes) << row.name;
    // This also shows that no row was taken for a changed file, as that state would replace either
    // of these.
    EXPECT_EQ(got.read.outcome.state, row.causes.empty() ? SourceState::kOk : SourceState::kTruncated) << row.name;
  }
}

TEST(SourceFileReading, LargeFileReadsOnlyItsTail) {
  JobFixture f;
  std::string content;
  while (content.size() < 10 * 1048576) content += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij\n";
  const fs::path path = f.files() / "big.log";
  write_file(path, content);
  auto plan = plan_one(f, path, 2097152);
  auto got = read_planned(f, plan.opened[0]);
  // The window and the single byte before it; the more than 8 MiB ahead of them stay unread.
  EXPECT_EQ(got.read.counters.raw_bytes_read, 2097152u + 1);
  EXPECT_EQ(got.read.outcome.causes, std::vector<TruncationCause>{TruncationCause::kWindowCut});
  // The text is 183961 lines of 57 bytes, 10485777 in all, so start is 8388625. That is 49 bytes
  // into a line, whose last 8 bytes are skipped as one line.
  const std::uint64_t start = content.size() - 2097152;
  EXPECT_EQ(got.read.counters.skipped_lines, content[start - 1] == '\n' ? 0u : 1u);
  EXPECT_EQ(got.lines.back(), content.substr(content.size() - 57));
}

TEST(SourceFileReading, ChangesAfterPlanning) {
  JobFixture f;
  const fs::path path = f.files() / "c.log";

  // Appended to: only the planned size is read, and the file counts as changed.
  write_file(path, "a\nb\n");
  auto grown = plan_one(f, path, 100);
  std::ofstream(path, std::ios::app) << "c\n";
  auto got = read_planned(f, grown.opened[0]);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a\n", "b\n"}));
  // Six bytes against four planned mark the file as changed, yet the lines within the planned size
  // are still handed out.
  EXPECT_EQ(got.read.outcome.state, SourceState::kInconsistentSnapshot);

  // Replaced by another file under the same name: the planned handle still
  // reads the planned file, never the newcomer.
  write_file(path, "a\nb\n");
  auto replaced = plan_one(f, path, 100);
  write_file(f.files() / "other.log", "x\ny\n");
  // The rename takes the name from the planned file, but the open descriptor keeps its inode
  // alive. Size and write time stay as planned, hence kOk below.
  fs::rename(f.files() / "other.log", path);
  got = read_planned(f, replaced.opened[0]);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(got.read.outcome.state, SourceState::kOk);

  // Dated the year 2400, past what nanoseconds since 1970 hold: the stamps
  // taken at planning and at reading saturate alike, and the file reads whole
  // as unchanged.
  write_file(path, "a\nb\n");
  // 13,569,465,600 seconds are about 1.36e19 nanoseconds, more than the 9.22e18 a signed 64-bit
  // count holds. The first entry sets the access time, the second the write time.
  const timespec year_2400[2] = {{13'569'465'600, 0}, {13'569'465'600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), year_2400, 0), 0);
  auto far = plan_one(f, path, 100);
  got = read_planned(f, far.opened[0]);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(got.read.outcome.state, SourceState::kOk);

  // A folder on the way swapped for a link after planning: the planned
  // handle still reads the planned file, never the link's target.
  const fs::path root = f.files() / "swap";
  write_file(root / "logs" / "app.log", "mine\n");
  write_file(f.files() / "elsewhere" / "app.log", "theirs\n");
  auto swapped = plan_source_files(one_file(root, "logs/app.log"), *f.job).value();
  // Moving the folder changes neither the file's inode nor its size or write time, so the read
  // below finds it unchanged.
  fs::rename(root / "logs", root / "logs.old");
  fs::create_directory_symlink(f.files() / "elsewhere", root / "logs");
  got = read_planned(f, swapped.opened[0]);
  EXPECT_EQ(got.lines, std::vector<std::string>{"mine\n"});
  EXPECT_EQ(got.read.outcome.state, SourceState::kOk);
  // Planned again now, the link is refused.
  auto again = plan_source_files(one_file(root, "logs/app.log"), *f.job).value();
  // Planning looks names up again and meets a link where the folder was, whereas the read above
  // went by descriptor alone.
  ASSERT_EQ(again.failed.size(), 1u);
  EXPECT_EQ(again.failed[0].state, SourceState::kInconsistentSnapshot);
}

TEST(SourceFileReading, SinkAndClockErrorsAbort) {
  JobFixture f;
  const fs::path path = f.files() / "s.log";
  write_file(path, "a\nb\n");
  auto plan = plan_one(f, path, 100);
  // The calls get "a\n", which is interrupted, "a\n" again, of which 1 byte is taken, then "\n",
  // then "b\n": four calls for two records.
  int calls = 0;
  auto read = read_source_file(
      plan.opened[0],
      [&](std::string_view line) -> BundleResult<std::size_t> {
        if (++calls == 1) return source_error(ErrorCategory::kInterrupted, "interrupted");
        if (calls == 2) return std::size_t{1};  // a part: the rest comes again
        return line.size();
      },
      *f.job);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->counters.records, 2u);
  EXPECT_EQ(calls, 4);

  auto refused = read_source_file(
      plan.opened[0], [](std::string_view) -> BundleResult<std::size_t> { return std::size_t{0}; }, *f.job);
  // A sink that takes nothing fails the call itself instead of setting a state in the outcome,
  // since the fault is not the file's.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "failed to write whole buffer");

  // The deadline is checked before the file is looked at, so a readable file makes no difference.
  f.clock.advance(std::chrono::seconds(45));
  auto late = read_source_file(
      plan.opened[0], [](std::string_view line) -> BundleResult<std::size_t> { return line.size(); }, *f.job);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, "deadline_exceeded");
}

TEST(SourceFiles, RuntimeSessionIds) {
  // The second "b" folds into the first, and "a" is in the result for its "runtime" entry, not for
  // the "app" one.
  const std::vector<SessionRef> sessions = {{"runtime", "b"}, {"app", "a"}, {"runtime", "a"}, {"runtime", "b"}};
  EXPECT_EQ(runtime_session_ids(sessions), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vx::diagnostics::sources
