#pragma once
// "install-service": the install request, and the installation of the desktop
// service's executable that it describes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/context.h"
#include "helper/helper_error.h"
#include "helper/receipt.h"

namespace vx::helper {

struct InstallRequest {
  std::uint32_t schema_version = 0;
  std::string service_name;
  std::string brand;
  std::string source_executable;
  std::string expected_sha256;
  std::string data_directory;
  std::string endpoint;
  std::string owner_sid;
  std::string version;
  std::optional<std::string> install_session_id;  // absent, null or empty: none
};

// Reads and checks the request file's bytes; failures carry exit code 60.
HelperResult<InstallRequest> read_install_request(std::string_view bytes);

// <data directory without trailing separators>/<service name>.exe
std::string installed_executable_path(const InstallRequest& request);
// The service's command line: the quoted installed path, --endpoint and --owner-sid.
std::string service_command_line(const InstallRequest& request);

HelperStatus copy_service_executable(const HelperContext& ctx, const InstallRequest& request,
                                     std::string_view source_image);
HelperStatus prepare_service_diagnostics(const HelperContext& ctx, const InstallRequest& request,
                                         InstallDiagnostics* diagnostics);
HelperStatus register_service(const HelperContext& ctx, const InstallRequest& request);

// The whole subcommand, from the request file named on the command line.
HelperStatus install_service(const HelperContext& ctx, const std::string& request_path);

}  // namespace vx::helper
