#include "host/migration.h"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/native_string.h"
#include "common/utf8.h"
#include "storage/kv_c_api.h"
#include "storage/kv_legacy_import.h"
#include "storage/kv_store.h"

#ifndef VANTORIX_LEGACY_SETTINGS_KEY
#define VANTORIX_LEGACY_SETTINGS_KEY ""
#endif

namespace vx::host {

namespace {

using Json = nlohmann::ordered_json;
using diagnostics::StartupStep;

constexpr std::string_view kLogTarget = "vantorix_host";
constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix";
constexpr std::string_view kMachineKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::int32_t kRegistryPathNotFound = 3;
constexpr std::int32_t kRegistryDatatypeMismatch = 1629;
constexpr std::uint64_t kNoUnicodeTranslation = 1113;

enum class Presence { kPresent, kAbsent, kUnknown };

Presence presence(const std::filesystem::path& path) {
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) return Presence::kUnknown;
  return exists ? Presence::kPresent : Presence::kAbsent;
}

// Values are carried over as the settings held them: a numeral no number kind
// holds (past 64 bits, past the double range) is written back as written.
std::string json_text(const Json& value) { return json::compact_json(value); }

// AES-256 in CFB mode with 128-bit feedback; the plaintext is as long as the ciphertext.
std::optional<std::string> decrypt_cfb128(const LegacySettingsKey& key, std::string_view iv, std::string_view cipher) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context) return std::nullopt;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cfb128(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return std::nullopt;
  }
  std::string plain(cipher.size(), '\0');
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &tail) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + tail));
  return plain;
}

bool is_blank(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  return trim_unicode_white_space(text).empty();
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Any failure, whatever stands at the name, is no text: each caller has its
// own answer for a file it cannot read.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

[[noreturn]] void fail(StartupStep step, FailureKind kind, std::uint64_t code) {
  throw StartupFailure(step, kind, code);
}

// A REG_DWORD of the uninstall entry, read in the 64-bit view into a 4-byte
// buffer: set when it exists and is not 0.
bool uninstall_flag(const platform::RegistryStore& registry, std::string_view name) {
  platform::RegistryKey key;
  std::int32_t status =
      platform::RegistryKey::open(registry, platform::RegistryHive::local_machine, platform::RegistryView::k64,
                                  kUninstallKey, key);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::string data;
  if (status == platform::kRegistrySuccess) status = key.read_value(name, 4, type, data, size);
  if (status == platform::kRegistryFileNotFound || status == kRegistryPathNotFound) return false;
  if (status == platform::kRegistrySuccess && type != platform::kRegDword) status = platform::kRegistryUnsupportedType;
  if (status == platform::kRegistrySuccess && data.size() != 4) status = kRegistryDatatypeMismatch;
  if (status != platform::kRegistrySuccess) {
    fail(StartupStep::kUpgradeState, FailureKind::kWin32, static_cast<std::uint32_t>(status));
  }
  return data != std::string(4, '\0');
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) {
    fail(StartupStep::kUpgradeState, error.category() == std::generic_category() ? FailureKind::kIo : FailureKind::kWin32,
         static_cast<std::uint64_t>(error.value()));
  }
  return exists;
}

}  // namespace

