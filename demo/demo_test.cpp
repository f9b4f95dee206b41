// The demo as scripts/run runs it: vantorix_demo as a process of its own,
// with a temporary folder of the test's as TMPDIR and HOME, its transcript
// read step by step, what it leaves behind looked for afterwards.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/client/transport.h"
#include "common/crypto.h"
#include "diagnostics/bundle/archive_password.h"
#include "platform/process.h"
#include "testing/peers/netns.h"
#include "testing/peers/peers.h"

namespace vx::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDemo = VANTORIX_DEMO_PROGRAM;
const fs::path kSource = VANTORIX_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Processes whose command line or environment names `path`: everything the
// demo starts inherits its state folder in the environment.
std::vector<std::string> processes_naming(const fs::path& path) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* part : {"environ", "cmdline"}) {
      const std::string text = vx::testing::read_text_file(entry.path() / part);
      if (text.find(path.string()) != std::string::npos) {
        found.push_back(name + " " + vx::testing::read_text_file(entry.path() / "comm"));
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

// A run's world: TMPDIR and HOME of the test's own, nothing else of ours.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp());
    fs::create_directories(home());
  }
  fs::path temp() const { return dir_.path() / "tmp"; }
  fs::path home() const { return dir_.path() / "home"; }
  std::map<std::string, std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
            {"TMPDIR", temp().string()},                         {"HOME", home().string()}};
  }
  platform::ProcessSpec spec(std::vector<std::string> arguments) const {
    platform::ProcessSpec spec{kDemo, std::move(arguments)};
    spec.environment = environment();
    spec.clear_environment = true;
    spec.capture_output = true;
    return spec;
  }
  // The state folder the transcript names first.
  static fs::path state_of(const std::vector<std::string>& lines) {
    static const std::regex first(R"(^Vantorix demo: state folder (\S+) .*)");
    std::smatch match;
    if (lines.empty() || !std::regex_match(lines[0], match, first)) return {};
    return match[1].str();
  }
  // Nothing of the run may stay: no process, no file outside its folder
  // (and the folder itself only when kept).
  void expect_nothing_left(const fs::path& state, bool kept) const {
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(processes_naming(state), std::vector<std::string>{});
    EXPECT_EQ(entries_of(home()), std::vector<std::string>{}) << "outside the state folder";
    EXPECT_EQ(entries_of(temp()), kept ? std::vector<std::string>{state.filename().string()} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(state), kept);
  }

  vx::testing::TempDir dir_{"vx-demo-test"};
};

std::string transcript(const platform::ProcessOutcome& outcome) {
  return outcome.standard_output + "---- standard error:\n" + outcome.standard_error;
}

// The step line of `name` ("10/12 archive    368 ms  <text>"): its text, or
// nullopt when the transcript lacks it.
std::optional<std::string> step_text(const std::vector<std::string>& lines, int number, const std::string& name) {
  const std::regex step("^ *" + std::to_string(number) + "/12 " + name + " +(?:[0-9]+ ms)?  (.*)$");
  for (const auto& line : lines) {
    std::smatch match;
    if (std::regex_match(line, match, step)) return match[1].str();
  }
  return std::nullopt;
}

