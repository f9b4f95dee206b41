#pragma once
// Showing a published diagnostic archive to the user: the desktop's file
// manager opens the archive's folder with the archive selected
// (org.freedesktop.FileManager1.ShowItems on the session bus); without one,
// xdg-open opens the folder. Runs on the kit's worker thread.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace vx::diagnostics::kit {

inline constexpr std::uint64_t kPresentableArchiveLimit = 41943040;
inline constexpr std::chrono::milliseconds kPresentationTimeLimit{5000};

// A regular file (not a link or folder) of 1 to 41,943,040 bytes, else
// "presentation_failed".
Status check_presentable_archive(const std::filesystem::path& path);

// Reveals the file: the file manager's ShowItems with the file's URI, else
// xdg-open (found on PATH) of the folder's absolute path within `limit`.
// "presentation_failed" when neither worked.
Status reveal_in_file_manager(const std::filesystem::path& file,
                              std::chrono::milliseconds limit = kPresentationTimeLimit);

}  // namespace vx::diagnostics::kit
