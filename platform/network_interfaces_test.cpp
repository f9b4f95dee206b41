// The interface reader against links made for the test in a fresh network
// namespace, with `ip -j addr` of the same namespace as the outside view, and
// a fake sysfs root for the link kinds this machine has no hardware for.
#include "platform/network_interfaces.h"
#include "platform/network_monitor.h"

#include <sched.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::platform {
namespace {

using vx::testing::in_fresh_namespace;

// Runs the ip tool with the given arguments and returns its standard output. A non-zero exit
// becomes an error carrying the tool's standard error, which the tests then show as the reason for
// skipping.
Result<std::string> ip(const std::vector<std::string>& arguments) {
  const auto program = vx::testing::find_program("ip");
  if (program.empty()) return make_error("missing", "no ip program");
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.capture_output = true;
  auto outcome = run_process(spec, std::chrono::seconds(120));
  if (!outcome.ok()) return outcome.error();
  if (outcome->exit_code != 0) return make_error("failed", outcome->standard_error);
  return outcome->standard_output;
}

// The links: lo; a veth pair vxw/vxe up with addresses on vxw; a tap device
// vxl left down; TUN devices vxc and vxt, vxt up without a reader (no carrier).
const std::vector<std::vector<std::string>> kLinkSetup = {
    {"link", "add", "vxw", "type", "veth", "peer", "name", "vxe"},
    {"link", "set", "vxw", "address", "02:00:5e:10:00:01"},
    {"link", "set", "vxw", "addrgenmode", "none"},
    {"link", "set", "vxe", "addrgenmode", "none"},
    {"tuntap", "add", "dev", "vxl", "mode", "tap"},
    {"tuntap", "add", "dev", "vxc", "mode", "tun"},
    {"tuntap", "add", "dev", "vxt", "mode", "tun"},
    {"link", "set", "vxw", "up"},
    {"link", "set", "vxe", "up"},
    {"link", "set", "vxt", "up"},
    {"link", "set", "lo", "up"},
    {"addr", "add", "10.9.8.7/24", "dev", "vxw"},
    {"addr", "add", "fd00:9::7/64", "dev", "vxw", "nodad"},
    {"addr", "add", "2001:db8:0:0:0:0:0:10/120", "dev", "vxw", "nodad"},
    {"addr", "add", "192.168.77.1/30", "dev", "vxt"},
};

// Gives each test a fake sysfs root of its own; the links themselves are made later, inside a
// fresh namespace. The folder names must match the names in kLinkSetup, since the reader joins
// root and link name to find them.
class NetworkInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (vx::testing::find_program("ip").empty()) GTEST_SKIP() << "no ip program; skipped";
    // vxw reads as wireless by its folder, vxl by its uevent, vxc as mobile.
    const auto root = sysfs_.path();
    std::filesystem::create_directories(root / "vxw" / "wireless");
    std::filesystem::create_directories(root / "vxl");
    std::filesystem::create_directories(root / "vxc");
    // DEVTYPE stands first here and second in the vxc file, so both positions in the line scan are
    // covered.
    ASSERT_TRUE(vx::testing::write_text_file(root / "vxl" / "uevent", "DEVTYPE=wlan\nINTERFACE=vxl\n").ok());
    ASSERT_TRUE(vx::testing::write_text_file(root / "vxc" / "uevent", "INTERFACE=vxc\nDEVTYPE=wwan\n").ok());
  }

  // Builds the links in a fresh namespace and reads them both ways.
  void read_both(std::vector<NetworkInterface>& ours, nlohmann::json& theirs) {
    // Kept outside the lambda so that a failed setup command can be told apart from a refused
    // namespace and turned into a skip afterwards.
    std::string setup_failure;
    const auto refused = in_fresh_namespace([&] {
      for (const auto& step : kLinkSetup) {
        if (auto done = ip(step); !done.ok()) {
          setup_failure = done.error().message;
          return;
        }
      }
      // Both views are taken inside the lambda, because getifaddrs and the ip tool must see the
      // same namespace.
      auto links = read_network_interfaces(sysfs_.path());
      // An ASSERT in the lambda returns from the lambda only; callers therefore check
      // HasFatalFailure before they use the results.
      ASSERT_TRUE(links.ok()) << links.error().message;
      ours = std::move(links).value();
      auto text = ip({"-j", "addr", "show"});
      ASSERT_TRUE(text.ok()) << text.error().message;
      theirs = nlohmann::json::parse(text.value());
    });
    // GTEST_SKIP returns from this helper, not from the test that called it, which is why each
    // caller also checks IsSkipped.
    if (!refused.empty()) GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
    if (!setup_failure.empty()) GTEST_SKIP() << "links cannot be made here (" << setup_failure << "); skipped";
  }

  vx::testing::TempDir sysfs_{"vx-sysfs"};
};

