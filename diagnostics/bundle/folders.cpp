#include "diagnostics/bundle/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/internal/fs.h"

namespace vx::diagnostics::bundle {
namespace {

constexpr std::uint64_t kSpaceMargin = 131072;
constexpr std::uint64_t kLargestSpaceSum = 0xFFFFFFFFFFFDFFFFull;

const std::string kWork(kWorkFolderName);
const std::string kExports(kExportsFolderName);
const std::string kPublished(kPublishedArchiveName);

BundleStatus make_folder_at(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return internal::check_entry_not_linked(dir_fd, name);
}

}  // namespace

bool is_uuid_text_form(std::string_view name) { return parse_uuid(name).ok(); }

BundleResult<std::shared_ptr<const BundleRoot>> BundleRoot::prepare(const std::filesystem::path& root) {
  auto root_fd = internal::create_folder_path(root.string());
  if (!root_fd.ok()) return std::move(root_fd).error();
  for (const auto& name : {kWork, kExports}) {
    VX_TRY(make_folder_at(root_fd->get(), name));
  }
  return std::shared_ptr<const BundleRoot>(new BundleRoot(root, std::move(root_fd).value()));
}

BundleResult<std::shared_ptr<const BundleRoot>> BundleRoot::open(const std::filesystem::path& root) {
  auto root_fd = internal::open_folder_at(AT_FDCWD, root.string());
  if (!root_fd.ok()) return std::move(root_fd).error();
  return std::shared_ptr<const BundleRoot>(new BundleRoot(root, std::move(root_fd).value()));
}

BundleResult<ArchiveLock> acquire_archive_lock(const BundleRoot& root) {
  auto file = internal::open_file_at(root.fd(), std::string(kArchiveLockName), O_RDWR | O_CREAT);
  if (!file.ok()) return std::move(file).error();
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return bundle_error(ErrorCategory::kWouldBlock, "archive_busy");
    return os_error(errno);
  }
  return ArchiveLock(std::move(file).value());
}

FreeSpaceFunction system_free_space() {
  return [](int folder_fd) -> BundleResult<std::uint64_t> {
    struct statvfs st {};
    if (::fstatvfs(folder_fd, &st) != 0) return os_error(errno);
    const std::uint64_t blocks = st.f_bavail;
    const std::uint64_t size = st.f_frsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * size;
  };
}

JobContext::~JobContext() {
  work_fd_.reset();
  // A folder that cannot be removed now is swept by a later Start.
  if (work_parent_fd_) (void)internal::remove_tree_at(work_parent_fd_.get(), format_uuid(bundle_id_));
}

BundleResult<std::shared_ptr<JobContext>> prepare_job_context(const BundleRoot& root, const ArchiveLimits& limits,
                                                              const Uuid& work_uuid,
                                                              std::shared_ptr<const ArchivePassword> password,
                                                              const FreeSpaceFunction& free_space) {
  if (limits.max_archive_bytes > std::numeric_limits<std::uint64_t>::max() - limits.max_total_bytes ||
      limits.max_archive_bytes + limits.max_total_bytes > kLargestSpaceSum) {
    return bundle_error(ErrorCategory::kInvalidInput, "space_limit");
  }
  const std::uint64_t required = limits.max_archive_bytes + limits.max_total_bytes + kSpaceMargin;

  auto lock = acquire_archive_lock(root);
  if (!lock.ok()) return std::move(lock).error();

  // Only links are refused here; a folder that is missing or no folder fails
  // where it is used: work at the listing below, exports at publishing.
  VX_TRY(internal::check_entry_not_linked(root.fd(), kWork));
  VX_TRY(internal::check_entry_not_linked(root.fd(), kExports));

  auto work = internal::open_folder_at(root.fd(), kWork);
  if (!work.ok()) return std::move(work).error();
  auto names = internal::list_folder(work->get());
  if (!names.ok()) return std::move(names).error();
  for (const auto& name : names.value()) {
    if (!is_uuid_text_form(name)) continue;
    VX_TRY(internal::remove_tree_at(work->get(), name));
  }

  if (root.path().native().find('\0') != std::string::npos) {
    return bundle_error(ErrorCategory::kInvalidInput, "invalid_path");
  }
  auto available = (free_space ? free_space : system_free_space())(root.fd());
  if (!available.ok()) return std::move(available).error();
  if (available.value() < required) return bundle_error(ErrorCategory::kStorageFull, "disk_full");

  const std::string uuid_text = format_uuid(work_uuid);
  if (::mkdirat(work->get(), uuid_text.c_str(), 0700) != 0) return os_error(errno);
  auto context = std::shared_ptr<JobContext>(new JobContext());
  context->bundle_id_ = work_uuid;
  context->work_parent_fd_ = std::move(work).value();
  auto folder = internal::open_folder_at(context->work_parent_fd_.get(), uuid_text);
  if (!folder.ok()) return std::move(folder).error();  // the context removes the folder
  const int root_copy = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (root_copy < 0) return os_error(errno);
  context->root_fd_ = UniqueFd(root_copy);
  context->work_fd_ = std::move(folder).value();
  context->password_ = std::move(password);
  context->lock_ = std::move(lock).value();
  context->work_folder_ = root.path() / kWork / uuid_text;
  context->published_path_ = root.path() / kExports / kPublished;
  return context;
}

BundleResult<std::optional<PublishedArchiveHold>> open_published_archive(const BundleRoot& root) {
  auto lock = acquire_archive_lock(root);
  if (!lock.ok()) return std::move(lock).error();
  PublishedArchiveHold hold;
  hold.path = root.path() / kExports / kPublished;
  auto exports = internal::open_folder_at(root.fd(), kExports);
  if (!exports.ok()) {
    if (exports.error().category == ErrorCategory::kNotFound) return std::optional<PublishedArchiveHold>{};
    return std::move(exports).error();
  }
  auto archive = internal::open_file_at(exports->get(), kPublished, O_RDONLY);
  if (!archive.ok()) {
    if (archive.error().category == ErrorCategory::kNotFound) return std::optional<PublishedArchiveHold>{};
    return std::move(archive).error();
  }
  hold.archive = std::move(archive).value();
  hold.lock = std::move(lock).value();
  return std::optional<PublishedArchiveHold>(std::move(hold));
}

BundleResult<PublishedArchiveHold> check_archive_lease(const BundleRoot& root,
                                                       const std::shared_ptr<const ArchivePassword>& password,
                                                       std::string_view bundle_id, const TickClock& ticks) {
  auto requested = parse_uuid(bundle_id);
  if (!requested.ok()) return bundle_error(ErrorCategory::kInvalidInput, "invalid_bundle_id");
  auto opened = open_published_archive(root);
  if (!opened.ok()) return std::move(opened).error();
  if (!opened->has_value()) return bundle_error(ErrorCategory::kNotFound, "archive_replaced");
  PublishedArchiveHold hold = std::move(**opened);
  const LeaseClock lease(ticks);
  auto found = read_manifest_bundle_id(hold.archive.get(), password, [&lease] { return lease.check(); });
  if (!found.ok()) return std::move(found).error();
  if (found.value() != requested.value()) return bundle_error(ErrorCategory::kNotFound, "archive_replaced");
  if (::lseek(hold.archive.get(), 0, SEEK_SET) != 0) return os_error(errno);
  return hold;
}

}  // namespace vx::diagnostics::bundle
