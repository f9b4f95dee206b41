/*
 * Checks one stored rule file against its record, and deletes old rule files that nothing refers
 * to. Validation goes from cheap to costly: the path as text, the directory entry, the resolved
 * path, the opened file, then the content. It stops at the first failure, and `phase` tells how
 * far it got. Both operations hold the set from lock_live_resource_set() until they return:
 * validation adds the paths it accepts, and pruning skips them.
 */
#include "rules/resources/validation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/saturating_time.h"
#include "common/utf8.h"
#include "rules/resources/files.h"

namespace vx::rules {
namespace {

// One byte past the cap, so a file that grows after its size check is not cut down to a permitted
// length.
constexpr std::size_t kReadLimit = kMaxStoredRuleFile + 1;

// Closes on every early return; -1 means there is nothing left to close. A copy would close the
// same descriptor twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

RuleResult<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return io_error_from_errno(errno);
  return std::string(resolved.get());
}

// Reads at most `limit` bytes of an open file.
RuleResult<std::string> read_bounded(int fd, std::size_t limit, std::size_t size_hint) {
  std::string out;
  // The spare byte lets end of file show without growing the buffer: for 10 bytes the buffer is
  // 11, the first read gives 10 and the second gives 0.
  out.resize(std::min(limit, size_hint + 1));
  std::size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2 + 4096));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error_from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The first dot must be at index 64, so a name with no dot fails, and so does `<64 hex>.txt.tmp`,
// whose extension reads as `txt.tmp`.
bool resource_file_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != 64 || !is_lower_hex(name.substr(0, 64), 64)) return false;
  const std::string_view extension = name.substr(65);
  return extension == "yaml" || extension == "mrs" || extension == "txt";
}

}  // namespace

RuleResourceError map_rule_set_error(std::string_view content, const RuleSetFailure& failure) {
  return RuleResourceError::from_rule_set_failure(failure, content);
}

RuleResult<Json> validate_resource(std::string_view data_dir, const Resource& resource, const CancelToken& token,
                                   MonotonicInstant deadline, std::string& phase, std::vector<Json>* probes) {
  // Set before the first return, so a caller can report the phase even for a cancelled or late
  // call.
  phase = "cache";
  if (token.cancelled()) return RuleResourceError::cancelled();
  if (std::chrono::steady_clock::now() >= deadline) return RuleResourceError::timeout();

  // Layout checks on the text alone, before any file-system call.
  auto root = path_components(data_dir);
  root.emplace_back(kRuleStoreFolder);
  const auto path = path_components(resource.path);
  // Exactly two components may follow the store root: the installation folder and the file name.
  if (!path_starts_with(path, root) || path.size() != root.size() + 2) return RuleResourceError::invalid_argument();
  const std::string& install_folder = path[root.size()];
  const std::string& file_name = path[root.size() + 1];
  for (const auto* part : {&install_folder, &file_name}) {
    if (*part == ".." || *part == "/") return RuleResourceError::invalid_argument();
  }
  if (!is_lower_hex(install_folder, 64) || !is_absolute_path(resource.path) || !is_lower_hex(resource.sha256, 64)) {
    return RuleResourceError::invalid_argument();
  }
  // The name must follow from the digest and format, so a record cannot point at another
  // resource's file.
  if (!is_valid_utf8(file_name) || file_name != rule_cache_file_name(resource.sha256, resource.format)) {
    return RuleResourceError::invalid_argument();
  }

  // Held to the end, so pruning in this process cannot delete the file between the checks and
  // live.add().
  auto live = lock_live_resource_set();
  const std::string file_path = join_components(path);
  // The entry itself, before anything is opened: a link, a folder, an empty
  // or an oversized file is refused whatever its permissions.
  VX_TRY(refuse_nul_in_path(file_path));
  struct stat entry {};
  if (::lstat(file_path.c_str(), &entry) != 0) return io_error_from_errno(errno);
  // A file of exactly kMaxStoredRuleFile bytes passes.
  if (!S_ISREG(entry.st_mode) || entry.st_size == 0 || static_cast<std::uint64_t>(entry.st_size) > kMaxStoredRuleFile) {
    return RuleResourceError::invalid_content("unknown");
  }
  // A folder link on the way must not lead out of the store.
  VX_ASSIGN_OR_RETURN(const std::string canonical_root, canonical(join_components(root)));
  VX_ASSIGN_OR_RETURN(const std::string canonical_file, canonical(file_path));
  // Both sides are resolved, so a data folder that is itself reached through a link still matches.
  if (!path_starts_with(path_components(canonical_file), path_components(canonical_root))) {
    return RuleResourceError::invalid_argument();
  }
  // Opened without following a final link, and held to be the entry that
  // was checked: a swap after the checks cannot redirect the read.
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The name became a link after lstat; it gets the same answer as a link found there.
    if (errno == ELOOP) return RuleResourceError::invalid_content("unknown");
    return io_error_from_errno(errno);
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error_from_errno(errno);
  // Device and inode prove it is the same file; the size is tested again because that file may
  // have changed since lstat.
  if (st.st_dev != entry.st_dev || st.st_ino != entry.st_ino || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxStoredRuleFile) {
    return RuleResourceError::invalid_content("unknown");
  }
  VX_ASSIGN_OR_RETURN(std::string content, read_bounded(fd, kReadLimit, static_cast<std::size_t>(st.st_size)));
  ::close(closer.fd);
  // The number may already belong to another open file, so the destructor must not close it again.
  closer.fd = -1;
  VX_TRY(check_cancel_and_deadline(token, deadline));

  phase = "inspect";
  // Recorded before the content check, so a refused file leaves a probe too.
  if (probes != nullptr) probes->push_back(sniff_rule_content(content));
  auto count = check_rule_set_resource(content, resource.format, resource.behavior, resource.sha256);
  if (!count.ok()) return map_rule_set_error(content, count.error());
  if (*count != resource.rule_count) return RuleResourceError::invalid_content("unknown");
  VX_TRY(check_cancel_and_deadline(token, deadline));

  // Reached only after every content check, so a refused file gains no protection from pruning.
  live.add(resource.path);
  auto written = write_resource(resource);
  if (!written.ok()) return RuleResourceError::invalid_content("unknown");
  return std::move(written).value();
}

