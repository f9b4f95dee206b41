// Changes of the snapshot: begin, finish, acknowledge, source statuses,
// progress and completion, with the revision rule and failed stores.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/log.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/task_state.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/bundle/transitions.h"

namespace vx::diagnostics::bundle {
namespace {

const std::string kContext = "a4f1e2d3-c4b5-4a69-8877-665544332211";
const std::string kBundle = "11112222-3333-4444-8555-666677778888";

class TransitionsTest : public ::testing::Test {
 protected:
  TransitionsTest() {
    std::filesystem::create_directories(dir_.path());
    state_.folder = dir_.path();
    state_.snapshot.context_id = kContext;
    state_.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1718100000000)); };
  }
  std::string stored() const {
    std::ifstream in(dir_.path() / "task-state.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Makes every later store fail (task-state.part cannot be opened).
  void break_storage() { std::filesystem::create_directory(dir_.path() / "task-state.part"); }
  std::string begin(const std::vector<std::string>& sources = {"a", "b"}) {
    auto began = begin_bundle_job(state_, sources);
    EXPECT_TRUE(began.ok());
    return began.ok() ? began->job_id : std::string();
  }
  ArchiveResult result_for(const std::string& job_id) {
    ArchiveResult r = prepare_archive_result(job_id, kBundle, {}, {}, 1718100000000);
    r.bytes = 5000;
    return r;
  }
  void to_publishing(const std::string& job_id) {
    ASSERT_TRUE(record_source_state(state_, job_id, {"a", SourceState::kOk, 1, std::nullopt}).ok());
    ASSERT_TRUE(record_source_state(state_, job_id, {"b", SourceState::kNotFound, 0, "not_collected"}).ok());
    ASSERT_TRUE(record_job_progress(state_, job_id, JobPhase::kPublishing, 0.98).ok());
  }

  testing::TempDir dir_{"vx-transitions"};
  CollectorState state_;
};

TEST_F(TransitionsTest, BeginChecksSourceIdsWithoutChangingTheRevision) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("s" + std::to_string(i));
  std::vector<std::string> twenty_one = twenty;
  twenty_one.push_back("s20");
  for (const auto& bad : std::vector<std::vector<std::string>>{
           twenty_one, {std::string(65, 'a')}, {"a b"}, {"a", "a"}, {""}}) {
    auto began = begin_bundle_job(state_, bad);
    ASSERT_FALSE(began.ok());
    EXPECT_EQ(began.error().code, "invalid_sources");
    EXPECT_EQ(state_.snapshot.revision, 0u);
  }
  auto began = begin_bundle_job(state_, twenty);
  ASSERT_TRUE(began.ok());
  EXPECT_TRUE(began->created);
  EXPECT_EQ(state_.snapshot.revision, 1u);
  EXPECT_EQ(state_.snapshot.job->sources.size(), 20u);
  EXPECT_EQ(stored(), write_snapshot_json(state_.snapshot));
}

TEST_F(TransitionsTest, BeginWhileAJobPackagesReturnsIt) {
  const std::string job = begin();
  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kPackaging, 0.45).ok());
  const auto revision = state_.snapshot.revision;
  auto again = begin_bundle_job(state_, {"a", "b"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->job_id, job);
  EXPECT_EQ(state_.snapshot.revision, revision);
}

TEST_F(TransitionsTest, BeginClearsAnUnacknowledgedCompletion) {
  const std::string job = begin();
  to_publishing(job);
  ASSERT_TRUE(complete_bundle_job(state_, result_for(job)).ok());
  ASSERT_TRUE(state_.snapshot.completion.has_value());
  begin();
  EXPECT_FALSE(state_.snapshot.completion.has_value());
  EXPECT_TRUE(state_.snapshot.last_valid_archive.has_value());
}

TEST_F(TransitionsTest, BeginWhoseStoreFailsKeepsAFailedJobInMemory) {
  break_storage();
  auto began = begin_bundle_job(state_, {"a"});
  ASSERT_FALSE(began.ok());
  EXPECT_EQ(began.error().os_error, EISDIR);
  const Job& job = *state_.snapshot.job;
  EXPECT_EQ(job.phase, JobPhase::kFailed);
  EXPECT_EQ(job.error->code, "state_write_failed");
  EXPECT_EQ(job.sources[0].status, SourceState::kReadError);
  ASSERT_TRUE(state_.snapshot.last_failure.has_value());
  EXPECT_EQ(state_.snapshot.last_failure->code, FailureCode::kStateWriteFailed);
  EXPECT_EQ(state_.snapshot.last_failure->os_error, EISDIR);
  EXPECT_EQ(state_.snapshot.last_failure->phase, JobPhase::kCollecting);
}

