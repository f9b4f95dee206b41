#include "helper/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vx::helper {

namespace fs = std::filesystem;

namespace {

// One component below `folder`, made first with `create`.
UniqueFd open_component(int folder, const std::string& name, bool create) {
  if (create && ::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

bool open_folder(const fs::path& path, bool create, UniqueFd& out, int& error) {
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    error = errno;
    return false;
  }
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    UniqueFd next = open_component(current.get(), name, create);
    if (!next) {
      error = errno;
      return false;
    }
    current = std::move(next);
  }
  out = std::move(current);
  return true;
}

UniqueFd open_folder_below(int start, const std::vector<std::string>& names) {
  UniqueFd current(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  for (const auto& name : names) {
    if (!current) break;
    current = open_component(current.get(), name, false);
  }
  return current;
}

}  // namespace vx::helper
