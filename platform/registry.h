#pragma once
// The registry: a file-backed store of typed values under key paths, in two
// hives. Each key is a folder; its values live in one file that is replaced
// atomically, so a reader sees a key's values before or after a write, never
// half of one. The root is VANTORIX_REGISTRY_DIR when set (tests point it at a
// temporary folder); otherwise the machine hive is /var/lib/vantorix/registry
// and the user hive lies in the user's roaming folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace vx::platform {

enum class RegistryHive { current_user, local_machine };

// A REG_SZ text or a REG_DWORD number.
using RegistryValue = std::variant<std::string, std::uint32_t>;

class RegistryStore {
 public:
  // Hive folders given explicitly.
  RegistryStore(std::filesystem::path current_user_root, std::filesystem::path local_machine_root);
  // The hive folders of this machine and user (see above).
  static Result<RegistryStore> open_default();

  // Creates the key and any missing keys above it. Key paths use "\" between
  // components; empty, "." and ".." components and "/" are refused
  // ("invalid_key"). Letter case of key components does not count.
  Status create_key(RegistryHive hive, std::string_view key_path) const;
  // Sets a value of an existing key (the key must have been created).
  Status set_value(RegistryHive hive, std::string_view key_path, std::string_view name, const RegistryValue& value) const;
  // The value, or nothing when the key or the value does not exist.
  Result<std::optional<RegistryValue>> get_value(RegistryHive hive, std::string_view key_path,
                                                 std::string_view name) const;
  // Removes a value; a missing value or key is not an error.
  Status delete_value(RegistryHive hive, std::string_view key_path, std::string_view name) const;

 private:
  Result<std::filesystem::path> key_folder(RegistryHive hive, std::string_view key_path) const;

  std::filesystem::path current_user_root_;
  std::filesystem::path local_machine_root_;
};

}  // namespace vx::platform
