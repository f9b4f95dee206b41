#include "diagnostics/kit/system_snapshot.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit {
namespace {

using Json = nlohmann::ordered_json;

using ScopedEnv = vx::testing::ScopedEnvironment;

// Each test starts with its own registry, data folder, service state and no
// window layer, so the document depends only on what the test sets.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_resource_history_for_testing();
    SnapshotSources sources;
    sources.data_dir = data_.path();
    sources.resolv_conf = data_.path() / "resolv.conf";
    sources.service_state_dir = data_.path() / "services";
    set_snapshot_sources(sources);
  }
  void TearDown() override { set_snapshot_sources({}); }

  Json snapshot() {
    std::string buffer(kSnapshotByteLimit, '\0');
    const auto length = system_snapshot_provider(buffer.data(), buffer.size());
    EXPECT_GT(length, 0);
    buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    EXPECT_EQ(Json::parse(buffer).dump(), buffer) << "not compact or not in order";
    return Json::parse(buffer);
  }

  testing::TempDir data_{"vx-snapshot"};
  ScopedEnv registry_{"VANTORIX_REGISTRY_DIR", (data_.path() / "registry").c_str()};
};

TEST_F(SnapshotTest, DocumentShapeAndBufferContract) {
  const Json document = snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "platform", "observedAt", "environment", "resources",
                                            "network", "exits", "service"}));
  EXPECT_EQ(document["schemaVersion"], 1);
  EXPECT_EQ(document["platform"], "windows");
  EXPECT_TRUE(is_snapshot_timestamp(document["observedAt"].get<std::string>()));
  EXPECT_EQ(document["environment"]["status"], "ok");
  EXPECT_EQ(document["environment"]["boundsUnit"], "win32_caller_pixels");
  EXPECT_EQ(document["exits"], Json({{"status", "unsupported"}}));
  EXPECT_EQ(document["resources"]["memoryStatus"], "ok");
  EXPECT_GT(document["resources"]["totalMemoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(document["resources"]["diskStatus"], "ok");

  // Too small: -2, buffer untouched; null: -1.
  std::string small(64, 'x');
  EXPECT_EQ(system_snapshot_provider(small.data(), small.size()), -2);
  EXPECT_EQ(small, std::string(64, 'x'));
  EXPECT_EQ(system_snapshot_provider(nullptr, 100), -1);
}

TEST_F(SnapshotTest, ResourceHistoryKeepsTheLastEight) {
  for (int i = 0; i < 8; ++i) snapshot();
  Json document = snapshot();
  const Json& resources = document["resources"];
  ASSERT_EQ(resources["samples"].size(), 8u);
  EXPECT_EQ(resources["samples"][0]["sampleSequence"], 2);
  EXPECT_EQ(resources["samples"][7]["sampleSequence"], 9);
  EXPECT_EQ(resources["historyDroppedCount"], 1);
  EXPECT_EQ(resources["historyCapacity"], 8);
  EXPECT_EQ(resources["samples"][7]["trigger"], "export");
  EXPECT_FALSE(resources["samples"][7].contains("diskStatus"));
  EXPECT_FALSE(resources["samples"][7].contains("totalMemoryBytes"));

  reset_resource_history_for_testing();
  document = snapshot();
  EXPECT_EQ(document["resources"]["samples"][0]["sampleSequence"], 1);
  EXPECT_EQ(document["resources"]["historyStartedAtMs"], document["resources"]["samples"][0]["observedAtMs"]);
  EXPECT_EQ(document["resources"]["historyDroppedCount"], 0);
}

TEST_F(SnapshotTest, ThemeFromTheRegistry) {
  const platform::RegistryStore store(data_.path() / "registry" / "user", data_.path() / "registry" / "machine");
  auto theme = [&] {
    const Json environment = snapshot()["environment"];
    return environment["appearanceStatus"].get<std::string>() + "/" +
           environment["systemAppThemePreference"].get<std::string>();
  };
  EXPECT_EQ(theme(), "unavailable/unknown");
  const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  auto registry = platform::RegistryStore::open_default();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::current_user, key));
  const struct {
    std::uint32_t value;
    const char* expected;
  } cases[] = {{1, "ok/light"}, {0, "ok/dark"}, {2, "read_error/unknown"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(registry->set_value(platform::RegistryHive::current_user, key, "AppsUseLightTheme", c.value));
    EXPECT_EQ(theme(), c.expected) << c.value;
  }
}

TEST_F(SnapshotTest, WindowProbeNeedsExactlyOneWindow) {
  WindowFacts window;
  window.visible = true;
  window.dpi = 144;
  window.client = {{800, 600}};
  window.outer = {{816, 639}};
  window.work_area = {{1920, 1040}};
  SnapshotSources sources;
  sources.data_dir = data_.path();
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

  sources.windows = [&] { return std::vector<WindowFacts>{window, window}; };
  set_snapshot_sources(sources);
  environment = snapshot()["environment"];
  EXPECT_EQ(environment["windowStatus"], "unavailable");
  EXPECT_EQ(environment["windowCount"], 2);
  EXPECT_EQ(environment["windowDpiAwareness"], "unknown");
  for (const char* key : {"windowDpi", "clientWidth", "outerWidth", "workAreaWidth", "windowVisible"}) {
    EXPECT_FALSE(environment.contains(key)) << key;
  }
  EXPECT_TRUE(environment.contains("highContrast"));
}

