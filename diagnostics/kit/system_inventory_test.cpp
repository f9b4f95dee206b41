#include "diagnostics/kit/system_inventory.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::kit {
namespace {

using Json = nlohmann::json;

struct Lines {
  std::map<int, std::vector<std::string>> streams;
  int refuse_after = -1;  // lines accepted before refusing
};

extern "C" int collect_line(void* context, int stream, const std::uint8_t* line, std::size_t length) {
  auto* lines = static_cast<Lines*>(context);
  if (lines->refuse_after == 0) return 0;
  if (lines->refuse_after > 0) --lines->refuse_after;
  lines->streams[stream].emplace_back(reinterpret_cast<const char*>(line), length);
  return 1;
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VANTORIX_REGISTRY_DIR", (dir_.path() / "registry").c_str(), 1);
    set_inventory_sources({dir_.path() / "status", dir_.path() / "services"});
  }
  void TearDown() override {
    unsetenv("VANTORIX_REGISTRY_DIR");
    set_inventory_sources({});
  }
  testing::TempDir dir_{"vx-inventory"};
};

TEST_F(InventoryTest, ApplicationsAndServicesWithSummaries) {
  ASSERT_TRUE(testing::write_text_file(dir_.path() / "status",
                                       "Package: curl\nStatus: install ok installed\nArchitecture: amd64\n"
                                       "Maintainer: A <a@example.org>\nVersion: 7.88.1-10\n\n"
                                       "Package: gone\nStatus: deinstall ok config-files\nVersion: 1\n\n"
                                       "Package: bad\x01name\nStatus: install ok installed\n"));
  auto registry = platform::RegistryStore::open_default();
  ASSERT_TRUE(registry);
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App1";
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::local_machine, key));
  ASSERT_TRUE(registry->set_value(platform::RegistryHive::local_machine, key, "DisplayName", std::string("App One")));
  ASSERT_TRUE(registry->set_value(platform::RegistryHive::local_machine, key, "DisplayVersion", std::string("1.2")));
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::current_user,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NoName"));
  platform::ServiceManager manager(dir_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  config.display_name = "Vantorix Runtime";
  config.auto_start = true;
  ASSERT_TRUE(manager.create("VantorixRuntime", config));
  config.auto_start = false;
  config.display_name.clear();
  ASSERT_TRUE(manager.create("Other", config));

  Lines lines;
  EXPECT_EQ(system_inventory_provider(collect_line, &lines, 5000), 1);
  const auto& apps = lines.streams[1];
  ASSERT_EQ(apps.size(), 3u);  // App One, curl, summary
  const Json app = Json::parse(apps[0]);
  EXPECT_EQ(app.dump(), apps[0]) << "keys in byte order, compact";
  EXPECT_EQ(app["name"], "App One");
  EXPECT_EQ(app["identifier"], "App1") << "the subkey's name as it was created";
  EXPECT_EQ(app["installScope"], "machine");
  EXPECT_EQ(app["registryView"], "native");
  const Json package = Json::parse(apps[1]);
  EXPECT_EQ(package["enumerationMethod"], "package_manager");
  EXPECT_EQ(package["identifier"], "curl:amd64");
  EXPECT_EQ(package["version"], "7.88.1-10");
  const Json summary = Json::parse(apps[2]);
  EXPECT_EQ(summary["recordType"], "summary");
  EXPECT_EQ(summary["returnedCount"], 2);
  EXPECT_EQ(summary["parseErrors"], 1) << "the control character in a name";
  EXPECT_EQ(summary["status"], "partial") << "a package left out for its name";

  const auto& services = lines.streams[2];
  ASSERT_EQ(services.size(), 5u);  // two services, two configurations, summary
  const Json first = Json::parse(services[0]);
  EXPECT_EQ(first["name"], "Other");
  EXPECT_EQ(first["runningStatus"], "stopped");
  EXPECT_FALSE(first.contains("displayName"));
  EXPECT_EQ(Json::parse(services[1])["displayName"], "Vantorix Runtime");
  EXPECT_EQ(Json::parse(services[3])["startupType"], "automatic");
  const Json service_summary = Json::parse(services[4]);
  EXPECT_EQ(service_summary["serviceCount"], 2);
  EXPECT_EQ(service_summary["configurationCount"], 2);
  EXPECT_EQ(service_summary["status"], "ok");
  // vantorix-service-control agrees on the state.
  EXPECT_NE(testing::shell_output("VANTORIX_SERVICE_STATE_DIR=" + (dir_.path() / "services").string() +
                                  " " VANTORIX_BINARY_DIR "/bin/vantorix-service-control query Other")
                .find("STOPPED"),
            std::string::npos);
}

