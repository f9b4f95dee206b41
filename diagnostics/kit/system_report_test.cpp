/*
 * Checks the JSON report that build_system_report returns, both with its default sources and with
 * a ReportSources whose folders and links point at temporary ones. The tests parse the text back
 * and compare it with fixed values, with what the machine's own commands print, and with damaged
 * or missing inputs. Smaller tests call the helpers for the offset, locale and time zone directly.
 * Several tests change LANG or TZ for the whole process through ScopedEnv, so they rely on not
 * running beside other threads that read the environment.
 */
#include "diagnostics/kit/system_report.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = vx::testing::ScopedEnvironment;

// The order of the members is part of the contract, so the raw text is checked at both ends before
// it is parsed.
TEST(SystemReport, MembersInOrderWithFixedValues) {
  const std::string text = build_system_report();
  EXPECT_EQ(text.rfind("{\"manufacturer\":", 0), 0u);
  EXPECT_TRUE(text.ends_with(",\"firstInstallTime\":null}"));
  // ordered_json keeps the members as they stand in the text. Plain nlohmann::json sorts its keys,
  // and the comparison of names below would then fail.
  const auto report = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, value] : report.items()) names.push_back(name);
  const std::vector<std::string> expected = {
      "manufacturer", "model",     "brand",       "deviceType", "systemName", "systemVersion",
      "apiLevel",     "bundleId",  "appName",     "versionCode", "versionName", "totalMemory",
      "diskFree",     "locale",    "timezone",    "utcOffset",  "reportTime", "firstInstallTime"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(report["deviceType"], "desktop");
  EXPECT_EQ(report["systemName"], "Windows");
  EXPECT_TRUE(report["apiLevel"].is_null());
  EXPECT_TRUE(report["firstInstallTime"].is_null());
  EXPECT_EQ(report["brand"], report["manufacturer"]);
  EXPECT_EQ(report["bundleId"], "system_report_test");
  EXPECT_EQ(report["appName"], "system_report_test");
  EXPECT_EQ(report["versionCode"], report["versionName"]);
  const std::string version = report["versionCode"];
  // Three dots mean a version of four parts, such as 1.2.3.4.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3);
  EXPECT_GT(report["totalMemory"].get<std::uint64_t>(), 0u);
}

// The machine's own values, read by outside tools.
TEST(SystemReport, AgreesWithTheMachine) {
  testing::TempDir data("vx-report");
  ReportSources sources;
  sources.data_dir = data.path();
  const std::string text = build_system_report(sources);
  // python3 reads it as JSON
  EXPECT_EQ(testing::shell_output("python3 -c 'import json,sys; print(json.loads(sys.argv[1])[\"systemName\"])' '" +
                                  text + "'"),
            "Windows\n");
  const auto report = nlohmann::json::parse(text);
  std::string zone = testing::shell_output("date +%z");  // +0530
  ASSERT_GE(zone.size(), 5u);
  // date prints the offset without a colon: for +0530 the first three characters give +05 and the
  // next two 30, joined as +05:30.
  EXPECT_EQ(report["utcOffset"], zone.substr(0, 3) + ":" + zone.substr(3, 2));
  std::string release = testing::shell_output("uname -r");
  // Only a prefix is asked for, because uname -r may carry a suffix, and its output also ends in a
  // newline.
  EXPECT_EQ(release.rfind(report["systemVersion"].get<std::string>(), 0), 0u) << release;
  const auto vendor = testing::shell_output("cat /sys/class/dmi/id/sys_vendor 2>/dev/null");
  EXPECT_EQ(report["manufacturer"].get<std::string>(), vendor.substr(0, vendor.find('\n')));
  EXPECT_GT(report["diskFree"].get<std::uint64_t>(), 0u);
}

