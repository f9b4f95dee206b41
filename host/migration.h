#pragma once
// The migration step of start-up: settles where this client keeps its user
// data, carries over the key-value data and the encrypted settings of the
// earlier clients into the key-value store (once: the new store's manifest
// ends it for good) and settles the device identifier. Earlier clients' data
// is only read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "host/startup.h"
#include "platform/registry.h"

extern "C" {
// The native half: null on success, else an error text released with
// native_string_free. Arguments are zero-terminated UTF-8; an empty previous
// storage means none.
char* windows_migration_run(const char* legacy_root, const char* install_folder, const char* destination,
                            const char* previous_storage);
}

namespace vx::host {

using LegacyEntries = std::vector<std::pair<std::string, std::string>>;
using LegacySettingsKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kAccountMarkerKey = "__windowsAccountMigrationRequired";

// The key of the legacy client's settings file: a build setting
// (VANTORIX_LEGACY_SETTINGS_KEY, 64 hexadecimal digits), never a constant in
// the code. Nothing when the build names none.
std::optional<LegacySettingsKey> legacy_settings_key();

// The legacy settings file "data/settings.json" of the installation folder as
// store entries; nothing when there is no such file; else the failure text.
// Without a key the file is not read: nothing, and one log line when it exists.
Result<std::optional<LegacyEntries>, std::string> read_legacy_settings(const std::filesystem::path& install_folder,
                                                                       const std::optional<LegacySettingsKey>& key);

// The same reading over the file's text (outside input: fuzzed).
Result<LegacyEntries, std::string> legacy_settings_from_text(std::string_view text,
                                                             const std::optional<LegacySettingsKey>& key);

// The native migration into the key-value store at `destination`; the
// settings file is read with `settings_key` (the build's).
Result<void, std::string> migrate_legacy_storage(const std::filesystem::path& legacy_root,
                                                 const std::filesystem::path& install_folder,
                                                 const std::filesystem::path& destination,
                                                 const std::optional<std::filesystem::path>& previous_storage,
                                                 const std::optional<LegacySettingsKey>& settings_key = legacy_settings_key());

// The hardware facts of the legacy identifier; empty texts for what is unknown.
struct HardwareFacts {
  std::string system_uuid;
  std::optional<std::string> disk_serial;
  std::optional<std::string> processor_id;
};
HardwareFacts read_hardware_facts();
// MD5 of UUID + serial ("unknowhid") + processor id ("unknowcpu"), trimmed, in hex.
std::string legacy_device_id(const HardwareFacts& facts);

struct DeviceIdentitySources {
  std::function<HardwareFacts()> hardware = read_hardware_facts;
  std::filesystem::path machine_id_file = "/etc/machine-id";
};

// A text value (REG_SZ only, read in the 64-bit view) up to its first zero;
// empty when the key or the value does not exist. Any other failure, a value
// of another type or one of 256 characters or more included, raises
// StartupFailure with step 11 and the registry's status; text that is not
// well-formed UTF-16 raises step 10.
std::string read_registry_string(const platform::RegistryStore& registry, platform::RegistryHive hive,
                                 std::string_view key_path, std::string_view name);

// The stored identifier, else a derived one that is stored (step 17 with the
// registry's status when that fails). Raises StartupFailure.
std::string resolve_device_id(const platform::RegistryStore& registry, std::string_view product_name,
                              bool use_legacy_hash, const DeviceIdentitySources& sources = {});

struct MigrationResult {
  std::string storage_path;
  std::string device_id;
};

struct MigrationFolders {
  std::filesystem::path roaming;
  std::filesystem::path install_folder;
};

// The whole step. Raises StartupFailure with the step of the failing part.
MigrationResult migrate_user_data(const MigrationFolders& folders, const platform::RegistryStore& registry,
                                  const DeviceIdentitySources& sources = {});

}  // namespace vx::host