TEST_F(DemoTest, WalksTheWholeRoadAndLeavesOnlyItsFolder) {
  auto outcome = platform::run_process(spec({"--keep"}), 180s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  const std::string all = transcript(*outcome);
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 0) << all;
  const auto lines = lines_of(outcome->standard_output);
  const fs::path state = state_of(lines);
  ASSERT_FALSE(state.empty()) << all;
  EXPECT_EQ(state.parent_path(), temp());

  // The lines as the peers listen: the closed one must never be chosen.
  std::map<std::string, std::uint16_t> open_ports;
  std::string closed_line;
  {
    std::smatch match;
    ASSERT_TRUE(lines.size() > 1 && std::regex_match(lines[1], match, std::regex(R"(^Vantorix demo: on loopback: .*, lines (.*)$)")))
        << all;
    const std::string listed = match[1];
    const std::regex line(R"((?:^|, )([^,:]+) :([0-9]+)( \(closed\))?)");
    for (auto at = std::sregex_iterator(listed.begin(), listed.end(), line); at != std::sregex_iterator(); ++at) {
      if ((*at)[3].matched) {
        closed_line = (*at)[1];
      } else {
        open_ports[(*at)[1]] = static_cast<std::uint16_t>(std::stoi((*at)[2]));
      }
    }
    ASSERT_EQ(open_ports.size(), 3u) << listed;
    ASSERT_EQ(closed_line, "Hong Kong 1") << listed;
  }

  // Every step in its order, each with what a person wants to read.
  struct Step {
    int number;
    std::string name;
    std::string text;  // a regular expression of the whole text
  };
  const std::vector<Step> steps = {
      {1, "backend", R"(backend client ready, current domain http://127\.0\.0\.1:[0-9]+)"},
      {2, "sign-in", R"(signed in as ann@demo\.invalid \(user 42\))"},
      {3, "account", R"(ann \(ann@demo\.invalid\): VIP 2, paid, active until 2100-01-01, 1 GB of 100 GB used)"},
      {4, "lines", R"(4 lines in 2 regions: HK Hong Kong 1, Hong Kong 2; JP Tokyo 1, Tokyo 2)"},
      {5, "probe", R"(Hong Kong 1 unreachable, Hong Kong 2 [0-9.]+ ms, Tokyo 1 [0-9.]+ ms, Tokyo 2 [0-9.]+ ms; chosen (.+) \((HK|JP)\))"},
      {6, "compile", R"(region (HK|JP): [0-9.]+ KiB written to (/.+/config\.yaml))"},
      {7, "session", R"(kept in the encrypted store: user ann, line (.+), sign-in token \(not shown\))"},
      {8, "connect", R"(connected through the desktop service: HTTP proxy 127\.0\.0\.1:([0-9]+), SOCKS5 proxy 127\.0\.0\.1:([0-9]+))"},
      {9, "status", R"(running; traffic up 100 B, down 200 B; connectivity online \(42 ms\))"},
      {10, "archive", R"((/.+/diagnostics-latest\.7z), [0-9.]+ KiB \(partial, [0-9]+ sources missing or cut\))"},
      {11, "stop", R"(disconnected; the runtime is stopped)"},
      {12, "exit", R"(the road took [0-9.]+ s; VantorixApp closes)"},
  };
  std::map<std::string, std::smatch> seen;
  std::map<std::string, std::string> texts;
  std::size_t previous = 0;
  for (const auto& step : steps) {
    auto text = step_text(lines, step.number, step.name);
    ASSERT_TRUE(text.has_value()) << step.name << "\n" << all;
    texts[step.name] = *text;
    ASSERT_TRUE(std::regex_match(texts[step.name], seen[step.name], std::regex(step.text))) << step.name << ": " << *text;
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(*text) != std::string::npos;
    });
    EXPECT_GT(static_cast<std::size_t>(at - lines.begin()), previous) << step.name << " out of order";
    previous = static_cast<std::size_t>(at - lines.begin());
  }

  // The chosen line answered the probe, and it is the one the session keeps.
  const std::string chosen = seen["probe"][1];
  ASSERT_TRUE(open_ports.count(chosen)) << chosen << " is not a listening line";
  EXPECT_EQ(seen["session"][1].str(), chosen);
  EXPECT_EQ(seen["compile"][1].str(), chosen.rfind("Hong Kong", 0) == 0 ? "HK" : "JP");

  // The compiled configuration: the chosen line's region is the group the
  // core falls back over, and the listeners are the ports the service serves.
  const fs::path compiled = seen["compile"][2].str();
  EXPECT_EQ(compiled.string().rfind(state.string(), 0), 0u) << compiled;
  const std::string yaml = vx::testing::read_text_file(compiled);
  ASSERT_FALSE(yaml.empty()) << compiled;
  const std::smatch& connect = seen["connect"];
  EXPECT_EQ(yaml.rfind("# desktop-proxy-candidates: [{\"http\":" + connect[1].str() + ",\"socks5\":" + connect[2].str() +
                           "}]\n", 0),
            0u)
      << yaml.substr(0, 200);
  std::smatch group;
  ASSERT_TRUE(std::regex_search(yaml, group, std::regex("  - name: PROXY\n    type: fallback\n(?:    .*\n)*?    proxies:\n((?:      - \\S+\n)+)")))
      << yaml;
  const std::string members = group[1];
  EXPECT_EQ(std::count(members.begin(), members.end(), '\n'), 2) << "each region has two lines: " << members;
  for (const auto& [name, listening] : open_ports) {
    std::smatch proxy;
    ASSERT_TRUE(std::regex_search(yaml, proxy, std::regex("  - name: (vx-node-[0-9a-f]+)\n    type: ss\n    server: \"127\\.0\\.0\\.1\"\n    port: " + std::to_string(listening) + "\n")))
        << name << "\n" << yaml;
    const bool same_region = name.substr(0, 5) == chosen.substr(0, 5);
    EXPECT_EQ(members.find(proxy[1].str()) != std::string::npos, same_region) << name << " in " << members;
  }
  for (const auto& listener : {"    port: " + connect[1].str() + "\n", "    port: " + connect[2].str() + "\n"}) {
    EXPECT_NE(yaml.find(listener), std::string::npos) << listener << yaml;
  }

  // The archive was shown while it was made, and opens with the build's password.
  EXPECT_NE(all.find("      archive            collecting: "), std::string::npos) << all;
  const fs::path archive = seen["archive"][1].str();
  EXPECT_EQ(archive.string().rfind(state.string(), 0), 0u) << archive;
  const auto password = diagnostics::bundle::ArchivePassword::built_in();
  const auto tested = vx::testing::run_tool("7z", {"t", "-p" + std::string(password->text()), archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output << tested.standard_error;
  const auto listed = vx::testing::run_tool("7z", {"l", "-slt", "-p" + std::string(password->text()), archive.string()});
  EXPECT_NE(listed.standard_output.find("Path = manifest.json"), std::string::npos) << listed.standard_output;

  // The whole run's time and peak memory: the sum of the program's, its
  // runtime's and whatever else it started, each named.
  std::smatch last;
  ASSERT_TRUE(std::regex_match(lines.back(), last,
                               std::regex(R"(^Vantorix demo: done in ([0-9.]+) s from VantorixApp's start to its exit, )"
                                          R"(peak memory ([0-9.]+) MiB \(VantorixApp ([0-9.]+) MiB((?:, \S+ [0-9.]+ MiB)+)\); )"
                                          R"(state folder kept: (.+)$)")))
      << lines.back();
  EXPECT_GT(std::stod(last[1]), 0.0);
  EXPECT_GT(std::stod(last[3]), 1.0);
  double parts = std::stod(last[3]);
  bool runtime = false;
  const std::string others = last[4];
  const std::regex other(R"(, (\S+) ([0-9.]+) MiB)");
  for (auto at = std::sregex_iterator(others.begin(), others.end(), other); at != std::sregex_iterator(); ++at) {
    parts += std::stod((*at)[2]);
    runtime = runtime || ((*at)[1] == "node" && std::stod((*at)[2]) > 1.0);
  }
  EXPECT_TRUE(runtime) << "the bundle's runtime is counted: " << lines.back();
  EXPECT_NEAR(std::stod(last[2]), parts, 0.05 * 8) << "the total is the sum of its parts";
  EXPECT_EQ(last[5].str(), state.string());

  // Nothing secret is printed: the session token the backend gave, what the
  // user typed, the lines' passwords, the build's secrets.
  std::ifstream answer(kSource / "testing/peers/demo_answers/user.login.json");
  const std::string token = nlohmann::json::parse(answer)["result"]["token"];
  std::smatch typed;
  const std::string bundle = vx::testing::read_text_file(kSource / "host/Bundle/index.windows.bundle");
  ASSERT_TRUE(std::regex_search(bundle, typed, std::regex(R"(const demoSignIn = \{account: '[^']+', password: '([^']+)'\})")));
  const auto& secrets = api::client::payload_secrets();
  for (const std::string& secret : {token, typed[1].str(), std::string("demo-line-"), std::string(password->text()),
                                    hex_encode(secrets.secret_1), hex_encode(secrets.secret_2)}) {
    ASSERT_GE(secret.size(), 8u);
    EXPECT_EQ(all.find(secret), std::string::npos) << "printed: " << secret;
  }

  expect_nothing_left(state, /*kept=*/true);
}

TEST_F(DemoTest, StaysOnLoopback) {
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
  auto space = vx::testing::TestNamespace::create("vxdemo");
  ASSERT_TRUE(space.ok()) << space.error().message;
  auto trap = vx::testing::OutboundTrap::start(**space);
  ASSERT_TRUE(trap.ok()) << trap.error().message;

  auto outcome = (*space)->run(kDemo, {}, environment(), 180s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 0) << transcript(*outcome);
  const auto lines = lines_of(outcome->standard_output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Vantorix demo: done in ", 0), 0u) << transcript(*outcome);
  EXPECT_EQ((*trap)->packets(), std::vector<std::string>{}) << "tried to leave loopback";
  expect_nothing_left(state_of(lines), /*kept=*/false);
}

// A step that fails names itself with the module's code and message, the
// road stops there and the run ends non-zero, cleaned up all the same.
TEST_F(DemoTest, AFailedStepNamesItselfAndEndsNonZero) {
  const fs::path nowhere = dir_.path() / "no-service.sock";
  auto outcome = platform::run_process(spec({"--service", nowhere.string()}), 180s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 1) << transcript(*outcome);
  const auto lines = lines_of(outcome->standard_output);
  EXPECT_NE(lines.at(1).find("your desktop service at " + nowhere.string()), std::string::npos) << lines.at(1);
  const auto failed = step_text(lines, 8, "connect");
  ASSERT_TRUE(failed.has_value()) << transcript(*outcome);
  EXPECT_TRUE(std::regex_match(*failed, std::regex("FAILED SERVICE_UNAVAILABLE: .+"))) << *failed;
  EXPECT_FALSE(step_text(lines, 9, "status").has_value()) << "the road stops at the failed step";
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(^Vantorix demo: failed: a step failed; [0-9.]+ s .*, peak memory [0-9.]+ MiB .*)")))
      << lines.back();
  expect_nothing_left(state_of(lines), /*kept=*/false);
}

// A bundle of one's own runs on the same peers; its own FAILED step line
// fails the run as the demo road's would.
TEST_F(DemoTest, RunsABundleOfOnesOwn) {
  struct Case {
    std::string name;
    std::string said;
    int exit_code;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"passes", " 1/1 mine         1 ms  backend ${process.env.VANTORIX_DEMO_BACKEND}", 0, "Vantorix demo: done in "},
      {"fails", " 1/2 mine         1 ms  FAILED mine_failed: on purpose", 1, "Vantorix demo: failed: a step failed; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = dir_.path() / (c.name + ".js");
    ASSERT_TRUE(vx::testing::write_text_file(bundle, "const {NativeModules} = require('react-native');\n"
                                                     "console.log(`" + c.said + "`);\n"
                                                     "NativeModules.ExitAppCxx.exit();\n")
                    .ok());
    auto outcome = platform::run_process(spec({"--bundle", bundle.string()}), 180s);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome->exited && outcome->exit_code == c.exit_code) << transcript(*outcome);
    const auto lines = lines_of(outcome->standard_output);
    std::smatch backend;
    ASSERT_TRUE(lines.size() > 2 && std::regex_search(lines[1], backend, std::regex("backend (http://127\\.0\\.0\\.1:[0-9]+) ")))
        << transcript(*outcome);
    const std::string said = c.name == "passes" ? " 1/1 mine         1 ms  backend " + backend[1].str() : c.said;
    EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << transcript(*outcome);
    EXPECT_EQ(lines.back().rfind(c.last_line, 0), 0u) << lines.back();
    expect_nothing_left(state_of(lines), /*kept=*/false);
  }
}

// Each figure of the last line is its own process's peak: a bundle whose
// runtime holds far more than it did with nothing held raises the runtime's
// figure by what it holds and leaves the program's where it was. The two
// runs are compared, not a fixed figure: a sanitized program's own peak is
// larger than what the runtime holds here.
TEST_F(DemoTest, EachPeakIsItsOwnProcesses) {
  constexpr int kHeldMiB = 384;
  struct Peaks {
    double program = 0;
    double runtime = 0;
  };
  auto run_holding = [&](int mib) -> Peaks {
    const fs::path bundle = dir_.path() / ("holds-" + std::to_string(mib) + ".js");
    EXPECT_TRUE(vx::testing::write_text_file(bundle, "const {NativeModules} = require('react-native');\n"
                                                     "const held = Buffer.alloc(" + std::to_string(mib) +
                                                         " * 1024 * 1024, 1);\n"
                                                     "console.log(` 1/1 mine         1 ms  held ${held.length}`);\n"
                                                     "NativeModules.ExitAppCxx.exit();\n")
                    .ok());
    auto outcome = platform::run_process(spec({"--bundle", bundle.string()}), 180s);
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error().message;
      return {};
    }
    EXPECT_TRUE(outcome->exited && outcome->exit_code == 0) << transcript(*outcome);
    const auto lines = lines_of(outcome->standard_output);
    if (lines.empty()) {
      ADD_FAILURE() << transcript(*outcome);
      return {};
    }
    std::smatch last;
    const std::string line = lines.back();
    if (!std::regex_search(line, last,
                           std::regex(R"(peak memory [0-9.]+ MiB \(VantorixApp ([0-9.]+) MiB(?:, \S+ [0-9.]+ MiB)*?, node ([0-9.]+) MiB)"))) {
      ADD_FAILURE() << line;
      return {};
    }
    expect_nothing_left(state_of(lines), /*kept=*/false);
    return {std::stod(last[1]), std::stod(last[2])};
  };
  const Peaks idle = run_holding(0);
  const Peaks holding = run_holding(kHeldMiB);
  EXPECT_GE(holding.runtime - idle.runtime, kHeldMiB * 0.9) << "the runtime's figure misses what it held";
  EXPECT_LT(holding.program - idle.program, kHeldMiB / 2.0) << "the program's figure took in its runtime's";
}

