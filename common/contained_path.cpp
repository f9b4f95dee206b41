#include "common/contained_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// The folder a path will name once its missing folders are made: every
// component that exists is resolved with its links followed, and a ".."
// steps back from what is resolved so far. After a missing folder a ".."
// only takes that folder back off (it will be made inside the folder before
// it), so "D/none/../escape" is D's own "escape" resolved, the link it may
// be, never the text "D/escape". Nothing when an existing entry cannot be
// resolved (a link to nowhere, a loop).
std::optional<fs::path> resolve_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = folder.root_path();
  std::vector<fs::path> missing;
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        resolved = resolved.parent_path();
      }
      continue;
    }
    if (missing.empty()) {
      const fs::path candidate = resolved / part;
      if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) {
        resolved = fs::canonical(candidate, ec);
        if (ec) return std::nullopt;
        continue;
      }
      ec.clear();
    }
    missing.push_back(part);
  }
  for (const fs::path& part : missing) resolved /= part;
  return resolved;
}

}  // namespace

Result<fs::path> file_inside_folders(const fs::path& path, std::span<const fs::path> folders,
                                     std::string_view folders_name) {
  const auto refused = [&](std::string_view why) {
    return make_error("outside_folders", path.string() + " " + std::string(why));
  };
  const fs::path name = path.filename();
  // A NUL is in no file's name; the calls below would read the path only up to it.
  if (name.empty() || name == "." || name == ".." || path_holds_nul(path)) return refused("names no file");
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return refused("has a folder that cannot be resolved");
  const std::optional<fs::path> folder = resolve_folder(absolute.parent_path());
  if (!folder) return refused("has a folder that cannot be resolved");
  for (const fs::path& root : folders) {
    const fs::path absolute_root = fs::absolute(root, ec);
    if (ec) continue;
    std::optional<fs::path> resolved = resolve_folder(absolute_root);
    if (!resolved) continue;
    auto [inside, folder_end] = std::mismatch(resolved->begin(), resolved->end(), folder->begin(), folder->end());
    if (inside == resolved->end()) return *folder / name;
  }
  return refused("lies outside " + std::string(folders_name));
}

}  // namespace vx
