#include "diagnostics/kit_store/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/utf8.h"

namespace vx::diagnostics::kit_store {

namespace fs = std::filesystem;

std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::vector<fs::path> list_folder(const fs::path& folder, const std::vector<std::string_view>& extensions) {
  struct Entry {
    fs::path path;
    std::pair<std::int64_t, std::int64_t> mtime;  // seconds, nanoseconds
  };
  std::vector<Entry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  while (dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    auto extension = file_extension(name);
    if (!extension || !is_valid_utf8(*extension) ||
        std::find(extensions.begin(), extensions.end(), *extension) == extensions.end()) {
      continue;
    }
    fs::path path = folder / std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A time before 1970 is read as it is, older than the epoch.
    std::pair<std::int64_t, std::int64_t> mtime{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    entries.push_back(Entry{std::move(path), mtime});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.path > b.path;
  });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.path));
  return out;
}

}  // namespace vx::diagnostics::kit_store
