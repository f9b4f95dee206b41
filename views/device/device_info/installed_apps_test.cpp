#include "views/device/device_info/installed_apps.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::device {
namespace {

namespace fs = std::filesystem;
using platform::RegistryData;
using platform::RegistryHive;

enum class Pass { kMachine64, kMachine32, kUser };

struct Value {
  std::string name;
  RegistryData data;
};

struct Registration {
  Pass pass;
  std::string key;
  std::vector<Value> values;
};

Value text(std::string name, std::string value) { return {std::move(name), RegistryData::text(value)}; }
Value dword(std::string name, std::uint32_t value) { return {std::move(name), RegistryData::dword(value)}; }

class InstalledAppsTest : public ::testing::Test {
 protected:
  platform::RegistryStore registry() const { return platform::RegistryStore(dir_.path() / "HKCU", dir_.path() / "HKLM"); }

  void add(const std::vector<Registration>& registrations) const {
    auto store = registry();
    for (const auto& r : registrations) {
      const auto hive = r.pass == Pass::kUser ? RegistryHive::current_user : RegistryHive::local_machine;
      const std::string folder = r.pass == Pass::kMachine32
                                     ? "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
                                     : std::string(kUninstallKey);
      const std::string path = folder + "\\" + r.key;
      ASSERT_TRUE(store.create_key(hive, path).ok()) << path;
      for (const auto& v : r.values) ASSERT_TRUE(store.set_data(hive, path, v.name, v.data).ok()) << path;
    }
  }

  vx::testing::TempDir dir_{"vx-installed-apps"};
};

// jq reads the answer and writes it back compactly as it was.
void expect_compact_json(const std::string& answer) {
  auto checked = platform::run_process({.program = vx::testing::find_program("jq"),
                                        .arguments = {"-c", "."},
                                        .capture_output = true,
                                        .stdin_text = answer},
                                       std::chrono::seconds(20));
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->standard_output, answer + "\n");
}

TEST_F(InstalledAppsTest, ListsEachNameOnceInPassOrder) {
  add({
      {Pass::kMachine64, "AppA",
       {text("DisplayName", "Alpha"), text("DisplayIcon", "C:\\Program Files\\App\\app.exe,0"),
        text("DisplayVersion", "1.2")}},
      {Pass::kMachine32, "AppA32", {text("DisplayName", "Alpha"), text("DisplayVersion", "32-bit")}},
      {Pass::kMachine32, "{B0-Guid}", {text("DisplayName", "Beta \xc3\xa9"), text("DisplayIcon", "b.ico")}},
      {Pass::kMachine64, "Case1", {text("DisplayName", "Gamma")}},
      {Pass::kMachine64, "Case2", {text("DisplayName", "gamma")}},
      {Pass::kMachine64, "Sys1", {text("DisplayName", "Delta"), dword("SystemComponent", 1)}},
      {Pass::kMachine64, "Sys2", {text("DisplayName", "Delta"), dword("SystemComponent", 0)}},
      {Pass::kMachine64, "NoName", {text("DisplayIcon", "x.exe")}},
      {Pass::kMachine64, "EmptyName", {text("DisplayName", "")}},
      {Pass::kMachine64, "Upper", {text("DisplayName", "Upper Tool"), text("DisplayIcon", "C:\\X\\TOOL.EXE")}},
      {Pass::kMachine64, "Quoted",
       {text("DisplayName", "Quoted"), text("DisplayIcon", " \"C:\\Program Files\\Q\\q.exe\",1")}},
      {Pass::kMachine64, "Slashes", {text("DisplayName", "Slashes"), text("DisplayIcon", "/opt/s/s.exe")}},
      {Pass::kUser, "UserApp", {text("DisplayName", "User App"), text("DisplayIcon", "u.exe")}},
  });
  auto plain = list_installed_apps(registry(), false, false);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain,
            R"([{"iconUri":"","id":"AppA","isSystemApp":false,"name":"Alpha","processName":"app.exe","version":"1.2"},)"
            R"({"iconUri":"","id":"Case1","isSystemApp":false,"name":"Gamma","processName":"Gamma.exe","version":""},)"
            R"({"iconUri":"","id":"Case2","isSystemApp":false,"name":"gamma","processName":"gamma.exe","version":""},)"
            R"({"iconUri":"","id":"Quoted","isSystemApp":false,"name":"Quoted","processName":"q.exe","version":""},)"
            R"({"iconUri":"","id":"Slashes","isSystemApp":false,"name":"Slashes","processName":"s.exe","version":""},)"
            R"({"iconUri":"","id":"Sys2","isSystemApp":false,"name":"Delta","processName":"Delta.exe","version":""},)"
            R"({"iconUri":"","id":"Upper","isSystemApp":false,"name":"Upper Tool","processName":"Upper Tool.exe","version":""},)"
            R"({"iconUri":"","id":"{B0-Guid}","isSystemApp":false,"name":"Beta )" "\xc3\xa9" R"(","processName":"Beta )"
            "\xc3\xa9" R"(.exe","version":""},)"
            R"({"iconUri":"","id":"UserApp","isSystemApp":false,"name":"User App","processName":"u.exe","version":""}])");
  expect_compact_json(*plain);

  auto all = list_installed_apps(registry(), true, true);
  ASSERT_TRUE(all.ok()) << all.error().message;
  auto listed = nlohmann::json::parse(*all);
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& app : listed) by_id[app["id"]] = app;
  EXPECT_EQ(listed.size(), 9u);
  EXPECT_EQ(by_id["AppA"]["iconUri"], "file:///C:\\Program Files\\App\\app.exe");
  EXPECT_EQ(by_id["Quoted"]["iconUri"], "file:///C:\\Program Files\\Q\\q.exe");
  EXPECT_EQ(by_id["Upper"]["iconUri"], "file:///C:\\X\\TOOL.EXE");
  EXPECT_EQ(by_id["{B0-Guid}"]["iconUri"], "file:///b.ico");
  EXPECT_EQ(by_id["Case1"]["iconUri"], "");
  // The system component comes first now; its later namesake is left out.
  EXPECT_EQ(by_id["Sys1"]["isSystemApp"], true);
  EXPECT_FALSE(by_id.contains("Sys2"));
  expect_compact_json(*all);
}

