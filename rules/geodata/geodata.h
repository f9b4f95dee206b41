#pragma once
// What other parts of the program use of the geodata module: its package
// provider, its process-wide state (which others only try to lock), the
// checks of its active geosite manifest, and opening its files without
// following links.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "modules/module_registry.h"

namespace vx::rules {

// Registers the geodata unit's attributed modules.
modules::PackageProvider make_geodata_package_provider();

// Where the active manifest lives below the geodata root.
inline constexpr std::string_view kGeodataActiveFolder = "active";
inline constexpr std::string_view kGeodataManifestFile = "geosite-manifest.json";

struct AmbiguousGeodataRoot {};
using GeodataRoot = std::variant<std::monostate, AmbiguousGeodataRoot, std::string>;

struct GeodataState {
  std::mutex mutex;
  GeodataRoot root;
};
GeodataState& geodata_state();

// The manifest's facts for the geodata document, or "invalid_manifest". A
// manifest read with kept numerals gives an "updatedAtMs" past 64 bits as the
// largest time.
Result<nlohmann::ordered_json, std::string> diagnose_geosite_manifest(const nlohmann::ordered_json& manifest);

// "not_found", "permission_denied" or "read_error".
std::string_view file_error_code_word(const Error& error);

// An open descriptor of `path`, not followed when it is a link; a link, or a
// folder where a file is expected (or the reverse), is the error
// "invalid_manifest_file_type". The caller closes the descriptor.
Result<int> open_geosite_file_checked(const std::string& path, bool expect_folder);

}  // namespace vx::rules
