#pragma once
// A path chosen from outside the program (the bundle names a file to write),
// held inside the folders the caller allows for it.

#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"

namespace vx {

// The file `path` names, with its folder resolved (links followed, ".."
// taken against what exists, never by text after a missing folder; a
// relative path is taken from the working folder), when that folder lies inside one
// of `folders` (each resolved the same way). Otherwise "outside_folders",
// the message being the path and why: it names no file ("", ".", "..", a
// trailing "/"), its folder cannot be resolved, or it lies outside
// `folders_name` ("the application data folders").
Result<std::filesystem::path> file_inside_folders(const std::filesystem::path& path,
                                                  std::span<const std::filesystem::path> folders,
                                                  std::string_view folders_name);

}  // namespace vx
