/*
 * Exercises the snapshot end to end by calling the flat provider entry, parsing the JSON it writes
 * and comparing its sections with state the tests have prepared: a temporary registry, service
 * folder, event log and resolver file, or a network namespace. The sources and the sample history
 * belong to the whole process, so the fixtures point them at a temporary folder before a test body
 * and clear the sources afterwards. The event fixture builds on this with a service name and log
 * records for the provider to filter. Address, route, timestamp and event parameter rules are
 * called directly on hand-made values. Tests that need kernel network features skip themselves
 * where the set-up is refused.
 */
#include "diagnostics/kit/system_snapshot.h"

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::kit {
namespace {

using Json = nlohmann::ordered_json;

using ScopedEnv = vx::testing::ScopedEnvironment;
using namespace std::chrono_literals;

// Each test starts with its own registry, data folder, service state and no
// window layer, so the document depends only on what the test sets.
class SnapshotTest : public ::testing::Test {
 protected:
  // The scope and the window function stay empty here, so a test that wants a service section or
  // window facts must set them itself, after this has run.
  void SetUp() override {
    reset_resource_history_for_testing();
    SnapshotSources sources;
    sources.data_dir = data_.path();
    // No resolver file exists yet at this path; a test that needs DNS servers writes one there.
    // Without this line the document would depend on the machine's own /etc/resolv.conf.
    sources.resolv_conf = data_.path() / "resolv.conf";
    sources.service_state_dir = data_.path() / "services";
    set_snapshot_sources(sources);
  }
  // Replaces the whole set of sources, which also drops any window function that captured a test's
  // locals by reference before another snapshot can call it.
  void TearDown() override { set_snapshot_sources({}); }

  // Takes one snapshot through the same entry a host would register and returns it parsed. Each
  // call also adds a resource sample to the process's history, so the number of calls matters to
  // tests that look at sample sequences.
  Json snapshot() {
    std::string buffer(kSnapshotByteLimit, '\0');
    const auto length = system_snapshot_provider(buffer.data(), buffer.size());
    EXPECT_GT(length, 0);
    // A failed call leaves an empty string. The parse below then throws and ends the test, instead
    // of letting it go on with a made-up document.
    buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    // The ordered JSON type keeps keys as they were read, so dumping the parsed document must give
    // back the same bytes. Extra white space would make the two differ; a sorting JSON type would
    // make them differ even for a correct document.
    EXPECT_EQ(Json::parse(buffer).dump(), buffer) << "not compact or not in order";
    return Json::parse(buffer);
  }

  // Must be declared before the registry variable below: members are built in declaration order
  // and that one's initializer reads this path.
  testing::TempDir data_{"vx-snapshot"};
  // Makes the default registry store open inside the temporary folder, so that theme tests neither
  // read nor change a registry used by anything else.
  ScopedEnv registry_{"VANTORIX_REGISTRY_DIR", (data_.path() / "registry").c_str()};
};

TEST_F(SnapshotTest, DocumentShapeAndBufferContract) {
  const Json document = snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // Compares the key order as well as the names, because the document is a fixed sequence of
  // sections.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "platform", "observedAt", "environment", "resources",
                                            "network", "exits", "service"}));
  EXPECT_EQ(document["schemaVersion"], 1);
  EXPECT_EQ(document["platform"], "windows");
  EXPECT_TRUE(is_snapshot_timestamp(document["observedAt"].get<std::string>()));
  EXPECT_EQ(document["environment"]["status"], "ok");
  EXPECT_EQ(document["environment"]["boundsUnit"], "win32_caller_pixels");
  // Compares the whole object, so a further key in this section would fail too.
  EXPECT_EQ(document["exits"], Json({{"status", "unsupported"}}));
  EXPECT_EQ(document["resources"]["memoryStatus"], "ok");
  EXPECT_GT(document["resources"]["totalMemoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(document["resources"]["diskStatus"], "ok");

  // Too small: -2, buffer untouched; null: -1.
  std::string small(64, 'x');
  // 64 bytes cannot hold the document. The buffer is filled with a known letter first, so that
  // even a partial write before the refusal would show in the next check.
  EXPECT_EQ(system_snapshot_provider(small.data(), small.size()), -2);
  EXPECT_EQ(small, std::string(64, 'x'));
  // The capacity is not zero, so it is the null pointer and not a lack of room that gives -1.
  EXPECT_EQ(system_snapshot_provider(nullptr, 100), -1);
}

TEST_F(SnapshotTest, ResourceHistoryKeepsTheLastEight) {
  for (int i = 0; i < 8; ++i) snapshot();
  // This is the ninth snapshot since the reset. With room for eight, sample 1 has been dropped:
  // the kept sequences run from 2 to 9 and the dropped count is 1.
  Json document = snapshot();
  const Json& resources = document["resources"];
  ASSERT_EQ(resources["samples"].size(), 8u);
  EXPECT_EQ(resources["samples"][0]["sampleSequence"], 2);
  EXPECT_EQ(resources["samples"][7]["sampleSequence"], 9);
  EXPECT_EQ(resources["historyDroppedCount"], 1);
  EXPECT_EQ(resources["historyCapacity"], 8);
  EXPECT_EQ(resources["samples"][7]["trigger"], "export");
  // Disk status and total memory are given once for the resources section and are not repeated in
  // its samples.
  EXPECT_FALSE(resources["samples"][7].contains("diskStatus"));
  EXPECT_FALSE(resources["samples"][7].contains("totalMemoryBytes"));

  // The reset must restart the numbering and the dropped count too, not merely empty the list: the
  // next sample is number 1 again and the history starts at that sample's own time.
  reset_resource_history_for_testing();
  document = snapshot();
  EXPECT_EQ(document["resources"]["samples"][0]["sampleSequence"], 1);
  EXPECT_EQ(document["resources"]["historyStartedAtMs"], document["resources"]["samples"][0]["observedAtMs"]);
  EXPECT_EQ(document["resources"]["historyDroppedCount"], 0);
}

TEST_F(SnapshotTest, ThemeFromTheRegistry) {
  const platform::RegistryStore store(data_.path() / "registry" / "user", data_.path() / "registry" / "machine");
  // Joins the status and the preference into one string, so each case checks the pair together. It
  // takes a new snapshot at every call, which is how a changed registry value is seen.
  auto theme = [&] {
    const Json environment = snapshot()["environment"];
    return environment["appearanceStatus"].get<std::string>() + "/" +
           environment["systemAppThemePreference"].get<std::string>();
  };
  // Nothing has been written to the registry yet. A missing value counts as not configured, not as
  // a failed read.
  EXPECT_EQ(theme(), "unavailable/unknown");
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  auto registry = platform::RegistryStore::open_default();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::current_user, key));
  const struct {
    std::uint32_t value;
    // 1 and 0 are the two accepted values. 2 can be read but has no meaning as a theme, so it is
    // reported as a read error with an unknown preference instead of being taken for light.
    const char* expected;
  } cases[] = {{1, "ok/light"}, {0, "ok/dark"}, {2, "read_error/unknown"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(registry->set_value(platform::RegistryHive::current_user, key, "AppsUseLightTheme", c.value));
    EXPECT_EQ(theme(), c.expected) << c.value;
  }
}

