#include "diagnostics/kit/system_report.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "platform/paths.h"

namespace vx::diagnostics::kit {
namespace {

// The machine's values are UTF-16 there and converted strictly: a text that
// is not valid UTF-8 here is the empty text, so the report stays valid UTF-8.
std::string strict_text(std::string text) { return is_valid_utf8(text) ? std::move(text) : std::string(); }

// The text up to its first NUL, or the line end that closes a DMI value.
std::string first_line(const std::filesystem::path& file) {
  auto read = read_file(file);
  if (!read.ok()) return {};
  std::string text = std::move(read).value();
  if (const auto end = text.find_first_of(std::string_view("\0\n", 2)); end != std::string::npos) text.resize(end);
  return strict_text(std::move(text));
}

std::string architecture_name() {
  utsname names{};
  if (uname(&names) != 0) return "unknown";
  const std::string_view machine = names.machine;
  if (machine == "x86_64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return "unknown";
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view text) { json::append_json_string(out, text); }

std::filesystem::path known_folder_path(const Result<std::filesystem::path>& folder) {
  if (!folder.ok() || folder->empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error || !std::filesystem::is_directory(*folder, error)) return {};
  return *folder;
}

std::string read_bios_value(std::string_view name, const ReportSources& sources) {
  const std::filesystem::path dir = sources.dmi_dir.empty() ? "/sys/class/dmi/id" : sources.dmi_dir;
  if (name == "SystemManufacturer") return first_line(dir / "sys_vendor");
  if (name == "SystemProductName") return first_line(dir / "product_name");
  return {};
}

std::string executable_stem() {
  auto path = platform::program_path();
  if (!path) return {};
  return strict_text(path->stem().string());
}

std::string executable_file_version() { return VANTORIX_FILE_VERSION; }

std::string os_version_text() {
  utsname names{};
  if (uname(&names) != 0) return "0.0.0";
  std::string_view release = names.release;
  std::array<unsigned long, 3> parts{};
  for (auto& part : parts) {
    std::size_t digits = 0;
    while (digits < release.size() && release[digits] >= '0' && release[digits] <= '9') ++digits;
    if (digits == 0) return "0.0.0";
    part = std::strtoul(std::string(release.substr(0, digits)).c_str(), nullptr, 10);
    release.remove_prefix(digits);
    if (!release.empty() && release.front() == '.') {
      release.remove_prefix(1);
    } else {
      break;  // "6.1-rc" leaves the missing parts 0
    }
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string device_model(const ReportSources& sources) {
  std::string model = read_bios_value("SystemProductName", sources);
  return model.empty() ? architecture_name() : model;
}

std::string user_locale_name() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return {};
  std::string_view text = lang;
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return {};
  std::string tag(text);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return strict_text(std::move(tag));
}

std::string offset_text(std::int64_t bias_minutes) {
  const std::int64_t magnitude = bias_minutes < 0 ? -bias_minutes : bias_minutes;
  const auto hours = magnitude / 60;
  const auto minutes = magnitude % 60;
  std::string text(1, bias_minutes > 0 ? '-' : '+');
  text += static_cast<char>('0' + hours / 10 % 10);
  text += static_cast<char>('0' + hours % 10);
  text += ':';
  text += static_cast<char>('0' + minutes / 10);
  text += static_cast<char>('0' + minutes % 10);
  return text;
}

TimeZoneInfo time_zone_info(const ReportSources& sources) {
  TimeZoneInfo info;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  tzset();
  if (localtime_r(&now, &local) != nullptr) info.offset = offset_text(-local.tm_gmtoff / 60);
  if (info.offset.empty()) info.offset = "+00:00";
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    info.name = strict_text(tz[0] == ':' ? tz + 1 : tz);
    return info;
  }
  const std::filesystem::path link = sources.localtime_link.empty() ? "/etc/localtime" : sources.localtime_link;
  std::error_code error;
  const std::string target = std::filesystem::read_symlink(link, error).string();
  if (const auto at = target.find("zoneinfo/"); !error && at != std::string::npos) {
    info.name = strict_text(target.substr(at + 9));
  } else if (local.tm_zone != nullptr) {
    info.name = strict_text(local.tm_zone);  // a copied zone file: its abbreviation is all there is
  }
  return info;
}

std::string build_system_report(const ReportSources& sources) {
  const std::string manufacturer = read_bios_value("SystemManufacturer", sources);
  const std::string model = device_model(sources);
  const std::string version = executable_file_version();
  const TimeZoneInfo zone = time_zone_info(sources);
  const std::string stem = executable_stem();

  std::uint64_t total_memory = 0;
  if (struct sysinfo info{}; sysinfo(&info) == 0) total_memory = std::uint64_t{info.totalram} * info.mem_unit;
  std::uint64_t disk_free = 0;
  const std::filesystem::path data = known_folder_path(
      sources.data_dir.empty() ? platform::local_app_data_dir() : Result<std::filesystem::path>(sources.data_dir));
  if (struct statvfs volume{}; !data.empty() && statvfs(data.c_str(), &volume) == 0) {
    disk_free = std::uint64_t{volume.f_bavail} * volume.f_frsize;
  }

  std::string out = "{\"manufacturer\":";
  append_quoted_text(out, manufacturer);
  out += ",\"model\":";
  append_quoted_text(out, model);
  out += ",\"brand\":";
  append_quoted_text(out, manufacturer);
  out += ",\"deviceType\":\"desktop\",\"systemName\":\"Windows\",\"systemVersion\":";
  append_quoted_text(out, os_version_text());
  out += ",\"apiLevel\":null,\"bundleId\":";
  append_quoted_text(out, stem);  // no package identity on this platform
  out += ",\"appName\":";
  append_quoted_text(out, stem);
  out += ",\"versionCode\":";
  append_quoted_text(out, version);
  out += ",\"versionName\":";
  append_quoted_text(out, version);
  out += ",\"totalMemory\":" + std::to_string(total_memory);
  out += ",\"diskFree\":" + std::to_string(disk_free);
  out += ",\"locale\":";
  append_quoted_text(out, user_locale_name());
  out += ",\"timezone\":";
  append_quoted_text(out, zone.name);
  out += ",\"utcOffset\":";
  append_quoted_text(out, zone.offset);
  out += ",\"reportTime\":" + std::to_string(now_ms());
  out += ",\"firstInstallTime\":null}";
  return out;
}

}  // namespace vx::diagnostics::kit