TEST_F(InstalledAppsTest, IconPathsAreCleaned) {
  struct Case {
    std::u16string icon;
    std::u16string path;
  } cases[] = {
      {u"C:\\App\\app.exe,0", u"C:\\App\\app.exe"},
      {u"\"C:\\App\\app.exe\",0", u"C:\\App\\app.exe"},
      {u"  \"C:\\App\\app.exe\"  ", u"C:\\App\\app.exe"},
      {u"\"C:\\App\\app.exe\" , 2", u"C:\\App\\app.exe"},
      {u"\"\"", u""},
      {u",5", u""},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanIconPath(c.icon), c.path);
}

TEST_F(InstalledAppsTest, OneMalformedRegistrationFailsTheWholeListing) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::string message;
  } cases[] = {
      {"expandable icon",
       {text("DisplayName", "A"), {"DisplayIcon", RegistryData::text("%ProgramFiles%\\a.exe", platform::kRegExpandSz)}},
       "INSTALLED_APPS_E_REGISTRY_STRING"},
      {"multi-string name", {{"DisplayName", RegistryData::text("A", platform::kRegMultiSz)}},
       "INSTALLED_APPS_E_REGISTRY_STRING"},
      {"odd-sized name", {{"DisplayName", RegistryData{platform::kRegSz, std::string("A\0\0", 3)}}},
       "INSTALLED_APPS_E_REGISTRY_STRING"},
      {"oversized version",
       {text("DisplayName", "A"), {"DisplayVersion", RegistryData{platform::kRegSz, std::string(1048578, 'v')}}},
       "INSTALLED_APPS_E_REGISTRY_STRING"},
      {"text system component", {text("DisplayName", "A"), text("SystemComponent", "1")},
       "INSTALLED_APPS_E_REGISTRY_DWORD"},
      {"short system component",
       {text("DisplayName", "A"), {"SystemComponent", RegistryData{platform::kRegDword, std::string("\1\0", 2)}}},
       "INSTALLED_APPS_E_REGISTRY_DWORD"},
      {"long system component",
       {text("DisplayName", "A"), {"SystemComponent", RegistryData{platform::kRegBinary, std::string(8, '\1')}}},
       "INSTALLED_APPS_E_REGISTRY: 234"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / "HKLM");
    add({{Pass::kMachine64, "Fine", {text("DisplayName", "Fine")}}, {Pass::kMachine64, "Bad", c.values}});
    auto listed = list_installed_apps(registry(), true, true);
    ASSERT_FALSE(listed.ok()) << c.name;
    EXPECT_EQ(listed.error().message, c.message) << c.name;
  }
  // A damaged values file is the registry's invalid-data status.
  fs::remove_all(dir_.path() / "HKLM");
  add({{Pass::kUser, "Damaged", {text("DisplayName", "D")}}});
  FILE* f = std::fopen((dir_.path() / "HKCU/software/microsoft/windows/currentversion/uninstall/damaged/values").c_str(), "w");
  std::fputs("sz xZZ x00\n", f);
  std::fclose(f);
  auto damaged = list_installed_apps(registry(), false, false);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message, "INSTALLED_APPS_E_REGISTRY: 13");
}

TEST_F(InstalledAppsTest, NoRegistrationsAnswerAnEmptyList) {
  EXPECT_EQ(list_installed_apps(registry(), true, true).value(), "[]");
  add({{Pass::kMachine32, "OnlyKeys", {}}});
  EXPECT_EQ(list_installed_apps(registry(), true, true).value(), "[]");
}

}  // namespace
}  // namespace vx::device
