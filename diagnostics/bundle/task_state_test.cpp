// task-state.json: storing through task-state.part, the size limit, and the
// load that settles what a previous run left unfinished. jq reads the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "diagnostics/bundle/task_state.h"
#include "diagnostics/bundle/test_support.h"

namespace vx::diagnostics::bundle {
namespace {

const std::string kJob = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
// Also serves as the id of a foreign job where a test needs an archive that does not match kJob.
const std::string kContext = "a4f1e2d3-c4b5-4a69-8877-665544332211";
const std::string kBundle = "11112222-3333-4444-8555-666677778888";

// Gives each test its own temporary folder and records log lines as level and message, for example
// "WARN task state is larger than its limit; starting from a fresh state". Structured fields such
// as the byte count are not kept. The state folder itself is not created here, so a test can also
// check how a load copes without it.
class TaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = log::add_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      logged_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  // The sink captures this, so it has to be removed before the fixture's members are destroyed.
  void TearDown() override { log::remove_sink(sink_); }

  std::filesystem::path folder() const { return dir_.path() / "state"; }
  std::filesystem::path file() const { return folder() / "task-state.json"; }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the sink may still
  // append.
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }
  // One source is finished and one pending, so settling can be seen to change only the pending
  // one. Revision 12 and progress 0.45 are the same in every phase, which makes a reset easy to
  // spot.
  static Snapshot stored_job(JobPhase phase) {
    Snapshot s;
    s.context_id = kContext;
    s.revision = 12;
    Job job;
    job.job_id = kJob;
    job.phase = phase;
    job.progress = 0.45;
    job.sources = {{"app.file-log", SourceState::kOk, 10, std::nullopt},
                   {"vpn.flow", SourceState::kPending, 0, std::nullopt}};
    s.job = job;
    return s;
  }
  // Matches stored_job by job id, but lists vpn.flow as kNotFound instead of kPending, so a test
  // can tell whether the job took over the archive's sources.
  static PublishedArchive published() {
    PublishedArchive p;
    p.result = prepare_archive_result(kJob, kBundle, {}, {{"app.file-log", SourceState::kOk, 10, std::nullopt}},
                                      1718100000000);
    // Must not be zero, or validation refuses the result; InvalidPublishedArchiveTouchesNothing
    // relies on that.
    p.result.bytes = 2048;
    p.sources = {{"app.file-log", SourceState::kOk, 10, std::nullopt},
                 {"vpn.flow", SourceState::kNotFound, 0, std::nullopt}};
    return p;
  }

  testing::TempDir dir_{"vx-task-state"};
  int sink_ = 0;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(TaskStateTest, WriteStoresCompactSnapshotThatJqReads) {
  std::filesystem::create_directories(folder());
  const Snapshot s = stored_job(JobPhase::kPackaging);
  ASSERT_TRUE(write_task_state(folder(), s).ok());
  EXPECT_EQ(read_file(), write_snapshot_json(s));
  EXPECT_FALSE(std::filesystem::exists(folder() / "task-state.part"));
  // An independent JSON reader confirms the field names and types: the second source's status and
  // the numeric revision give "pending 12".
  auto jq = test::run_tool("/usr/bin/jq", {"-r", ".job.sources[1].status + \" \" + (.revision|tostring)", file().string()});
  EXPECT_EQ(jq.standard_output, "pending 12\n");
}

TEST_F(TaskStateTest, OversizedSnapshotIsRefusedAndFileKept) {
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(write_task_state(folder(), stored_job(JobPhase::kFailed)).ok());
  const std::string before = read_file();
  Snapshot big = stored_job(JobPhase::kFailed);
  // The id alone fills all 131072 bytes, so the JSON around it is certain to push the text over
  // the limit.
  big.context_id = std::string(kTaskStateLimit, 'x');
  auto written = write_task_state(folder(), big);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, "task_state_limit");
  EXPECT_EQ(read_file(), before);
}

TEST_F(TaskStateTest, FailedWriteLeavesTheStoredFile) {
  std::filesystem::create_directories(folder());
  ASSERT_TRUE(write_task_state(folder(), stored_job(JobPhase::kFailed)).ok());
  const std::string before = read_file();
  std::filesystem::create_directory(folder() / "task-state.part");  // cannot be opened for writing
  auto written = write_task_state(folder(), stored_job(JobPhase::kCancelled));
  ASSERT_FALSE(written.ok());
  // The write already stops at unlinkat, which does not remove a folder without AT_REMOVEDIR and
  // reports EISDIR on Linux.
  EXPECT_EQ(written.error().os_error, EISDIR);
  EXPECT_EQ(read_file(), before);
}

