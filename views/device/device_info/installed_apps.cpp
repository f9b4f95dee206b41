#include "views/device/device_info/installed_apps.h"

#include <exception>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace vx::device {

using platform::RegistryKey;

namespace {

constexpr std::string_view kQueueBusy = "INSTALLED_APPS_E_QUEUE_BUSY";
constexpr std::string_view kRegistryError = "INSTALLED_APPS_E_REGISTRY: ";
constexpr std::string_view kStringError = "INSTALLED_APPS_E_REGISTRY_STRING";
constexpr std::string_view kDwordError = "INSTALLED_APPS_E_REGISTRY_DWORD";
constexpr std::string_view kUtf8Error = "INSTALLED_APPS_E_UTF8";
constexpr std::string_view kSubmitFailed = "installed applications could not be queued";
constexpr std::string_view kListingFailed = "installed applications could not be listed";
constexpr std::uint32_t kStringLimit = 1048576;

Error failed(std::string_view message) { return make_error("installed_apps", std::string(message)); }
Error registry_failed(std::int32_t status) {
  return failed(std::string(kRegistryError) + std::to_string(status));
}

Result<std::u16string> readRegistryString(const RegistryKey& key, std::string_view name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  auto status = key.query_value(name, type, size);
  if (status == platform::kRegistryFileNotFound) return std::u16string();
  if (status != platform::kRegistrySuccess) return registry_failed(status);
  if (type != platform::kRegSz || size % 2 != 0 || size > kStringLimit) return failed(kStringError);
  std::string data;
  std::uint32_t read_type = 0;
  std::uint32_t read_size = 0;
  status = key.read_value(name, size, read_type, data, read_size);
  if (status == platform::kRegistryFileNotFound) return std::u16string();
  if (status == platform::kRegistryMoreData) return failed(kStringError);
  if (status != platform::kRegistrySuccess) return registry_failed(status);
  if (read_type != platform::kRegSz || read_size % 2 != 0) return failed(kStringError);
  return utf16le_units_to_nul(data);
}

// Whether "SystemComponent" marks a system component.
Result<bool> readSystemComponent(const RegistryKey& key) {
  std::string data;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  const auto status = key.read_value("SystemComponent", 4, type, data, size);
  if (status == platform::kRegistryFileNotFound) return false;
  if (status != platform::kRegistrySuccess) return registry_failed(status);
  if (type != platform::kRegDword || size != 4) return failed(kDwordError);
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  return value == 1;
}

Result<std::string> toUtf8(const std::u16string& text) {
  if (text.empty()) return std::string();
  std::string converted = utf16_to_utf8_lenient(text);
  if (converted.empty()) return failed(kUtf8Error);
  return converted;
}

bool strip_character(char16_t c) { return c == u' ' || c == u'"'; }

void strip_ends(std::u16string& text) {
  std::size_t start = 0;
  while (start < text.size() && strip_character(text[start])) ++start;
  text.erase(0, start);
  while (!text.empty() && strip_character(text.back())) text.pop_back();
}

struct Listing {
  std::vector<InstalledAppRecord> records;
  std::set<std::u16string> names;
};

Status listUninstallEntries(const platform::RegistryStore& registry, platform::RegistryHive hive,
                            platform::RegistryView view, bool includeSystemApps, bool includeIcons, Listing& listing) {
  RegistryKey root;
  auto status = RegistryKey::open(registry, hive, view, kUninstallKey, root);
  if (status == platform::kRegistryFileNotFound) return ok_status();
  if (status != platform::kRegistrySuccess) return registry_failed(status);
  std::uint32_t count = 0;
  std::uint32_t longest = 0;
  status = root.query_info(count, longest);
  if (status != platform::kRegistrySuccess) return registry_failed(status);
  const std::size_t buffer = static_cast<std::size_t>(longest) + 2;
  for (std::uint32_t index = 0; index < count; ++index) {
    std::string subkey_name;
    status = root.enum_key(index, buffer, subkey_name);
    if (status == platform::kRegistryNoMoreItems) break;
    if (status != platform::kRegistrySuccess) return registry_failed(status);
    RegistryKey subkey;
    status = root.open_subkey(subkey_name, subkey);
    if (status == platform::kRegistryFileNotFound) continue;
    if (status != platform::kRegistrySuccess) return registry_failed(status);

    VX_ASSIGN_OR_RETURN(auto name, readRegistryString(subkey, "DisplayName"));
    if (name.empty() || listing.names.contains(name)) continue;
    VX_ASSIGN_OR_RETURN(bool system, readSystemComponent(subkey));
    if (system && !includeSystemApps) continue;
    VX_ASSIGN_OR_RETURN(auto icon, readRegistryString(subkey, "DisplayIcon"));
    VX_ASSIGN_OR_RETURN(auto version, readRegistryString(subkey, "DisplayVersion"));
    listing.names.insert(name);

    InstalledAppRecord record;
    record.key = utf8_to_utf16_lenient(subkey_name);
    record.name = name;
    record.version = version;
    record.isSystem = system;
    const std::u16string path = cleanIconPath(icon);
    if (path.size() >= 5 && path.ends_with(u".exe")) {
      const auto slash = path.find_last_of(u"\\/");
      record.processName = slash == std::u16string::npos ? path : path.substr(slash + 1);
      if (includeIcons) record.iconUri = u"file:///" + path;
    } else {
      record.processName = name + u".exe";
      if (includeIcons && !path.empty()) record.iconUri = u"file:///" + path;
    }
    listing.records.push_back(std::move(record));
  }
  return ok_status();
}

}  // namespace