TEST_F(NetworkInterfacesTest, MatchesTheIpToolInTheSameNamespace) {
  std::vector<NetworkInterface> ours;
  nlohmann::json theirs;
  read_both(ours, theirs);
  // Without this check the test would go on with empty results after a failure or a skip inside
  // read_both.
  if (HasFatalFailure() || IsSkipped()) return;

  // The loop below pairs the two lists by position, so equal sizes and ascending indexes are
  // settled first.
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_TRUE(std::is_sorted(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.index < b.index; }));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& link = ours[i];
    const auto& other = theirs[i];
    // Adds the link's name to failure messages, since the assertions in the loop are the same for
    // each link.
    SCOPED_TRACE(link.name);
    EXPECT_EQ(link.name, other["ifname"].get<std::string>());
    EXPECT_EQ(link.index, other["ifindex"].get<unsigned>());
    const auto flags = other["flags"].get<std::vector<std::string>>();
    const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    EXPECT_EQ(link.up, has("UP"));
    // The carrier shows as LOWER_UP in the tool's flags and is compared here with IFF_RUNNING. For
    // vxt, up without a reader, both must be false.
    EXPECT_EQ(link.running, has("LOWER_UP"));
    EXPECT_EQ(link.loopback, has("LOOPBACK"));
    // The tool may omit the address of a link that has none; the default then matches our empty
    // string.
    EXPECT_EQ(link.mac, other.value("address", ""));
    const auto& addresses = other["addr_info"];
    // Addresses are also compared by position, so this checks that the reader keeps the kernel's
    // order within a link.
    ASSERT_EQ(link.addresses.size(), addresses.size());
    for (std::size_t j = 0; j < addresses.size(); ++j) {
      EXPECT_EQ(link.addresses[j].ipv6, addresses[j]["family"] == "inet6");
      EXPECT_EQ(link.addresses[j].address, addresses[j]["local"].get<std::string>());
      EXPECT_EQ(link.addresses[j].prefix_length, addresses[j]["prefixlen"].get<unsigned>());
    }
  }
}

TEST_F(NetworkInterfacesTest, KindsComeFromSysfsThenTheHardwareType) {
  std::vector<NetworkInterface> ours;
  nlohmann::json theirs;
  read_both(ours, theirs);
  if (HasFatalFailure() || IsSkipped()) return;

  std::map<std::string, const NetworkInterface*> by_name;
  // The map points into ours, which must therefore stay unchanged for the rest of the test.
  for (const auto& link : ours) by_name[link.name] = &link;
  struct Row {
    const char* name;
    InterfaceKind kind;
    bool up, running, loopback;
  };
  const Row rows[] = {
      {"lo", InterfaceKind::unknown, true, true, true},
      {"vxw", InterfaceKind::wifi, true, true, false},       // wireless/ folder
      {"vxe", InterfaceKind::ethernet, true, true, false},   // veth: ARPHRD_ETHER, no sysfs folder
      {"vxl", InterfaceKind::wifi, false, false, false},     // DEVTYPE=wlan
      {"vxc", InterfaceKind::cellular, false, false, false}, // DEVTYPE=wwan on a TUN device
      {"vxt", InterfaceKind::unknown, true, false, false},   // TUN: no hardware type of ours
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Checked before the lookup, because operator[] would insert a null pointer for a missing name
    // and the next line would dereference it.
    ASSERT_TRUE(by_name.contains(row.name));
    const auto& link = *by_name[row.name];
    EXPECT_EQ(link.kind, row.kind) << interface_kind_name(link.kind);
    EXPECT_EQ(link.up, row.up);
    EXPECT_EQ(link.running, row.running);
    EXPECT_EQ(link.loopback, row.loopback);
  }

  const auto& wifi = *by_name["vxw"];
  EXPECT_EQ(wifi.mac, "02:00:5e:10:00:01");
  // One IPv4 and two IPv6 addresses were added. Address generation is set to none on vxw, so no
  // automatic link-local address makes it four.
  ASSERT_EQ(wifi.addresses.size(), 3u);
  // IPv6 in its shortest text form, whatever form it was added in.
  const auto documentation = std::find_if(wifi.addresses.begin(), wifi.addresses.end(),
                                          [](const auto& a) { return a.address == "2001:db8::10"; });
  ASSERT_NE(documentation, wifi.addresses.end());
  EXPECT_TRUE(documentation->ipv6);
  // A /120 mask has fifteen bytes of ff and one of 00, so the bit count is 15 * 8 = 120.
  EXPECT_EQ(documentation->prefix_length, 120u);
  // A TUN device has no hardware address: its length is 0, and no hex pairs are written.
  EXPECT_TRUE(by_name["vxt"]->mac.empty());
  ASSERT_EQ(by_name["vxt"]->addresses.size(), 1u);
  EXPECT_EQ(by_name["vxt"]->addresses[0].prefix_length, 30u);
}

