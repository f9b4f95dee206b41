#pragma once
// The named base folders the bundle passes instead of absolute folders
// ("AppCache", "Temp", ...), on this platform's folders: roaming data is
// XDG_CONFIG_HOME, local data XDG_DATA_HOME, documents XDG_DOCUMENTS_DIR of
// user-dirs.dirs (else ~/Documents), the profile HOME, the temporary folder
// TMPDIR (else /tmp). Names compare exactly.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::files {

inline constexpr std::string_view kBaseDirEmpty = "baseDir is empty";
inline constexpr std::string_view kUnknownBaseDirectory = "Unknown BaseDirectory: ";
inline constexpr std::string_view kKnownFolderFailed = "SHGetKnownFolderPath failed";
inline constexpr std::string_view kTempPathFailed = "GetTempPathW failed";
inline constexpr std::string_view kCreateDirectoryFailed = "Failed to create directory: ";

// The folder a name stands for, without creating it.
Result<std::filesystem::path> base_folder_path(std::string_view name);
// The folder, created with its missing parents when missing.
Result<std::filesystem::path> resolveBaseDirectory(std::string_view name);

// Every base folder where this platform places it now (not created): the
// folders no file-manager call may remove or move, nor any folder above one.
std::vector<std::filesystem::path> base_folder_paths();

}  // namespace vx::files
