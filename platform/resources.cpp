#include "platform/resources.h"

#include <system_error>

#include "common/atomic_file.h"

namespace vx::platform {

std::filesystem::path resource_path(const std::filesystem::path& module_folder, std::string_view type,
                                    std::uint16_t id) {
  return module_folder / "resources" / std::string(type) / std::to_string(id);
}

Result<std::string> load_resource(const std::filesystem::path& module_folder, std::string_view type, std::uint16_t id) {
  auto path = resource_path(module_folder, type, id);
  std::error_code error;
  if (module_folder.empty() || !std::filesystem::is_regular_file(path, error)) {
    return make_error("resource_missing", "no resource " + std::string(type) + " " + std::to_string(id));
  }
  auto bytes = read_file(path);
  if (bytes.ok() && bytes->empty()) {
    return make_error("resource_missing", "resource " + std::string(type) + " " + std::to_string(id) + " is empty");
  }
  return bytes;
}

}  // namespace vx::platform
