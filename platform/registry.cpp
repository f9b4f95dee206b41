#include "platform/registry.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <sstream>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/paths.h"

namespace vx::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = "values.lock";

constexpr const char* kNameFile = "name";

// One value per line: type, hex of the name, then the data: "sz" hex text,
// "dword" a decimal number, "raw" a type number and the value's hex bytes.
using StoredValue = std::variant<std::string, std::uint32_t, RegistryData>;
using ValueMap = std::map<std::string, StoredValue>;

std::string utf16le_bytes(std::string_view utf8) {
  std::string bytes;
  for (char16_t unit : utf8_to_utf16_lenient(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

// The platform's form of a stored value.
RegistryData data_of(const StoredValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return RegistryData::text(*text);
  if (const auto* number = std::get_if<std::uint32_t>(&value)) return RegistryData::dword(*number);
  return std::get<RegistryData>(value);
}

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
      if (data.empty() || end != data.c_str() + data.size() || errno != 0 || n > 0xFFFFFFFFull) {
        return make_error("registry_corrupt", "bad number value in " + file.string());
      }
      values[name.value()] = static_cast<std::uint32_t>(n);
    } else if (type == "raw") {
      std::istringstream raw(data);
      std::uint64_t kind = 0;
      std::string bytes_hex;
      raw >> kind >> bytes_hex;
      auto bytes = unhex(bytes_hex);
      if (!raw || kind > 0xFFFFFFFFull || !bytes.ok()) {
        return make_error("registry_corrupt", "bad raw value in " + file.string());
      }
      values[name.value()] = RegistryData{static_cast<std::uint32_t>(kind), std::move(bytes).value()};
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
    } else if (const auto* number = std::get_if<std::uint32_t>(&value)) {
      out += "dword x" + hex_encode(name) + " " + std::to_string(*number) + "\n";
    } else {
      const auto& raw = std::get<RegistryData>(value);
      out += "raw x" + hex_encode(name) + " " + std::to_string(raw.type) + " x" + hex_encode(raw.bytes) + "\n";
    }
  }
  return out;
}

// A key's values; none without a values file. A file that cannot be read,
// whatever stands at its name, fails with the system's errno left in
// `os_error` (EILSEQ for one that does not parse), so a refused read is told
// apart from a damaged file.
Result<ValueMap> load_values(const fs::path& folder, int* os_error = nullptr) {
  int ignored = 0;
  int& err = os_error != nullptr ? *os_error : ignored;
  const fs::path file = folder / kValuesFile;
  std::string text;
  if (const int failed = read_file_bytes(file, kWholeFile, text); failed != 0) {
    if (failed == ENOENT) return ValueMap{};
    err = failed > 0 ? failed : EIO;
    const std::string why = failed == kNotRegularFile ? "not a regular file" : std::strerror(err);
    return make_error("registry_io", "cannot read " + file.string() + ": " + why);
  }
  auto values = parse_values(text, file);
  if (!values.ok()) err = EILSEQ;
  return values;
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

// `os_error` (when given) receives the errno of a failed step; a values file
// that does not read is EILSEQ.
Status update_values(const fs::path& folder, const std::function<void(ValueMap&)>& change, int* os_error = nullptr) {
  int ignored = 0;
  int& err = os_error != nullptr ? *os_error : ignored;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    err = ENOENT;
    return make_error("key_not_found", "the key " + folder.string() + " does not exist");
  }
  KeyLock lock(folder);
  if (lock.error() != 0) {
    err = lock.error();
    return make_error("registry_io", "cannot lock " + folder.string() + ": " + std::strerror(lock.error()));
  }
  auto values = load_values(folder, &err);
  if (!values.ok()) return std::move(values).error();
  change(*values);
  AtomicWriteOptions options;
  options.mode = 0644;
  options.create_parents = false;
  options.os_error = &err;
  auto st = write_file_atomic(folder / kValuesFile, format_values(*values), options);
  if (!st.ok()) return make_error("registry_io", st.error().message);
  return ok_status();
}

// A key's name as it was created (kept beside it), else its folder's name.
std::string created_name(const fs::path& folder, const std::string& folder_name) {
  auto given = read_file(folder / kNameFile, 4096);
  return given.ok() && ascii_lower(*given) == folder_name ? *given : folder_name;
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
  int ignored = 0;
  return make_key(hive, key_path, ignored);
}