// A theme read the system refuses is classified, not lumped with other
// failures. The values file is unreadable by mode; a test running as root,
// which no mode refuses, reads as the unprivileged "nobody" through the
// reading thread's own file-system user.
TEST_F(SnapshotTest, ARefusedThemeReadIsPermissionDenied) {
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  auto registry = platform::RegistryStore::open_default();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::current_user, key));
  ASSERT_TRUE(registry->set_value(platform::RegistryHive::current_user, key, "AppsUseLightTheme", std::uint32_t{1}));
  // The store keeps each key as nested folders with lower-case names, under the hive's short name,
  // and its values in one file. The existence check below guards this layout: if it changed, the
  // test would stop there instead of changing the mode of a wrong path.
  const auto values = data_.path() / "registry" / "HKCU" / "software" / "microsoft" / "windows" / "currentversion" /
                      "themes" / "personalize" / "values";
  ASSERT_TRUE(std::filesystem::exists(values));
  std::filesystem::permissions(values, std::filesystem::perms::none);
  Json environment;
  // The user switch happens on a thread of its own because the raw call changes only the calling
  // thread. The main thread keeps its rights, which it needs to remove the folder later.
  std::thread reader([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsuid, 65534);
      // This call reports the previous user whether or not it succeeds, so the first call's result
      // proves nothing. A second call with the invalid id -1 changes nothing and returns the user
      // now in force. If this assertion fails it leaves only the lambda; the environment then
      // stays null and the checks after the join fail as well.
      ASSERT_EQ(::syscall(SYS_setfsuid, -1), 65534) << "the reading thread kept root's file access";
    }
    environment = snapshot()["environment"];
  });
  // The join must come before the checks, because the thread writes the environment they read.
  vx::testing::join_within_limit(reader, "the reading thread");
  EXPECT_EQ(environment["appearanceStatus"], "permission_denied");
  EXPECT_EQ(environment["systemAppThemePreference"], "unknown");
}

