#include "files/base_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace vx::files {
namespace {

namespace fs = std::filesystem;

enum class Root { kRoaming, kLocal, kDocuments, kHome, kTemp };

struct BaseFolder {
  std::string_view name;
  Root root;
  std::string_view suffix;
};

// "AppLocalData" is the roaming folder and "Download" the documents folder,
// as the bundle has always been given them.
constexpr std::array<BaseFolder, 10> kBaseFolders{{
    {"AppData", Root::kRoaming, ""},
    {"AppLocalData", Root::kRoaming, ""},
    {"AppCache", Root::kLocal, "cache"},
    {"AppConfig", Root::kRoaming, "config"},
    {"AppLog", Root::kLocal, "logs"},
    {"Document", Root::kDocuments, ""},
    {"Download", Root::kDocuments, ""},
    {"Home", Root::kHome, ""},
    {"Temp", Root::kTemp, ""},
    {"LocalAppData", Root::kLocal, ""},
}};

// The account's home folder as the system's account database names it.
std::optional<fs::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// The home the folders derive from: HOME, else the account database's, as
// the system's known folders never depend on a variable of the process.
std::optional<fs::path> home_folder() {
  if (auto home = platform::home_dir(); home.ok()) return *std::move(home);
  return account_home();
}

Result<fs::path> root_path(Root root) {
  if (root == Root::kTemp) {
    auto temp = platform::temp_dir();
    if (!temp.ok()) return make_error("base_folder", std::string(kTempPathFailed));
    return temp;
  }
  const auto home = home_folder();
  if (home) {
    switch (root) {
      case Root::kRoaming: return platform::roaming_app_data_dir_of(*home);
      case Root::kLocal: return platform::local_app_data_dir_of(*home);
      case Root::kDocuments: return platform::documents_dir_of(*home);
      case Root::kHome:
      case Root::kTemp: return *home;
    }
  }
  // Without any home only an XDG variable still names a folder.
  Result<fs::path> found = make_error("base_folder", std::string(kKnownFolderFailed));
  if (root == Root::kRoaming) found = platform::roaming_app_data_dir();
  if (root == Root::kLocal) found = platform::local_app_data_dir();
  if (!found.ok()) return make_error("base_folder", std::string(kKnownFolderFailed));
  return found;
}

// No base folder ends with a separator or doubles one, however its variable
// was written ("/home/u//" is "/home/u"); "/" alone stays.
Result<fs::path> folder_of(const BaseFolder& folder) {
  VX_ASSIGN_OR_RETURN(fs::path path, root_path(folder.root));
  if (!folder.suffix.empty()) path /= std::string(folder.suffix);
  std::string text;
  for (char c : path.native()) {
    if (c != '/' || text.empty() || text.back() != '/') text.push_back(c);
  }
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

Result<fs::path> base_folder_path(std::string_view name) {
  if (name.empty()) return make_error("base_folder", std::string(kBaseDirEmpty));
  for (const auto& folder : kBaseFolders) {
    if (folder.name == name) return folder_of(folder);
  }
  return make_error("base_folder", std::string(kUnknownBaseDirectory) + std::string(name));
}

Result<fs::path> resolveBaseDirectory(std::string_view name) {
  VX_ASSIGN_OR_RETURN(fs::path path, base_folder_path(name));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path, ec)) {
    return make_error("base_folder", std::string(kCreateDirectoryFailed) + path.string());
  }
  return path;
}

std::vector<fs::path> base_folder_paths() {
  std::vector<fs::path> paths;
  for (const auto& folder : kBaseFolders) {
    if (auto path = folder_of(folder); path.ok()) paths.push_back(*std::move(path));
  }
  return paths;
}

}  // namespace vx::files