std::u16string cleanIconPath(std::u16string text) {
  strip_ends(text);
  if (auto comma = text.find(u','); comma != std::u16string::npos) {
    text.resize(comma);
    strip_ends(text);
  }
  return text;
}

Result<std::string> list_installed_apps(const platform::RegistryStore& registry, bool includeSystemApps,
                                        bool includeIcons) {
  Listing listing;
  const std::pair<platform::RegistryHive, platform::RegistryView> passes[] = {
      {platform::RegistryHive::local_machine, platform::RegistryView::k64},
      {platform::RegistryHive::local_machine, platform::RegistryView::k32},
      {platform::RegistryHive::current_user, platform::RegistryView::kDefault},
  };
  for (const auto& [hive, view] : passes) {
    VX_TRY(listUninstallEntries(registry, hive, view, includeSystemApps, includeIcons, listing));
  }
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& record : listing.records) {
    VX_ASSIGN_OR_RETURN(auto icon, toUtf8(record.iconUri));
    VX_ASSIGN_OR_RETURN(auto id, toUtf8(record.key));
    VX_ASSIGN_OR_RETURN(auto name, toUtf8(record.name));
    VX_ASSIGN_OR_RETURN(auto process, toUtf8(record.processName));
    VX_ASSIGN_OR_RETURN(auto version, toUtf8(record.version));
    answer.push_back(nlohmann::json{{"iconUri", icon},
                                    {"id", id},
                                    {"isSystemApp", record.isSystem},
                                    {"name", name},
                                    {"processName", process},
                                    {"version", version}});
  }
  return answer.dump();
}

modules::BoundedExecutor& installed_apps_executor() {
  static modules::BoundedExecutor executor(1, 32);
  return executor;
}

void InstalledAppsWindows::getInstalledApps(bool includeSystemApps, bool includeIcons, modules::Promise promise) {
  try {
    submitInstalledApps(includeSystemApps, includeIcons, promise);
  } catch (const std::exception& error) {
    if (alive_->load()) promise.reject("", error.what());
  } catch (...) {
    if (alive_->load()) promise.reject("", std::string(kSubmitFailed));
  }
}

void InstalledAppsWindows::submitInstalledApps(bool includeSystemApps, bool includeIcons, modules::Promise promise) {
  if (!alive_->load()) return;
  auto task = [alive = alive_, registry = registry_, includeSystemApps, includeIcons, promise] {
    if (!alive->load()) return;
    try {
      auto listing = list_installed_apps(registry, includeSystemApps, includeIcons);
      if (!alive->load()) return;
      if (listing.ok()) {
        promise.resolve(std::move(listing).value());
      } else {
        promise.reject("", listing.error().message);
      }
    } catch (const std::exception& error) {
      if (alive->load()) promise.reject("", error.what());
    } catch (...) {
      if (alive->load()) promise.reject("", std::string(kListingFailed));
    }
  };
  if (!installed_apps_executor().trySubmit(std::move(task)) && alive_->load()) {
    promise.reject("", std::string(kQueueBusy));
  }
}

}  // namespace vx::device