TEST_F(SnapshotTest, WindowProbeNeedsExactlyOneWindow) {
  WindowFacts window;
  window.visible = true;
  window.dpi = 144;
  window.client = {{800, 600}};
  window.outer = {{816, 639}};
  // Client, outer and work area are width then height, so the outer height checked below is the
  // second number, 639, and the work area width the first, 1920.
  window.work_area = {{1920, 1040}};
  SnapshotSources sources;
  sources.data_dir = data_.path();
  // The function captures the window by reference. That holds because the snapshots using it are
  // taken within this test body and TearDown replaces the sources before the next test.
  sources.windows = [&] { return std::vector<WindowFacts>{window}; };
  set_snapshot_sources(sources);
  Json environment = snapshot()["environment"];
  EXPECT_EQ(environment["windowStatus"], "ok");
  EXPECT_EQ(environment["windowCount"], 1);
  EXPECT_EQ(environment["windowDpi"], 144);
  EXPECT_EQ(environment["clientWidth"], 800);
  EXPECT_EQ(environment["outerHeight"], 639);
  EXPECT_EQ(environment["workAreaWidth"], 1920);
  EXPECT_EQ(environment["windowVisible"], true);
  EXPECT_EQ(environment["windowMinimized"], false);

  // With two windows the probe does not choose one, even though they are identical here: it
  // reports the count and leaves out the sizes, DPI and visibility.
  sources.windows = [&] { return std::vector<WindowFacts>{window, window}; };
  set_snapshot_sources(sources);
  environment = snapshot()["environment"];
  EXPECT_EQ(environment["windowStatus"], "unavailable");
  EXPECT_EQ(environment["windowCount"], 2);
  EXPECT_EQ(environment["windowDpiAwareness"], "unknown");
  for (const char* key : {"windowDpi", "clientWidth", "outerWidth", "workAreaWidth", "windowVisible"}) {
    EXPECT_FALSE(environment.contains(key)) << key;
  }
  // High contrast is a setting of the desktop and not of one window, so it stays in the document
  // when the window facts are left out.
  EXPECT_TRUE(environment.contains("highContrast"));
}

