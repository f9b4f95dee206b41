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

Result<std::filesystem::path, EngineError> profile_folder(const std::string& name, MissingLocalData missing) {
  auto local = platform::local_app_data_dir();
  if (!local.ok() && missing == MissingLocalData::kFail) return EngineError{kEFail, "LOCALAPPDATA is unavailable"};
  const std::filesystem::path base = local.ok() ? *local : std::filesystem::path(".");
  auto program = base / "VezerUv";
  // The local data folder itself may be missing on a fresh account.
  std::error_code ignored;
  if (local.ok()) std::filesystem::create_directories(base, ignored);
  auto made = make_private_folder(program);
  if (!made.ok()) return made.error();
  auto profile = program / name;
  made = make_private_folder(profile);
  if (!made.ok()) return made.error();
  return profile;
}

}  // namespace

std::string direct_proxy_arguments(std::uint16_t port) {
  return "--proxy-server=\"http://127.0.0.1:" + std::to_string(port) + "\" --disable-quic";
}

Result<std::filesystem::path, EngineError> direct_profile_folder(std::uint16_t port, MissingLocalData missing) {
  return profile_folder("WebView2-direct-" + std::to_string(port), missing);
}

Result<std::filesystem::path, EngineError> proxy_profile_folder(std::string_view key) {
  return profile_folder("WebView2-proxy-" + std::string(key), MissingLocalData::kFail);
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
