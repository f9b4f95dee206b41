#include "files/download_lease.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/utf8.h"
#include "net/egress/io_error.h"
#include "platform/paths.h"

namespace vx::files {
namespace {

namespace fs = std::filesystem;

struct BusySet {
  std::mutex mutex;
  std::set<std::string> keys;
};

BusySet& busy_set() {
  static auto* set = new BusySet();  // outlives every lease, including those of static owners
  return *set;
}

Error failure(std::string_view code, std::string_view message) { return make_error(std::string(code), std::string(message)); }

bool blank(std::string_view text) { return is_valid_utf8(text) && trim_unicode_white_space(text).empty(); }

Result<std::string> read_link(const fs::path& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return labeled_os_error(kCodeFileFailed, kReadDestinationLinkLabel, errno);
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string lower_case_utf8(std::string_view text) {
  // UTF-8 -> UTF-16 with U+FFFD for each bad sequence, the root locale's
  // full lower-case mapping, and back.
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), wide_length, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  const auto* source = reinterpret_cast<const UChar*>(wide.data());
  status = U_ZERO_ERROR;
  const int32_t needed = u_strToLower(nullptr, 0, source, wide_length, "", &status);
  std::u16string lowered(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(reinterpret_cast<UChar*>(lowered.data()), needed, source, wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_length, reinterpret_cast<const UChar*>(lowered.data()), needed, &status);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, reinterpret_cast<const UChar*>(lowered.data()), needed, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string format_labeled_error(std::string_view label, const Error& error) {
  return std::string(label) + ": " + escape_non_ascii(error.message);
}

Error labeled_os_error(std::string_view code, std::string_view label, int error_number) {
  return make_error(std::string(code), format_labeled_error(label, egress::os_io_error(error_number)));
}

Status validate_download_request(std::string_view url, std::string_view dest_path) {
  if (blank(url)) return failure(kCodeInvalidRequest, kUrlRequired);
  if (blank(dest_path)) return failure(kCodeInvalidRequest, kDestPathRequired);
  return ok_status();
}

fs::path clean_path_lexically(const fs::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::string_view part =
        std::string_view(text).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part.empty() || part == ".") {
      // separators fold, "." goes
    } else if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // a relative path keeps its leading ".."
      }
    } else {
      kept.push_back(part);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Nothing kept is the root or ".", returned whole: g++ 12 at -O3 reports a
  // false -Wrestrict on assigning a literal over the built text.
  if (kept.empty()) return fs::path(absolute ? "/" : ".");
  std::string out;
  if (absolute) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) out += '/';
    out += kept[i];
  }
  return fs::path(out);
}

Result<fs::path> prepare_download_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return failure(kCodeInvalidRequest, kInvalidDestination);
  fs::path path{std::string(text)};
  if (!path.is_absolute()) {
    std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
    if (!current) return labeled_os_error(kCodeFileFailed, kCurrentFolderLabel, errno);
    path = fs::path(current.get()) / path;
  }
  return clean_path_lexically(path);
}

Result<fs::path> resolve_download_destination(const fs::path& path, std::size_t link_budget) {
  char canonical[PATH_MAX];
  if (::realpath(path.c_str(), canonical) != nullptr) return fs::path(canonical);
  const int error = errno;
  // ELOOP joins not-found: the budget below decides how deep a chain may go.
  if (error != ENOENT && error != ELOOP) return labeled_os_error(kCodeFileFailed, kResolveDestinationLabel, error);
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    if (link_budget == 0) return failure(kCodeInvalidRequest, kTooManyDestinationLinks);
    VX_ASSIGN_OR_RETURN(const std::string target, read_link(path));
    fs::path joined(target);
    if (!joined.is_absolute()) {
      const fs::path parent = path.parent_path();
      joined = (parent.empty() ? fs::path("/") : parent) / joined;
    }
    return resolve_download_destination(clean_path_lexically(joined), link_budget - 1);
  }
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  if (parent.empty() || name.empty() || parent == path || name == "." || name == "..") {
    return failure(kCodeInvalidRequest, kInvalidDestination);
  }
  VX_ASSIGN_OR_RETURN(const fs::path resolved_parent, resolve_download_destination(parent, link_budget));
  return resolved_parent / name;
}

std::string destination_key(const fs::path& resolved, bool case_insensitive) {
  if (!case_insensitive) return resolved.native();
  return lower_case_utf8(resolved.native());
}

UniqueFd open_folder_steps(int start, const fs::path& below, bool create, int& error) {
  UniqueFd current(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : below) {
    if (!current) break;
    if (part.empty() || part == "." || part == "/") continue;
    int next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        return UniqueFd();
      }
      next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    current = UniqueFd(next);
  }
  if (!current) error = errno;
  return current;
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

DownloadDestinationLease::~DownloadDestinationLease() {
  if (!key_) return;
  auto& busy = busy_set();
  std::lock_guard guard(busy.mutex);
  busy.keys.erase(*key_);
}

Result<DownloadDestinationLease> claim_download_destination(std::string_view dest_path) {
  if (blank(dest_path)) return failure(kCodeInvalidRequest, kDestPathRequired);
  VX_ASSIGN_OR_RETURN(const fs::path prepared, prepare_download_path(dest_path));
  VX_ASSIGN_OR_RETURN(fs::path resolved, resolve_download_destination(prepared, kDestinationLinkBudget));
  std::string key = destination_key(resolved, platform::paths_case_insensitive());
  auto& busy = busy_set();
  std::lock_guard guard(busy.mutex);
  if (!busy.keys.insert(key).second) return failure(kCodeDestinationBusy, kDestinationBusy);
  return DownloadDestinationLease(std::move(key), std::move(resolved));
}

void release_download_destination(DownloadDestinationLease lease) { (void)lease; }

}  // namespace vx::files