TEST_F(TransitionsTest, FinishCancelledOrFailed) {
  std::string job = begin({"a", "b", "c"});
  ASSERT_TRUE(record_source_state(state_, job, {"a", SourceState::kOk, 3, std::nullopt}).ok());
  ASSERT_TRUE(record_source_state(state_, job, {"b", SourceState::kTruncated, 3, "byte_limit"}).ok());
  ASSERT_TRUE(finish_bundle_job(state_, job, "cancelled", true, bundle_error(ErrorCategory::kInterrupted, "cancelled")).ok());
  const auto& sources = state_.snapshot.job->sources;
  EXPECT_EQ(sources[0].status, SourceState::kOk);
  EXPECT_EQ(sources[1].status, SourceState::kTruncated);
  EXPECT_EQ(sources[2].status, SourceState::kCancelled);
  EXPECT_EQ(state_.snapshot.job->phase, JobPhase::kCancelled);
  EXPECT_EQ(state_.snapshot.last_failure->code, FailureCode::kCancelled);

  job = begin({"a"});
  ASSERT_TRUE(finish_bundle_job(state_, job, "disk_full", false, os_error(ENOSPC)).ok());
  EXPECT_EQ(state_.snapshot.job->sources[0].status, SourceState::kReadError);
  EXPECT_EQ(state_.snapshot.job->error, (TaskError{"disk_full", "disk_full", true}));
  EXPECT_EQ(state_.snapshot.last_failure->os_error, ENOSPC);
  EXPECT_EQ(state_.snapshot.last_failure->error_domain, ErrorDomain::kPosix);
  EXPECT_EQ(stored(), write_snapshot_json(state_.snapshot));

  auto again = finish_bundle_job(state_, job, "cancelled", true, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "stale_job");
}

TEST_F(TransitionsTest, FinishOfACompletedJobIsStale) {
  const std::string job = begin();
  to_publishing(job);
  ASSERT_TRUE(complete_bundle_job(state_, result_for(job)).ok());
  const Snapshot completed = state_.snapshot;
  auto finished = finish_bundle_job(state_, job, "cancelled", true, std::nullopt);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().code, "stale_job");
  EXPECT_EQ(state_.snapshot, completed);
}

TEST_F(TransitionsTest, FinishWhoseStoreFailsStillReplacesTheState) {
  const std::string job = begin();
  break_storage();
  auto finished = finish_bundle_job(state_, job, "generation_failed", false, std::nullopt);
  EXPECT_FALSE(finished.ok());
  EXPECT_EQ(state_.snapshot.job->phase, JobPhase::kFailed);
}

TEST_F(TransitionsTest, RevisionLimit) {
  const std::string job = begin();
  state_.snapshot.revision = kMaxRevision - 1;
  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kCollecting, 0.1).ok());
  EXPECT_EQ(state_.snapshot.revision, kMaxRevision);
  auto refused = record_job_progress(state_, job, JobPhase::kCollecting, 0.2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "revision_limit");
  EXPECT_EQ(finish_bundle_job(state_, job, "cancelled", true, std::nullopt).error().code, "revision_limit");
  EXPECT_EQ(begin_bundle_job(state_, {"a"}).value().created, false);
}

TEST_F(TransitionsTest, ProgressRules) {
  const std::string job = begin();
  struct Row {
    JobPhase phase;
    double progress;
    bool ok;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Row& row : std::vector<Row>{{JobPhase::kCollecting, 1.0, false},
                                         {JobPhase::kCollecting, nan, false},
                                         {JobPhase::kCollecting, -0.5, false},
                                         {JobPhase::kCollecting, -0.0, true},
                                         {JobPhase::kPackaging, 0.45, true},
                                         {JobPhase::kPackaging, 0.6, true},
                                         {JobPhase::kPackaging, 0.5, false},
                                         {JobPhase::kValidating, 0.9999, true},
                                         {JobPhase::kPackaging, 0.9999, false},
                                         {JobPhase::kPublishing, 0.9999, false}}) {
    auto recorded = record_job_progress(state_, job, row.phase, row.progress);
    EXPECT_EQ(recorded.ok(), row.ok) << job_phase_word(row.phase) << " " << row.progress;
    if (!recorded.ok()) {
      EXPECT_EQ(recorded.error().code, "invalid_progress");
    }
  }
}

TEST_F(TransitionsTest, ProgressWithinAPhaseIsNotStored) {
  const std::string job = begin();
  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kPackaging, 0.45).ok());
  const std::string at_entry = stored();
  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kPackaging, 0.6).ok());
  EXPECT_EQ(state_.snapshot.job->progress, 0.6);
  EXPECT_EQ(stored(), at_entry);
  EXPECT_NE(at_entry.find("\"progress\":0.45"), std::string::npos);
}

