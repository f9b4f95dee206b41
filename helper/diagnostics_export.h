#pragma once
// "export-diagnostics": the installer's receipt and timelines, an install
// context document and the last recorded failure of the installer process,
// collected by the diagnostics bundle package into one encrypted archive at
// the caller's path. Runs on the main thread; the collection runs on the
// "diag-collector" thread and the job's own thread, neither joined.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/command_line.h"
#include "helper/diagnostics_collector.h"
#include "helper/helper_error.h"
#include "platform/registry.h"

namespace vx::helper {

// What tests replace; every member left empty takes the system's.
struct ExportHooks {
  bundle::MonotonicClock job_clock;   // the collection job's clock
  bundle::MonotonicClock poll_clock;  // the 60-second wait of the export
  std::function<void(std::chrono::milliseconds)> sleep;
  bundle::TickClock lease_ticks;  // the 60-second hold of the published archive
  // The archive password; null is "unavailable".
  std::function<std::shared_ptr<const bundle::ArchivePassword>()> password;
  CollectorStarter start_collector;
  InstallCollection collection;
  // Called with the published archive once it is held, before it is copied.
  std::function<void(const std::filesystem::path& archive)> after_open;
  std::filesystem::path temp_dir;  // empty: $TMPDIR, else /tmp
};

// Step 0: the registry value "LastInstallProcessFailure" under
// SOFTWARE\<brand>\<last component of data_dir>; nothing when a part breaks
// its rule, the value is absent, not a text or longer than 511 UTF-16 units.
std::optional<std::string> read_process_failure_text(const platform::RegistryStore& registry, std::string_view brand,
                                                     std::string_view data_dir);
// Whether the observation describes a real failure of this session and version.
bool accept_process_failure(std::string_view text, const std::optional<std::string>& effective_session,
                            std::string_view version);
// "CurrentBuildNumber": an optional "+" and decimal digits within 32 bits,
// at most 31 UTF-16 units before a NUL.
std::optional<std::uint32_t> parse_windows_build(std::string_view text);
std::optional<std::uint32_t> read_windows_build(const platform::RegistryStore& registry);

// The text of "--data-dir" after its last separator.
std::string service_name_of(std::string_view data_dir);
// "--output" with its extension replaced by "7z.partial" (added when the
// name has none; a leading dot is not an extension).
std::string partial_output_path(std::string_view output);

struct InstallContext {
  std::string app_id, brand_id, build, channel, version;
  std::string install_session_id;  // empty when there is none
  std::string service_name;
  std::optional<std::uint32_t> windows_build;
};
// Compact, members in byte order of their names.
std::string install_context_json(const InstallContext& context);

HelperStatus export_install_diagnostics(const platform::RegistryStore& registry, const ExportDiagnosticsCommand& command,
                                        const std::optional<std::string>& process_failure,
                                        const ExportHooks& hooks = {});

}  // namespace vx::helper
