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
#include <vector>

#include "common/result.h"

namespace vx::platform {

enum class RegistryHive { current_user, local_machine };

// A REG_SZ text or a REG_DWORD number.
using RegistryValue = std::variant<std::string, std::uint32_t>;

// Value types, numbered as the platform's registry numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// A value as the platform's registry keeps it: a type and bytes (texts as
// UTF-16LE with their terminator, numbers little-endian), so a value of any
// type and size can be stored and read back exactly.
struct RegistryData {
  std::uint32_t type = kRegBinary;
  std::string bytes;

  // `utf8` as UTF-16LE with a terminator.
  static RegistryData text(std::string_view utf8, std::uint32_t type = kRegSz);
  static RegistryData dword(std::uint32_t number);
  bool operator==(const RegistryData&) const = default;
};

// The view a key is read in. In the 32-bit view a machine key under
// "SOFTWARE" is found under "SOFTWARE\WOW6432Node"; the default and 64-bit
// views, and the user hive in every view, read keys where they are.
enum class RegistryView { kDefault, k64, k32 };

// Status numbers of the key interface (RegistryKey), the platform
// registry's own: callers report them as they are.
inline constexpr std::int32_t kRegistrySuccess = 0;
inline constexpr std::int32_t kRegistryFileNotFound = 2;
inline constexpr std::int32_t kRegistryAccessDenied = 5;
inline constexpr std::int32_t kRegistryInvalidData = 13;  // a damaged values file
inline constexpr std::int32_t kRegistryMoreData = 234;    // the caller's buffer is too small
inline constexpr std::int32_t kRegistryUnsupportedType = 1630;  // a value of another type than the one asked for
inline constexpr std::int32_t kRegistryNoMoreItems = 259;
inline constexpr std::int32_t kRegistryIoFailure = 1117;  // any other failure of the file system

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
  // The names of a key's subkeys as they were created, in the order of their
  // names compared without letter case; empty when the key does not exist.
  Result<std::vector<std::string>> subkeys(RegistryHive hive, std::string_view key_path) const;
  // Removes a value; a missing value or key is not an error.
  Status delete_value(RegistryHive hive, std::string_view key_path, std::string_view name) const;
  // Sets a value of any type and size (the key must have been created).
  Status set_data(RegistryHive hive, std::string_view key_path, std::string_view name, const RegistryData& data) const;

 private:
  friend class RegistryKey;
  Result<std::filesystem::path> key_folder(RegistryHive hive, std::string_view key_path) const;
  // create_key, leaving the errno of a failed step in `os_error`.
  Status make_key(RegistryHive hive, std::string_view key_path, int& os_error) const;

  std::filesystem::path current_user_root_;
  std::filesystem::path local_machine_root_;
};

// An open key, read the way the platform's registry functions read one:
// each call answers a status number (kRegistry...). A key that no longer
// exists answers kRegistryFileNotFound. Subkeys are enumerated in the order
// of their names compared without letter case, from a listing taken at the
// first query_info or enum_key; names keep the case they were created with.
class RegistryKey {
 public:
  RegistryKey() = default;

  static std::int32_t open(const RegistryStore& store, RegistryHive hive, RegistryView view,
                           std::string_view key_path, RegistryKey& key);
  std::int32_t open_subkey(std::string_view name, RegistryKey& key) const;
  // Creates the key and any missing keys above it, and opens it. A failure
  // answers the status of the system's error (access denied, an I/O failure).
  static std::int32_t create(const RegistryStore& store, RegistryHive hive, std::string_view key_path,
                             RegistryKey& key);
  // Sets a value of the key, of any type and size.
  std::int32_t set_data(std::string_view name, const RegistryData& data) const;

  // Number of subkeys and the length in bytes of the longest subkey name.
  std::int32_t query_info(std::uint32_t& subkeys, std::uint32_t& longest_name) const;
  // The subkey at `index`: kRegistryNoMoreItems past the last one,
  // kRegistryMoreData when its name is longer than `capacity` bytes.
  std::int32_t enum_key(std::uint32_t index, std::size_t capacity, std::string& name) const;

  // Type and size in bytes of a value.
  std::int32_t query_value(std::string_view name, std::uint32_t& type, std::uint32_t& size) const;
  // Type and bytes of a value; kRegistryMoreData (and nothing read) when it
  // is longer than `capacity` bytes; `size` tells its length either way.
  std::int32_t read_value(std::string_view name, std::size_t capacity, std::uint32_t& type, std::string& data,
                          std::uint32_t& size) const;

 private:
  std::int32_t listing() const;

  std::filesystem::path folder_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> subkeys_;  // folder, name
};

}  // namespace vx::platform
