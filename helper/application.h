#pragma once
// "stop-application" and "repair-shortcuts": ending the running copies of the
// desktop application that run from its installation folder, and pointing the
// application's shortcuts (freedesktop .desktop files) at the current
// executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/context.h"
#include "helper/helper_error.h"

namespace vx::helper {

// Paths compared as keys: "/" becomes "\", full Unicode upper case, trailing
// "\" removed while longer than 3 bytes.
std::string normalize_path_key(std::string_view path);
// A file name placed in the installation folder.
std::string join_install_path(std::string_view folder, std::string_view name);
// The name without surrounding white space and without a final ".exe".
std::string executable_stem(std::string_view name);
// Whether two paths name the same folder component by component, letter case
// counting (an empty component, of "a//b" or a trailing "/", names none).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The first program of a desktop entry's Exec value (its quoting undone) and
// the byte offset where the rest of the value begins.
struct ExecTarget {
  std::string program;
  std::size_t rest = 0;
};
std::optional<ExecTarget> exec_target(std::string_view exec);
// One Exec argument, quoted when it needs to be; "%" doubled.
std::string quote_exec_argument(std::string_view argument);

HelperStatus stop_application(const std::string& install_dir, const std::string& app_exe,
                              const std::optional<std::string>& legacy_exe, std::uint32_t timeout_secs);
HelperStatus repair_shortcuts(const HelperContext& ctx, const std::string& install_dir, const std::string& app_exe,
                              const std::optional<std::string>& legacy_exe);

}  // namespace vx::helper