TEST_F(SnapshotTest, ServiceSectionFromTheServiceManager) {
  // No scope: start values only.
  Json service = snapshot()["service"];
  EXPECT_EQ(service["status"], "unsupported");
  EXPECT_EQ(service["driverStatus"], "unsupported");
  EXPECT_FALSE(service.contains("currentState"));
  EXPECT_TRUE(service["events"].empty());

  // Changes only the service name. The state folder given in SetUp stays in force, and the service
  // manager below must use the same folder for its service to be found.
  set_snapshot_scope(u"VantorixRuntime");
  service = snapshot()["service"];
  // The name is set but no such service is registered, which is unavailable; without a name the
  // section was unsupported.
  EXPECT_EQ(service["status"], "unavailable");
  EXPECT_EQ(service["configStatus"], "unavailable");

  platform::ServiceManager manager(data_.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/true";
  config.auto_start = true;
  ASSERT_TRUE(manager.create("VantorixRuntime", config));
  service = snapshot()["service"];
  EXPECT_EQ(service["status"], "ok");
  EXPECT_EQ(service["currentState"], 1);  // stopped
  EXPECT_EQ(service["configStatus"], "ok");
  // 2 is the automatic start type, which follows from the auto start flag set in the configuration
  // above.
  EXPECT_EQ(service["startType"], 2);
  EXPECT_EQ(service["eventsStatus"], "ok") << "no service event yet";
  EXPECT_TRUE(service["events"].empty());
  // vantorix-service-control reports the same state.
  const std::string control = testing::shell_output(
      "VANTORIX_SERVICE_STATE_DIR=" + (data_.path() / "services").string() + " " VANTORIX_BINARY_DIR
      "/bin/vantorix-service-control query VantorixRuntime");
  EXPECT_NE(control.find("STOPPED"), std::string::npos) << control;
}

// Service control events in the event log beside the service manager's
// folder, as its supervisor writes them.
class ServiceEventsTest : public SnapshotTest {
 protected:
  // The base set-up replaces all sources, including the scope, so the service name has to be set
  // after it. In the other order the name would be lost and the service section would be
  // unsupported.
  void SetUp() override {
    SnapshotTest::SetUp();
    set_snapshot_scope(u"VantorixRuntime");
  }
  // Undoes the set-up in reverse order: first the service name, then the base class's sources.
  void TearDown() override {
    set_snapshot_scope(u"");
    SnapshotTest::TearDown();
  }
  // Registers the service under its fixed name with the given display name, which the event filter
  // can match as a second name. An assertion failing here ends only this helper, not the test that
  // called it.
  void register_service(const std::string& display) {
    platform::ServiceConfig config;
    config.command_line = "/bin/true";
    config.display_name = display;
    ASSERT_TRUE(platform::ServiceManager(data_.path() / "services").create("VantorixRuntime", config));
  }
  // An event naming `param1` `age` ago, with its own param2 and param3.
  void add(std::uint16_t id, const std::string& param1, std::chrono::system_clock::duration age,
           std::optional<std::string> param2 = "running", std::optional<std::string> param3 = std::nullopt,
           std::string provider = "Service Control Manager") {
    platform::EventRecord record;
    record.provider = std::move(provider);
    record.event_id = id;
    record.level = 4;
    // The record's time is set back by the given age, so events of any age can be written at once,
    // and the snapshot's order and one-day limit can be tested without waiting.
    record.time_created = platform::file_time_of(std::chrono::system_clock::now() - age);
    record.data.emplace_back("param1", param1);
    // An absent optional writes no entry at all, while an empty string writes an entry with empty
    // text. Both are cases the snapshot has to handle.
    if (param2) record.data.emplace_back("param2", *param2);
    if (param3) record.data.emplace_back("param3", *param3);
    // Writes to the folder next to the service state folder, which is where the snapshot looks
    // when the sources name no event log folder.
    ASSERT_TRUE(platform::EventLog(data_.path() / "eventlog").write("System", record).ok());
  }
  // Keeps the document's order, so comparing the result checks the sorting as well as the choice
  // of events.
  std::vector<std::uint64_t> event_ids(const Json& service) {
    std::vector<std::uint64_t> ids;
    for (const auto& event : service["events"]) ids.push_back(event["eventId"].get<std::uint64_t>());
    return ids;
  }
};

TEST_F(ServiceEventsTest, TheEightNewestOfTheLastDayNameTheService) {
  register_service("Vantorix Runtime");
  add(7036, "VantorixRuntime", 25h);                                // older than a day
  add(7036, "VantorixRuntime", 1h, "running", std::nullopt, "Other");  // another provider
  add(7036, "SomeoneElse", 1h);
  // Writes ids 7000 to 7008 with ages falling from 50 to 42 minutes, so a higher id is newer. Odd
  // ids name the service by its display name and even ids by its service name. All nine match the
  // filter, one more than the document holds.
  for (std::uint16_t i = 0; i < 9; ++i) add(static_cast<std::uint16_t>(7000 + i), i % 2 ? "Vantorix Runtime" : "VantorixRuntime", std::chrono::minutes(50 - i));
  const Json service = snapshot()["service"];
  EXPECT_EQ(service["eventsStatus"], "truncated");
  EXPECT_EQ(service["eventLimitReached"], true);
  // The oldest match, 7000, is the one left out. The three records written before the loop are
  // missing because of their age, their provider and the service they name.
  EXPECT_EQ(event_ids(service), (std::vector<std::uint64_t>{7008, 7007, 7006, 7005, 7004, 7003, 7002, 7001}))
      << "the display name matches too";
  const Json& newest = service["events"][0];
  EXPECT_EQ(newest["level"], 4);
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The newest event is the one with i = 8, written with an age of 50 - 8 = 42 minutes. The
  // tolerance of 5000 ms covers the time between writing it and reading the clock here.
  EXPECT_NEAR(static_cast<double>(newest["timestampMs"].get<std::uint64_t>()), static_cast<double>(now_ms - 42 * 60000),
              5000.0);
}

TEST_F(ServiceEventsTest, ParametersAreReadAsNumbersAndMessageIds) {
  register_service("VantorixRuntime");
  struct Row {
    std::optional<std::string> value;
    Json expected;  // kind and, when it has one, the value
  };
  const std::vector<Row> rows = {
      {"%%1077", Json{{"kind", "message_id"}, {"value", 1077}}},
      {"15", Json{{"kind", "number"}, {"value", 15}}},
      {"", Json{{"kind", "unavailable"}}},
      {std::nullopt, Json{{"kind", "unavailable"}}},
      {"running", Json{{"kind", "unsupported"}}},
      {"%%", Json{{"kind", "unsupported"}}},
      {"12345678901", Json{{"kind", "unsupported"}}},
      {"4294967296", Json{{"kind", "unsupported"}}},
      {"4294967295", Json{{"kind", "number"}, {"value", 4294967295u}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i gets an age of 30 - i minutes, so the last row is the newest. For the row without
    // param2, param3 is the second entry of the record and must still come out as parameter 3: the
    // parameters are found by name, not by position.
    add(7036, "VantorixRuntime", std::chrono::minutes(30 - static_cast<int>(i)), rows[i].value, "%%2");
  }
  Json service = snapshot()["service"];
  EXPECT_EQ(service["eventsStatus"], "truncated") << "nine events";
  ASSERT_EQ(service["events"].size(), 8u);
  // Newest first: rows 8 down to 1.
  for (std::size_t k = 0; k < 8; ++k) {
    const Json& event = service["events"][k];
    // Event 0 is row 8 and event 7 is row 1. Row 0, the oldest, is the ninth event and does not
    // appear; its text is covered by the direct parser test further down.
    const Row& row = rows[8 - k];
    EXPECT_EQ(event["parameter2Kind"], row.expected["kind"]) << k;
    if (row.expected.contains("value")) {
      EXPECT_EQ(event["parameter2Value"], row.expected["value"]) << k;
    } else {
      // A parameter that is neither a number nor a message id has no value key at all, not a zero
      // or a null, so a reader cannot mistake it for a real 0.
      EXPECT_FALSE(event.contains("parameter2Value")) << k;
    }
    EXPECT_EQ(event["parameter3Kind"], "message_id");
    EXPECT_EQ(event["parameter3Value"], 2);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : service["events"][0].items()) keys.push_back(key);
  // The newest event is the row with 4294967295, a number, so both value keys are present and the
  // complete order can be checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"eventId", "level", "timestampMs", "parameter2Kind", "parameter2Value",
                                            "parameter3Kind", "parameter3Value"}));
}

