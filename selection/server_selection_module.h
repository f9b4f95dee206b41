#pragma once
// The "ServerSelectionCxx" native module: probe requests (create, cancel,
// run), the two longer computations on a shared worker queue, and six quick
// computations answered on the calling thread. It hands each JSON argument to
// its C entry unchanged and answers the entry's text; its own logic is the
// probe-request flow and an orderly teardown.

#include <cstdint>
#include <optional>
#include <string_view>

#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::selection {

inline constexpr std::string_view kServerSelectionModuleName = "ServerSelectionCxx";

// Throws std::runtime_error when the registry gives no owner (the module
// cannot be made).
modules::ModuleDefinition make_server_selection_module(const modules::ModuleContext& context);
modules::PackageProvider server_selection_package_provider();

// A request id as the bundle writes it: digits only, no leading zero, 1 to
// 18446744073709551615.
std::optional<std::uint64_t> parse_probe_request_id(std::string_view text);

}  // namespace vx::selection
