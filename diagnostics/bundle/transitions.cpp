/*
 * Moves the collector's snapshot from one state to the next. A change takes a copy from
 * next_revision, finds its job there through active_job where it needs one, edits the copy, stores
 * it and puts it in place of the held snapshot. Refusals come before that replacement, so a
 * refused call leaves the state as it was. Changes that end a job keep the new snapshot even when
 * the store fails, while source, phase and acknowledgement changes then keep the old one.
 */
#include "diagnostics/bundle/transitions.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/rules.h"
#include "diagnostics/bundle/task_state.h"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::string_view kLogTarget = "diagnostics_bundle";

BundleError invalid_data(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

// The copy every change works on, with its revision already raised.
BundleResult<Snapshot> next_revision(const Snapshot& snapshot) {
  // Checked before the increment, so the revision never passes the limit.
  if (snapshot.revision >= kMaxRevision) return invalid_data("revision_limit");
  Snapshot copy = snapshot;
  copy.revision += 1;
  return copy;
}

// The job this change is for: same id, not finished.
BundleResult<Job*> active_job(Snapshot& snapshot, std::string_view job_id) {
  // The test for a job comes first because the other two read through it. A late call for an
  // earlier or finished job ends here.
  if (!snapshot.job || snapshot.job->job_id != job_id || is_finished(snapshot.job->phase)) {
    return invalid_data("stale_job");
  }
  // Points into the snapshot passed in, so it is valid only until that copy is moved or its job
  // replaced.
  return &*snapshot.job;
}

bool valid_source_ids(const std::vector<std::string>& ids) {
  // The limit keeps the pairwise comparison below small, at most 190 pairs. An empty list passes
  // and gives a job without sources.
  if (ids.size() > 20) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_valid_source_id(ids[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return false;
    }
  }
  return true;
}

void fail_job(Job& job, std::string_view code, bool cancelled) {
  job.phase = cancelled ? JobPhase::kCancelled : JobPhase::kFailed;
  job.progress.reset();
  job.result.reset();
  job.error = TaskError{std::string(code), std::string(code), true};
  // Only sources still pending change; those already reported keep their status.
  for (auto& source : job.sources) {
    if (source.status == SourceState::kPending) {
      source.status = cancelled ? SourceState::kCancelled : SourceState::kReadError;
    }
  }
}

}  // namespace

BundleResult<BeganJob> begin_bundle_job(CollectorState& state, const std::vector<std::string>& source_ids) {
  // Answered before the ids are checked, so a bad list is not reported while a job is running.
  if (state.snapshot.job && !is_finished(state.snapshot.job->phase)) return BeganJob{false, state.snapshot.job->job_id};
  if (!valid_source_ids(source_ids)) return invalid_data("invalid_sources");
  auto uuid = random_uuid_v4();
  if (!uuid.ok()) return bundle_error(ErrorCategory::kOther, "random_failed");
  const std::string job_id = format_uuid(uuid.value());
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  Job job;
  job.job_id = job_id;
  job.phase = JobPhase::kCollecting;
  for (const auto& id : source_ids) job.sources.push_back(SourceStatus{id, SourceState::kPending, 0, std::nullopt});
  copy.job = std::move(job);
  // A completion of the previous job that was not acknowledged is dropped here. The last failure
  // and the last valid archive stay in the copy.
  copy.completion.reset();
  auto stored = write_task_state(state.folder, copy, state.sync_folder);
  if (stored.ok()) {
    state.snapshot = std::move(copy);
    return BeganJob{true, job_id};
  }
  // The summary records the phase the job failed in (collecting), as every
  // other failure does, so it is built before the job is marked failed.
  copy.last_failure = build_failure_summary(copy.context_id, copy.revision, *copy.job, "state_write_failed",
                                            stored.error().os_error, state.wall_clock);
  fail_job(*copy.job, "state_write_failed", false);
  // The failed job is held so that the next begin can start a new one, rather than being handed
  // the id of a job that never ran.
  state.snapshot = std::move(copy);
  return std::move(stored).error();
}

BundleStatus finish_bundle_job(CollectorState& state, std::string_view job_id, std::string_view code, bool cancelled,
                               const std::optional<BundleError>& error) {
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  VX_ASSIGN_OR_RETURN(Job * job, active_job(copy, job_id));
  // `error` contributes only its OS error; the code word comes from `code`, also when the two
  // differ.
  copy.last_failure = build_failure_summary(copy.context_id, copy.revision, *job, code,
                                            error ? error->os_error : std::nullopt, state.wall_clock);
  fail_job(*job, code, cancelled);
  copy.completion.reset();
  auto stored = write_task_state(state.folder, copy, state.sync_folder);
  state.snapshot = std::move(copy);
  return stored;
}

