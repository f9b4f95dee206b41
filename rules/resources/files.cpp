/*
 * Finds, names, writes and compares the files of the rule-set store. The cache folder is derived
 * from the data folder and the running program's path. New content can be written to a StagingFile
 * with write_all, then moved to its final name by one of the two renames, with fsync_folder to
 * make the new name last; compare_existing_resource_file tells whether a file already there holds
 * the same bytes. The program path provider and the set of files in use are shared by the process,
 * each behind a mutex.
 */
#include "rules/resources/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "net/egress/io_error.h"

namespace vx::rules {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kStagingNameTries = 64;

Result<std::string, int> read_own_program_path() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  // The int is an errno value. readlink writes no terminating zero, so the string is built from
  // the returned length.
  if (n < 0) return errno;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::mutex& provider_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until a provider is set, and then read_own_program_path is used. Touch it only with
// provider_mutex held.
ProgramPathProvider& provider_slot() {
  static ProgramPathProvider provider;
  return provider;
}

std::string random_name_part() {
  auto bytes = random_bytes(6);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    const unsigned char b = bytes.ok() ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(rand());
    // Maps a byte to one of 62 characters: 200 % 62 is 14, which is 'O'.
    out.push_back(kNameAlphabet[b % kNameAlphabet.size()]);
  }
  return out;
}

bool printable_preview_byte(unsigned char b) { return b >= 33 && b <= 126; }

}  // namespace

Error errno_error(int error_number) { return egress::os_io_error(error_number); }

// A leading "/" is kept as a component of its own, so "/a" and "a" differ. "/a//./b/" gives "/",
// "a", "b". ".." is kept as an ordinary component and not resolved.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> components;
  if (path.starts_with("/")) components.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!part.empty() && part != ".") components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

std::string join_components(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    // The root component already ends in a slash: "/" and "a" join to "/a", not "//a".
    if (!out.empty() && out != "/") out += '/';
    out += c;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_starts_with(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  // Whole components are compared, so "/data/ab" does not begin with "/data/a". The size test
  // comes first because std::equal reads as many elements of `path` as `root` has.
  return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

bool is_absolute_path(std::string_view path) { return path.starts_with("/"); }

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void set_program_path_provider(ProgramPathProvider provider) {
  std::lock_guard guard(provider_mutex());
  provider_slot() = std::move(provider);
}

RuleStatus refuse_nul_in_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return io_error_from_errno(EINVAL);
  return {};
}

RuleResult<std::string> resolve_rule_cache_dir(std::string_view data_dir) {
  VX_TRY(refuse_nul_in_path(data_dir));
  Result<std::string, int> program = 0;
  {
    std::lock_guard guard(provider_mutex());
    // The provider runs with the mutex held, so it must not call set_program_path_provider.
    program = provider_slot() ? provider_slot()() : read_own_program_path();
  }
  if (!program.ok()) return io_error_from_errno(program.error());
  std::string dir(data_dir);
  // "/d" and "/d/" give the same folder. An empty data_dir gets no slash, which keeps the result
  // relative instead of placing it under the root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += kRuleStoreFolder;
  dir += '/';
  dir += sha256_hex(*program);
  return dir;
}

std::string rule_cache_file_name(std::string_view sha256, RuleFormat format) {
  return std::string(sha256) + "." + std::string(rule_format_extension(format));
}

Json sniff_rule_content(std::string_view content) {
  // Only the first 32 bytes decide the label, while length and digest cover the whole content. The
  // preview drops spaces and control bytes, so "<!DOCTYPE html>" is matched as "<!DOCTYPEhtml" and
  // "payload :" counts as "payload:".
  const std::string_view head = content.substr(0, 32);
  std::string preview;
  for (const char c : head) {
    if (printable_preview_byte(static_cast<unsigned char>(c))) preview.push_back(c);
  }
  std::string_view label;
  if (content.size() >= 4 && content.starts_with("NRMF")) {
    label = "NRMF";
  } else if (content.size() >= 4 &&
             (content.starts_with(std::string_view("\x28\xB5\x2F\xFD", 4)) || content.starts_with(std::string_view("MRS\x01", 4)))) {
    label = "MRS";
  } else if (preview.starts_with("<html") || preview.starts_with("<!DOCTYPEhtml")) {
    label = "html";
  } else {
    for (std::string_view name : {"payload", "format", "behavior", "sha256"}) {
      if (preview.starts_with(name) && preview.size() > name.size() && preview[name.size()] == ':') {
        label = name;
        break;
      }
    }
    if (label.empty()) {
      // all_of is true for an empty range, so empty content is labelled "text". One byte above 126
      // within the head is enough to leave the label empty.
      const bool textual = std::all_of(head.begin(), head.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return printable_preview_byte(b) || b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
      });
      if (textual) label = "text";
    }
  }
  Json record = Json::object();
  record["kind"] = "attempt";
  record["length"] = static_cast<std::uint64_t>(content.size());
  // Holds the hex of the label, not of the content: "text" becomes 74657874.
  record["previewHex"] = hex_encode(label);
  record["sha256"] = sha256_hex(content);
  return record;
}