std::optional<LegacySettingsKey> legacy_settings_key() {
  auto bytes = hex_decode(VANTORIX_LEGACY_SETTINGS_KEY);
  if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
  LegacySettingsKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::optional<LegacyEntries>, std::string> read_legacy_settings(const std::filesystem::path& install_folder,
                                                                       const std::optional<LegacySettingsKey>& key) {
  auto path = install_folder / "data/settings.json";
  auto found = presence(path);
  if (!key) {
    // Without the key the file cannot be read. It stays as it is, only ever
    // read, and start-up goes on without it; the new store is made all the
    // same, so no later start comes back to it.
    if (found != Presence::kAbsent) {
      log::warn(kLogTarget, "legacy settings file not migrated: this build has no legacy settings key",
                {{"path", path.string()}});
    }
    return std::optional<LegacyEntries>();
  }
  if (found == Presence::kUnknown) return std::string("Cannot inspect legacy settings");
  if (found == Presence::kAbsent) return std::optional<LegacyEntries>();
  // Another program's file, read whole as it stands: one memory cannot hold,
  // or a FIFO or device at its name, is a read that fails, not a wait or a
  // fault.
  auto text = read_file(path);
  if (!text.ok()) return std::string("Cannot read legacy settings");
  auto entries = legacy_settings_from_text(*text, key);
  if (!entries.ok()) return entries.error();
  return std::optional<LegacyEntries>(std::move(entries).value());
}

Result<LegacyEntries, std::string> legacy_settings_from_text(std::string_view text,
                                                             const std::optional<LegacySettingsKey>& key) {
  if (!is_valid_utf8(text)) return std::string("Cannot read legacy settings");
  std::string_view rest = text;
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::string compact;
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact.push_back(c);
  }
  auto decoded = base64_decode(compact);
  if (!decoded.ok()) return std::string("Invalid legacy settings encoding");
  if (decoded->size() <= 16) return std::string("Truncated legacy settings");
  std::optional<std::string> plain;
  if (key) plain = decrypt_cfb128(*key, std::string_view(*decoded).substr(0, 16), std::string_view(*decoded).substr(16));
  if (!plain) return std::string("Invalid decrypted legacy settings");

  Json settings;
  // The legacy client read its settings 128 levels deep; the shared reader stops at 127.
  json::JsonReader reader(*plain, json::JsonReaderOptions{.depth_budget = json::depth_budget_for_levels(128),
                                                          .numerals_in_values = json::NumeralsInValues::kAsWritten});
  if (!reader.read_value(settings) || !reader.finish()) return std::string("Invalid decrypted legacy settings");
  if (!settings.is_object()) return std::string("Invalid legacy settings object");

  LegacyEntries entries;
  auto auth = settings.find("authUser");
  if (auth != settings.end() && auth->is_object()) {
    auto token = auth->find("Token");
    if (token != auth->end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
      entries.emplace_back("token", json_text(*token));
      Json user = Json::object();
      for (auto [from, to] : {std::pair{"Id", "id"}, std::pair{"UserName", "username"}, std::pair{"Email", "email"}}) {
        if (auto member = auth->find(from); member != auth->end()) user[to] = *member;
      }
      entries.emplace_back("user", json_text(user));
      if (auto expiry = auth->find("ExpiredIn"); expiry != auth->end()) entries.emplace_back("expiredIn", json_text(*expiry));
    }
  }
  auto login = settings.find("userLoginData");
  if (login != settings.end() && login->is_object()) {
    auto account_login = login->find("isAccountLogin");
    if (account_login != login->end() && account_login->is_boolean()) {
      bool is_account = account_login->get<bool>();
      entries.emplace_back("trialLogin", is_account ? "false" : "true");
      auto account = login->find("account");
      auto password = login->find("password");
      if (is_account && account != login->end() && account->is_string() &&
          !is_blank(account->get_ref<const std::string&>()) && password != login->end() && password->is_string() &&
          !password->get_ref<const std::string&>().empty()) {
        Json credentials;
        credentials["version"] = 1;
        credentials["username"] = *account;
        credentials["password"] = *password;
        entries.emplace_back("loginCredentials", json_text(credentials));
      }
    }
  }
  return entries;
}

Result<void, std::string> migrate_legacy_storage(const std::filesystem::path& legacy_root,
                                                 const std::filesystem::path& install_folder,
                                                 const std::filesystem::path& destination,
                                                 const std::optional<std::filesystem::path>& previous_storage,
                                                 const std::optional<LegacySettingsKey>& settings_key) {
  auto locked = storage::kv_store_lock();
  if (!locked.ok()) return locked.error().message;
  auto& store = **locked;
  auto manifest_present = [&]() -> Result<bool, std::string> {
    if (auto pointed = storage::kv_store_set_directory(store, destination.string()); !pointed.ok()) {
      return pointed.error().message;
    }
    auto manifest = storage::kv_store_manifest_path(store);
    if (!manifest.ok()) return manifest.error().message;
    auto found = presence(*manifest);
    if (found == Presence::kUnknown) return std::string("Cannot inspect storage manifest");
    return found == Presence::kPresent;
  };

  auto already = manifest_present();
  if (!already.ok()) return already.error();
  if (*already) return {};

  LegacyEntries entries;
  bool previous_found = false;
  if (previous_storage) {
    auto found = presence(*previous_storage / storage::kKvManifestName);
    if (found == Presence::kUnknown) return std::string("Cannot inspect previous Windows storage");
    previous_found = found == Presence::kPresent;
  }
  if (previous_found) {
    entries.emplace_back(std::string(kAccountMarkerKey), "true");
  } else {
    bool imported = false;
    const std::pair<std::filesystem::path, bool> candidates[] = {
        {legacy_root / "Storage" / storage::kKvManifestName, true},
        {legacy_root / "store.dat", false},
    };
    for (const auto& [candidate, layout_folder] : candidates) {
      auto found = presence(candidate);
      if (found == Presence::kUnknown) return std::string("Cannot inspect legacy storage");
      if (found == Presence::kAbsent) continue;
      auto pairs = storage::kv_store_import_legacy(candidate, layout_folder);
      if (!pairs.ok()) return pairs.error().message;
      entries = std::move(*pairs);
      imported = true;
      break;
    }
    if (!imported) {
      auto settings = read_legacy_settings(install_folder, settings_key);
      if (!settings.ok()) return settings.error();
      if (*settings) entries = std::move(**settings);
    }
    for (const auto& entry : entries) {
      if (entry.first == "token") {
        entries.emplace_back(std::string(kAccountMarkerKey), "true");
        break;
      }
    }
  }

  auto now_present = manifest_present();
  if (!now_present.ok()) return now_present.error();
  if (*now_present) return {};
  if (auto loaded = storage::kv_store_ensure_loaded(store); !loaded.ok()) return loaded.error().message;
  auto root = storage::kv_store_directory(store);
  if (!root.ok()) return root.error().message;
  auto change = storage::kv_store_begin_change(store);
  for (const auto& [key, value] : entries) {
    if (auto staged = storage::kv_store_stage_entry(*root, change, key, value); !staged.ok()) {
      storage::kv_store_discard_change(change);
      return staged.error().message;
    }
  }
  if (auto committed = storage::kv_store_commit(store, change); !committed.ok()) return committed.error().message;
  return {};
}