// The machine's own package database, counted by dpkg-query.
TEST_F(InventoryTest, InstalledPackagesMatchDpkgQuery) {
  set_inventory_sources({"/var/lib/dpkg/status", dir_.path() / "services"});
  const std::string counted =
      testing::shell_output("dpkg-query -W -f='${Status}\\n' 2>/dev/null | grep -c ' installed$'");
  if (counted.empty()) GTEST_SKIP() << "no dpkg-query here";
  const std::size_t installed = std::stoul(counted);
  Lines lines;
  const int result = system_inventory_provider(collect_line, &lines, 5000);
  const Json summary = Json::parse(lines.streams[1].back());
  if (installed <= 1000) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(summary["returnedCount"], installed);
  } else {
    EXPECT_EQ(summary["returnedCount"], 1000);
    EXPECT_EQ(summary["truncated"], true);
    EXPECT_EQ(summary["status"], "partial");
  }
}

TEST_F(InventoryTest, RefusingSinkAndNullSink) {
  ASSERT_TRUE(testing::write_text_file(dir_.path() / "status",
                                       "Package: a\nStatus: install ok installed\n\nPackage: b\nStatus: install ok "
                                       "installed\n"));
  Lines lines;
  lines.refuse_after = 1;
  EXPECT_EQ(system_inventory_provider(collect_line, &lines, 5000), 1);
  EXPECT_EQ(lines.streams[1].size(), 1u);
  EXPECT_EQ(system_inventory_provider(nullptr, &lines, 5000), -1);
  // A spent budget: both streams time out.
  Lines late;
  EXPECT_EQ(system_inventory_provider(collect_line, &late, 0), 1);
  EXPECT_EQ(Json::parse(late.streams[1].back())["status"], "timeout");
  EXPECT_EQ(Json::parse(late.streams[2].back())["serviceEnumerationStatus"], "timeout");
}

TEST(InventoryText, Check) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {{"", true},          {"plain", true},        {"caf\xc3\xa9", true},   {"a\tb", false},
               {"\x7f", false},     {"\xc2\x85", false},    {"\xc0\xaf", false},     {"\xed\xa0\x80", false},
               {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false}, {std::string(512, 'a'), true},
               {std::string(513, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(check_inventory_text(c.text), c.ok) << c.text;
}

// Reads the system refuses are permission denials, not read errors: the
// package database, the uninstall key and the service manager's folder, each
// unreadable by mode. A test running as root, which no mode refuses, runs the
// inventory as "nobody" through its thread's own file-system user.
TEST_F(InventoryTest, RefusedReadsAreDenialsNotReadErrors) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(testing::write_text_file(dir_.path() / "status", "Package: a\nStatus: install ok installed\n").ok());
  auto registry = platform::RegistryStore::open_default();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::local_machine,
                                   "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App1"));
  platform::ServiceManager manager(dir_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager.create("one", config));
  for (const fs::path& refused : {dir_.path() / "status", dir_.path() / "services",
                                  dir_.path() / "registry" / "HKLM" / "software" / "microsoft" / "windows" /
                                      "currentversion" / "uninstall"}) {
    ASSERT_TRUE(fs::exists(refused)) << refused;
    fs::permissions(refused, fs::perms::none);
  }
  Lines lines;
  std::thread inventory([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsuid, 65534);
      ASSERT_EQ(::syscall(SYS_setfsuid, -1), 65534) << "the inventory's thread kept root's file access";
    }
    EXPECT_EQ(system_inventory_provider(collect_line, &lines, 5000), 1);
  });
  vx::testing::join_within_limit(inventory, "the inventory thread");
  ASSERT_FALSE(lines.streams[1].empty());
  ASSERT_FALSE(lines.streams[2].empty());
  const Json apps = Json::parse(lines.streams[1].back());
  EXPECT_EQ(apps["packageManagerStatus"], "permission_denied");
  EXPECT_EQ(apps["registryStatus"], "permission_denied");
  EXPECT_GE(apps["permissionDenied"], 2);
  EXPECT_EQ(apps["readErrors"], 0);
  EXPECT_EQ(apps["status"], "partial");
  const Json services = Json::parse(lines.streams[2].back());
  EXPECT_EQ(services["serviceEnumerationStatus"], "permission_denied");
  EXPECT_EQ(services["permissionDenied"], 1);
  EXPECT_EQ(services["readErrors"], 0);
  for (const fs::path& refused : {dir_.path() / "services",
                                  dir_.path() / "registry" / "HKLM" / "software" / "microsoft" / "windows" /
                                      "currentversion" / "uninstall"}) {
    fs::permissions(refused, fs::perms::owner_all);  // so that the folder can be removed
  }
}