BundleStatus record_source_state(CollectorState& state, std::string_view job_id, const SourceStatus& status) {
  // A source cannot go back to pending. A reason may be left out, but a given one must be a known
  // collection reason.
  if (status.status == SourceState::kPending || (status.reason && !is_collection_reason(*status.reason))) {
    return invalid_data("invalid_source_state");
  }
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  VX_ASSIGN_OR_RETURN(Job * job, active_job(copy, job_id));
  auto source = std::find_if(job->sources.begin(), job->sources.end(),
                             [&](const SourceStatus& s) { return s.source_id == status.source_id; });
  if (source == job->sources.end()) return invalid_data("unknown_source");
  *source = status;
  // A failed store returns here, before the held snapshot changes, so the same report can be made
  // again.
  VX_TRY(write_task_state(state.folder, copy, state.sync_folder));
  state.snapshot = std::move(copy);
  return {};
}

BundleStatus record_job_progress(CollectorState& state, std::string_view job_id, JobPhase phase, double progress) {
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  VX_ASSIGN_OR_RETURN(Job * job, active_job(copy, job_id));
  // Compares the enumerators by order, so phases must be declared in the order a job passes
  // through them. Staying in a phase is allowed.
  if (phase < job->phase) return invalid_data("invalid_progress");
  if (phase == JobPhase::kPublishing &&
      std::any_of(job->sources.begin(), job->sources.end(),
                  [](const SourceStatus& s) { return s.status == SourceState::kPending; })) {
    return invalid_data("invalid_progress");
  }
  // The finite test is needed because NaN would pass the comparisons. 1.0 is left to
  // complete_bundle_job. Progress may not fall even when the phase changes: after 0.6, a new phase
  // at 0.1 is refused.
  if (!std::isfinite(progress) || progress < 0.0 || progress >= 1.0 || (job->progress && progress < *job->progress)) {
    return invalid_data("invalid_progress");
  }
  const bool phase_changed = phase != job->phase;
  job->phase = phase;
  job->progress = progress;
  // Progress alone still raises the held revision, so the file can lag behind. If revision 7 is
  // stored and two progress updates follow, memory is at 9 and the next phase change stores 10.
  if (phase_changed) VX_TRY(write_task_state(state.folder, copy, state.sync_folder));
  state.snapshot = std::move(copy);
  return {};
}

BundleResult<bool> complete_bundle_job(CollectorState& state, const ArchiveResult& result) {
  VX_TRY(validate_archive_result(result));
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  VX_ASSIGN_OR_RETURN(Job * job, active_job(copy, result.job_id));
  if (job->phase != JobPhase::kPublishing ||
      std::any_of(job->sources.begin(), job->sources.end(),
                  [](const SourceStatus& s) { return s.status == SourceState::kPending; })) {
    return invalid_data("not_ready_to_complete");
  }
  // Both ids are kept because acknowledge_completion clears this only when both match.
  copy.completion = Completion{result.job_id, result.bundle_id};
  job->result = result;
  job->error.reset();
  job->phase = JobPhase::kCompleted;
  job->progress = 1.0;
  // Kept apart from the job, so it survives when begin_bundle_job replaces the job.
  copy.last_valid_archive = result;
  auto stored = write_task_state(state.folder, copy, state.sync_folder);
  // Done whether or not the store worked, since the archive exists by now; `stored` decides only
  // the answer.
  state.snapshot = std::move(copy);
  if (!stored.ok()) {
    // The job is complete in memory; a restart settles the file from the
    // published archive. Only the code is logged.
    log::warn(kLogTarget, "completed job state not stored", {{"code", stored.error().code}});
    return false;
  }
  return true;
}

BundleResult<Snapshot> acknowledge_completion(CollectorState& state, std::string_view job_id,
                                              std::string_view bundle_id) {
  const auto& completion = state.snapshot.completion;
  // A mismatch is no error and raises no revision, so acknowledging the same completion twice is
  // harmless.
  if (!completion || completion->job_id != job_id || completion->bundle_id != bundle_id) return state.snapshot;
  VX_ASSIGN_OR_RETURN(Snapshot copy, next_revision(state.snapshot));
  copy.completion.reset();
  VX_TRY(write_task_state(state.folder, copy, state.sync_folder));
  // Copied rather than moved, because the caller gets the same snapshot back.
  state.snapshot = copy;
  return copy;
}

}  // namespace vx::diagnostics::bundle
