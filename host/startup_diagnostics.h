#pragma once
// Start-up's hand-over to the native diagnostics: the per-user logs root, the
// session log, the system-snapshot provider and the diagnostic sources with
// the installation's identity document. None of it may stop the program:
// each answers 0 or a non-zero result that start-up records and goes past.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::host {

// The native entries used here; the diagnostics service fills the ones it
// owns. An empty bootstrap status reads 0 (ready) and an empty scope entry no
// scope; any other entry left empty fails the step that calls it with -1.
struct DiagnosticsEntries {
  std::function<std::int32_t()> bootstrap_status;
  std::function<std::int32_t(const char*, std::size_t)> set_root;
  std::function<std::int32_t(const char*, std::size_t)> configure;
  std::function<std::int32_t(const char*)> open_log;
  std::function<const char*()> snapshot_scope;
  std::function<std::int32_t()> register_snapshot_provider;
  std::function<std::int32_t()> register_snapshot_release;
  std::function<std::int32_t(const char*, std::size_t)> register_install;
};

// The entries of this build: the early records' own, the rest as registered.
DiagnosticsEntries& diagnostics_entries();

bool usable_folder_name(std::string_view name);
bool usable_identity_value(std::string_view value);
// {"appId":"A","version":"V","build":"B","channel":"C"}; nothing when A is not usable.
std::optional<std::string> identity_document(std::string_view app_id, std::string_view version, std::string_view build,
                                             std::string_view channel);
// The channel marker read for the identity: 1 to 1024 bytes decode, else empty.
std::string identity_channel(const std::filesystem::path& program_folder);
bool acceptable_snapshot_scope(std::u16string_view scope);

std::int32_t set_diagnostic_logs_root(std::string_view name, const std::filesystem::path& local_app_data,
                                      const DiagnosticsEntries& entries);
std::int32_t init_native_diagnostic_log(std::string_view name, const std::filesystem::path& local_app_data,
                                        const DiagnosticsEntries& entries);
std::int32_t register_system_snapshot_provider(const DiagnosticsEntries& entries);
// Registers the identity document of `app_id` (a usable identity value) and
// the three values with the install entry; its answer is the result.
std::int32_t build_and_register_identity(std::string_view app_id, std::string_view version, std::string_view build,
                                         std::string_view channel, const DiagnosticsEntries& entries);
std::int32_t register_diagnostic_sources(std::string_view name, const std::filesystem::path& program_folder,
                                         std::string_view version, std::string_view build,
                                         const DiagnosticsEntries& entries);

// The scope kept by the first successful registration (empty before).
std::u16string stored_snapshot_scope();

}  // namespace vx::host
