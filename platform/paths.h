#pragma once
// Per-user folders and the program's own folder. On Linux the local and roaming
// application-data folders are XDG_DATA_HOME and XDG_CONFIG_HOME, so tests point
// them at a temporary folder.

#include <filesystem>

#include "common/result.h"

namespace vx::platform {

// The per-user local application-data folder (XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> local_app_data_dir();
// The per-user roaming application-data folder (XDG_CONFIG_HOME, else ~/.config).
Result<std::filesystem::path> roaming_app_data_dir();
// The user's home folder (HOME, which must be absolute).
Result<std::filesystem::path> home_dir();
// The user's documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs in the
// roaming folder ("$HOME/..." or absolute), else ~/Documents. Not created.
Result<std::filesystem::path> documents_dir();
// The user's desktop folder: XDG_DESKTOP_DIR of the same file, else
// ~/Desktop ("$HOME/" there names the home folder itself). Not created.
Result<std::filesystem::path> desktop_dir();
// The same folders of the home folder `home`, for a caller that knows
// the home when HOME does not name it; the XDG variables still come first.
std::filesystem::path local_app_data_dir_of(const std::filesystem::path& home);
std::filesystem::path roaming_app_data_dir_of(const std::filesystem::path& home);
std::filesystem::path documents_dir_of(const std::filesystem::path& home);
std::filesystem::path desktop_dir_of(const std::filesystem::path& home);
// The temporary folder (TMPDIR when absolute, else /tmp), without a trailing separator.
Result<std::filesystem::path> temp_dir();
// Whether two path texts that differ in letter case name one file. False here:
// Linux file systems compare names byte for byte.
constexpr bool paths_case_insensitive() { return false; }
// The per-user runtime folder (XDG_RUNTIME_DIR, else a 0700 folder under /tmp named by uid).
Result<std::filesystem::path> runtime_dir();
// The folder of the running executable.
Result<std::filesystem::path> program_dir();
// The path of the running executable.
Result<std::filesystem::path> program_path();
// The service manager's state folder: VANTORIX_SERVICE_STATE_DIR when it is
// absolute, otherwise /var/lib/vantorix/services. The event log lies beside it.
std::filesystem::path default_service_state_dir();

}  // namespace vx::platform