// ---- The network monitor's description ----

TEST(AdapterIdTest, IsTheDigestOfTheMacInGuidForm) {
  NetworkInterface link;
  link.name = "vxw";
  link.mac = "02:00:5e:10:00:01";
  // sha256("02:00:5e:10:00:01"), checked with openssl dgst.
  vx::testing::TempDir dir("vx-adapter");
  // The file must hold the MAC text alone; a trailing newline would change the digest.
  ASSERT_TRUE(vx::testing::write_text_file(dir.path() / "mac", link.mac).ok());
  ProcessSpec spec;
  spec.program = vx::testing::find_program("openssl");
  spec.arguments = {"dgst", "-sha256", "-r", (dir.path() / "mac").string()};
  spec.capture_output = true;
  auto digest = run_process(spec, std::chrono::seconds(120));
  ASSERT_TRUE(digest.ok());
  // The -r form prints the digest first, and 32 hex digits are the first 16 bytes, as many as the
  // id uses.
  const std::string hex = digest->standard_output.substr(0, 32);
  EXPECT_EQ(adapter_id(link), "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                  hex.substr(16, 4) + "-" + hex.substr(20, 12) + "}");
  // With no MAC the id is derived from the name, so it still has the full form: 32 hex digits, 4
  // dashes and 2 braces make 38 characters.
  NetworkInterface tun;
  tun.name = "vxt";
  EXPECT_EQ(adapter_id(tun).size(), 38u);
  EXPECT_NE(adapter_id(tun), adapter_id(link));
}

