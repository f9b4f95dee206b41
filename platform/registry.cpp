#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "platform/paths.h"

namespace vx::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = "values.lock";

// One value per line: type, hex of the name, then the data (hex text or decimal number).
using ValueMap = std::map<std::string, RegistryValue>;

Result<ValueMap> parse_values(const std::string& text, const fs::path& file) {
  ValueMap values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string type, name_hex, data;
    fields >> type >> name_hex;
    std::getline(fields >> std::ws, data);
    // Hex fields carry an "x" so that an empty text is still a field.
    auto unhex = [](const std::string& field) -> Result<std::string> {
      if (field.empty() || field[0] != 'x') return make_error("registry_corrupt", "bad field");
      return hex_decode(std::string_view(field).substr(1));
    };
    auto name = unhex(name_hex);
    if (!name.ok()) return make_error("registry_corrupt", "bad value name in " + file.string());
    if (type == "sz") {
      auto text_value = unhex(data);
      if (!text_value.ok()) return make_error("registry_corrupt", "bad text value in " + file.string());
      values[name.value()] = std::move(text_value).value();
    } else if (type == "dword") {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(data.c_str(), &end, 10);
      if (data.empty() || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) {
        return make_error("registry_corrupt", "bad number value in " + file.string());
      }
      values[name.value()] = static_cast<std::uint32_t>(n);
    } else {
      return make_error("registry_corrupt", "unknown value type in " + file.string());
    }
  }
  return values;
}

std::string format_values(const ValueMap& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += "sz x" + hex_encode(name) + " x" + hex_encode(*text) + "\n";
    } else {
      out += "dword x" + hex_encode(name) + " " + std::to_string(std::get<std::uint32_t>(value)) + "\n";
    }
  }
  return out;
}

Result<ValueMap> load_values(const fs::path& folder) {
  const fs::path file = folder / kValuesFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return ValueMap{};
  VX_ASSIGN_OR_RETURN(auto text, read_file(file, 16u << 20));
  return parse_values(text, file);
}

// Serialises writers of one key across processes.
class KeyLock {
 public:
  explicit KeyLock(const fs::path& folder) {
    fd_ = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    } else {
      error_ = errno;
    }
  }
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

Status update_values(const fs::path& folder, const std::function<void(ValueMap&)>& change) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return make_error("key_not_found", "the key " + folder.string() + " does not exist");
  }
  KeyLock lock(folder);
  if (lock.error() != 0) {
    return make_error("registry_io", "cannot lock " + folder.string() + ": " + std::strerror(lock.error()));
  }
  VX_ASSIGN_OR_RETURN(auto values, load_values(folder));
  change(values);
  AtomicWriteOptions options;
  options.mode = 0644;
  options.create_parents = false;
  auto st = write_file_atomic(folder / kValuesFile, format_values(values), options);
  if (!st.ok()) return make_error("registry_io", st.error().message);
  return ok_status();
}

}  // namespace

RegistryStore::RegistryStore(fs::path current_user_root, fs::path local_machine_root)
    : current_user_root_(std::move(current_user_root)), local_machine_root_(std::move(local_machine_root)) {}

Result<RegistryStore> RegistryStore::open_default() {
  if (const char* dir = std::getenv("VANTORIX_REGISTRY_DIR"); dir != nullptr && dir[0] == '/') {
    return RegistryStore(fs::path(dir) / "HKCU", fs::path(dir) / "HKLM");
  }
  VX_ASSIGN_OR_RETURN(auto roaming, roaming_app_data_dir());
  return RegistryStore(roaming / "vantorix" / "registry", fs::path("/var/lib/vantorix/registry"));
}

Result<fs::path> RegistryStore::key_folder(RegistryHive hive, std::string_view key_path) const {
  fs::path folder = hive == RegistryHive::current_user ? current_user_root_ : local_machine_root_;
  if (key_path.empty()) return make_error("invalid_key", "empty key path");
  std::size_t start = 0;
  while (start <= key_path.size()) {
    std::size_t end = key_path.find('\\', start);
    if (end == std::string_view::npos) end = key_path.size();
    std::string component(key_path.substr(start, end - start));
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return make_error("invalid_key", "invalid key path " + std::string(key_path));
    }
    // Key names ignore letter case, as the platform's registry does.
    for (char& c : component) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    folder /= component;
    start = end + 1;
  }
  return folder;
}

Status RegistryStore::create_key(RegistryHive hive, std::string_view key_path) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return make_error("registry_io", "cannot create " + folder.string() + ": " + ec.message());
  return ok_status();
}

Status RegistryStore::set_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                const RegistryValue& value) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  return update_values(folder, [&](ValueMap& values) { values[std::string(name)] = value; });
}

Result<std::optional<RegistryValue>> RegistryStore::get_value(RegistryHive hive, std::string_view key_path,
                                                              std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::optional<RegistryValue>{};
  VX_ASSIGN_OR_RETURN(auto values, load_values(folder));
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::optional<RegistryValue>{};
  return std::optional<RegistryValue>(it->second);
}

Status RegistryStore::delete_value(RegistryHive hive, std::string_view key_path, std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return ok_status();
  return update_values(folder, [&](ValueMap& values) { values.erase(std::string(name)); });
}

}  // namespace vx::platform
