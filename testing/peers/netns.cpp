/*
 * Builds isolated network namespaces by driving the ip tool, and delays or traps their traffic
 * with Python helpers that open TUN devices inside them. A namespace is known here only by its
 * name, which TestNamespace puts into each command and deletes in its destructor. DelayLink and
 * OutboundTrap launch their helper first, poll until its device shows up, and only then configure
 * it, since there is nothing to configure earlier. run_self_inside starts the current test binary
 * again in a namespace, marked by an environment variable that inside_test_namespace looks for.
 */
#include "testing/peers/netns.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace vx::testing {

namespace fs = std::filesystem;

namespace {

// Only its presence counts: inside_test_namespace() tests for non-null, so even an empty value
// would read as inside.
constexpr std::string_view kInsideVariable = "VX_INSIDE_NETNS";

// Does not judge how the program ended: callers look at `exited` and `exit_code` themselves, as
// run_ip does.
Result<platform::ProcessOutcome> run_checked(const fs::path& program, std::vector<std::string> arguments,
                                             std::map<std::string, std::string> environment,
                                             std::chrono::milliseconds timeout) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.environment = std::move(environment);
  spec.capture_output = true;
  return platform::run_process(spec, timeout);
}

// Turns every end but exit code 0 into an error that carries what ip wrote to standard error, or
// "ip failed" when it wrote nothing.
Result<std::string> run_ip(std::vector<std::string> arguments) {
  const fs::path ip = find_program("ip");
  if (ip.empty()) return make_error("namespaces_refused", "no ip program");
  VX_ASSIGN_OR_RETURN(auto outcome, run_checked(ip, std::move(arguments), {}, std::chrono::seconds(10)));
  if (!outcome.exited || outcome.exit_code != 0) {
    return make_error("ip_failed", outcome.standard_error.empty() ? "ip failed" : outcome.standard_error);
  }
  return outcome.standard_output;
}

// Gives the first reason that applies, or an empty string when each step passed. The last step
// makes a real namespace, which `space` deletes again on return.
std::string check_namespaces() {
  if (::geteuid() != 0) return "namespaces need root";
  const fs::path unshare = find_program("unshare");
  if (unshare.empty()) return "no unshare program";
  auto probe = run_checked(unshare, {"-rn", "true"}, {}, std::chrono::seconds(10));
  if (!probe.ok()) return probe.error().message;
  if (!probe->exited || probe->exit_code != 0) return "unshare -rn true failed: " + probe->standard_error;
  auto space = TestNamespace::create("vxprobe");
  if (!space.ok()) return space.error().message;
  return {};
}

}  // namespace

// The local static runs the probe once per process; threads that call meanwhile wait for it, and
// later calls get the same answer even if the machine has changed.
std::string network_namespaces_refused() {
  static const std::string reason = check_namespaces();
  return reason;
}

// The pid keeps test programs running side by side apart, and the counter, shared by all stems,
// the namespaces of one program. In process 4242, a first DelayLink gives vxprobe4242-0 (the
// probe), vxnear4242-1 and vxfar4242-2.
Result<std::unique_ptr<TestNamespace>> TestNamespace::create(std::string_view stem) {
  static std::atomic<int> counter{0};
  std::string name = std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (auto made = run_ip({"netns", "add", name}); !made.ok()) {
    return make_error("namespaces_refused", "ip netns add failed: " + made.error().message);
  }
  // Owned from here on, so that a failure of the next step still deletes the namespace.
  std::unique_ptr<TestNamespace> space(new TestNamespace(name));
  VX_TRY(space->ip({"link", "set", "lo", "up"}));
  return space;
}

// A failed delete is dropped, as a destructor cannot report it. Deleting removes the name;
// processes still inside keep the namespace itself alive until they end.
TestNamespace::~TestNamespace() { (void)run_ip({"netns", "del", name_}); }

Result<std::string> TestNamespace::ip(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"-n", name_});
  return run_ip(std::move(arguments));
}

// `ip netns exec` enters the namespace and then becomes the program, so the exit code and output
// are the program's own. Unlike ip(), a nonzero exit code is not an error here.
Result<platform::ProcessOutcome> TestNamespace::run(const fs::path& program, std::vector<std::string> arguments,
                                                    std::map<std::string, std::string> environment,
                                                    std::chrono::milliseconds timeout) const {
  const fs::path ip = find_program("ip");
  arguments.insert(arguments.begin(), {"netns", "exec", name_, program.string()});
  return run_checked(ip, std::move(arguments), std::move(environment), timeout);
}

