#include "files/base_folders.h"

#include <array>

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

Result<fs::path> root_path(Root root) {
  Result<fs::path> found = fs::path();
  switch (root) {
    case Root::kRoaming: found = platform::roaming_app_data_dir(); break;
    case Root::kLocal: found = platform::local_app_data_dir(); break;
    case Root::kDocuments: found = platform::documents_dir(); break;
    case Root::kHome: found = platform::home_dir(); break;
    case Root::kTemp: {
      auto temp = platform::temp_dir();
      if (!temp.ok()) return make_error("base_folder", std::string(kTempPathFailed));
      return temp;
    }
  }
  if (!found.ok()) return make_error("base_folder", std::string(kKnownFolderFailed));
  return found;
}

Result<fs::path> folder_of(const BaseFolder& folder) {
  VX_ASSIGN_OR_RETURN(fs::path path, root_path(folder.root));
  if (!folder.suffix.empty()) path /= std::string(folder.suffix);
  return path;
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