RuleStatus check_cancel_and_deadline(const CancelToken& token, MonotonicInstant deadline) {
  // Cancellation is tested first, so a cancelled task past its deadline reports "CANCELLED".
  // Reaching the deadline exactly already counts as a timeout.
  if (token.cancelled()) return RuleResourceError::cancelled();
  if (std::chrono::steady_clock::now() >= deadline) return RuleResourceError::timeout();
  return {};
}

RuleResult<RuleSetSummary> map_rule_parse_error(Result<RuleSetSummary, RuleSetFailure> parsed,
                                                std::string_view content) {
  if (parsed.ok()) return *parsed;
  return RuleResourceError::from_rule_set_failure(parsed.error(), content);
}

Result<StagingFile> StagingFile::create(const std::string& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < kStagingNameTries; ++attempt) {
    std::string path = folder + "/" + std::string(prefix) + random_name_part();
    // O_EXCL makes the open fail when the name exists, even as a link, so a file already there is
    // never reused. Only that failure leads to another name; others, such as a missing folder, end
    // the search at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return StagingFile(std::move(path), fd);
    if (errno != EEXIST) return errno_error(errno);
  }
  return egress::io_error(egress::IoErrorKind::other, "too many temporary files exist");
}

// The source is left with an empty path and fd -1, so its destructor neither closes nor removes
// the file that now belongs to this object.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

StagingFile::~StagingFile() {
  close();
  // After renaming the file the owner must call forget(), or this would remove whatever then has
  // the old name.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// May be called repeatedly. The path stays set, so the destructor still removes the file.
void StagingFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Without this a write that makes no progress would loop forever. A short write just
    // continues: 4 of 10 bytes written leaves 6.
    if (n == 0) return egress::write_zero_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Syncing a file does not by itself make its directory entry durable; after a rename the folder
// needs its own fsync.
Status fsync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return errno_error(saved);
  return ok_status();
}

Result<RenameOutcome> rename_no_replace(const std::string& from, const std::string& to) {
  switch (const int failed = rename_without_replacing(from, to)) {
    case 0: return RenameOutcome::kRenamed;
    // An existing target is an ordinary outcome the caller must handle, not an error.
    case EEXIST: return RenameOutcome::kTargetExists;
    default: return errno_error(failed);
  }
}

Status rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return ok_status();
}

RuleResult<bool> compare_existing_resource_file(const std::string& target, std::string_view data_dir,
                                                std::string_view content) {
  const auto stop = path_components(data_dir);
  auto folder = path_components(target);
  folder.pop_back();
  // Walks up from the target's folder and stops before data_dir, which is not checked itself. For
  // "/d/s/h/f" with data_dir "/d" it checks "/d/s/h" and then "/d/s". lstat does not follow a link
  // in the last component, so a linked folder fails the S_ISDIR test.
  while (!folder.empty() && folder != stop && !(folder.size() == 1 && folder[0] == "/")) {
    struct stat st {};
    if (::lstat(join_components(folder).c_str(), &st) != 0) return io_error_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return RuleResourceError::invalid_argument();
    folder.pop_back();
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return io_error_from_errno(errno);
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return RuleResourceError::invalid_argument();
  if (static_cast<std::uint64_t>(st.st_size) != content.size()) return false;
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error_from_errno(errno);
  // One byte more than expected, so a file that grew after the lstat reads as longer and compares
  // unequal.
  std::string read_back(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < read_back.size()) {
    const ssize_t n = ::read(fd, read_back.data() + got, read_back.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return io_error_from_errno(saved);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == content.size() && std::string_view(read_back).substr(0, got) == content;
}

// The guard holds the set's mutex as long as it lives, so a thread must not ask for a second one
// meanwhile. The set is never deleted, which keeps it usable by threads still running at exit.
LiveResourceSet::Guard lock_live_resource_set() {
  static auto* set = new LiveResourceSet();  // lives for the process
  return LiveResourceSet::Guard(*set);
}

}  // namespace vx::rules