// Because ip replaces itself with the program, the pid and the parent-death signal that
// start_peer_process arranged carry over to the server.
Result<platform::ChildProcess> TestNamespace::start(const fs::path& program, std::vector<std::string> arguments,
                                                    const fs::path& folder) const {
  arguments.insert(arguments.begin(), {"netns", "exec", name_, program.string()});
  return start_peer_process(find_program("ip"), std::move(arguments), folder);
}

// Each error return lets `link` go, and its destructor undoes whatever was set up until then.
Result<std::unique_ptr<DelayLink>> DelayLink::start(Options options) {
  if (auto refused = network_namespaces_refused(); !refused.empty()) return make_error("namespaces_refused", refused);
  const fs::path python = find_program("python3");
  if (python.empty()) return make_error("namespaces_refused", "no python3 program");
  std::unique_ptr<DelayLink> link(new DelayLink);
  VX_ASSIGN_OR_RETURN(link->near_, TestNamespace::create("vxnear"));
  VX_ASSIGN_OR_RETURN(link->far_, TestNamespace::create("vxfar"));
  link->folder_.emplace("vx-delay-link");

  std::vector<std::string> arguments = {std::string(VANTORIX_PEERS_SOURCE_DIR) + "/delay_link.py",
                                        "--near", link->near_->path().string(),
                                        "--far", link->far_->path().string(),
                                        "--delay-ms", std::to_string(options.delay.count()),
                                        "--drop-syn-rate", std::to_string(options.drop_syn_rate),
                                        "--seed", std::to_string(options.seed)};
  // The flag is repeated for each port: 443 and 8443 give `--drop-syn-port 443 --drop-syn-port
  // 8443`.
  for (auto port : options.drop_syn_ports) {
    arguments.push_back("--drop-syn-port");
    arguments.push_back(std::to_string(port));
  }
  VX_ASSIGN_OR_RETURN(auto child, start_peer_process(python, std::move(arguments), link->folder_->path()));
  link->link_.emplace(std::move(child));

  // The devices exist once the program has opened them.
  bool ready = false;
  // `ip link show` fails for an unknown device, so its success is the test. Both ends must pass in
  // the same round, tried every 20 ms up to kPeerStartLimit.
  for (const auto give_up = std::chrono::steady_clock::now() + kPeerStartLimit;
       !ready && std::chrono::steady_clock::now() < give_up;) {
    ready = link->near_->ip({"link", "show", "vxn"}).ok() && link->far_->ip({"link", "show", "vxf"}).ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) return make_error("peer_setup_failed", "the delay link did not come up");
  const std::vector<std::pair<TestNamespace*, std::vector<std::string>>> steps = {
      {link->near_.get(), {"addr", "add", std::string(kNearAddress) + "/24", "dev", "vxn"}},
      {link->near_.get(), {"link", "set", "vxn", "up"}},
      {link->far_.get(), {"addr", "add", std::string(kFarAddress) + "/24", "dev", "vxf"}},
      {link->far_.get(), {"link", "set", "vxf", "up"}},
  };
  for (const auto& [space, step] : steps) VX_TRY(space->ip(step));
  return link;
}

// `fork` keeps socat accepting after the first connection, and `SYSTEM:true` runs a command that
// ends at once, which closes the connection it was started for.
Result<platform::ChildProcess> DelayLink::start_far_listener(std::uint16_t port, const fs::path& folder) {
  const fs::path socat = find_program("socat");
  if (socat.empty()) return make_error("peer_setup_failed", "no socat program");
  return far_->start(socat,
                     {"TCP-LISTEN:" + std::to_string(port) + ",bind=" + std::string(kFarAddress) + ",reuseaddr,fork",
                      "SYSTEM:true"},
                     folder);
}