// The local data folder is asked for with the create flag: a missing one is
// made, and its volume's free bytes are counted.
TEST(SystemReport, AMissingDataFolderIsMadeAndItsVolumeCounted) {
  testing::TempDir data("vx-report");
  ReportSources sources;
  // Two levels are missing here, so making only the last folder would not be enough.
  sources.data_dir = data.path() / "not" / "yet";
  const auto report = nlohmann::json::parse(build_system_report(sources));
  EXPECT_GT(report["diskFree"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(fs::is_directory(sources.data_dir));
  EXPECT_TRUE(testing::write_text_file(data.path() / "file", "x"));
  // A regular file stands where a parent folder is needed, so the folder cannot be made. The
  // report is still built, with diskFree as the number 0 and not null.
  sources.data_dir = data.path() / "file" / "below";
  EXPECT_EQ(nlohmann::json::parse(build_system_report(sources))["diskFree"], 0);
}

TEST(SystemReport, MissingBiosValuesGiveTheArchitecture) {
  testing::TempDir empty("vx-dmi");
  ReportSources sources;
  // An empty folder stands for a machine whose sys_vendor and product_name files are absent.
  sources.dmi_dir = empty.path();
  const auto report = nlohmann::json::parse(build_system_report(sources));
  EXPECT_EQ(report["manufacturer"], "");
  EXPECT_EQ(report["brand"], "");
  utsname names{};
  uname(&names);
  // The kernel's x86_64 is reported as x64. On another architecture this line holds for whatever
  // the model is, and the next one asks that it is not empty.
  EXPECT_EQ(report["model"], std::string_view(names.machine) == "x86_64" ? "x64" : report["model"]);
  EXPECT_NE(report["model"], "");
}

// Quotes, backslashes and control characters read from the machine keep the
// report valid JSON and come back unchanged.
TEST(SystemReport, OddBiosTextStaysValidJson) {
  testing::TempDir dmi("vx-dmi");
  const std::string vendor = std::string("Ac\"me\\ \x01\tCorp");
  ASSERT_TRUE(testing::write_text_file(dmi.path() / "sys_vendor", vendor + "\n"));
  ASSERT_TRUE(testing::write_text_file(dmi.path() / "product_name", "Box 9\n"));
  ReportSources sources;
  sources.dmi_dir = dmi.path();
  const std::string text = build_system_report(sources);
  EXPECT_NE(text.find("Ac\\\"me\\\\ \\u0001\\tCorp"), std::string::npos) << text;
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["manufacturer"], vendor);
  EXPECT_EQ(report["model"], "Box 9");
}

// A DMI value is the text up to its first NUL (or the line end closing it),
// however long; one that is not valid UTF-8 is the empty text, as the
// machine's strict conversion gives, so the report stays valid UTF-8 JSON.
TEST(SystemReport, MachineValuesAreWholeAndValidUtf8) {
  // Far longer than 1,024 bytes, so a reader with a fixed buffer of that size would return a
  // shortened vendor.
  const std::string long_vendor(3000, 'v');
  const struct {
    const char* name;
    std::string file;
    std::string manufacturer;
  } cases[] = {
      {"past 1,024 bytes", long_vendor + "\n", long_vendor},
      {"up to its NUL", "Acme\0rest\n", "Acme"},
      {"not UTF-8", "Acme \xff\xfe\n", ""},
      {"a sequence cut at 1,024 bytes", std::string(1023, 'a') + "\xc3\xa9\n", std::string(1023, 'a') + "\xc3\xa9"},
  };
  // In the last case 1,023 letters are followed by a character of two bytes, which are bytes 1,024
  // and 1,025 of the file. Reading in blocks of 1,024 must not split it into two invalid halves.
  for (const auto& c : cases) {
    testing::TempDir dmi("vx-dmi");
    ASSERT_TRUE(testing::write_text_file(dmi.path() / "sys_vendor", c.file));
    ASSERT_TRUE(testing::write_text_file(dmi.path() / "product_name", "Box \x80\n"));
    ReportSources sources;
    sources.dmi_dir = dmi.path();
    const std::string text = build_system_report(sources);
    ASSERT_TRUE(is_valid_utf8(text)) << c.name;
    const auto report = nlohmann::json::parse(text);
    EXPECT_EQ(report["manufacturer"], c.manufacturer) << c.name;
    EXPECT_EQ(report["brand"], c.manufacturer) << c.name;
    testing::TempDir empty("vx-dmi");
    // The product name holds a lone continuation byte in each case, so the model must equal what
    // device_model gives for a folder with no files at all.
    EXPECT_EQ(report["model"], device_model({empty.path()})) << c.name << ": an invalid product name is empty, "
                                                                 "so the model is the architecture";
  }
  // The same strict rule holds for text from the environment: one bad byte empties the whole value
  // instead of being replaced or dropped.
  ScopedEnv lang("LANG", "de_\xe4.UTF-8");
  ScopedEnv tz("TZ", "Europe/\xffx");
  const std::string text = build_system_report();
  ASSERT_TRUE(is_valid_utf8(text));
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["locale"], "");
  EXPECT_EQ(report["timezone"], "");
}

// The bias is the minutes to add to local time to reach UTC, so its sign is the opposite of the
// text's. For -765, 765 minutes are 12 hours and 45 minutes, giving +12:45.
TEST(SystemReport, OffsetTexts) {
  const struct {
    std::int64_t bias;
    const char* text;
  } cases[] = {{-330, "+05:30"}, {0, "+00:00"}, {240, "-04:00"}, {300 - 60, "-04:00"}, {-765, "+12:45"}, {600, "-10:00"}};
  for (const auto& c : cases) EXPECT_EQ(offset_text(c.bias), c.text) << c.bias;
}

TEST(SystemReport, LocaleAndZoneFromTheEnvironment) {
  const struct {
    const char* lang;
    const char* tag;
  } cases[] = {{"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"}, {"C", ""}, {"POSIX", ""}, {"fr", "fr"}, {nullptr, ""}};
  // The charset after the dot and the modifier after the at sign are cut off, and the underscore
  // becomes a hyphen. C, POSIX and an unset LANG name no language and give the empty text.
  for (const auto& c : cases) {
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(user_locale_name(), c.tag) << (c.lang ? c.lang : "(unset)");
  }
  {
    // This zone has no daylight saving time, so the expected offset holds on whatever day the test
    // runs.
    ScopedEnv tz("TZ", "Asia/Kolkata");
    const auto zone = time_zone_info();
    EXPECT_EQ(zone.name, "Asia/Kolkata");
    EXPECT_EQ(zone.offset, "+05:30");
  }
  {
    // With TZ unset the name has to come from the localtime link: it is the part of the link's
    // target below the zoneinfo folder.
    ScopedEnv tz("TZ", nullptr);
    testing::TempDir dir("vx-tz");
    fs::create_symlink("/usr/share/zoneinfo/America/New_York", dir.path() / "localtime");
    ReportSources sources;
    sources.localtime_link = dir.path() / "localtime";
    EXPECT_EQ(time_zone_info(sources).name, "America/New_York");
  }
}

}  // namespace
}  // namespace vx::diagnostics::kit
