#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/atomic_file.h"

namespace vx::platform {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || home[0] != '/') {
    return make_error("folder_unavailable", "HOME is not set to an absolute path");
  }
  return fs::path(home);
}

namespace {

// The XDG rules: a relative value is invalid and is ignored.
std::optional<fs::path> xdg_value(const char* variable) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return fs::path(value);
  return std::nullopt;
}

}  // namespace

fs::path local_app_data_dir_of(const fs::path& home) {
  return xdg_value("XDG_DATA_HOME").value_or(home / ".local/share");
}

fs::path roaming_app_data_dir_of(const fs::path& home) {
  return xdg_value("XDG_CONFIG_HOME").value_or(home / ".config");
}

namespace {

// A folder of user-dirs.dirs in the roaming folder ("$HOME/..." or absolute),
// else `fallback` in the home folder.
fs::path user_dir_of(const fs::path& home, std::string_view variable, std::string_view fallback) {
  // Read bounded and without blocking: a FIFO or device planted at this
  // name reads as no settings, not as a wait or an endless read.
  auto text = read_file(roaming_app_data_dir_of(home) / "user-dirs.dirs", 64u << 10);
  std::istringstream dirs(text.ok() ? *text : std::string());
  const std::string key = std::string(variable) + "=\"";
  for (std::string line; std::getline(dirs, line);) {
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return fs::path(value);
  }
  return home / fallback;
}

}  // namespace

fs::path documents_dir_of(const fs::path& home) { return user_dir_of(home, "XDG_DOCUMENTS_DIR", "Documents"); }

fs::path desktop_dir_of(const fs::path& home) { return user_dir_of(home, "XDG_DESKTOP_DIR", "Desktop"); }

Result<fs::path> local_app_data_dir() {
  if (auto value = xdg_value("XDG_DATA_HOME")) return *value;
  VX_ASSIGN_OR_RETURN(auto home, home_dir());
  return local_app_data_dir_of(home);
}

Result<fs::path> roaming_app_data_dir() {
  if (auto value = xdg_value("XDG_CONFIG_HOME")) return *value;
  VX_ASSIGN_OR_RETURN(auto home, home_dir());
  return roaming_app_data_dir_of(home);
}

Result<fs::path> documents_dir() {
  VX_ASSIGN_OR_RETURN(auto home, home_dir());
  return documents_dir_of(home);
}

Result<fs::path> desktop_dir() {
  VX_ASSIGN_OR_RETURN(auto home, home_dir());
  return desktop_dir_of(home);
}

Result<fs::path> temp_dir() {
  // The system's temporary path without its trailing separator ("/" stays "/").
  std::string dir = "/tmp";
  if (const char* value = std::getenv("TMPDIR"); value != nullptr && value[0] == '/') dir = value;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fs::path(dir);
}

Result<fs::path> runtime_dir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  fs::path dir = fs::path("/tmp") / ("vantorix-runtime-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("folder_unavailable", "cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  // Refuse a folder planted by someone else or opened up to others.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return make_error("folder_unavailable", dir.string() + " is not a private folder of this user");
  }
  return dir;
}

Result<fs::path> program_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("folder_unavailable", "cannot read /proc/self/exe: " + ec.message());
  return path;
}

fs::path default_service_state_dir() {
  if (const char* dir = std::getenv("VANTORIX_SERVICE_STATE_DIR"); dir != nullptr && dir[0] == '/') return dir;
  return "/var/lib/vantorix/services";
}

Result<fs::path> program_dir() {
  VX_ASSIGN_OR_RETURN(auto path, program_path());
  return path.parent_path();
}

}  // namespace vx::platform