// One loop both waits for the listener and samples: a failed connect reports 0 and is tried again.
// With `samples` 2, the outputs 0.000000, 0.041 and 0.040 give the times 41 and 40 and the result
// 40. `samples` must be at least 1, as the minimum of no times cannot be read.
Result<double> DelayLink::curl_connect_ms(std::uint16_t port, int samples) {
  const fs::path curl = find_program("curl");
  if (curl.empty()) return make_error("peer_setup_failed", "no curl program");
  const std::string url = "http://" + std::string(kFarAddress) + ":" + std::to_string(port) + "/";
  std::vector<double> times;
  for (const auto give_up = std::chrono::steady_clock::now() + kPeerStartLimit;
       static_cast<int>(times.size()) < samples && std::chrono::steady_clock::now() < give_up;) {
    VX_ASSIGN_OR_RETURN(auto timed, near_->run(curl, {"-s", "-o", "/dev/null", "--connect-timeout", "2", "-w",
                                                      "%{time_connect}", url}));
    // The exit code is not looked at: the listener closes without an HTTP reply, so curl fails
    // even when its connect time is good.
    const double seconds = std::strtod(timed.standard_output.c_str(), nullptr);
    if (seconds > 0) {
      times.push_back(seconds * 1000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the listener is not up yet
    }
  }
  if (static_cast<int>(times.size()) < samples) return make_error("peer_setup_failed", "curl never connected");
  return *std::min_element(times.begin(), times.end());
}

// The link program ends first, while its namespaces and folder still exist. Left to the members'
// own order, folder_ would go before link_.
DelayLink::~DelayLink() {
  link_.reset();
  far_.reset();
  near_.reset();
}

Result<std::unique_ptr<OutboundTrap>> OutboundTrap::start(const TestNamespace& space) {
  const fs::path python = find_program("python3");
  if (python.empty()) return make_error("peer_setup_failed", "no python3 program");
  std::unique_ptr<OutboundTrap> trap(new OutboundTrap);
  trap->folder_.emplace("vx-outbound-trap");
  const std::string log = (trap->folder_->path() / "packets.log").string();
  VX_ASSIGN_OR_RETURN(auto child, start_peer_process(python,
                                                     {std::string(VANTORIX_PEERS_SOURCE_DIR) + "/outbound_trap.py",
                                                      "--namespace", space.path().string(), "--device", "vxtrap",
                                                      "--log", log},
                                                     trap->folder_->path()));
  trap->trap_.emplace(std::move(child));
  bool ready = false;
  for (const auto give_up = std::chrono::steady_clock::now() + kPeerStartLimit;
       !ready && std::chrono::steady_clock::now() < give_up;) {
    ready = space.ip({"link", "show", "vxtrap"}).ok();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) return make_error("peer_setup_failed", "the outbound trap did not come up");
  // No link-local address: the kernel then sends no router solicitations of its own.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "vxtrap", "addrgenmode", "none"},
      {"addr", "add", "10.255.0.2/24", "dev", "vxtrap"},
      {"-6", "addr", "add", "fd00:255::2/64", "dev", "vxtrap", "nodad"},
      {"link", "set", "vxtrap", "up"},
      {"route", "add", "default", "dev", "vxtrap"},
      {"-6", "route", "add", "default", "dev", "vxtrap"},
  };
  // The order of the steps matters: addrgenmode must be set before the device comes up, and the
  // kernel refuses routes through a device that is down. `nodad` makes the IPv6 address usable at
  // once and avoids the probe packets of duplicate address detection.
  for (const auto& step : steps) VX_TRY(space.ip(step));
  return trap;
}

OutboundTrap::~OutboundTrap() = default;

// Reads the log afresh on each call, so later calls can list more; a log that does not exist yet
// gives an empty list.
std::vector<std::string> OutboundTrap::packets() const {
  std::vector<std::string> lines;
  std::istringstream text(read_text_file(folder_->path() / "packets.log"));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool inside_test_namespace() { return std::getenv(std::string(kInsideVariable).c_str()) != nullptr; }

Result<platform::ProcessOutcome> run_self_inside(const TestNamespace& space, std::string_view filter,
                                                 std::map<std::string, std::string> environment,
                                                 std::chrono::milliseconds timeout) {
  std::error_code error;
  // Resolved before the start: handed over unresolved, /proc/self/exe would mean ip by the time ip
  // executes it.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return make_error("self_unknown", error.message());
  environment[std::string(kInsideVariable)] = "1";
  return space.run(self, {"--gtest_filter=" + std::string(filter)}, std::move(environment), timeout);
}

}  // namespace vx::testing