Status RegistryStore::make_key(RegistryHive hive, std::string_view key_path, int& os_error) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  // Each key made here keeps the name it was given, for enumeration.
  fs::path at = hive == RegistryHive::current_user ? current_user_root_ : local_machine_root_;
  std::error_code ec;
  fs::create_directories(at, ec);
  if (ec) {
    os_error = ec.value();
    return make_error("registry_io", "cannot create " + at.string() + ": " + ec.message());
  }
  std::size_t start = 0;
  for (const auto& component : folder.lexically_relative(at)) {
    std::size_t end = key_path.find('\\', start);
    if (end == std::string_view::npos) end = key_path.size();
    const std::string_view given = key_path.substr(start, end - start);
    start = end + 1;
    at /= component;
    if (!fs::create_directory(at, ec) || ec) {
      if (ec) {
        os_error = ec.value();
        return make_error("registry_io", "cannot create " + at.string() + ": " + ec.message());
      }
      continue;
    }
    AtomicWriteOptions options;
    options.create_parents = false;
    options.os_error = &os_error;
    if (auto named = write_file_atomic(at / kNameFile, given, options); !named.ok()) {
      return make_error("registry_io", named.error().message);
    }
  }
  return ok_status();
}

Status RegistryStore::set_value(RegistryHive hive, std::string_view key_path, std::string_view name,
                                const RegistryValue& value) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  return update_values(folder, [&](ValueMap& values) {
    values[std::string(name)] = std::visit([](const auto& held) { return StoredValue(held); }, value);
  });
}

Result<std::vector<std::string>> RegistryStore::subkeys(RegistryHive hive, std::string_view key_path) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::vector<std::pair<std::string, std::string>> found;  // folder, name
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::vector<std::string>{};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string folder_name = it->path().filename().string();
    std::string name = created_name(it->path(), folder_name);
    found.emplace_back(std::move(folder_name), std::move(name));
  }
  if (ec) return make_error("registry_io", "cannot list " + folder.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& entry : found) names.push_back(std::move(entry.second));
  return names;
}

Result<std::optional<RegistryValue>> RegistryStore::get_value(RegistryHive hive, std::string_view key_path,
                                                              std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::optional<RegistryValue>{};
  VX_ASSIGN_OR_RETURN(auto values, load_values(folder));
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::optional<RegistryValue>{};
  if (const auto* text = std::get_if<std::string>(&it->second)) return std::optional<RegistryValue>(*text);
  if (const auto* number = std::get_if<std::uint32_t>(&it->second)) return std::optional<RegistryValue>(*number);
  const auto& raw = std::get<RegistryData>(it->second);
  if (raw.type == kRegDword && raw.bytes.size() == 4) {
    std::uint32_t number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(raw.bytes[static_cast<std::size_t>(i)]);
    return std::optional<RegistryValue>(number);
  }
  if (raw.type == kRegSz && raw.bytes.size() % 2 == 0) {
    return std::optional<RegistryValue>(utf16_to_utf8_lenient(utf16le_units_to_nul(raw.bytes)));
  }
  return make_error("registry_type", "the value " + std::string(name) + " is neither a text nor a number");
}

Status RegistryStore::set_data(RegistryHive hive, std::string_view key_path, std::string_view name,
                               const RegistryData& data) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  return update_values(folder, [&](ValueMap& values) { values[std::string(name)] = data; });
}

Status RegistryStore::delete_value(RegistryHive hive, std::string_view key_path, std::string_view name) const {
  VX_ASSIGN_OR_RETURN(auto folder, key_folder(hive, key_path));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return ok_status();
  return update_values(folder, [&](ValueMap& values) { values.erase(std::string(name)); });
}

RegistryData RegistryData::text(std::string_view utf8, std::uint32_t type) {
  return RegistryData{type, utf16le_bytes(utf8)};
}

RegistryData RegistryData::dword(std::uint32_t number) {
  std::string bytes(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xff);
  return RegistryData{kRegDword, std::move(bytes)};
}

namespace {

std::int32_t status_of_errno(int err) {
  if (err == ENOENT || err == ENOTDIR) return kRegistryFileNotFound;
  if (err == EACCES || err == EPERM) return kRegistryAccessDenied;
  if (err == EILSEQ) return kRegistryInvalidData;
  return kRegistryIoFailure;
}

std::int32_t open_folder(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return status_of_errno(errno);
  if (!S_ISDIR(st.st_mode)) return kRegistryFileNotFound;
  if (::access(folder.c_str(), R_OK | X_OK) != 0) return status_of_errno(errno);
  return kRegistrySuccess;
}

// The values of an open key, or the status of reading them.
std::int32_t read_values(const fs::path& folder, ValueMap& values) {
  if (auto opened = open_folder(folder); opened != kRegistrySuccess) return opened;
  int err = 0;
  auto loaded = load_values(folder, &err);
  if (!loaded.ok()) return status_of_errno(err);
  values = std::move(loaded).value();
  return kRegistrySuccess;
}

}  // namespace

