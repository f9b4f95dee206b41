#pragma once
// The program's own resources. A Windows program carries them inside its
// file; here they are files under "resources" beside the program, one per
// type and identifier: "resources/RCDATA/1009" is data resource 1009.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::platform {

// The path of a resource of `module_folder` (the folder of the program file).
std::filesystem::path resource_path(const std::filesystem::path& module_folder, std::string_view type,
                                    std::uint16_t id);

// The bytes of a resource. Errors: "resource_missing" (no such resource, or an
// empty one), or the read error of the file.
Result<std::string> load_resource(const std::filesystem::path& module_folder, std::string_view type, std::uint16_t id);

}  // namespace vx::platform
