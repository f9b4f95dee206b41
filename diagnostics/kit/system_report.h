#pragma once
// The system report: one JSON object describing the machine and the program,
// written by hand in a fixed member order with no white space. The value
// sources are shared with the crash record, which takes them once when the
// crash handler is installed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::diagnostics::kit {

// Where the sources look; tests point them at fixtures. Empty members mean the
// machine's own (/sys/class/dmi/id, /etc/localtime, the local data folder).
struct ReportSources {
  std::filesystem::path dmi_dir;
  std::filesystem::path localtime_link;
  std::filesystem::path data_dir;
};

// A value written between double quotes: '"' and '\' escaped, control
// characters as JSON escapes, so the text stays valid JSON whatever was read.
void append_quoted_text(std::string& out, std::string_view text);

// A known folder asked for with the create flag: the folder, made with its
// parents when missing; empty when there is none or it cannot be made, so the
// caller takes its fallback rather than a folder nothing can be written to.
std::filesystem::path known_folder_path(const Result<std::filesystem::path>& folder);

// A DMI value ("SystemManufacturer" -> sys_vendor, "SystemProductName" ->
// product_name) up to its first NUL or line end; empty when missing or not
// valid UTF-8 (every value source here gives valid UTF-8 or nothing).
std::string read_bios_value(std::string_view name, const ReportSources& sources = {});
std::string executable_stem();
// The program's four-part file version ("3.6.6.0").
std::string executable_file_version();
// The kernel release's first three numbers ("6.1.0"), "0.0.0" when unreadable.
std::string os_version_text();
// The DMI product name, else the architecture: "x86", "x64", "arm64", "unknown".
std::string device_model(const ReportSources& sources = {});
// LANG as a BCP-47 tag ("en_US.UTF-8" -> "en-US"); empty for C, POSIX or unset.
std::string user_locale_name();

struct TimeZoneInfo {
  std::string name;    // TZ when set, else the zone /etc/localtime links to
  std::string offset;  // "+05:30", "-04:00"
};
TimeZoneInfo time_zone_info(const ReportSources& sources = {});
// The offset text of a bias in minutes west of UTC (-330 -> "+05:30").
std::string offset_text(std::int64_t bias_minutes);

std::string build_system_report(const ReportSources& sources = {});

}  // namespace vx::diagnostics::kit