std::int32_t RegistryKey::open(const RegistryStore& store, RegistryHive hive, RegistryView view,
                               std::string_view key_path, RegistryKey& key) {
  std::string path(key_path);
  if (view == RegistryView::k32 && hive == RegistryHive::local_machine) {
    const std::string_view software = "software";
    const auto first = ascii_lower(path.substr(0, path.find('\\')));
    if (first == software) {
      const auto rest = path.size() > software.size() ? path.substr(software.size() + 1) : std::string();
      const bool redirected = ascii_lower(rest.substr(0, rest.find('\\'))) == "wow6432node";
      if (!redirected) path = path.substr(0, software.size()) + "\\WOW6432Node" + (rest.empty() ? "" : "\\" + rest);
    }
  }
  auto folder = store.key_folder(hive, path);
  if (!folder.ok()) return kRegistryFileNotFound;
  if (auto opened = open_folder(*folder); opened != kRegistrySuccess) return opened;
  key = RegistryKey();
  key.folder_ = std::move(folder).value();
  return kRegistrySuccess;
}

std::int32_t RegistryKey::create(const RegistryStore& store, RegistryHive hive, std::string_view key_path,
                                 RegistryKey& key) {
  int os_error = 0;
  if (auto made = store.make_key(hive, key_path, os_error); !made.ok()) {
    return made.error().code == "invalid_key" ? kRegistryFileNotFound : status_of_errno(os_error);
  }
  return open(store, hive, RegistryView::kDefault, key_path, key);
}

std::int32_t RegistryKey::set_data(std::string_view name, const RegistryData& data) const {
  int os_error = 0;
  auto written = update_values(folder_, [&](ValueMap& values) { values[std::string(name)] = data; }, &os_error);
  return written.ok() ? kRegistrySuccess : status_of_errno(os_error);
}

std::int32_t RegistryKey::open_subkey(std::string_view name, RegistryKey& key) const {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return kRegistryFileNotFound;
  }
  fs::path folder = folder_ / ascii_lower(name);
  if (auto opened = open_folder(folder); opened != kRegistrySuccess) return opened;
  key = RegistryKey();
  key.folder_ = std::move(folder);
  return kRegistrySuccess;
}

std::int32_t RegistryKey::listing() const {
  if (subkeys_) return kRegistrySuccess;
  if (auto opened = open_folder(folder_); opened != kRegistrySuccess) return opened;
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    std::string folder_name = it->path().filename().string();
    std::string name = created_name(it->path(), folder_name);
    found.emplace_back(std::move(folder_name), std::move(name));
  }
  if (ec) return status_of_errno(ec.value());
  std::sort(found.begin(), found.end());
  subkeys_ = std::move(found);
  return kRegistrySuccess;
}

std::int32_t RegistryKey::query_info(std::uint32_t& subkeys, std::uint32_t& longest_name) const {
  if (auto listed = listing(); listed != kRegistrySuccess) return listed;
  subkeys = static_cast<std::uint32_t>(subkeys_->size());
  longest_name = 0;
  for (const auto& entry : *subkeys_) {
    longest_name = std::max(longest_name, static_cast<std::uint32_t>(entry.second.size()));
  }
  return kRegistrySuccess;
}

std::int32_t RegistryKey::enum_key(std::uint32_t index, std::size_t capacity, std::string& name) const {
  if (auto listed = listing(); listed != kRegistrySuccess) return listed;
  if (index >= subkeys_->size()) return kRegistryNoMoreItems;
  const auto& entry = (*subkeys_)[index];
  if (entry.second.size() > capacity) return kRegistryMoreData;
  name = entry.second;
  return kRegistrySuccess;
}

std::int32_t RegistryKey::query_value(std::string_view name, std::uint32_t& type, std::uint32_t& size) const {
  ValueMap values;
  if (auto read = read_values(folder_, values); read != kRegistrySuccess) return read;
  auto it = values.find(std::string(name));
  if (it == values.end()) return kRegistryFileNotFound;
  auto data = data_of(it->second);
  type = data.type;
  size = static_cast<std::uint32_t>(data.bytes.size());
  return kRegistrySuccess;
}

std::int32_t RegistryKey::read_value(std::string_view name, std::size_t capacity, std::uint32_t& type,
                                     std::string& data, std::uint32_t& size) const {
  ValueMap values;
  if (auto read = read_values(folder_, values); read != kRegistrySuccess) return read;
  auto it = values.find(std::string(name));
  if (it == values.end()) return kRegistryFileNotFound;
  auto stored = data_of(it->second);
  type = stored.type;
  size = static_cast<std::uint32_t>(stored.bytes.size());
  if (stored.bytes.size() > capacity) return kRegistryMoreData;
  data = std::move(stored.bytes);
  return kRegistrySuccess;
}

}  // namespace vx::platform
