#pragma once
// The bundle root and its folders: "archive.lock", "work/<uuid>" per job and
// "exports/diagnostics-latest.7z". Every step opens names relative to held
// folder descriptors and never follows a link ("linked_archive_path"). The
// exclusive lock on archive.lock keeps jobs and archive leases apart, also
// across processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "common/uuid.h"
#include "diagnostics/bundle/archive_limits.h"
#include "diagnostics/bundle/archive_password.h"
#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/clock.h"

namespace vx::diagnostics::bundle {

inline constexpr std::string_view kPublishedArchiveName = "diagnostics-latest.7z";
inline constexpr std::string_view kArchiveLockName = "archive.lock";
inline constexpr std::string_view kWorkFolderName = "work";
inline constexpr std::string_view kExportsFolderName = "exports";
inline constexpr std::string_view kCandidateName = "candidate.part";

// A held flock(LOCK_EX) on archive.lock; closing the descriptor releases it.
class ArchiveLock {
 public:
  ArchiveLock() = default;
  explicit ArchiveLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The root folder, held open for the service's life.
class BundleRoot {
 public:
  // Creates the root, root/work and root/exports with missing parents; any of
  // them being a link gives "linked_archive_path".
  static BundleResult<std::shared_ptr<const BundleRoot>> prepare(const std::filesystem::path& root);
  // The root as it is, creating nothing: a missing root is NotFound, a
  // link "linked_archive_path".
  static BundleResult<std::shared_ptr<const BundleRoot>> open(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  BundleRoot(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Opens (creating) archive.lock and locks it without waiting: "archive_busy"
// (WouldBlock) when another job or lease holds it, "linked_archive_path".
BundleResult<ArchiveLock> acquire_archive_lock(const BundleRoot& root);

// Bytes available to this user on the folder's volume (statvfs).
using FreeSpaceFunction = std::function<BundleResult<std::uint64_t>(int folder_fd)>;
FreeSpaceFunction system_free_space();

// One per job, shared by the job thread, the collector and the archive
// writer; the last holder's release deletes the work folder and releases the
// archive lock.
class JobContext {
 public:
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  const std::shared_ptr<const ArchivePassword>& archive_password() const { return password_; }
  const std::filesystem::path& work_folder() const { return work_folder_; }  // root/work/<uuid>
  const std::filesystem::path& published_archive_path() const { return published_path_; }
  // The random UUID that names the work folder; the archive's bundle id.
  const Uuid& bundle_id() const { return bundle_id_; }
  int work_folder_fd() const { return work_fd_.get(); }
  int root_fd() const { return root_fd_.get(); }

 private:
  friend BundleResult<std::shared_ptr<JobContext>> prepare_job_context(const BundleRoot&, const ArchiveLimits&,
                                                                       const Uuid&,
                                                                       std::shared_ptr<const ArchivePassword>,
                                                                       const FreeSpaceFunction&);
  JobContext() = default;
  std::shared_ptr<const ArchivePassword> password_;
  ArchiveLock lock_;
  std::filesystem::path work_folder_;
  std::filesystem::path published_path_;
  Uuid bundle_id_{};
  UniqueFd root_fd_;
  UniqueFd work_parent_fd_;  // root/work
  UniqueFd work_fd_;         // root/work/<uuid>
};

// Start's folder steps, in order: the space requirement ("space_limit"), the
// archive lock, link checks of work and exports, removal of stale work
// folders (entries named by a UUID in any text form), the free space
// ("invalid_path", "disk_full"), the new work folder root/work/<uuid>; then
// the context. Every failure releases the lock.
BundleResult<std::shared_ptr<JobContext>> prepare_job_context(const BundleRoot& root, const ArchiveLimits& limits,
                                                              const Uuid& work_uuid,
                                                              std::shared_ptr<const ArchivePassword> password,
                                                              const FreeSpaceFunction& free_space);

// The published archive opened for reading with the archive lock held.
struct PublishedArchiveHold {
  std::filesystem::path path;
  UniqueFd archive;
  ArchiveLock lock;
};

// Takes the archive lock and opens exports/diagnostics-latest.7z; nothing
// (and no lock) when there is no published archive.
BundleResult<std::optional<PublishedArchiveHold>> open_published_archive(const BundleRoot& root);

// The hold on the published archive of `bundle_id` (a UUID in any text form,
// else "invalid_bundle_id"), read back under a 60-second lease deadline and
// rewound to its first byte: "archive_replaced" (NotFound) when there is no
// published archive or it holds another bundle.
BundleResult<PublishedArchiveHold> check_archive_lease(const BundleRoot& root,
                                                       const std::shared_ptr<const ArchivePassword>& password,
                                                       std::string_view bundle_id, const TickClock& ticks = {});

// A work-folder entry name that is a UUID: 32 digits, hyphenated, braced or
// urn:uuid:, either case.
bool is_uuid_text_form(std::string_view name);

}  // namespace vx::diagnostics::bundle
