/*
 * Keeps one Snapshot on disk across runs of the collector and repairs it when it is loaded.
 * read_task_state checks the published archive, reads the stored text, gives the snapshot a new
 * context, lets settle_job close a job left open, and stores the outcome through write_task_state
 * before returning it. Content that cannot be used leads to a fresh snapshot, while system errors
 * are returned to the caller. Both public functions work relative to an open folder descriptor, so
 * the part file and the state file sit in the same folder for the rename.
 */
#include "diagnostics/bundle/task_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/log.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/internal/fs.h"
#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::string_view kLogTarget = "diagnostics_bundle";
// Owned strings, because the *at calls need a terminated c_str(), which a string_view does not
// promise.
const std::string kStateFile(kTaskStateFileName);
const std::string kPartFile(kTaskStatePartName);

// An archive counts as published only with every source settled, so kPending is refused here;
// settle_job later copies this list into the job as it stands.
BundleStatus check_published_archive(const PublishedArchive& published) {
  VX_TRY(validate_archive_result(published.result));
  if (published.sources.size() > 20) return bundle_error(ErrorCategory::kInvalidData, "invalid_source_state");
  for (const auto& source : published.sources) {
    if (source.status == SourceState::kPending || !is_valid_source_id(source.source_id) ||
        (source.reason && !is_collection_reason(*source.reason))) {
      return bundle_error(ErrorCategory::kInvalidData, "invalid_source_state");
    }
  }
  return {};
}

// At most `limit` bytes of the file; more than that reads as `limit + 1`.
BundleResult<std::optional<std::string>> read_state_text(int dir_fd, std::size_t limit) {
  // Never waits on a FIFO: the open does not block and anything but a
  // regular file is passed over as no state, which the next store replaces.
  const int fd = ::openat(dir_fd, kStateFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return os_error(errno);
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) {
    log::warn(kLogTarget, "task state is not a regular file; starting from a fresh state");
    return std::optional<std::string>{};
  }
  // The extra byte tells a full file from an oversized one: with a limit of 131072, reading 131073
  // bytes proves the file is too large without reading the rest.
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return std::optional<std::string>(std::move(text));
}

// Expects snapshot.job to be set. The kept values are the context and revision of the previous
// run, since the snapshot already carries the new ones.
void settle_job(Snapshot& snapshot, const std::string& kept_context, std::uint64_t kept_revision,
                const std::optional<PublishedArchive>& published, const WallClock& wall_clock) {
  Job& job = *snapshot.job;
  const bool published_phase = job.phase == JobPhase::kPublishing || job.phase == JobPhase::kCompleted;
  if (published && published->result.job_id == job.job_id && published_phase) {
    job.sources = published->sources;
    // Only a job caught while publishing gets a new completion; one already completed keeps what
    // was stored, even if that is none.
    if (job.phase == JobPhase::kPublishing) {
      snapshot.completion = Completion{published->result.job_id, published->result.bundle_id};
    }
    job.phase = JobPhase::kCompleted;
    job.progress = 1.0;
    job.result = published->result;
    job.error.reset();
    return;
  }
  // These phases are already final, so the job and the stored last_failure stay as loaded.
  if (job.phase == JobPhase::kCancelled || job.phase == JobPhase::kFailed) return;
  // Built before the job is changed, so the summary records the phase in which the job stopped,
  // not kFailed.
  snapshot.last_failure = build_failure_summary(kept_context, kept_revision, job, "interrupted", std::nullopt, wall_clock);
  job.phase = JobPhase::kFailed;
  job.progress.reset();
  job.result.reset();
  job.error = TaskError{"interrupted", "interrupted", true};
  for (auto& source : job.sources) {
    if (source.status == SourceState::kPending) source.status = SourceState::kReadError;
  }
  snapshot.completion.reset();
}

}  // namespace

BundleStatus write_task_state(const std::filesystem::path& state_folder, const Snapshot& snapshot,
                              const FolderSync& sync) {
  const std::string text = write_snapshot_json(snapshot);
  // Checked before the folder is opened, so an oversized snapshot leaves the stored file alone.
  if (text.size() > kTaskStateLimit) return bundle_error(ErrorCategory::kInvalidData, "task_state_limit");
  auto folder = internal::open_folder_at(AT_FDCWD, state_folder.string());
  if (!folder.ok()) return std::move(folder).error();
  const int dir = folder->get();
  BundleStatus replaced = [&]() -> BundleStatus {
    // What an earlier write left is replaced, never written through: a link
    // there goes as the entry itself, and a FIFO cannot hold up the open.
    if (::unlinkat(dir, kPartFile.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
    const int fd = ::openat(dir, kPartFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    BundleStatus flushed = [&]() -> BundleStatus {
      // The bytes are flushed before the rename; otherwise a crash could leave the final name on a
      // file whose content never reached the disk.
      VX_TRY(internal::write_all(fd, text));
      return internal::fsync_fd(fd);
    }();
    // A close error counts only if nothing failed earlier, so the first cause is the one reported.
    if (::close(fd) != 0 && flushed.ok()) flushed = os_error(errno);
    if (!flushed.ok()) return flushed;
    if (::renameat(dir, kPartFile.c_str(), dir, kStateFile.c_str()) != 0) return os_error(errno);
    return {};
  }();
  if (!replaced.ok()) {
    ::unlinkat(dir, kPartFile.c_str(), 0);
    return replaced;
  }
  const int unsynced = sync ? sync(dir) : (::fsync(dir) == 0 ? 0 : errno);
  if (unsynced != 0) log::warn(kLogTarget, "task state folder not flushed", {{"code", os_error(unsynced).code}});
  return {};
}

BundleResult<Snapshot> read_task_state(const std::filesystem::path& state_folder,
                                       const std::optional<PublishedArchive>& published, const WallClock& wall_clock) {
  // Comes first so that an invalid archive is refused before the folder is created or the state
  // replaced.
  if (published) VX_TRY(check_published_archive(*published));
  auto folder = internal::create_folder_path(state_folder.string());
  if (!folder.ok()) return std::move(folder).error();

  auto text = read_state_text(folder->get(), kTaskStateLimit);
  if (!text.ok()) return std::move(text).error();

  Snapshot snapshot;
  if (text->has_value()) {
    const std::string& body = **text;
    if (body.size() > kTaskStateLimit) {
      log::warn(kLogTarget, "task state is larger than its limit; starting from a fresh state",
                {{"bytes", std::to_string(body.size())}});
    } else if (auto loaded = read_snapshot_json(body); loaded.ok()) {
      snapshot = std::move(loaded).value();
    } else {
      log::warn(kLogTarget, "task state does not parse; starting from a fresh state",
                {{"reason", loaded.error().message}});
    }
  }

  // The stored value is never trusted: only an archive found published in this start is reported.
  snapshot.last_valid_archive.reset();
  if (published) snapshot.last_valid_archive = published->result;
  // Copied before both fields are overwritten, because the failure summary must name the run that
  // was interrupted.
  const std::string kept_context = snapshot.context_id;
  const std::uint64_t kept_revision = snapshot.revision;
  auto context = random_uuid_v4();
  if (!context.ok()) return bundle_error(ErrorCategory::kOther, "random_failed");
  snapshot.context_id = format_uuid(context.value());
  snapshot.revision = 0;
  if (snapshot.job) settle_job(snapshot, kept_context, kept_revision, published, wall_clock);

  // The settled state must be stored for the load to succeed; if this fails, the caller gets the
  // error and no snapshot.
  VX_TRY(write_task_state(state_folder, snapshot));
  return snapshot;
}

}  // namespace vx::diagnostics::bundle
