#pragma once
// The "NetworkRuntime" native module: the bundle's way into the bridge. It
// checks arguments on the calling thread, runs the C entries on three serial
// workers of its own (control, query, ACL) and NAT checks on a small shared
// executor, and turns each entry's outcome into a promise settlement.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::bridge {

inline constexpr std::string_view kNetworkRuntimeModuleName = "NetworkRuntime";
inline constexpr std::string_view kAclProgressEvent = "VezerUvAclProgress";

modules::ModuleDefinition make_network_runtime_module(const modules::ModuleContext& context);
// The package provider the host adds at start-up.
modules::PackageProvider network_runtime_package_provider();

// "1", "007", up to 18446744073709551615; never 0, no sign, blank or prefix.
std::optional<std::uint64_t> parse_runtime_handle(std::string_view text);
// The JSON array text of the bypass targets, escaped byte by byte.
std::string encode_bypass_targets(const std::vector<std::string>& targets);

}  // namespace vx::bridge

extern "C" {
// "sanitizeAclFile": the configuration tools' ACL sanitiser, given the user's
// local and roaming application data folders as the only places its
// destination may lie in. The calling shape of config/compiler's tool entries.
char* vezeruv_sanitize_acl_file(const char* source, std::size_t source_len, const char* destination,
                                std::size_t destination_len, char** result, std::uint32_t* status);
}