TEST_F(SnapshotTest, ServiceSectionFromTheServiceManager) {
  // No scope: start values only.
  Json service = snapshot()["service"];
  EXPECT_EQ(service["status"], "unsupported");
  EXPECT_EQ(service["driverStatus"], "unsupported");
  EXPECT_FALSE(service.contains("currentState"));
  EXPECT_TRUE(service["events"].empty());

  set_snapshot_scope(u"VantorixRuntime");
  service = snapshot()["service"];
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
  EXPECT_EQ(service["startType"], 2);
  EXPECT_EQ(service["eventsStatus"], "unsupported");
  // vantorix-service-control reports the same state.
  const std::string control = testing::shell_output(
      "VANTORIX_SERVICE_STATE_DIR=" + (data_.path() / "services").string() + " " VANTORIX_BINARY_DIR
      "/bin/vantorix-service-control query VantorixRuntime");
  EXPECT_NE(control.find("STOPPED"), std::string::npos) << control;
}

TEST(SnapshotClasses, AddressCategoriesAndRoutePurposes) {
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
  EXPECT_FALSE(is_snapshot_timestamp("12026-12-18T05:00:00Z"));
  EXPECT_FALSE(is_snapshot_timestamp("2026-12-18 05:00:00Z"));
}

// The network section inside a namespace of our own, against `ip -j`.
TEST_F(SnapshotTest, NetworkSectionMatchesTheIpTool) {
  ASSERT_TRUE(testing::write_text_file(data_.path() / "resolv.conf",
                                       "nameserver 10.0.0.53\nnameserver 10.0.0.53\nnameserver fe80::1%link0\n"));
  const std::string refused = testing::in_fresh_namespace([&] {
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
      EXPECT_EQ(network["adapters"][alias - 1]["interfaceType"], 53);
    } else {
      std::cout << "tuntap refused here; tunnel devices not checked\n";
      EXPECT_EQ(service["driverDeviceCount"], 0);
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST_F(SnapshotTest, ProxyFromTheEnvironment) {
  {
    ScopedEnv http("http_proxy", "http://127.0.0.1:3128");
    const Json network = snapshot()["network"];
    EXPECT_EQ(network["proxyStatus"], "ok");
    EXPECT_EQ(network["proxyExplicitEnabled"], true);
    EXPECT_EQ(network["proxyAutoConfigEnabled"], false);
  }
  ScopedEnv a("http_proxy", nullptr), b("HTTP_PROXY", nullptr), c("https_proxy", nullptr), d("HTTPS_PROXY", nullptr);
  EXPECT_EQ(snapshot()["network"]["proxyExplicitEnabled"], false);
}


// A rendered buffer: `slots` bytes of value slots, then each text as
// NUL-terminated UTF-16LE; the parameter is read at the first text.
std::vector<std::uint8_t> rendered(std::size_t slots, std::u16string_view text, bool terminate = true) {
  std::vector<std::uint8_t> buffer(slots, 0xEE);
  for (char16_t unit : text) {
    buffer.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    buffer.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  if (terminate) buffer.insert(buffer.end(), {0, 0});
  return buffer;
}

TEST(EventParameters, StringsGiveTheirKindAndValue) {
  struct Case {
    std::u16string_view text;
    EventParameterKind kind;
    std::uint32_t value;
  };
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
    const std::string shown(c.text.begin(), c.text.end());
    EXPECT_EQ(parameter.kind, c.kind) << shown;
    EXPECT_EQ(parameter.value, c.value) << shown;
    EXPECT_EQ(parameter.present,
              c.kind == EventParameterKind::number || c.kind == EventParameterKind::message_id)
        << shown;
  }
  EXPECT_EQ(event_parameter_kind_word(EventParameterKind::message_id), "message_id");
  EXPECT_EQ(event_parameter_kind_word(static_cast<EventParameterKind>(9)), "unsupported");
}

TEST(EventParameters, StringsOutsideTheUsedTextAreaAreUnsupported) {
  const auto buffer = rendered(16, u"15");  // 16 slot bytes, "15", NUL: 22 bytes
  struct Case {
    std::size_t values_end, used, offset;
    const char* why;
  };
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
  EXPECT_EQ(parse_event_parameter(buffer, 16, 400, 16).kind, EventParameterKind::number) << "used capped at the buffer";
  const auto unterminated = rendered(0, u"123", false);
  EXPECT_EQ(parse_event_parameter(unterminated, 0, unterminated.size(), 0).kind, EventParameterKind::unsupported);
}

}  // namespace
}  // namespace vx::diagnostics::kit