RuleResult<Json> prune_rule_set_resources(std::string_view data_dir, const std::vector<std::string>& referenced_paths,
                                          const CancelToken& token) {
  auto live = lock_live_resource_set();
  VX_ASSIGN_OR_RETURN(const std::string folder, resolve_rule_cache_dir(data_dir));
  std::set<std::string> referenced;
  // Normalized the same way as `key` below, so a trailing slash in a reference does not cost the
  // file its protection.
  for (const auto& p : referenced_paths) referenced.insert(join_components(path_components(p)));

  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    // A store that was never created has nothing to prune, which is a success.
    if (errno == ENOENT) return Json{{"removed", 0}};
    return io_error_from_errno(errno);
  }
  // Owned by `dir`. Working relative to it keeps the stat and the unlink in the folder that was
  // listed, even if its path is replaced meanwhile.
  const int dir_fd = ::dirfd(dir.get());
  std::uint64_t removed = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return io_error_from_errno(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Files removed before the cancellation stay removed, and their count is not reported.
    if (token.cancelled()) return RuleResourceError::cancelled();
    const std::string full = folder + "/" + std::string(name);
    const std::string key = join_components(path_components(full));
    if (referenced.count(key) != 0 || live.contains(full)) continue;
    if (!resource_file_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error_from_errno(errno);
    // Only a plain file is the store's own: a folder, a link, and a pipe,
    // socket or device another program made under such a name stay.
    if (!S_ISREG(st.st_mode)) continue;
    // Another program's file may carry any time; one past the clock's range
    // is the clock's last instant, so a file from the far future stays.
    const auto written = std::chrono::system_clock::time_point(
        saturating_timespec<std::chrono::system_clock::duration>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    const auto now = std::chrono::system_clock::now();
    // A file written 23 hours ago stays; one written exactly 24 hours ago goes.
    if (written > now || now - written < kPruneMinAge) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) return io_error_from_errno(errno);
    ++removed;
  }
  Json reply = Json::object();
  reply["removed"] = removed;
  return reply;
}

}  // namespace vx::rules
