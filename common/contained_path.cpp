#include "common/contained_path.h"

#include <algorithm>
#include <string>

namespace vx {

namespace fs = std::filesystem;

Result<fs::path> file_inside_folders(const fs::path& path, std::span<const fs::path> folders,
                                     std::string_view folders_name) {
  const auto refused = [&](std::string_view why) {
    return make_error("outside_folders", path.string() + " " + std::string(why));
  };
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return refused("names no file");
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return refused("has a folder that cannot be resolved");
  for (const fs::path& root : folders) {
    fs::path resolved = fs::weakly_canonical(root, ec);
    if (ec) continue;
    if (!resolved.has_filename()) resolved = resolved.parent_path();  // a folder given with a trailing "/"
    auto [inside, folder_end] = std::mismatch(resolved.begin(), resolved.end(), folder.begin(), folder.end());
    if (inside == resolved.end()) return folder / name;
  }
  return refused("lies outside " + std::string(folders_name));
}

}  // namespace vx