// The expected network id, built from `ip -j addr` of the same namespace.
std::string expected_network_id(const nlohmann::json& links, const std::string& connection) {
  // Goes through adapter_id itself, so this helper checks how the network id is put together, not
  // the digest, which AdapterIdTest covers.
  auto id_of = [](const nlohmann::json& link) {
    NetworkInterface named;
    named.name = link["ifname"].get<std::string>();
    named.mac = link.value("address", "");
    // A link of type "none" must be identified by its name, as the reader leaves its MAC empty.
    if (link.value("link_type", "") == "none") named.mac.clear();
    return adapter_id(named);
  };
  std::string head;
  std::vector<std::string> entries;
  for (const auto& link : links) {
    const auto flags = link["flags"].get<std::vector<std::string>>();
    const auto has = [&](const char* flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
    // The head is taken before the filter below and does not depend on it; the connection's own
    // entries are still added to the list like those of other links.
    if (link["ifname"] == connection) head = connection + ":" + id_of(link);
    // The same filter as in describe_network: loopback links and links without carrier stay out.
    // In this setup vxw and vxe pass, while vxt has no carrier.
    if (has("LOOPBACK") || !has("UP") || !has("LOWER_UP")) continue;
    entries.push_back(id_of(link) + ":" + link["ifname"].get<std::string>());
    for (const auto& address : link["addr_info"]) entries.push_back(id_of(link) + ":" + address["local"].get<std::string>());
  }
  // Sorting the complete "id:value" strings makes the result independent of the order in which
  // links and addresses were listed.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) head += ":" + e;
  return head;
}

// Reads the description in three states: no default route, a route through vxw, and vxw without
// carrier. The results are compared after the lambda, once it is known that the setup worked.
TEST_F(NetworkInterfacesTest, TheDescriptionFollowsTheDefaultRoute) {
  std::string setup_failure;
  NetworkDescription without_route, with_route, after_down;
  nlohmann::json links;
  const auto refused = in_fresh_namespace([&] {
    for (const auto& step : kLinkSetup) {
      if (auto done = ip(step); !done.ok()) {
        setup_failure = done.error().message;
        return;
      }
    }
    // The kernel reports a veth carrier change a moment after the command
    // returns: read until the awaited state shows.
    const auto read_once = [&](const auto& settled) {
      // A failed read becomes a description of type "error" marked as connected. It cannot pass
      // for the awaited disconnected state, and it fails the type check where a connected state is
      // awaited.
      auto description = read_network_description(sysfs_.path()).value_or(NetworkDescription{"error", true, ""});
      while (!settled(description)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        description = read_network_description(sysfs_.path()).value_or(NetworkDescription{"error", true, ""});
      }
      return description;
    };
    without_route = read_network_description(sysfs_.path()).value_or(NetworkDescription{"error", true, ""});
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.9.8.1", "dev", "vxw"}).ok());
    with_route = read_once([](const NetworkDescription& d) { return d.is_connected; });
    // Taken while the route is in place and before vxe goes down, so it shows the same links and
    // addresses as with_route.
    links = nlohmann::json::parse(ip({"-j", "addr", "show"}).value());
    ASSERT_TRUE(ip({"link", "set", "vxe", "down"}).ok());  // vxw loses its carrier
    after_down = read_once([](const NetworkDescription& d) { return !d.is_connected; });
  });
  if (!refused.empty()) GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  if (!setup_failure.empty()) GTEST_SKIP() << "links cannot be made here (" << setup_failure << "); skipped";
  // Links are up and have addresses here, yet without a default route the description is "none".
  EXPECT_EQ(without_route, (NetworkDescription{"none", false, ""}));
  EXPECT_EQ(with_route.type, "wifi");
  EXPECT_TRUE(with_route.is_connected);
  // Compares the full string, including the entries of vxe, which is up although the default route
  // does not use it.
  EXPECT_EQ(with_route.network_id, expected_network_id(links, "vxw"));
  EXPECT_NE(with_route.network_id.find(":10.9.8.7"), std::string::npos);
  // Losing the carrier must clear the type and id as well, not just the connected flag.
  EXPECT_EQ(after_down, (NetworkDescription{"none", false, ""}));
}

// Drives a live monitor through four states and waits for each before causing the next. Extra
// reports in between are allowed, since one command can cause several kernel messages.
TEST_F(NetworkInterfacesTest, TheMonitorReportsEachChangeOfTheNamespace) {
  std::string setup_failure;
  std::vector<NetworkDescription> seen;
  const auto refused = in_fresh_namespace([&] {
    for (const auto& step : kLinkSetup) {
      if (auto done = ip(step); !done.ok()) {
        setup_failure = done.error().message;
        return;
      }
    }
    // These three are captured by reference in the callback and declared before the monitor, so on
    // an early return the monitor is destroyed, and its thread joined, first.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<NetworkDescription> reports;
    // Started inside the lambda so that its socket and its thread belong to the fresh namespace.
    auto monitor = NetworkMonitor::start(
        [&](const std::string& type, bool connected, const std::string& id) {
          std::lock_guard lock(mutex);
          reports.push_back(NetworkDescription{type, connected, id});
          arrived.notify_all();
        },
        sysfs_.path());
    ASSERT_TRUE(monitor.ok()) << monitor.error().message;
    // Waits until a report satisfies `want`; every report is kept.
    auto wait_for = [&](const std::function<bool(const NetworkDescription&)>& want) {
      std::unique_lock lock(mutex);
      return arrived.wait_for(lock, std::chrono::seconds(120), [&] {
        // Runs with the mutex held. It stops at the first match and leaves later reports queued
        // for the next wait; those that do not match are still kept in seen.
        while (!reports.empty()) {
          seen.push_back(reports.front());
          reports.pop_front();
          if (want(seen.back())) return true;
        }
        return false;
      });
    };
    ASSERT_TRUE(wait_for([](const auto& d) { return d.type == "none"; }));  // the initial report
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.9.8.1", "dev", "vxw"}).ok());
    ASSERT_TRUE(wait_for([](const auto& d) { return d.type == "wifi" && d.is_connected; }));
    // Type and connection stay the same here; the new address shows up in the network id alone.
    ASSERT_TRUE(ip({"addr", "add", "10.9.9.9/24", "dev", "vxw"}).ok());
    ASSERT_TRUE(wait_for([](const auto& d) { return d.network_id.find(":10.9.9.9") != std::string::npos; }));
    ASSERT_TRUE(ip({"link", "set", "vxw", "down"}).ok());
    ASSERT_TRUE(wait_for([](const auto& d) { return d.type == "none" && !d.is_connected; }));
    // Joins the monitor's thread, so no callback can touch the locals after the lambda ends.
    monitor->reset();
  });
  if (!refused.empty()) GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  if (!setup_failure.empty()) GTEST_SKIP() << "links cannot be made here (" << setup_failure << "); skipped";
  // Each of the four waits took at least one report from the queue, hence the lower bound rather
  // than an exact count.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (NetworkDescription{"none", false, ""}));
}

}  // namespace
}  // namespace vx::platform