// A temporary file left behind is replaced whatever it is, never written
// through: a link to another file, a FIFO (whose open would wait for a reader).
TEST_F(TaskStateTest, LeftoverTemporaryIsReplacedNotFollowed) {
  // One kind of leftover: leave creates it at part, and outside is a file that the write must not
  // touch.
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& part, const std::filesystem::path& outside)> leave;
  };
  const std::vector<Row> rows = {
      {"plain file", [](const auto& part, const auto&) { std::ofstream(part) << "stale"; }},
      {"link to another file", [](const auto& part, const auto& outside) { std::filesystem::create_symlink(outside, part); }},
      {"FIFO", [](const auto& part, const auto&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
  };
  for (const auto& row : rows) {
    // A new folder for each row, so no row sees the state file or leftover of the one before.
    testing::TempDir dir{"vx-task-state-row"};
    const auto state = dir.path() / "state";
    const auto outside = dir.path() / "outside.txt";
    std::filesystem::create_directories(state);
    std::ofstream(outside) << "keep";
    row.leave(state / "task-state.part", outside);
    const Snapshot s = stored_job(JobPhase::kFailed);
    auto written = write_task_state(state, s);
    ASSERT_TRUE(written.ok()) << row.name << ": " << written.error().code;
    std::ifstream stored(state / "task-state.json", std::ios::binary);
    std::stringstream text;
    text << stored.rdbuf();
    EXPECT_EQ(text.str(), write_snapshot_json(s)) << row.name;
    std::ifstream kept(outside);
    std::stringstream kept_text;
    kept_text << kept.rdbuf();
    // Matters for the link row: opening the part file through the link would have overwritten this
    // text with the snapshot.
    EXPECT_EQ(kept_text.str(), "keep") << row.name;
    // symlink_status looks at the entry itself, so a link left behind would be found whatever it
    // points to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state / "task-state.part"))) << row.name;
  }
}

TEST_F(TaskStateTest, FileAtTheLimitLoadsAndOneByteMoreIsFreshAndLogged) {
  Snapshot s = stored_job(JobPhase::kFailed);
  std::string text = write_snapshot_json(s);
  // Trailing spaces are still valid JSON, so padding brings the file to exactly 131072 bytes
  // without changing the snapshot. The failed phase keeps settling from altering the job.
  text.append(kTaskStateLimit - text.size(), ' ');
  write_file(text);
  auto loaded = read_task_state(folder(), std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->job->job_id, kJob);
  EXPECT_TRUE(logged().empty());

  // At 131073 bytes the text fills the whole read buffer, which is what marks it as too large. The
  // file has to be written again because the load above replaced it.
  write_file(text + " ");
  loaded = read_task_state(folder(), std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->job.has_value());
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].rfind("WARN task state is larger", 0), 0u) << logged()[0];
  // The oversized file is gone from disk too: the load stored the fresh snapshot in its place.
  EXPECT_EQ(read_file(), write_snapshot_json(loaded.value()));
}

TEST_F(TaskStateTest, UnparsableOrEmptyObjectLoadsFresh) {
  for (const std::string text : {"{}", "not json", ""}) {
    write_file(text);
    auto loaded = read_task_state(folder(), std::nullopt);
    ASSERT_TRUE(loaded.ok()) << text;
    EXPECT_EQ(loaded->revision, 0u);
    EXPECT_FALSE(loaded->job.has_value());
    EXPECT_TRUE(is_hyphenated_uuid(loaded->context_id));
    EXPECT_EQ(read_file(), write_snapshot_json(loaded.value()));
  }
  // The log is not cleared between rounds, so this is one warning per text; "{}" is valid JSON but
  // is still refused as a snapshot.
  EXPECT_EQ(logged().size(), 3u);
}