// An event whose parameters do not fit the render buffer is kept without
// them, and tells that it was cut; no event at all is "ok".
TEST_F(ServiceEventsTest, AnEventTooLargeToRenderKeepsItsHeadOnly) {
  register_service("VantorixRuntime");
  EXPECT_EQ(snapshot()["service"]["eventsStatus"], "ok");
  // 600 characters take 1200 bytes as UTF-16, more than the render buffer holds. The third
  // parameter, "3", would be a number by itself but is lost as well, because the parameters are
  // rendered together.
  add(7031, "VantorixRuntime", 1min, std::string(600, '9'), "3");
  const Json service = snapshot()["service"];
  EXPECT_EQ(service["eventsStatus"], "truncated");
  EXPECT_EQ(service["eventLimitReached"], true);
  ASSERT_EQ(service["events"].size(), 1u);
  EXPECT_EQ(service["events"][0]["eventId"], 7031);
  // The lost parameters are reported as unsupported, not unavailable, which is kept for parameters
  // that are missing or empty.
  EXPECT_EQ(service["events"][0]["parameter2Kind"], "unsupported");
  EXPECT_EQ(service["events"][0]["parameter3Kind"], "unsupported");
}

// The display name widens the filter only when it is safe to quote in it.
TEST_F(ServiceEventsTest, AnUnquotableDisplayNameAddsNoSecondName) {
  struct Row {
    const char* display;
    std::size_t matched;  // events naming the display name that are found
  };
  // An apostrophe or an angle bracket keeps the display name out of the filter. The event that
  // uses the service name is found in all three rows, so the expected count is 1 for the first two
  // rows and 2 for the last.
  const Row rows[] = {{"Vantorix's Runtime", 0}, {"Vantorix <Runtime>", 0}, {"Vantorix Runtime", 1}};
  for (const auto& row : rows) {
    // Each row starts from fresh sources and history. The folders are removed at the end of the
    // loop body, so the next row can register the same service again and does not count the events
    // of the row before.
    SetUp();
    register_service(row.display);
    add(7036, row.display, 1min);
    add(7036, "VantorixRuntime", 2min);
    const Json service = snapshot()["service"];
    EXPECT_EQ(service["events"].size(), 1 + row.matched) << row.display;
    std::filesystem::remove_all(data_.path() / "services");
    std::filesystem::remove_all(data_.path() / "eventlog");
  }
}

