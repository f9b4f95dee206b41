#pragma once
// Every change of the collector's `Snapshot`: begin, finish (cancelled or
// failed), the source statuses, phase and progress while a job packages and
// publishes, and completion. Each works on a copy, raises the revision by one
// (refused with "revision_limit" at 2^53 - 1) and is stored through
// `write_task_state`; what the held snapshot becomes when storing fails is
// decided per change. The caller holds the state lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/records.h"
#include "diagnostics/bundle/task_state.h"

namespace vx::diagnostics::bundle {

// What the state lock guards: the snapshot and the folder of task-state.json.
struct CollectorState {
  Snapshot snapshot;
  std::filesystem::path folder;
  WallClock wall_clock = system_wall_clock();
  FolderSync sync_folder;  // empty: the system's fsync
};

struct BeganJob {
  bool created = false;  // false: an unfinished job already exists (its id is given)
  std::string job_id;
};

// A new job in phase collecting with one pending source per id ("invalid_sources"
// for more than 20 ids, a bad or repeated id). Storing fails: the job is kept
// in memory as failed "state_write_failed" and the error returned.
BundleResult<BeganJob> begin_bundle_job(CollectorState& state, const std::vector<std::string>& source_ids);

// Ends the job as cancelled or failed with the code word; pending sources
// become cancelled or read_error. The finished state replaces the held one
// even when storing it fails (the error is returned).
BundleStatus finish_bundle_job(CollectorState& state, std::string_view job_id, std::string_view code, bool cancelled,
                               const std::optional<BundleError>& error);

// Replaces the job's source of that id; stored.
BundleStatus record_source_state(CollectorState& state, std::string_view job_id, const SourceStatus& status);

// Moves phase and progress forward; stored only when the phase changes.
BundleStatus record_job_progress(CollectorState& state, std::string_view job_id, JobPhase phase, double progress);

// Completes a publishing job with its archive. A failed store is logged and
// does not fail the call: the answer is whether the state was stored.
BundleResult<bool> complete_bundle_job(CollectorState& state, const ArchiveResult& result);

// Clears the completion when it names exactly this job and bundle; else the
// snapshot is returned unchanged. A failed store leaves the held state.
BundleResult<Snapshot> acknowledge_completion(CollectorState& state, std::string_view job_id,
                                              std::string_view bundle_id);

}  // namespace vx::diagnostics::bundle