// A FIFO where the state file stands would hold start-up for good if it
// were opened for reading; it counts as no state and is replaced.
TEST_F(TaskStateTest, AFifoAtTheStateFileLoadsFreshWithoutWaiting) {
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto loaded = read_task_state(folder(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().code;
  EXPECT_FALSE(loaded->job.has_value());
  // The rename put a regular file over the FIFO's name, so the next load finds a normal state
  // file.
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  EXPECT_EQ(read_file(), write_snapshot_json(loaded.value()));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "WARN task state is not a regular file; starting from a fresh state");
}

// The first load also shows that a missing folder is created and a missing file is no error. The
// second reads what the first stored and still replaces the id.
TEST_F(TaskStateTest, EveryLoadStartsANewContext) {
  auto first = read_task_state(folder(), std::nullopt);
  auto second = read_task_state(folder(), std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->context_id, second->context_id);
  EXPECT_EQ(second->revision, 0u);
  // Python's uuid module parses the id on its own and confirms version 4.
  auto python = test::run_tool(test::kPython, {"-c", "import uuid,sys; print(uuid.UUID(sys.argv[1]).version)",
                                               first->context_id});
  EXPECT_EQ(python.standard_output, "4\n");
}

TEST_F(TaskStateTest, UnfinishedJobBecomesInterrupted) {
  write_file(write_snapshot_json(stored_job(JobPhase::kPackaging)));
  // A fixed clock makes the time in the failure summary exact.
  const WallClock at = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1718100000001)); };
  auto loaded = read_task_state(folder(), std::nullopt, at);
  ASSERT_TRUE(loaded.ok());
  const Job& job = *loaded->job;
  EXPECT_EQ(job.phase, JobPhase::kFailed);
  EXPECT_EQ(job.error, (TaskError{"interrupted", "interrupted", true}));
  EXPECT_FALSE(job.progress.has_value());
  EXPECT_EQ(job.sources[0].status, SourceState::kOk);
  // Only the pending source turns into a read error; the finished one above keeps kOk.
  EXPECT_EQ(job.sources[1].status, SourceState::kReadError);
  ASSERT_TRUE(loaded->last_failure.has_value());
  EXPECT_EQ(loaded->last_failure->code, FailureCode::kInterrupted);
  // The summary points to the stored context and revision 12, although the loaded snapshot already
  // has a new context at revision 0.
  EXPECT_EQ(format_uuid(loaded->last_failure->context_id), kContext);
  EXPECT_EQ(loaded->last_failure->revision, 12u);
  // The phase in which the work stopped, while the job itself now says kFailed.
  EXPECT_EQ(loaded->last_failure->phase, JobPhase::kPackaging);
  EXPECT_EQ(loaded->last_failure->observed_at_unix_ms, 1718100000001u);
}

TEST_F(TaskStateTest, PublishingJobWithItsArchiveCompletes) {
  write_file(write_snapshot_json(stored_job(JobPhase::kPublishing)));
  auto loaded = read_task_state(folder(), published());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->job->phase, JobPhase::kCompleted);
  EXPECT_EQ(loaded->job->progress, 1.0);
  EXPECT_EQ(loaded->job->result, published().result);
  // The pending vpn.flow entry has given way to the archive's kNotFound.
  EXPECT_EQ(loaded->job->sources, published().sources);
  EXPECT_EQ(loaded->completion, (Completion{kJob, kBundle}));
  EXPECT_EQ(loaded->last_valid_archive, published().result);

  // Without the archive it was interrupted.
  write_file(write_snapshot_json(stored_job(JobPhase::kPublishing)));
  loaded = read_task_state(folder(), std::nullopt);
  EXPECT_EQ(loaded->job->phase, JobPhase::kFailed);
  EXPECT_FALSE(loaded->completion.has_value());

  // Completed with another archive published: interrupted too.
  Snapshot completed = stored_job(JobPhase::kCompleted);
  completed.completion = Completion{kJob, kBundle};
  write_file(write_snapshot_json(completed));
  PublishedArchive other = published();
  // The archive is valid in itself, but its job id differs from kJob, so it cannot vouch for the
  // completed job.
  other.result.job_id = kContext;
  loaded = read_task_state(folder(), other);
  EXPECT_EQ(loaded->job->phase, JobPhase::kFailed);
  EXPECT_FALSE(loaded->completion.has_value());
}

TEST_F(TaskStateTest, FinishedJobStaysAndStoredArchiveIsDropped) {
  Snapshot s = stored_job(JobPhase::kFailed);
  s.last_valid_archive = published().result;
  write_file(write_snapshot_json(s));
  auto loaded = read_task_state(folder(), std::nullopt);
  ASSERT_TRUE(loaded.ok());
  // The whole job is compared: a failed job keeps its progress and even its pending source, since
  // settling returns early for it.
  EXPECT_EQ(loaded->job, s.job);
  EXPECT_FALSE(loaded->last_valid_archive.has_value());
}

TEST_F(TaskStateTest, InvalidPublishedArchiveTouchesNothing) {
  PublishedArchive many = published();
  // With the two sources already there this makes 22, above the 20 allowed. The count is checked
  // before the entries, so the made-up ids play no part.
  for (int i = 0; i < 20; ++i) many.sources.push_back({"s" + std::to_string(i), SourceState::kOk, 0, std::nullopt});
  PublishedArchive pending = published();
  pending.sources[1].status = SourceState::kPending;
  PublishedArchive bad_result = published();
  bad_result.result.bytes = 0;
  for (const auto& [archive, code] : std::vector<std::pair<PublishedArchive, std::string>>{
           {many, "invalid_source_state"}, {pending, "invalid_source_state"}, {bad_result, "invalid_archive_result"}}) {
    auto loaded = read_task_state(folder(), archive);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, code);
    // The folder was never created, which shows that validation runs before anything touches the
    // disk.
    EXPECT_FALSE(std::filesystem::exists(folder()));
  }
}

}  // namespace
}  // namespace vx::diagnostics::bundle
