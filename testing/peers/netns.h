#pragma once
// Network namespaces that tests make for themselves, so test traffic never
// leaves the machine: a named namespace with its loopback up, a delay link
// joining two of them (testing/peers/delay_link.py: two TUN devices and a
// program that forwards each packet after a set delay, dropping chosen SYNs),
// and a way to run this test program again inside one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::testing {

// Why this machine cannot give tests namespaces, or empty when it can (root,
// the ip tool, `unshare -rn true` and `ip netns add` all work). Checked once.
std::string network_namespaces_refused();

class TestNamespace {
 public:
  // A fresh namespace "<stem><pid>-<n>" with lo up.
  static Result<std::unique_ptr<TestNamespace>> create(std::string_view stem);
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return "/run/netns/" + name_; }
  // `ip -n <name> <arguments>`; the error carries ip's complaint.
  Result<std::string> ip(std::vector<std::string> arguments) const;
  // Runs a program inside to its end.
  Result<platform::ProcessOutcome> run(const std::filesystem::path& program, std::vector<std::string> arguments,
                                       std::map<std::string, std::string> environment = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Starts a server inside; it dies with the starting thread.
  Result<platform::ChildProcess> start(const std::filesystem::path& program, std::vector<std::string> arguments,
                                       const std::filesystem::path& folder) const;

 private:
  explicit TestNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class DelayLink {
 public:
  struct Options {
    std::chrono::milliseconds delay{20};         // each way
    std::vector<std::uint16_t> drop_syn_ports;   // SYNs to these ports vanish
    double drop_syn_rate = 0;                    // share of the other SYNs dropped
    std::uint32_t seed = 1;                      // of that share's random choice
  };
  static constexpr std::string_view kNearAddress = "10.200.0.1";
  static constexpr std::string_view kFarAddress = "10.200.0.2";

  // Two fresh namespaces, near and far, on 10.200.0.0/24 through the link.
  // Start it from a thread that outlives it (the link program dies with it).
  static Result<std::unique_ptr<DelayLink>> start(Options options);
  ~DelayLink();

  TestNamespace& near() { return *near_; }
  TestNamespace& far() { return *far_; }

  // A TCP listener on the far address that accepts every connection and
  // closes it (socat); it dies with the starting thread.
  Result<platform::ChildProcess> start_far_listener(std::uint16_t port, const std::filesystem::path& folder);
  // The fastest of `samples` connect times (ms) curl measures from the near
  // namespace to the far address and `port`; waits for the listener first.
  // The fastest is the link's own time, least disturbed by a busy machine.
  Result<double> curl_connect_ms(std::uint16_t port, int samples = 5);

 private:
  DelayLink() = default;
  std::unique_ptr<TestNamespace> near_;
  std::unique_ptr<TestNamespace> far_;
  std::optional<platform::ChildProcess> link_;
  std::optional<TempDir> folder_;
};

// Holds a namespace's default routes (IPv4 and IPv6) on a TUN device that
// answers nothing (testing/peers/outbound_trap.py): whatever would leave
// loopback is caught and listed instead of failing at once, so a test can
// tell that a program never tried to reach anything but loopback.
class OutboundTrap {
 public:
  // Start it from a thread that outlives it (the trap program dies with it).
  static Result<std::unique_ptr<OutboundTrap>> start(const TestNamespace& space);
  ~OutboundTrap();

  // One line per packet caught so far ("tcp 10.255.0.2 -> 223.5.5.5 port 443").
  std::vector<std::string> packets() const;

 private:
  OutboundTrap() = default;
  std::optional<TempDir> folder_;
  std::optional<platform::ChildProcess> trap_;  // ends before its folder goes
};

// Set in a test program that run_self_inside started.
bool inside_test_namespace();
// Runs this test program again inside `space`, limited to `filter`, with
// inside_test_namespace() true there and `environment` added.
Result<platform::ProcessOutcome> run_self_inside(const TestNamespace& space, std::string_view filter,
                                                 std::map<std::string, std::string> environment = {},
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace vx::testing