TEST_F(TransitionsTest, SourceStates) {
  const std::string job = begin();
  auto pending = record_source_state(state_, "not-the-job", {"a", SourceState::kPending, 0, std::nullopt});
  EXPECT_EQ(pending.error().code, "invalid_source_state");  // before the snapshot is looked at
  EXPECT_EQ(record_source_state(state_, job, {"a", SourceState::kOk, 0, "gone"}).error().code, "invalid_source_state");
  EXPECT_EQ(record_source_state(state_, job, {"z", SourceState::kOk, 0, std::nullopt}).error().code, "unknown_source");
  EXPECT_EQ(record_source_state(state_, "other", {"a", SourceState::kOk, 0, std::nullopt}).error().code, "stale_job");
  ASSERT_TRUE(record_source_state(state_, job, {"a", SourceState::kTruncated, 7, "byte_limit"}).ok());
  EXPECT_EQ(stored(), write_snapshot_json(state_.snapshot));
}

TEST_F(TransitionsTest, CompleteNeedsPublishingAndStoresWhenItCan) {
  const std::string job = begin();
  ASSERT_TRUE(record_source_state(state_, job, {"a", SourceState::kOk, 1, std::nullopt}).ok());
  ASSERT_TRUE(record_source_state(state_, job, {"b", SourceState::kOk, 1, std::nullopt}).ok());
  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kValidating, 0.8).ok());
  EXPECT_EQ(complete_bundle_job(state_, result_for(job)).error().code, "not_ready_to_complete");
  ArchiveResult bad = result_for(job);
  bad.collected_at = 0;
  EXPECT_EQ(complete_bundle_job(state_, bad).error().code, "invalid_archive_result");

  ASSERT_TRUE(record_job_progress(state_, job, JobPhase::kPublishing, 0.98).ok());
  std::vector<std::string> logged;
  const int sink = log::add_sink([&](const log::Record& r) {
    logged.push_back(std::string(r.message));
    for (const auto& field : r.fields) logged.push_back(std::string(field.key) + "=" + field.value);
  });
  break_storage();
  auto completed = complete_bundle_job(state_, result_for(job));
  log::remove_sink(sink);
  ASSERT_TRUE(completed.ok());
  EXPECT_FALSE(completed.value());
  EXPECT_EQ(state_.snapshot.job->phase, JobPhase::kCompleted);
  EXPECT_EQ(state_.snapshot.job->progress, 1.0);
  EXPECT_EQ(state_.snapshot.completion, (Completion{job, kBundle}));
  EXPECT_EQ(state_.snapshot.last_valid_archive, result_for(job));
  EXPECT_EQ(logged, (std::vector<std::string>{"completed job state not stored", "code=eisdir"}));
}

TEST_F(TransitionsTest, Acknowledge) {
  const std::string job = begin();
  to_publishing(job);
  ASSERT_TRUE(complete_bundle_job(state_, result_for(job)).ok());
  const auto revision = state_.snapshot.revision;
  auto other = acknowledge_completion(state_, job, kContext);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->revision, revision);
  EXPECT_TRUE(other->completion.has_value());

  break_storage();
  EXPECT_FALSE(acknowledge_completion(state_, job, kBundle).ok());
  EXPECT_TRUE(state_.snapshot.completion.has_value());
  std::filesystem::remove(dir_.path() / "task-state.part");

  auto done = acknowledge_completion(state_, job, kBundle);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done->completion.has_value());
  EXPECT_EQ(done->revision, revision + 1);
  EXPECT_EQ(stored(), write_snapshot_json(state_.snapshot));
}

// Once task-state.json is renamed into place the new state is stored: a flush
// of the folder that fails afterwards is logged, and the transition stands.
TEST_F(TransitionsTest, AFolderFlushThatFailsAfterTheRenameIsLoggedNotAFailedStore) {
  std::vector<std::string> warnings;
  const int sink = log::add_sink([&](const log::Record& r) {
    if (r.level == log::Level::kWarn) warnings.push_back(std::string(r.message) + " " + r.fields.begin()->value);
  });
  state_.sync_folder = [](int) { return EIO; };
  auto began = begin_bundle_job(state_, {"a"});
  log::remove_sink(sink);
  ASSERT_TRUE(began.ok()) << began.error().code;
  EXPECT_TRUE(began->created);
  EXPECT_EQ(state_.snapshot.job->phase, JobPhase::kCollecting);
  EXPECT_FALSE(state_.snapshot.last_failure);
  EXPECT_NE(stored().find(began->job_id), std::string::npos);
  EXPECT_EQ(warnings, (std::vector<std::string>{"task state folder not flushed eio"}));
}

}  // namespace
}  // namespace vx::diagnostics::bundle