HardwareFacts read_hardware_facts() {
  HardwareFacts facts;
  if (auto uuid = read_text_file("/sys/class/dmi/id/product_uuid")) facts.system_uuid = trimmed(*uuid);
  // The first disk stands in for PHYSICALDRIVE0.
  for (const char* disk : {"/sys/block/sda/device/serial", "/sys/block/nvme0n1/device/serial", "/sys/block/vda/serial"}) {
    if (auto serial = read_text_file(disk)) {
      facts.disk_serial = trimmed(*serial);
      break;
    }
  }
  if (auto cpuinfo = read_text_file("/proc/cpuinfo")) {
    auto at = cpuinfo->find("\nSerial");
    if (at != std::string::npos) {
      auto colon = cpuinfo->find(':', at);
      auto end = cpuinfo->find('\n', at + 1);
      if (colon != std::string::npos && colon < end) {
        auto id = trimmed(std::string_view(*cpuinfo).substr(colon + 1, end - colon - 1));
        if (!id.empty()) facts.processor_id = id;
      }
    }
  }
  return facts;
}

std::string legacy_device_id(const HardwareFacts& facts) {
  std::string text = trimmed(facts.system_uuid) + facts.disk_serial.value_or("unknowhid") +
                     facts.processor_id.value_or("unknowcpu");
  // The facts are texts of the system: the hash is of their strict UTF-8 form.
  if (!is_valid_utf8(text)) fail(StartupStep::kPathEncoding, FailureKind::kWin32, kNoUnicodeTranslation);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) {
    fail(StartupStep::kIdentityHash, FailureKind::kNtstatus, 0);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string read_registry_string(const platform::RegistryStore& registry, platform::RegistryHive hive,
                                 std::string_view key_path, std::string_view name) {
  // The platform reads these texts into a buffer of 512 bytes.
  constexpr std::size_t kBufferBytes = 512;
  platform::RegistryKey key;
  std::int32_t status = platform::RegistryKey::open(registry, hive, platform::RegistryView::k64, key_path, key);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  std::string data;
  if (status == platform::kRegistrySuccess) status = key.read_value(name, kBufferBytes, type, data, size);
  if (status == platform::kRegistryFileNotFound || status == kRegistryPathNotFound) return {};
  if (status == platform::kRegistrySuccess && type != platform::kRegSz) status = platform::kRegistryUnsupportedType;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          (static_cast<unsigned char>(data[i + 1]) << 8)));
  }
  // A text stored without its terminator is given one, which must fit too.
  const bool terminated = units.find(u'\0') != std::u16string::npos;
  if (status == platform::kRegistrySuccess && !terminated && (units.size() + 1) * 2 > kBufferBytes) {
    status = platform::kRegistryMoreData;
  }
  if (status != platform::kRegistrySuccess) {
    fail(StartupStep::kDeviceIdentityRead, FailureKind::kWin32, static_cast<std::uint32_t>(status));
  }
  units.resize(std::min(units.size(), units.find(u'\0')));
  auto text = utf16_to_utf8_strict(units);
  if (!text) fail(StartupStep::kPathEncoding, FailureKind::kWin32, kNoUnicodeTranslation);
  return std::move(*text);
}

