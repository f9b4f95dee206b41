#include "host/startup_diagnostics.h"

#include <mutex>

#include "api/request/diagnostics.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/file_log/session_log.h"
#include "diagnostics/install_registration.h"
#include "diagnostics/kit/system_inventory.h"
#include "diagnostics/kit/system_snapshot.h"
#include "diagnostics/service/install_wiring.h"
#include "host/host_modules.h"
#include "common/atomic_file.h"
#include "common/utf8.h"
#include "platform/single_instance.h"

namespace vx::host {

namespace {

std::mutex& scope_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::u16string& scope_cell() {
  static std::u16string scope;
  return scope;
}

std::int32_t status_of(const DiagnosticsEntries& entries) {
  return entries.bootstrap_status ? entries.bootstrap_status() : 0;
}

}  // namespace

DiagnosticsEntries& diagnostics_entries() {
  // The session file log binds itself when the early records open the log.
  static const bool binder_installed = (diagnostics::file_log::install_session_log_binder(), true);
  (void)binder_installed;
  // Step 6 hands the registration to the local diagnostics and the upload.
  static const bool registrar_installed = (diagnostics::install_diagnostics_registrar(), true);
  (void)registrar_installed;
  static DiagnosticsEntries entries{
      diagnostics_host_profile_load,
      diagnostics_early_set_root,
      diagnostics_early_set_flow_root,
      // The host's open-log entry: the early records' open, then the store of
      // the request layer's diagnostics log (api_diagnostics_log_sink), which
      // the early records cannot name since they sit below that layer.
      // Request diagnostics exist only once the session log is open.
      [](const char* root) {
        const auto status = diagnostics_early_open_log(root);
        if (status == 0) api::install_api_diagnostic_consumer(&api::aggregate_api_diagnostic_event);
        return status;
      },
      diagnostics_snapshot_scope,
      // The provider describes the service whose name the host kept.
      [] {
        diagnostics::kit::set_snapshot_scope(stored_snapshot_scope());
        return diagnostics_register_snapshot_provider(system_snapshot_provider);
      },
      [] { return diagnostics_register_inventory_provider(system_inventory_provider); },
      [](const char* identity, std::size_t length) { return diagnostics_register_install(identity, length, nullptr); },
  };
  return entries;
}

bool usable_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

bool usable_identity_value(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> identity_document(std::string_view app_id, std::string_view version, std::string_view build,
                                             std::string_view channel) {
  if (!usable_identity_value(app_id)) return std::nullopt;
  auto value = [](std::string_view text) { return usable_identity_value(text) ? std::string(text) : "unknown"; };
  // The values' alphabet needs no escaping.
  return "{\"appId\":\"" + std::string(app_id) + "\",\"version\":\"" + value(version) + "\",\"build\":\"" + value(build) +
         "\",\"channel\":\"" + value(channel) + "\"}";
}

std::string identity_channel(const std::filesystem::path& program_folder) {
  // A marker past 1024 bytes, one that cannot be read, and whatever else
  // stands at the name give no channel.
  auto read = read_file(program_folder / std::string(kChannelMarker), 1024);
  if (!read.ok() || read->empty()) return {};
  const std::string& text = read.value();
  std::string output(text.size(), '\0');
  output.resize(channel_text_decode(text.data(), text.size(), output.data(), output.size()));
  return output;
}

bool acceptable_snapshot_scope(std::u16string_view scope) {
  if (scope.empty() || scope.size() > 256) return false;
  for (char16_t unit : scope) {
    if (unit < 0x20 || unit == 0x7F || unit == u'"' || unit == u'\'' || unit == u'/' || unit == u'<' || unit == u'>' ||
        unit == u'\\') {
      return false;
    }
  }
  return true;
}

std::int32_t set_diagnostic_logs_root(std::string_view name, const std::filesystem::path& local_app_data,
                                      const DiagnosticsEntries& entries) {
  try {
    if (!usable_folder_name(name) || status_of(entries) != 0 || local_app_data.empty() || !entries.set_root) return -1;
    auto root = (local_app_data / std::string(name) / "logs").string();
    return entries.set_root(root.data(), root.size());
  } catch (...) {
    return -1;
  }
}

std::int32_t init_native_diagnostic_log(std::string_view name, const std::filesystem::path& local_app_data,
                                        const DiagnosticsEntries& entries) {
  try {
    if (!usable_folder_name(name) || status_of(entries) != 0 || local_app_data.empty() || !entries.open_log) return -1;
    auto former = (local_app_data / "logs").string();
    if (entries.configure) (void)entries.configure(former.data(), former.size());
    auto root = (local_app_data / std::string(name) / "logs").string();
    return entries.open_log(root.c_str());
  } catch (...) {
    return -1;
  }
}

std::int32_t register_system_snapshot_provider(const DiagnosticsEntries& entries) {
  try {
    if (status_of(entries) != 0) return -1;
    const char* scope = entries.snapshot_scope ? entries.snapshot_scope() : nullptr;
    if (scope != nullptr) {
      auto units = vx::utf8_to_utf16_lenient(scope);
      if (!acceptable_snapshot_scope(units)) return -1;
      std::lock_guard lock(scope_mutex());
      if (scope_cell().empty()) scope_cell() = units;
      if (scope_cell() != units) return -1;
    }
    if (!entries.register_snapshot_provider || entries.register_snapshot_provider() != 0) return -1;
    return entries.register_snapshot_release ? entries.register_snapshot_release() : -1;
  } catch (...) {
    return -1;
  }
}

std::int32_t register_diagnostic_sources(std::string_view name, const std::filesystem::path& program_folder,
                                         std::string_view version, std::string_view build,
                                         const DiagnosticsEntries& entries) {
  try {
    auto channel = identity_channel(program_folder);
    return build_and_register_identity(name, version, build, channel, entries);
  } catch (...) {
    return -1;
  }
}

std::int32_t build_and_register_identity(std::string_view app_id, std::string_view version, std::string_view build,
                                         std::string_view channel, const DiagnosticsEntries& entries) {
  try {
    if (!usable_identity_value(app_id) || status_of(entries) != 0) return -1;
    auto document = identity_document(app_id, version, build, channel);
    if (!document || !entries.register_install) return -1;
    return entries.register_install(document->data(), document->size());
  } catch (...) {
    return -1;
  }
}

std::u16string stored_snapshot_scope() {
  std::lock_guard lock(scope_mutex());
  return scope_cell();
}

}  // namespace vx::host