// Ctrl-C reaches the demo alone; the program closes while the stand-in
// service still answers (its exit stop finds the runtime and stops it in
// time), then the peers end and the folder goes.
TEST_F(DemoTest, InterruptedItClosesInOrderAndLeavesNothing) {
  const fs::path bundle = dir_.path() / "stays.js";
  ASSERT_TRUE(vx::testing::write_text_file(bundle, R"JS(
const fs = require('fs');
const {NativeModules} = require('react-native');
const {NetworkRuntime} = NativeModules;
(async () => {
  const node = {type: 'ss', name: 'held', server: '127.0.0.1', port: 9, cipher: 'chacha20-ietf-poly1305', password: 'x'};
  const compiled = JSON.parse(await NetworkRuntime.compileVpnConfiguration(JSON.stringify({node, rules: ['MATCH,DIRECT']})));
  await NetworkRuntime.startVpn(compiled.yaml, 'smart', 'none', false, '');
  fs.writeFileSync(process.env.HOME + '/connected', '');
  setInterval(() => {}, 1000);
})();
)JS")
                  .ok());
  auto started = platform::ChildProcess::start(spec({"--bundle", bundle.string()}));
  ASSERT_TRUE(started.ok()) << started.error().message;
  platform::ChildProcess demo = std::move(started).value();
  fs::path state;
  for (;;) {
    const auto names = entries_of(temp());
    if (names.size() == 1 && fs::exists(temp() / names[0] / "home" / "connected")) {
      state = temp() / names[0];
      break;
    }
    auto early = demo.wait_for(20ms);
    if (early.ok()) FAIL() << "the demo ended before the bundle connected: " << transcript(*early);
    ASSERT_EQ(early.error().code, "timeout") << early.error().message;
  }
  ASSERT_GT(demo.pid(), 0);
  ASSERT_EQ(::kill(demo.pid(), SIGINT), 0);
  auto outcome = demo.wait_for(60s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->exited && outcome->exit_code == 128 + SIGINT) << transcript(*outcome);
  const auto lines = lines_of(outcome->standard_output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Vantorix demo: interrupted (Interrupt) after ", 0), 0u) << lines.back();
  EXPECT_EQ(outcome->standard_error.find("VPN stop failed"), std::string::npos) << outcome->standard_error;
  expect_nothing_left(state, /*kept=*/false);
}

}  // namespace
}  // namespace vx::demo