std::string resolve_device_id(const platform::RegistryStore& registry, std::string_view product_name,
                              bool use_legacy_hash, const DeviceIdentitySources& sources) {
  const std::string key = "Software\\" + std::string(product_name) + "\\Identity";
  if (auto stored = read_registry_string(registry, platform::RegistryHive::current_user, key, "DeviceId");
      !stored.empty()) {
    return stored;
  }

  std::string derived;
  if (use_legacy_hash) {
    derived = legacy_device_id(sources.hardware ? sources.hardware() : HardwareFacts{});
  } else {
    derived = read_registry_string(registry, platform::RegistryHive::local_machine, kMachineKey, "MachineGuid");
    if (derived.empty()) {
      if (auto file = read_text_file(sources.machine_id_file)) derived = trimmed(*file);
      // It stands in for a registry text, which reads as strict UTF-8 or fails.
      if (!is_valid_utf8(derived)) fail(StartupStep::kPathEncoding, FailureKind::kWin32, kNoUnicodeTranslation);
    }
  }
  if (derived.empty()) fail(StartupStep::kDeviceIdentityRead, FailureKind::kUnknown, 0);
  platform::RegistryKey identity;
  std::int32_t status = platform::RegistryKey::create(registry, platform::RegistryHive::current_user, key, identity);
  if (status == platform::kRegistrySuccess) status = identity.set_data("DeviceId", platform::RegistryData::text(derived));
  if (status != platform::kRegistrySuccess) {
    fail(StartupStep::kIdentityPersist, FailureKind::kWin32, static_cast<std::uint32_t>(status));
  }
  return derived;
}

MigrationResult migrate_user_data(const MigrationFolders& folders, const platform::RegistryStore& registry,
                                  const DeviceIdentitySources& sources) {
  if (folders.roaming.empty()) fail(StartupStep::kStorageLocation, FailureKind::kUnknown, 0);
  const auto destination = folders.roaming / std::string(kDestinationFolder);
  const auto legacy_root = folders.roaming / std::string(kLegacyFolder);
  const bool new_store = path_exists(destination / "manifest.json");
  const bool legacy_client = uninstall_flag(registry, "LegacyClientDetected") || path_exists(legacy_root / "store.dat") ||
                             path_exists(legacy_root / "Storage/manifest.json") ||
                             path_exists(folders.install_folder / "data/settings.json");
  // The storage path is settled before anything is written.
  const auto utf8_path = [](const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native())) fail(StartupStep::kPathEncoding, FailureKind::kWin32, kNoUnicodeTranslation);
    return path.string();
  };
  MigrationResult result;
  result.storage_path = utf8_path(destination);
  const char* previous_name = kv_storage_detect_legacy();
  if (previous_name == nullptr || *previous_name == '\0') fail(StartupStep::kPreviousStorage, FailureKind::kUnknown, 0);
  const auto previous_folder = folders.roaming / previous_name;
  const bool previous_storage =
      uninstall_flag(registry, "PreviousRnwStorage") && path_exists(previous_folder / "manifest.json");

  result.device_id = resolve_device_id(registry, kProductName, !new_store && legacy_client && !previous_storage, sources);
  const auto install_folder = utf8_path(folders.install_folder);
  const auto legacy = utf8_path(legacy_root);
  const auto previous = previous_storage ? utf8_path(previous_folder) : std::string();
  char* error = windows_migration_run(legacy.c_str(), install_folder.c_str(), result.storage_path.c_str(),
                                      previous.c_str());
  if (error != nullptr) {
    native_string_free(error);
    fail(StartupStep::kStorageMigration, FailureKind::kUnknown, 0);
  }
  return result;
}

}  // namespace vx::host

extern "C" char* windows_migration_run(const char* legacy_root, const char* install_folder, const char* destination,
                                       const char* previous_storage) {
  try {
    if (legacy_root == nullptr || install_folder == nullptr || destination == nullptr || previous_storage == nullptr) {
      return vx::ffi_into_c_string("Missing migration path");
    }
    const std::pair<const char*, const char*> arguments[] = {{legacy_root, "Invalid app_data path"},
                                                             {install_folder, "Invalid install path"},
                                                             {destination, "Invalid destination path"},
                                                             {previous_storage, "Invalid previous storage path"}};
    for (const auto& [text, refusal] : arguments) {
      if (!vx::is_valid_utf8(text)) return vx::ffi_into_c_string(refusal);
    }
    std::optional<std::filesystem::path> previous;
    if (*previous_storage != '\0') previous = std::filesystem::path(previous_storage);
    auto outcome = vx::host::migrate_legacy_storage(legacy_root, install_folder, destination, previous);
    if (outcome.ok()) return nullptr;
    const auto& text = outcome.error();
    return vx::ffi_into_c_string(text.find('\0') == std::string::npos ? std::string_view(text) : std::string_view());
  } catch (...) {
    return vx::ffi_into_c_string("Storage migration interrupted");
  }
}
