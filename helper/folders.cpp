#include "helper/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>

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

namespace {

// As many links as the system follows on one path before it gives ELOOP.
constexpr int kLinkBudget = 40;

// The text of the link `name` in `folder`, or none with errno set.
std::optional<std::string> link_text(int folder, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

bool open_folder_through_system_links(const fs::path& path, UniqueFd& out, int& error) {
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    error = errno;
    return false;
  }
  std::deque<std::string> left;
  for (const auto& part : path.relative_path()) left.push_back(part.string());
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    struct stat entry {};
    if (::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      return false;
    }
    if (S_ISLNK(entry.st_mode)) {
      struct stat holder {};
      if (::fstat(current.get(), &holder) != 0) {
        error = errno;
        return false;
      }
      if (entry.st_uid != 0 || holder.st_uid != 0 || (holder.st_mode & 022) != 0) {
        error = kUntrustedLink;
        return false;
      }
      if (++links > kLinkBudget) {
        error = ELOOP;
        return false;
      }
      auto text = link_text(current.get(), name);
      if (!text) {
        error = errno;
        return false;
      }
      const fs::path target(*text);
      std::vector<std::string> parts;
      for (const auto& part : target.relative_path()) parts.push_back(part.string());
      left.insert(left.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) {
        current = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current) {
          error = errno;
          return false;
        }
      }
      continue;
    }
    // A link put there since the look above makes this fail (ELOOP).
    UniqueFd next = open_component(current.get(), name, false);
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
