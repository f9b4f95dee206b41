#include "views/webview/profile_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/paths.h"

namespace vx::views::webview {

namespace {

using platform::webview::kEFail;

// An existing directory counts as made; anything else in the way does not.
Result<std::monostate, EngineError> make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return std::monostate{};
  int error = errno;
  struct stat st {};
  if (error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::monostate{};
  if (error == EEXIST) error = ENOTDIR;
  return EngineError{platform::webview::hresult_from_errno(error), "cannot create " + folder.string()};
}

// A page view's profile: the local data folder must be named, and every
// folder on the way is made. The local data folder may be missing on a
// fresh account here, where the system's always exists.
Result<std::filesystem::path, EngineError> page_profile_folder(const std::string& name) {
  auto local = platform::local_app_data_dir();
  if (!local.ok()) return EngineError{kEFail, "LOCALAPPDATA is unavailable"};
  std::error_code ignored;
  std::filesystem::create_directories(*local, ignored);
  auto program = *local / "VezerUv";
  auto made = make_private_folder(program);
  if (!made.ok()) return made.error();
  auto profile = program / name;
  made = make_private_folder(profile);
  if (!made.ok()) return made.error();
  return profile;
}

std::string direct_profile_name(std::uint16_t port) { return "WebView2-direct-" + std::to_string(port); }

}  // namespace

std::string direct_proxy_arguments(std::uint16_t port) {
  return "--proxy-server=\"http://127.0.0.1:" + std::to_string(port) + "\" --disable-quic";
}

std::filesystem::path direct_profile_folder(std::uint16_t port) {
  auto local = platform::local_app_data_dir();
  const std::filesystem::path program = (local.ok() ? *local : std::filesystem::path(".")) / "VezerUv";
  const std::filesystem::path profile = program / direct_profile_name(port);
  // Whatever these give, the environment's creation decides on the folder.
  (void)make_private_folder(program);
  (void)make_private_folder(profile);
  return profile;
}

Result<std::filesystem::path, EngineError> page_direct_profile_folder(std::uint16_t port) {
  return page_profile_folder(direct_profile_name(port));
}

Result<std::filesystem::path, EngineError> proxy_profile_folder(std::string_view key) {
  return page_profile_folder("WebView2-proxy-" + std::string(key));
}

std::string fnv1a64_text(std::u16string_view units) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char16_t unit : units) {
    hash ^= static_cast<std::uint64_t>(unit);
    hash *= 1099511628211ULL;
  }
  return std::to_string(hash);
}

}  // namespace vx::views::webview
