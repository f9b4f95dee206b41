#pragma once
// The desktop service's layout (names and paths from the brand and service
// name), the environment the bridge finds its shipped files in, and the
// installation through the installer helper.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_version.h"
#include "platform/elevation.h"
#include "runtime/bridge_error.h"
#include "runtime/pipe_transport.h"

namespace vx::bridge {

inline constexpr std::string_view kBrand = "Vantorix";
inline constexpr std::string_view kServiceNameText = "VantorixRuntime";
using ::vx::kHelperVersion;
inline constexpr std::string_view kServiceExecutableName = "Vantorix-service.exe";
inline constexpr std::string_view kServiceControlProgram = "vantorix-service-control";

struct ServiceLayout {
  std::string brand;
  std::string service_name;
  std::string brand_folder;
  std::filesystem::path data_directory;
  std::string staging_folder;
  std::string pipe_endpoint;
};

std::string layout_slug(std::string_view text);
ServiceLayout service_layout(std::string_view brand_text, std::string_view service_name_text);

// Where the bridge finds what ships with the program, and its time limits.
// Production uses the defaults; tests point them at their own folders.
struct BridgeEnvironment {
  // Empty: the folder of the running program.
  std::filesystem::path application_dir;
  std::filesystem::path data_root = "/var/lib/vantorix";
  // Set: the layout's pipe is the socket of that name in this folder.
  std::optional<std::filesystem::path> pipe_folder;
  // Empty: the per-user runtime folder.
  std::filesystem::path staging_root;
  // The pinned digests, computed when the program was built.
  std::string service_digest;
  std::string helper_x64_digest;
  std::string helper_arm64_digest;
  // Empty: the processor this runs on.
  std::string processor;
  std::chrono::milliseconds readiness_window{std::chrono::seconds(30)};
  std::chrono::milliseconds override_readiness_window{std::chrono::seconds(2)};
  // The windows of the session's exchanges with the service.
  runtime::PipeTiming pipe_timing;
  std::function<std::unique_ptr<platform::ElevatedLauncher>()> launcher = platform::direct_elevated_launcher;
};

BridgeEnvironment default_bridge_environment();
// The process-wide environment (a copy); set_bridge_environment replaces it.
BridgeEnvironment bridge_environment();
void set_bridge_environment(BridgeEnvironment environment);

BridgeResult<std::filesystem::path> application_directory(std::string_view locate_prefix);
// The layout as the bridge uses it: data root and pipe folder applied.
ServiceLayout current_service_layout();
std::filesystem::path installed_service_image_path(const ServiceLayout& layout);

// The per-user folder the staged executable and the install request go to:
// created 0700, refused when it exists as anything but our own 0700 folder.
BridgeResult<std::filesystem::path> staging_folder(const ServiceLayout& layout);
// A new file in the staging folder whose name nobody could have chosen first
// (random part, O_EXCL|O_NOFOLLOW), with the given content.
BridgeResult<std::filesystem::path> write_staging_file(const std::filesystem::path& folder, std::string_view stem,
                                                       std::string_view extension, std::string_view content,
                                                       std::string_view failure_prefix);

// The request's texts are JSON strings: a path that is not UTF-8 (a staging
// folder named by the environment, say) cannot be carried and fails the
// request with "write installer request: " and the path.
BridgeResult<std::string> build_install_request(const ServiceLayout& layout, const std::filesystem::path& source,
                                                std::string_view digest, std::string_view owner_sid);

BridgeStatus install_service(const ServiceLayout& layout);
BridgeStatus run_installer_helper(std::string_view arguments);
BridgeStatus run_helper_start_service(const ServiceLayout& layout);

// Fixed texts of the installation.
inline constexpr std::string_view kElevationDeclinedText = "administrator approval was declined";
inline constexpr std::string_view kServiceExecutableMissingText = "bundled desktop service is missing\xef\xbc\x88";
inline constexpr std::string_view kServiceExecutableUnreadableText = "bundled desktop service cannot be read: ";

}  // namespace vx::bridge