// A stream that left something out says so: more than 128 services, a
// configuration step out of time, and a fault in a step.
TEST_F(InventoryTest, SummariesSayWhatWasLeftOut) {
  platform::ServiceManager manager(dir_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(manager.create("svc" + std::to_string(1000 + i), config));
  ASSERT_TRUE(testing::write_text_file(dir_.path() / "status", "Package: a\nStatus: install ok installed\n").ok());
  Lines many;
  EXPECT_EQ(system_inventory_provider(collect_line, &many, 5000), 1);
  const Json services = Json::parse(many.streams[2].back());
  EXPECT_EQ(services["serviceCount"], 129);
  EXPECT_EQ(services["configQueryLimitReached"], true);
  EXPECT_EQ(services["configurationCount"], 128);
  EXPECT_EQ(services["status"], "partial");
  EXPECT_EQ(Json::parse(many.streams[1].back())["status"], "ok");

  // The configuration step's own budget spent: a time-out of stream 2.
  set_inventory_sources({dir_.path() / "status", dir_.path() / "services", std::chrono::milliseconds(0)});
  Lines late;
  EXPECT_EQ(system_inventory_provider(collect_line, &late, 5000), 1);
  const Json timed_out = Json::parse(late.streams[2].back());
  EXPECT_EQ(timed_out["configQueryStatus"], "timeout");
  EXPECT_EQ(timed_out["timeLimitReached"], true);
  EXPECT_EQ(timed_out["status"], "timeout");
  EXPECT_EQ(timed_out["configurationCount"], 0);
}

// A sink that throws on the first line: the steps end there, each stream
// counts a read error, and both summaries are still written.
TEST_F(InventoryTest, AFaultInAStepStillWritesBothSummaries) {
  platform::ServiceManager manager(dir_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager.create("one", config));
  struct Throwing {
    bool thrown = false;
    std::map<int, std::vector<std::string>> streams;
  } sink;
  const InventoryRecordSink throwing = [](void* context, int stream, const std::uint8_t* line, std::size_t length) {
    auto* state = static_cast<Throwing*>(context);
    if (!state->thrown) {
      state->thrown = true;
      throw std::runtime_error("sink fault");
    }
    state->streams[stream].emplace_back(reinterpret_cast<const char*>(line), length);
    return 1;
  };
  EXPECT_EQ(system_inventory_provider(throwing, &sink, 5000), 1);
  ASSERT_EQ(sink.streams[1].size(), 1u);
  ASSERT_EQ(sink.streams[2].size(), 1u);
  const Json apps = Json::parse(sink.streams[1][0]);
  const Json services = Json::parse(sink.streams[2][0]);
  EXPECT_EQ(apps["recordType"], "summary");
  EXPECT_EQ(apps["readErrors"], 1);
  EXPECT_EQ(apps["registryStatus"], "not_attempted") << "the steps after the fault did not run";
  EXPECT_EQ(services["readErrors"], 1);
  EXPECT_EQ(services["status"], "partial");
}

// A configuration read that failed is a record of its own, counted once it is
// written; the step's own time is looked at after each record too, so a last
// record written late still ends the step as timed out.
TEST_F(InventoryTest, ConfigurationRecordsCountWhenWrittenAndTheStepsTimeIsCheckedAfterEach) {
  platform::ServiceManager manager(dir_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  ASSERT_TRUE(manager.create("a", config));
  ASSERT_TRUE(manager.create("b", config));
  struct Sink {
    std::filesystem::path services;
    std::vector<std::string> lines;
  } sink{dir_.path() / "services", {}};
  const InventoryRecordSink slow = [](void* context, int stream, const std::uint8_t* line, std::size_t length) {
    auto* state = static_cast<Sink*>(context);
    if (stream != 2) return 1;
    state->lines.emplace_back(reinterpret_cast<const char*>(line), length);
    const Json record = Json::parse(state->lines.back());
    // "b" goes away once listed; its configuration record, the last one, takes
    // longer than the step's 500 ms.
    if (record["recordType"] == "service" && record["name"] == "b") std::filesystem::remove_all(state->services / "b");
    if (record["recordType"] == "service_config" && record["name"] == "b") {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    return 1;
  };
  EXPECT_EQ(system_inventory_provider(slow, &sink, 5000), 1);
  ASSERT_EQ(sink.lines.size(), 5u);
  EXPECT_EQ(Json::parse(sink.lines[2])["configReadStatus"], "ok");
  const Json failed = Json::parse(sink.lines[3]);
  EXPECT_EQ(failed["configReadStatus"], "error");
  EXPECT_EQ(failed["errorCode"], platform::kServiceErrorDoesNotExist);
  EXPECT_EQ(failed["errorDomain"], "win32");
  EXPECT_EQ(failed["startupType"], "unknown");
  const Json summary = Json::parse(sink.lines[4]);
  EXPECT_EQ(summary["configurationCount"], 2);
  EXPECT_EQ(summary["readErrors"], 1);
  EXPECT_EQ(summary["configQueryStatus"], "timeout");
  EXPECT_EQ(summary["timeLimitReached"], true);
  EXPECT_EQ(summary["status"], "timeout");
}

}  // namespace
}  // namespace vx::diagnostics::kit