// The service manager itself records the events the probe reads.
TEST_F(ServiceEventsTest, TheSupervisorsEventsReachTheSnapshot) {
  const std::string control = VANTORIX_BINARY_DIR "/bin/vantorix-service-control";
  const std::string env = "VANTORIX_SERVICE_STATE_DIR=" + (data_.path() / "services").string() + " ";
  // The service is a shell that exits with code 4 at once, so one start makes the supervisor log
  // both a start and a failure.
  ASSERT_EQ(testing::shell_output(env + control + " create VantorixRuntime binPath= '\"/bin/sh\" -c \"exit 4\"' "
                                  "DisplayName= 'Vantorix Runtime' >/dev/null && echo ok"),
            "ok\n");
  (void)testing::shell_output(env + control + " start VantorixRuntime");
  Json service;
  // The supervisor writes its events in its own time, so the test takes snapshots until three have
  // arrived. It starts with a null document, which is why null is tested before the events are
  // looked up.
  while (service.is_null() || service["events"].size() < 3) {
    service = snapshot()["service"];
    if (service.is_null() || service["events"].size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Newest first, so read from the right: the change of state comes first, then the exit with an
  // error, then the unexpected end. The middle event carries the exit code 4 as its second
  // parameter.
  EXPECT_EQ(event_ids(service), (std::vector<std::uint64_t>{7034, 7024, 7036}));
  EXPECT_EQ(service["events"][1]["parameter2Kind"], "number");
  EXPECT_EQ(service["events"][1]["parameter2Value"], 4);
  EXPECT_EQ(service["eventsStatus"], "ok");
}

TEST(SnapshotClasses, AddressCategoriesAndRoutePurposes) {
  // An IPv4 address fills only the first four bytes of the array, in network order, and leaves the
  // rest zero. The separate IPv6 flag is what tells the functions how to read it.
  auto v4 = [](const char* text) {
    std::array<std::uint8_t, 16> address{};
    inet_pton(AF_INET, text, address.data());
    return address;
  };
  auto v6 = [](const char* text) {
    std::array<std::uint8_t, 16> address{};
    inet_pton(AF_INET6, text, address.data());
    return address;
  };
  // Several rows sit on both sides of a range's edge: 172.31 is the last second octet of the
  // private block and 172.32 the first outside it, 169.254 is link-local but 169.1 is not, and
  // fec0:: is the first address past fe80::/10.
  const struct {
    std::array<std::uint8_t, 16> address;
    bool ipv6;
    const char* category;
  } cases[] = {
      {v4("0.0.0.0"), false, "unspecified"}, {v4("127.0.0.53"), false, "loopback"},
      {v4("169.254.1.1"), false, "link_local"}, {v4("169.1.1.1"), false, "other"},
      {v4("10.1.2.3"), false, "private"},      {v4("172.31.0.0"), false, "private"},
      {v4("172.32.0.0"), false, "other"},      {v4("192.168.1.1"), false, "private"},
      {v4("224.0.0.1"), false, "multicast"},   {v4("8.8.8.8"), false, "other"},
      {v6("::"), true, "unspecified"},         {v6("::1"), true, "loopback"},
      {v6("fe80::1"), true, "link_local"},     {v6("fec0::1"), true, "other"},
      {v6("fd00::1"), true, "private"},        {v6("ff02::1"), true, "multicast"},
      {v6("2001:db8::1"), true, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_category(c.address, c.ipv6), c.category);
  EXPECT_EQ(route_purpose(v4("0.0.0.0"), false, 0), "default_all");
  EXPECT_EQ(route_purpose(v4("0.0.0.0"), false, 1), "split_lower");
  EXPECT_EQ(route_purpose(v4("128.0.0.0"), false, 1), "split_upper");
  EXPECT_EQ(route_purpose(v6("8000::"), true, 1), "split_upper");
  EXPECT_EQ(route_purpose(v4("10.0.0.0"), false, 8), "other");
  EXPECT_TRUE(is_snapshot_timestamp("2026-12-18T05:00:00Z"));
  // Too long a year and, on the next line, a space in place of the T are refused: the form is
  // fixed, not merely similar.
  EXPECT_FALSE(is_snapshot_timestamp("12026-12-18T05:00:00Z"));
  EXPECT_FALSE(is_snapshot_timestamp("2026-12-18 05:00:00Z"));
}

// The network section inside a namespace of our own, against `ip -j`.
TEST_F(SnapshotTest, NetworkSectionMatchesTheIpTool) {
  ASSERT_TRUE(testing::write_text_file(data_.path() / "resolv.conf",
                                       "nameserver 10.0.0.53\nnameserver 10.0.0.53\nnameserver fe80::1%link0\n"));
  const std::string refused = testing::in_fresh_namespace([&] {
    // The set-up counts as done only if the whole chain prints exactly "ok". A default route and
    // the two half routes exist side by side, so each route purpose can be counted once.
    const std::string setup = testing::shell_output(
        "ip link set lo up && "
        // a dummy link where the kernel has the driver, else one end of a veth pair
        "{ ip link add link0 type dummy 2>/dev/null || "
        "{ ip link add link0 type veth peer name link0p && ip link set link0p up; }; } && ip link set link0 up && "
        "ip addr add 10.0.0.2/24 dev link0 && ip addr add fd00::2/64 dev link0 nodad && "
        "ip route add default via 10.0.0.1 && ip route add 0.0.0.0/1 via 10.0.0.1 && "
        "ip route add 128.0.0.0/1 via 10.0.0.1 && ip link add bridge1 type bridge && echo ok 2>&1");
    if (setup != "ok\n") {
      GTEST_SKIP() << "namespace set-up refused: " << setup;
    }
    const bool tun = testing::shell_output("ip tuntap add dev tun7 mode tun && ip link set tun7 up && echo ok") ==
                     "ok\n";
    set_snapshot_scope(u"VantorixRuntime");
    const Json document = snapshot();
    const Json& network = document["network"];
    // The expected counts come from the ip tool inside the same namespace, not from fixed numbers,
    // because the veth fallback adds a peer link that the dummy link does not have.
    const Json links = Json::parse(testing::shell_output("ip -j link show"));
    const Json v4 = Json::parse(testing::shell_output("ip -j -4 addr show"));
    const Json routes4 = Json::parse(testing::shell_output("ip -j -4 route show table main"));
    const Json routes6 = Json::parse(testing::shell_output("ip -j -6 route show table main"));
    EXPECT_EQ(network["status"], "ok");
    EXPECT_EQ(network["interfaceCount"], links.size());
    std::size_t ipv4 = 0;
    for (const auto& link : v4) ipv4 += link["addr_info"].size();
    EXPECT_EQ(network["ipv4AddressCount"], ipv4);
    EXPECT_EQ(network["routeStatus"], "ok");
    // The document holds at most 16 routes, IPv4 and IPv6 together, so the tool's total is capped
    // in the same way.
    EXPECT_EQ(network["routes"].size(), std::min<std::size_t>(16, routes4.size() + routes6.size()));
    std::map<std::string, int> purposes;
    for (const auto& route : network["routes"]) ++purposes[route["routePurpose"].get<std::string>()];
    EXPECT_EQ(purposes["default_all"], 1);
    EXPECT_EQ(purposes["split_lower"], 1);
    EXPECT_EQ(purposes["split_upper"], 1);
    // The default route's adapter carries the resolvers: the repeated one once.
    EXPECT_EQ(network["dnsServerCount"], 3);
    ASSERT_EQ(network["dnsServers"].size(), 2u);
    EXPECT_EQ(network["dnsServers"][0]["addressCategory"], "private");
    EXPECT_EQ(network["dnsServers"][1]["addressCategory"], "link_local");
    for (const auto& adapter : network["adapters"]) {
      if (adapter["dnsServerCount"] == 3) {
        EXPECT_EQ(adapter["operStatus"], 1);
      }
    }
    const Json& service = document["service"];
    EXPECT_EQ(service["driverStatus"], "ok");
    if (tun) {
      EXPECT_EQ(service["driverDeviceCount"], 1);
      ASSERT_EQ(service["driverDevices"].size(), 1u);
      EXPECT_EQ(service["driverDevices"][0]["interfaceStatus"], "ok");
      const auto alias = service["driverDevices"][0]["interfaceAlias"].get<std::size_t>();
      // Aliases start at 1, so the adapter with alias n is at index n - 1. The tunnel device and
      // the adapter list must use the same numbering for this to lead to the right entry.
      EXPECT_EQ(network["adapters"][alias - 1]["interfaceType"], 53);
    } else {
      std::cout << "tuntap refused here; tunnel devices not checked\n";
      EXPECT_EQ(service["driverDeviceCount"], 0);
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// Tunnel devices are looked for among the first 128 interfaces only: a
// machine with more says so instead of scanning without end.
TEST_F(SnapshotTest, TunnelDevicesAreLookedForInTheFirst128Interfaces) {
  const std::string refused = testing::in_fresh_namespace([&] {
    // lo, then 127 more links, then a tunnel device at position 129.
    std::string links;
    // Bridges need no peer link, so each command adds exactly one interface, and one batch run of
    // the ip tool creates all 127.
    for (int i = 0; i < 127; ++i) links += "link add d" + std::to_string(i) + " type bridge\n";
    const bool bridges = testing::shell_output("printf '" + links + "' | ip -batch - 2>/dev/null && echo ok") == "ok\n";
    if (!bridges) GTEST_SKIP() << "bridge links refused here";
    const bool tun = testing::shell_output("ip tuntap add dev tun7 mode tun && echo ok") == "ok\n";
    if (!tun) GTEST_SKIP() << "tuntap refused here";
    set_snapshot_scope(u"VantorixRuntime");
    Json service = snapshot()["service"];
    EXPECT_EQ(service["driverDeviceCount"], 0);
    EXPECT_EQ(service["driverLimitReached"], true);
    EXPECT_EQ(service["driverStatus"], "truncated");
    // One link fewer brings the tunnel device within the 128.
    ASSERT_EQ(testing::shell_output("ip link del d0 && echo ok"), "ok\n");
    service = snapshot()["service"];
    EXPECT_EQ(service["driverDeviceCount"], 1);
    // Now lo, 126 bridges and the tunnel device make exactly 128. The device is found, but the
    // limit still counts as reached, so the status stays truncated.
    EXPECT_EQ(service["driverLimitReached"], true) << "all 128 were looked at";
    EXPECT_EQ(service["driverStatus"], "truncated");
    ASSERT_EQ(testing::shell_output("ip link del d1 && echo ok"), "ok\n");
    service = snapshot()["service"];
    EXPECT_EQ(service["driverDeviceCount"], 1);
    // With 127 interfaces the search ends before the limit, and only now is the result reported as
    // complete.
    EXPECT_EQ(service["driverLimitReached"], false);
    EXPECT_EQ(service["driverStatus"], "ok");
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// The tunnel driver's version read is classified: a driver without a
// published version (none at the path) is unavailable, a path that cannot be
// read a read error.
TEST_F(SnapshotTest, TheDriverVersionReadIsClassified) {
  const auto version = data_.path() / "tun-version";
  // Each case carries a function that prepares the path instead of a prepared path, because all
  // three share one path and must be set up in turn.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* status;
  } cases[] = {
      {"a version", [&] { ASSERT_TRUE(testing::write_text_file(version, "1.6\n").ok()); }, "ok"},
      {"nothing there", [] {}, "unavailable"},
      {"a folder", [&] { std::filesystem::create_directory(version); }, "read_error"},
  };
  const std::string refused = testing::in_fresh_namespace([&] {
    // The version is reported per tunnel device, so without a device there would be no entry in
    // which to check its status.
    if (testing::shell_output("ip tuntap add dev tun3 mode tun && ip link set tun3 up && echo ok") != "ok\n") {
      GTEST_SKIP() << "tuntap refused here";
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the case before left, either a file or nothing, so "nothing there" really
      // finds an empty path and the folder can be created.
      std::filesystem::remove_all(version);
      c.make();
      // Setting the sources replaces all of them, so the folders from SetUp are repeated here
      // beside the version path.
      SnapshotSources sources;
      sources.scope = u"VantorixRuntime";
      sources.data_dir = data_.path();
      sources.resolv_conf = data_.path() / "resolv.conf";
      sources.service_state_dir = data_.path() / "services";
      sources.tun_version = version;
      set_snapshot_sources(sources);
      const Json service = snapshot()["service"];
      ASSERT_EQ(service["driverDevices"].size(), 1u);
      EXPECT_EQ(service["driverDevices"][0]["versionStatus"], c.status);
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST_F(SnapshotTest, ProxyFromTheEnvironment) {
  {
    // The inner block ends this variable's life before the second half of the test, which needs an
    // environment without a proxy.
    ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
    const Json network = snapshot()["network"];
    EXPECT_EQ(network["proxyStatus"], "ok");
    EXPECT_EQ(network["proxyExplicitEnabled"], true);
    EXPECT_EQ(network["proxyAutoConfigEnabled"], false);
  }
  // Both spellings of both variables are removed, since a proxy configured on the machine running
  // the test would otherwise appear as enabled.
  ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", nullptr), c("https_proxy", nullptr), d("HTTPS_PROXY", nullptr);
  EXPECT_EQ(snapshot()["network"]["proxyExplicitEnabled"], false);
}


// A rendered buffer: `slots` bytes of value slots, then each text as
// NUL-terminated UTF-16LE; the parameter is read at the first text.
std::vector<std::uint8_t> rendered(std::size_t slots, std::u16string_view text, bool terminate = true) {
  // The slots are filled with a byte that forms neither a digit nor a NUL, so a parser reading
  // from them by mistake could not produce a valid result.
  std::vector<std::uint8_t> buffer(slots, 0xEE);
  for (char16_t unit : text) {
    buffer.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    buffer.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  // Leaving out the terminator gives a text that runs up to the end of the buffer, which the
  // parser must refuse.
  if (terminate) buffer.insert(buffer.end(), {0, 0});
  return buffer;
}

TEST(EventParameters, StringsGiveTheirKindAndValue) {
  struct Case {
    std::u16string_view text;
    EventParameterKind kind;
    std::uint32_t value;
  };
  // The largest 32-bit value is accepted and one more is refused, so an overflowing number is
  // never cut down to a wrong one. "%%4294967295" has exactly 12 units, the longest text allowed.
  // Only ASCII digits count, and nothing may follow them.
  const Case cases[] = {
      {u"%%1077", EventParameterKind::message_id, 1077},
      {u"15", EventParameterKind::number, 15},
      {u"", EventParameterKind::unavailable, 0},
      {u"running", EventParameterKind::unsupported, 0},
      {u"12345678901", EventParameterKind::unsupported, 0},
      {u"4294967296", EventParameterKind::unsupported, 0},
      {u"4294967295", EventParameterKind::number, 4294967295u},
      {u"%%4294967295", EventParameterKind::message_id, 4294967295u},
      {u"%%", EventParameterKind::unsupported, 0},
      {u"%%12345678901", EventParameterKind::unsupported, 0},  // 13 units: over 12
      {u"1%", EventParameterKind::unsupported, 0},
      {u"-1", EventParameterKind::unsupported, 0},
      {u"\uFF11", EventParameterKind::unsupported, 0},  // a full-width digit
  };
  for (const auto& c : cases) {
    const auto buffer = rendered(16, c.text);
    const EventParameter parameter = parse_event_parameter(buffer, 16, buffer.size(), 16);
    // Narrows the text only to label a failure; the full-width digit does not survive this, but
    // the parser has already read the original units.
    const std::string shown(c.text.begin(), c.text.end());
    EXPECT_EQ(parameter.kind, c.kind) << shown;
    EXPECT_EQ(parameter.value, c.value) << shown;
    EXPECT_EQ(parameter.present,
              c.kind == EventParameterKind::number || c.kind == EventParameterKind::message_id)
        << shown;
  }
  EXPECT_EQ(event_parameter_kind_word(EventParameterKind::message_id), "message_id");
  // 9 is no named kind, but the enum has a fixed underlying type, so the value is legal and must
  // get the fallback word.
  EXPECT_EQ(event_parameter_kind_word(static_cast<EventParameterKind>(9)), "unsupported");
}

TEST(EventParameters, StringsOutsideTheUsedTextAreaAreUnsupported) {
  const auto buffer = rendered(16, u"15");  // 16 slot bytes, "15", NUL: 22 bytes
  struct Case {
    std::size_t values_end, used, offset;
    const char* why;
  };
  // Bytes 0 to 15 are slots, 16 to 19 the two digits and 20 to 21 the NUL. With 20 bytes used, the
  // digits are inside the area but their terminator is not, so the text is refused even though the
  // buffer itself goes on.
  const Case cases[] = {
      {16, 22, 15, "odd address"},
      {18, 22, 16, "inside the value slots"},
      {16, 22, 22, "at the end of the used area"},
      {16, 20, 16, "NUL beyond the used area"},
      {16, 400, 30, "past the buffer, whatever the used size says"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_event_parameter(buffer, c.values_end, c.used, c.offset).kind, EventParameterKind::unsupported)
        << c.why;
  }
  // A used size of 400 is cut to the 22 bytes of the buffer. The string at 16 lies wholly within
  // those, so it is read as usual, unlike offset 30 above.
  EXPECT_EQ(parse_event_parameter(buffer, 16, 400, 16).kind, EventParameterKind::number) << "used capped at the buffer";
  // Three digits without a NUL: the parser has to stop at the end of the buffer and refuse the
  // text, not accept the digits seen so far.
  const auto unterminated = rendered(0, u"123", false);
  EXPECT_EQ(parse_event_parameter(unterminated, 0, unterminated.size(), 0).kind, EventParameterKind::unsupported);
}

}  // namespace
}  // namespace vx::diagnostics::kit
