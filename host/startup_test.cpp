#include "host/startup.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "diagnostics/early_startup.h"
#include "host/migration.h"
#include "modules/device_identity.h"
#include "common/native_string.h"
#include "platform/process.h"
#include "runtime/bridge.h"
#include "runtime/bridge_session.h"
#include "runtime/service_install.h"
#include "selection/ping/ping_test_support.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

const std::filesystem::path kProgramFolder = std::filesystem::path(VANTORIX_BINARY_DIR) / "host";

// Puts the program and its bridge in a folder of the case's own, the bundle
// too when asked. The program is linked, not copied, where the folder is on
// the build's file system: the sanitizer build is most of a gigabyte, and
// cases run side by side on a small disk.
void place_program(const std::filesystem::path& folder, bool with_bundle) {
  std::error_code linked;
  std::filesystem::create_hard_link(kProgramFolder / "VantorixApp", folder / "VantorixApp", linked);
  if (linked) std::filesystem::copy_file(kProgramFolder / "VantorixApp", folder / "VantorixApp");
  std::filesystem::copy_file(kProgramFolder / "module_host_bridge.js", folder / "module_host_bridge.js");
  if (with_bundle) {
    std::filesystem::copy(kProgramFolder / "Bundle", folder / "Bundle", std::filesystem::copy_options::recursive);
  }
}

TEST(ExitStopTest, AnswersByTheStopAndTheDeadline) {
  using namespace std::chrono_literals;
  using Deadline = std::chrono::steady_clock::time_point;
  const auto exit_deadline = [] { return std::chrono::steady_clock::now() + kExitDeadline; };
  EXPECT_EQ(stop_runtime_for_exit([](Deadline deadline) { return remaining_until(deadline) > 3000; }, exit_deadline()),
            ExitStop::kStopped);
  EXPECT_EQ(stop_runtime_for_exit([](Deadline) { return false; }, exit_deadline()), ExitStop::kFailed);
  EXPECT_EQ(stop_runtime_for_exit([](Deadline) -> bool { throw std::runtime_error("bridge fault"); }, exit_deadline()),
            ExitStop::kFailed);
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  EXPECT_EQ(stop_runtime_for_exit(
                [held](Deadline) {
                  vx::testing::wait_within_limit(held, "the release");
                  return true;
                },
                std::chrono::steady_clock::now() + 50ms),
            ExitStop::kTimedOut);
  release->set_value();
  EXPECT_EQ(remaining_until(std::chrono::steady_clock::now() - 1s), 0u) << "a passed deadline leaves nothing";
}

// The exit stop through the real bridge, against the stand-in desktop service.
class ExitStopServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::reset_session_for_testing();
    auto service = vx::testing::StandInService::start();
    ASSERT_TRUE(service.ok()) << service.error().message;
    service_.emplace(std::move(service).value());
    ::setenv("VEZER_UV_SERVICE_ENDPOINT", service_->socket_path().c_str(), 1);
    auto environment = bridge::default_bridge_environment();
    environment.service_digest = sha256_file_hex(vx::testing::StandInService::program()).value();
    bridge::set_bridge_environment(environment);
  }
  void TearDown() override { ::unsetenv("VEZER_UV_SERVICE_ENDPOINT"); }
  std::optional<vx::testing::StandInService> service_;
};

TEST_F(ExitStopServiceTest, NoRuntimeRunningCountsAsStoppedWithinTheDeadline) {
  EXPECT_EQ(stop_runtime_for_exit(stop_primary_runtime, std::chrono::steady_clock::now() + kExitDeadline),
            ExitStop::kStopped);
}

// How the desktop service's endpoint stands when the program closes: its
// socket file gone, left behind by a service that died (refused), or served
// by a listener whose backlog is full (busy).
enum class Endpoint { kAbsent, kRefused, kBusy };

class HeldEndpoint {
 public:
  HeldEndpoint(const std::filesystem::path& path, Endpoint kind) {
    if (kind == Endpoint::kRefused) return;  // the killed service's socket file stays
    std::filesystem::remove(path);
    if (kind == Endpoint::kAbsent) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~HeldEndpoint() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
};

// A connect window far past any deadline here: a stop that waited for an
// absent or busy service through it would hold the exit to its deadline.
void connect_for_an_hour() {
  auto environment = bridge::bridge_environment();
  environment.pipe_timing.connect_window = std::chrono::hours(1);
  bridge::set_bridge_environment(environment);
}

// The exit's wait gets the stop's own answer before its deadline: NOT_RUNNING
// (stopped) when no service is there; for a busy one, the failure its
// connect retries end with, a margin before the deadline, rather than the
// exit's time-out.
TEST_F(ExitStopServiceTest, NothingHeldAndNoServiceCountsAsStoppedByTheDeadline) {
  service_->stop();
  connect_for_an_hour();
  const struct {
    const char* name;
    Endpoint endpoint;
    ExitStop expected;
  } cases[] = {
      // In this order: the killed service's socket file is taken away after the first.
      {"refused", Endpoint::kRefused, ExitStop::kStopped},
      {"absent", Endpoint::kAbsent, ExitStop::kStopped},
      {"busy", Endpoint::kBusy, ExitStop::kFailed},
  };
  for (const auto& c : cases) {
    HeldEndpoint held(service_->socket_path(), c.endpoint);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    EXPECT_EQ(stop_runtime_for_exit(stop_primary_runtime, deadline), c.expected) << c.name;
  }
}

// Closing the program with no service running ends at once: the exit stop
// makes one attempt at an absent endpoint and takes NOT_RUNNING as stopped,
// whether or not this process held a runtime. The stop is given no deadline
// of its own, so only an exit that does not wait ends within the exit's.
TEST_F(ExitStopServiceTest, WithNoServiceTheExitStopEndsAtOnce) {
  const std::string config = "mixed-port: 17890\nproxies: []\n";
  for (const bool held_runtime : {false, true}) {
    for (const Endpoint endpoint : {Endpoint::kAbsent, Endpoint::kRefused}) {
      const std::string name = std::string(held_runtime ? "held" : "nothing held") +
                               (endpoint == Endpoint::kAbsent ? ", absent" : ", refused");
      auto service = vx::testing::StandInService::start();
      ASSERT_TRUE(service.ok()) << service.error().message;
      service_.emplace(std::move(service).value());
      ::setenv("VEZER_UV_SERVICE_ENDPOINT", service_->socket_path().c_str(), 1);
      bridge::reset_session_for_testing();
      connect_for_an_hour();
      if (held_runtime) {
        std::uint32_t status = 99;
        char* error = vezeruv_start(config.data(), config.size(), &status);
        ASSERT_EQ(error, nullptr) << error << " (" << status << ")";
      }
      service_->stop();
      HeldEndpoint held(service_->socket_path(), endpoint);
      EXPECT_EQ(stop_runtime_for_exit(
                    [](std::chrono::steady_clock::time_point) {
                      return stop_primary_runtime(std::chrono::steady_clock::time_point::max());
                    },
                    std::chrono::steady_clock::now() + kExitDeadline),
                ExitStop::kStopped)
          << name;
    }
  }
}

// A program run with its own per-user folders.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "runtime");
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    environment_ = {{"HOME", home_.path().string()},
                    {"XDG_RUNTIME_DIR", (home_.path() / "runtime").string()},
                    {"XDG_DATA_HOME", (home_.path() / "data").string()},
                    {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                    {"VANTORIX_REGISTRY_DIR", (home_.path() / "registry").string()},
                    {"LANG", "de_DE.UTF-8"}};
  }
  platform::ProcessSpec spec(std::filesystem::path program, std::vector<std::string> arguments = {}) {
    platform::ProcessSpec spec{std::move(program), std::move(arguments)};
    spec.environment = environment_;
    spec.capture_output = true;
    return spec;
  }

  vx::testing::TempDir home_{"vx-program"};
  std::map<std::string, std::string> environment_;
};

TEST_F(ProgramTest, RunsTheDemoBundleAndExitsCleanly) {
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("Vantorix demo bundle: language de-DE (DE)"), std::string::npos)
      << outcome->standard_output;
  // No service anywhere: the stop asks for one until just before the exit's
  // deadline and finds none, which counts as stopped: nothing to report.
  EXPECT_EQ(outcome->standard_error.find("VPN stop"), std::string::npos) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("connect button allow_connect"), std::string::npos) << outcome->standard_output;
  // The device modules in their slots: the clipboard's history lives under
  // the test's configuration folder.
  EXPECT_NE(outcome->standard_output.find(
                "Vantorix demo bundle: app name unknown, QR code 29x29, clipboard history \"Vantorix demo\", "
                "notifications granted"),
            std::string::npos)
      << outcome->standard_output;
}

// The demo bundle's connect through the NetworkRuntime module and the
// stand-in desktop service: compile, start, status, traffic, connectivity,
// reload, stop.
TEST_F(ProgramTest, TheDemoBundleConnectsThroughTheDesktopService) {
  auto service = vx::testing::StandInService::start();
  ASSERT_TRUE(service.ok()) << service.error().message;
  environment_["VEZER_UV_SERVICE_ENDPOINT"] = service->socket_path().string();
  environment_["VANTORIX_DEMO_CONNECT"] = "1";
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  const std::string& out = outcome->standard_output;
  for (const char* line : {"Vantorix demo bundle: running true", "Vantorix demo bundle: status {\"running\":true,",
                           "Vantorix demo bundle: traffic {\"up\":100,\"down\":200,",
                           "Vantorix demo bundle: connectivity {\"present\":true,\"state\":\"online\"",
                           "Vantorix demo bundle: reloaded", "Vantorix demo bundle: stopped, running false"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out << outcome->standard_error;
  }
  // The desktop proxy ports of the example reached the service.
  EXPECT_NE(out.find("\"ports\":{\"http\":7890,\"socks5\":7891"), std::string::npos) << out;
}

// What the headless screen showed, read back from the record the program
// leaves when its window closes.
nlohmann::json read_window_record(const std::filesystem::path& folder) {
  std::ifstream in(folder / "window.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST_F(ProgramTest, WindowAndSplashAreWhatTheHeadlessScreenShows) {
  auto screen = home_.path() / "screen";
  environment_["VANTORIX_WINDOW_RECORD"] = screen.string();
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("splash hidden"), std::string::npos) << outcome->standard_output;
  auto record = read_window_record(screen);
  EXPECT_EQ(record["title"], "Vantorix");
  EXPECT_EQ(record["dpi"], 96);
  // 400 x 780 inside a frame of 8, 31, 8 and 8, where the screen put it
  // (160, 120), which is inside the 1920 x 1040 work area.
  EXPECT_EQ(record["client"], nlohmann::json::parse(R"({"x":168,"y":151,"width":400,"height":780})"));
  EXPECT_EQ(record["window"], nlohmann::json::parse(R"({"x":160,"y":120,"width":416,"height":819})"));
  EXPECT_EQ(record["resizable"], false);
  EXPECT_EQ(record["maximizable"], false);
  EXPECT_EQ(record["minimizable"], true);
  EXPECT_EQ(record["icon"], 1008);
  EXPECT_EQ(record["destroyed"], true);

  // The demo bundle hides the splash with a fade: ten steps over 250 ms.
  const auto& overlay = record["overlay"];
  EXPECT_EQ(overlay["bounds"], record["client"]);
  EXPECT_EQ(overlay["visible"], false);
  ASSERT_EQ(overlay["fade"].size(), 10u) << overlay.dump();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(overlay["fade"][i], (nlohmann::json{{"atMs", 25 * (i + 1)}, {"alpha", 255 - 255 * (i + 1) / 10}}));
  }
  // Its last frame: the logo, read by python3-PIL, over white at ((400 - 288) / 2, (780 - 288) / 2).
  ASSERT_EQ(overlay["bitmap"], "overlay.png");
  const char* script = R"PY(
import sys
from PIL import Image, ImageChops
logo = Image.open(sys.argv[1]).convert("RGBA")
frame = Image.open(sys.argv[2]).convert("RGBA")
assert logo.size == (288, 288) and frame.size == (400, 780), (logo.size, frame.size)
expected = Image.new("RGBA", frame.size, (255, 255, 255, 255))
expected.alpha_composite(logo, (56, 246))
print(max(high for low, high in ImageChops.difference(expected, frame).getextrema()))
)PY";
  platform::ProcessSpec python{"/usr/bin/python3",
                               {"-c", script, (kProgramFolder / "resources/RCDATA/1009").string(),
                                (screen / "overlay.png").string()}};
  python.capture_output = true;
  auto compared = platform::run_process(python, std::chrono::seconds(60));
  ASSERT_TRUE(compared.ok());
  ASSERT_EQ(compared->exit_code, 0) << compared->standard_error;
  EXPECT_LE(std::stoi(compared->standard_output), 1) << "the largest channel difference from PIL's composite";
}

// A program folder with the program, its bridge and the bundle, and what the
// case puts there besides.
class ProgramFolderTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    place_program(folder_.path(), true);
  }
  std::filesystem::path log_folder() const { return home_.path() / "data/com.vantorix.vip/logs"; }
  // Every session log the runs wrote, one after the other.
  std::string session_logs() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(log_folder() / "sessions")) {
      if (entry.path().filename() != "app.log") continue;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  vx::testing::TempDir folder_{"vx-program-folder"};
};

TEST_F(ProgramFolderTest, MissingOrBrokenLogoLeavesTheProgramWithoutASplash) {
  auto logo = folder_.path() / "resources/RCDATA/1009";
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] {}, "no logo resource"},
      {[&] {
         std::filesystem::create_directories(logo.parent_path());
         std::ofstream(logo) << "\x89PNG\r\n\x1a\n and then nothing";
       },
       "a logo that does not decode"},
  };
  for (const auto& [prepare, what] : cases) {
    prepare();
    auto screen = home_.path() / "screen";
    environment_["VANTORIX_WINDOW_RECORD"] = screen.string();
    auto outcome = platform::run_process(spec(folder_.path() / "VantorixApp"), std::chrono::seconds(60));
    ASSERT_TRUE(outcome.ok()) << what;
    EXPECT_EQ(outcome->exit_code, 0) << what << outcome->standard_error;
    EXPECT_NE(outcome->standard_error.find("[RNBootSplash] Unable to decode the configured PNG resource.\n"),
              std::string::npos)
        << what << outcome->standard_error;
    EXPECT_NE(outcome->standard_output.find("splash was not shown"), std::string::npos) << what;
    auto record = read_window_record(screen);
    EXPECT_EQ(record["title"], "Vantorix") << what;
    EXPECT_EQ(record["overlay"]["created"], false) << what;
  }
}

// The bundle registers its components; the program starts the one named
// "VantorixReactNative" once the bundle's code has run, with empty initial
// properties, and no other. A bundle that registers its root under another
// name has nothing started, and says so.
TEST_F(ProgramFolderTest, TheRootComponentIsStartedByItsName) {
  struct Case {
    const char* what;
    const char* registered;  // the root's name in the bundle
    const char* out;         // what the run prints
    const char* err;
  };
  const Case cases[] = {
      {"the root's name", "VantorixReactNative",
       "root started after the code, props {}, keys Other,VantorixReactNative\n", ""},
      {"another name", "Vantorix",
       "", "[module host] the root component failed: E_APPLICATION_NOT_REGISTERED: the application "
           "\"VantorixReactNative\" is not registered (registered: \"Other\", \"Vantorix\")\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(folder_.path() / "Bundle/index.windows.bundle") << R"JS(
      const {AppRegistry, NativeModules} = require('react-native');
      let codeRan = false;
      const exit = () => NativeModules.ExitAppCxx.exit();
      AppRegistry.registerComponent('Other', () => () => console.log('the other component started'));
      const key = AppRegistry.registerComponent(process.env.ROOT_NAME, () => (props) => {
        console.log(`root started ${codeRan ? 'after' : 'before'} the code, props ${JSON.stringify(props)}, ` +
                    `keys ${AppRegistry.getAppKeys().sort()}`);
        exit();
      });
      if (key !== process.env.ROOT_NAME) console.log('registerComponent gave ' + key);
      codeRan = true;
      // Nothing else keeps the runtime up: it ends by itself when nothing is started.
    )JS";
    environment_["ROOT_NAME"] = c.registered;
    auto outcome = platform::run_process(spec(folder_.path() / "VantorixApp"), std::chrono::seconds(60));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->exit_code, 0) << c.what << ": " << outcome->standard_error;
    EXPECT_EQ(outcome->standard_output, c.out) << c.what;
    EXPECT_NE(outcome->standard_error.find(c.err), std::string::npos) << c.what << ": " << outcome->standard_error;
    EXPECT_EQ(outcome->standard_output.find("the other component"), std::string::npos) << c.what;
  }
}

// Work still running on the selection and ping queues when the bundle ends
// the program (a probe with a huge time limit, a connectivity check of 60 s,
// pings of billions of attempts) ends with it: the program does not wait for it.
TEST_F(ProgramFolderTest, RunningProbesAndPingsEndWithTheProgram) {
  ping::test::SilentPort silent;
  std::filesystem::create_directories(log_folder());
  std::ofstream(folder_.path() / "Bundle/index.windows.bundle") << R"JS(
    const {NativeModules, TurboModuleRegistry} = require('react-native');
    const {ExitAppCxx, NetworkInfo, TcpPingCxx} = NativeModules;
    const selection = TurboModuleRegistry.getEnforcing('ServerSelectionCxx');
    const port = Number(process.env.SILENT_PORT);
    const lines = [{id: 'l', name: 'l', ip: '127.0.0.1', port}];
    selection.probeLines(selection.createProbeRequest(), JSON.stringify({lines, sampleCount: 1, timeoutMs: 1e15}));
    NetworkInfo.checkTcpConnectivity(60000, ['127.0.0.1'], [port]);
    TcpPingCxx.startPing('127.0.0.1', port, 4294967295, 60000);
    TcpPingCxx.startBatchPing('b', [{ip: '127.0.0.1', port, count: 10000000, timeoutMs: 60000}], null);
    setTimeout(() => {
      console.log('all started');
      ExitAppCxx.exit();
    }, 500);
  )JS";
  environment_["SILENT_PORT"] = std::to_string(silent.port());
  const auto began = std::chrono::steady_clock::now();
  auto outcome = platform::run_process(spec(folder_.path() / "VantorixApp"), std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("all started"), std::string::npos) << outcome->standard_output;
  // The check alone would hold a worker for 60 s.
  EXPECT_LT(took, std::chrono::seconds(30)) << outcome->standard_error;
  // The modules' teardown stopped them all: no worker was left for the exit to wait on.
  const std::string logged = session_logs();
  EXPECT_NE(logged.find("\"component\":\"bootstrap\""), std::string::npos) << "the session log was written";
  EXPECT_EQ(logged.find("a module worker is still busy at the exit deadline"), std::string::npos) << logged;
}

// An exit stop that outlasts its deadline (the service holds the stop): the
// program ends with exit code 0 after 3.5 s and its debugger line, and the
// session log keeps what was queued, the time-out's own line among it, though
// the program ends without its exit handlers.
TEST_F(ProgramFolderTest, AnExitStopPastItsDeadlineKeepsTheSessionLog) {
  auto service = vx::testing::StandInService::start({"--fault", "stall", "--fault-operation", "stop", "--stall-ms", "30000"});
  ASSERT_TRUE(service.ok()) << service.error().message;
  std::filesystem::create_directories(log_folder());
  std::ofstream(folder_.path() / "Bundle/index.windows.bundle") << R"JS(
    const {NativeModules} = require('react-native');
    const {ExitAppCxx, NetworkRuntime} = NativeModules;
    (async () => {
      const compiled = JSON.parse(await NetworkRuntime.compileVpnConfiguration(JSON.stringify({
        node: {type: 'ss', name: 'n', server: '203.0.113.7', port: 8388, cipher: 'chacha20-ietf-poly1305', password: 'p'},
        rules: ['MATCH,DIRECT']})));
      await NetworkRuntime.startVpn(compiled.yaml, 'smart', 'none', false, '');
      console.log(`running ${await NetworkRuntime.isRunning()}`);
      ExitAppCxx.exit();
    })().catch((error) => { console.error(`failed ${error.code} ${error.message}`); ExitAppCxx.exit(); });
  )JS";
  environment_["VEZER_UV_SERVICE_ENDPOINT"] = service->socket_path().string();
  const auto began = std::chrono::steady_clock::now();
  auto outcome = platform::run_process(spec(folder_.path() / "VantorixApp"), std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  ASSERT_NE(outcome->standard_output.find("running true"), std::string::npos) << outcome->standard_output
                                                                                << outcome->standard_error;
  EXPECT_NE(outcome->standard_error.find("[Vantorix] VPN stop failed or exceeded the exit deadline.\n"),
            std::string::npos)
      << outcome->standard_error;
  EXPECT_GE(took, kExitDeadline) << "the stop was waited for";
  EXPECT_LT(took, std::chrono::seconds(25)) << "but no longer than its deadline (the stall is 30 s)";
  const std::string session_text = session_logs();
  EXPECT_NE(session_text.find("the proxy runtime's stop exceeded the exit deadline"), std::string::npos) << session_text;
}

TEST_F(ProgramTest, MissingBundleFailsStartUpWithExitCodeOne) {
  vx::testing::TempDir folder("vx-program-folder");
  place_program(folder.path(), false);
  auto outcome = platform::run_process(spec(folder.path() / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_NE(outcome->standard_error.find("[启动失败] cannot read the JavaScript bundle"), std::string::npos)
      << outcome->standard_error;
}

// Where the bundle lies is worked out under the start-up error guard: memory
// running out there is the error box's message, not a start-up that ends
// with no box at all.
TEST(BundleLocationTest, AFaultWhileItIsWorkedOutIsTheErrorBoxsMessage) {
  vx::testing::TempDir folder("vx-program-folder");
  std::filesystem::create_directories(folder.path() / "Bundle");
  std::ofstream(folder.path() / "Bundle/index.windows.bundle") << "0;";
  auto found = locate_bundle(folder.path());
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, folder.path() / "Bundle/index.windows.bundle");

  vx::testing::fail_allocation_after(0);
  auto faulted = locate_bundle(folder.path());
  vx::testing::fail_allocation_after(-1);
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().message, "std::bad_alloc");
}

TEST_F(ProgramTest, FailingMigrationShowsItsMessageAndExitsWithOne) {
  vx::testing::TempDir folder("vx-program-folder");
  place_program(folder.path(), false);
  std::filesystem::create_directories(home_.path() / "config/com.vantorix.vip");
  std::ofstream(home_.path() / "config/com.vantorix.vip/store.dat") << "{not json";
  auto outcome = platform::run_process(spec(folder.path() / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_NE(outcome->standard_error.find("[Vantorix] 无法读取或迁移旧版用户数据"), std::string::npos)
      << outcome->standard_error;
  EXPECT_EQ(outcome->standard_output, "") << "no bundle runs";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config/com.vantorix.vip/Windows/manifest.json"));
}

// The one session folder a run left under the logs root, and its lines after the header.
struct SessionLog {
  std::string id;
  std::string header;
  std::vector<std::string> lines;
};
SessionLog only_new_session(const std::filesystem::path& logs, const std::set<std::string>& before) {
  SessionLog out;
  for (const auto& entry : std::filesystem::directory_iterator(logs / "sessions")) {
    const auto name = entry.path().filename().string();
    if (before.count(name) == 0) {
      EXPECT_TRUE(out.id.empty()) << "one session per run";
      out.id = name;
    }
  }
  std::ifstream in(logs / "sessions" / out.id / "app.log");
  std::getline(in, out.header);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  return out;
}

// This build carries no legacy settings key: an earlier client's settings
// file cannot be read, so it stays as it is and the program starts all the same.
TEST_F(ProgramTest, ASettingsFileWithoutTheKeyIsLeftAndTheProgramStarts) {
  if (legacy_settings_key()) GTEST_SKIP() << "this build carries a legacy settings key";
  vx::testing::TempDir folder("vx-program-folder");
  place_program(folder.path(), true);
  std::filesystem::create_directories(folder.path() / "data");
  const std::string settings = "c2V0dGluZ3MgdGhhdCBvbmx5IHRoZSBrZXkgb3BlbnM=\r\n";
  std::ofstream(folder.path() / "data/settings.json") << settings;
  auto outcome = platform::run_process(spec(folder.path() / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("Vantorix demo bundle"), std::string::npos) << outcome->standard_output;
  // The warning comes after start-up bound the session log, so it is there.
  const auto session = only_new_session(home_.path() / "data/com.vantorix.vip/logs", {});
  EXPECT_EQ(std::count_if(session.lines.begin(), session.lines.end(),
                          [](const std::string& line) {
                            return line.find(" WARN ") != std::string::npos &&
                                   line.find("legacy settings file not migrated") != std::string::npos;
                          }),
            1);
  std::ifstream in(folder.path() / "data/settings.json");
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), settings);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "config/com.vantorix.vip/Windows/manifest.json"));
}

TEST_F(ProgramTest, FailedRuntimeLoadIsRecordedInTheSessionLog) {
  auto logs = home_.path() / "data/com.vantorix.vip/logs";
  std::filesystem::create_directories(logs);
  environment_["VANTORIX_NODE"] = (home_.path() / "no-node").string();
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  // The bound session log takes the failure. Its flush has 200 ms: on a
  // loaded machine it may run out, and then the failure record holds the
  // same event as well (the record's own rules are EarlyStartupTest's).
  const auto record_path = logs / "native-startup-failure.json";
  if (std::filesystem::exists(record_path)) {
    std::ifstream record_file(record_path);
    const auto record = nlohmann::json::parse(record_file, nullptr, false);
    EXPECT_EQ(record.is_discarded() ? nlohmann::json() : record["phase"], "react_native_load") << record;
  }
  auto session = only_new_session(logs, {});
  bool found = false;
  for (const auto& line : session.lines) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event["ctx"]["phase"] != "react_native_load") continue;
    found = true;
    EXPECT_EQ(event["level"], "ERROR");
    EXPECT_EQ(event["ctx"]["outcome"], "failed");
    EXPECT_EQ(event["ctx"]["errorDomain"], "io");
    EXPECT_EQ(event["ctx"]["errorCode"], ENOENT);
  }
  EXPECT_TRUE(found);
}

// A run on a temporary data folder: its start-up events go into
// sessions/<app session id>/app.log (each line read by jq), earlier files a
// week old are pruned and an oversized earlier-layout file is capped.
TEST_F(ProgramTest, StartUpEventsGoIntoTheSessionLogWhichIsPrunedAndCapped) {
  const auto logs = home_.path() / "data/com.vantorix.vip/logs";
  const std::string earlier = "7d2f9e10-3c4b-4a5d-8e6f-1a2b3c4d5e6f";
  std::filesystem::create_directories(logs / "sessions" / earlier);
  const auto week_old = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() - std::chrono::hours(24 * 8)).time_since_epoch());
  std::ofstream(logs / "sessions" / earlier / "app.log")
      << "FILE_LOG_SEGMENT " << earlier << " " << week_old.count() << "\nold line\n";
  std::ofstream(logs / "app.log.1") << "young earlier-layout file\n";
  {
    std::ofstream big(logs / "app.log", std::ios::binary);
    for (int i = 0; i < 120000; ++i) big << "earlier layout line " << i << "\n";
  }
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;

  EXPECT_FALSE(std::filesystem::exists(logs / "sessions" / earlier)) << "pruned, then its empty folder removed";
  EXPECT_TRUE(std::filesystem::exists(logs / "app.log.1"));
  std::ifstream capped(logs / "app.log", std::ios::binary);
  std::string first;
  std::getline(capped, first);
  EXPECT_EQ(first, "[file-log legacy truncated]");
  EXPECT_LE(std::filesystem::file_size(logs / "app.log"), 2097152u);

  auto session = only_new_session(logs, {});
  ASSERT_EQ(session.id.size(), 36u);
  EXPECT_TRUE(session.header.starts_with("FILE_LOG_SEGMENT " + session.id + " ")) << session.header;
  std::string events;
  for (const auto& line : session.lines) {
    if (line.starts_with("{")) events += line + "\n";
  }
  auto checked = testing::run_tool(
      "jq", {"-r", "select(.ctx.component == \"bootstrap\") | [.ctx.phase, .ctx.outcome, .ctx.appSessionId] | join(\" \")"},
      events);
  ASSERT_EQ(checked.exit_code, 0) << checked.standard_error << events;
  EXPECT_NE(checked.standard_output.find("diagnostic_writer success " + session.id + "\n"), std::string::npos)
      << checked.standard_output;
  EXPECT_NE(checked.standard_output.find("react_native_activate success " + session.id + "\n"), std::string::npos)
      << checked.standard_output;
}

// Steps 4 to 6 succeed on a temporary data folder: the session log opens, the
// snapshot providers register and the install registration reaches the
// local diagnostics and the upload layer.
TEST_F(ProgramTest, TheDiagnosticsStepsFourToSixSucceed) {
  const auto logs = home_.path() / "data/com.vantorix.vip/logs";
  std::filesystem::create_directories(logs);
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_EQ(outcome->standard_error.find("application startup continues"), std::string::npos) << outcome->standard_error;
  auto session = only_new_session(logs, {});
  std::map<std::string, std::string> outcomes;
  for (const auto& line : session.lines) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || !event["ctx"].is_object()) continue;
    const auto& ctx = event["ctx"];
    if (ctx.value("component", "") != "bootstrap" || !ctx["phase"].is_string()) continue;
    outcomes[ctx["phase"].get<std::string>()] = ctx.value("outcome", "");
  }
  for (const char* step : {"diagnostic_writer", "system_snapshot_register", "diagnostic_sources_register"}) {
    EXPECT_EQ(outcomes[step], "success") << step;
  }
  EXPECT_FALSE(std::filesystem::exists(logs / "native-startup-failure.json"));
}

// Steps 4 to 6 failing: each writes its debugger line and start-up goes on
// to the window and the bundle. Without a home folder the logs root and the
// session log have nowhere to live, and the sources find no root to register.
TEST_F(ProgramTest, FailedDiagnosticsStepsAreReportedAndStartUpGoesOn) {
  environment_.erase("HOME");
  environment_.erase("XDG_DATA_HOME");
  auto screen = home_.path() / "screen";
  environment_["VANTORIX_WINDOW_RECORD"] = screen.string();
  environment_["PATH"] = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  auto without_home = spec(kProgramFolder / "VantorixApp");
  without_home.clear_environment = true;
  auto outcome = platform::run_process(without_home, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  const std::string& err = outcome->standard_error;
  const auto log_line = err.find("[Vantorix] Native diagnostic log initialization failed; application startup continues.\n");
  const auto sources_line =
      err.find("[Vantorix] Native diagnostic sources registration failed; application startup continues.\n");
  ASSERT_NE(log_line, std::string::npos) << err;
  ASSERT_NE(sources_line, std::string::npos) << err;
  EXPECT_LT(log_line, sources_line) << "in step order";
  EXPECT_NE(outcome->standard_output.find("Vantorix demo bundle: language"), std::string::npos) << "the bundle ran";
  EXPECT_EQ(read_window_record(screen)["title"], "Vantorix");
}

// The same branch for all three steps, on entries that all refuse: three
// lines in step order.
TEST(StartupDiagnosticsTest, EveryRegistrationThatFailsWritesItsLine) {
  DiagnosticsEntries refusing;
  refusing.set_root = [](const char*, std::size_t) { return 3; };
  refusing.open_log = [](const char*) { return 7; };
  refusing.register_snapshot_provider = [] { return 5; };
  refusing.register_install = [](const char*, std::size_t) { return 9; };
  ::testing::internal::CaptureStderr();
  register_startup_diagnostics(refusing, "/nonexistent-local", "/nonexistent-program", diagnostics::monotonic_ms());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Vantorix] Native diagnostic log initialization failed; application startup continues.\n"
            "[Vantorix] Native system snapshot registration failed; application startup continues.\n"
            "[Vantorix] Native diagnostic sources registration failed; application startup continues.\n");
}

// A step that fails by a system error records its category's kind and its
// value, whichever library raised it; any other fault is unknown.
TEST(RecordedStepTest, ASystemErrorIsRecordedWithItsKindAndCode) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* domain;
    std::optional<int> code;
  } const cases[] = {
      {"standard, system", [] { throw std::system_error(EAGAIN, std::system_category()); }, "win32", EAGAIN},
      {"standard, generic", [] { throw std::system_error(EACCES, std::generic_category()); }, "io", EACCES},
      {"file system",
       [] { throw std::filesystem::filesystem_error("x", std::error_code(ENOENT, std::generic_category())); }, "io",
       ENOENT},
      {"boost", [] { throw boost::system::system_error(EAGAIN, boost::system::system_category(), "epoll"); },
       "win32", EAGAIN},
      {"no system error", [] { throw std::runtime_error("x"); }, "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    diagnostics::reset_early_records_for_testing();
    vx::testing::TempDir root("vx-recorded-step");
    const std::string text = root.path().string();
    ASSERT_EQ(::diagnostics_early_set_root(text.data(), text.size()), 0);
    EXPECT_ANY_THROW(run_recorded_step(diagnostics::StartupStep::kReactNativeBuild, diagnostics::monotonic_ms(),
                                       c.raise))
        << c.name;
    const auto record = nlohmann::json::parse(vx::testing::read_text_file(root.path() / "native-startup-failure.json"));
    EXPECT_EQ(record["phase"], "react_native_build") << c.name;
    EXPECT_EQ(record["errorDomain"], c.domain) << c.name;
    EXPECT_EQ(record.value("errorCode", nlohmann::json()), c.code ? nlohmann::json(*c.code) : nlohmann::json())
        << c.name;
  }
  diagnostics::reset_early_records_for_testing();
}

// A desktop without a notification area: the tray registration answers
// false, its line is written, and the program runs without a tray icon.
TEST_F(ProgramTest, ATrayThatCannotBeRegisteredIsReportedAndStartUpGoesOn) {
  environment_["VANTORIX_TRAY"] = "none";
  auto screen = home_.path() / "screen";
  environment_["VANTORIX_WINDOW_RECORD"] = screen.string();
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_error.find("[DesktopLifecycle] Tray registration failed.\n"), std::string::npos)
      << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("Vantorix demo bundle: language"), std::string::npos);
  auto record = read_window_record(screen);
  EXPECT_EQ(record["trayIcon"], false) << record.dump();
  EXPECT_EQ(record["title"], "Vantorix");
}

// Only a hand-over to a running primary ends quietly: a gate that cannot be
// claimed at all is reported and ends the program with an error.
TEST_F(ProgramTest, AGateThatCannotBeClaimedIsReported) {
  auto logs = home_.path() / "data/com.vantorix.vip/logs";
  std::filesystem::create_directories(logs);
  environment_["XDG_RUNTIME_DIR"] = (home_.path() / "no-such-folder").string();
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp", {"myapp://lost"}), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  // The exit code, the one line and the silent bundle show that the start
  // ended at the gate; how long that took depends on the machine's load.
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_EQ(outcome->standard_output, "") << "no bundle runs";
  const std::string lock = (home_.path() / "no-such-folder/AppOpen.VantorixApp.lock").string();
  EXPECT_EQ(outcome->standard_error, "[Vantorix] The single-instance gate cannot be claimed: cannot open " + lock +
                                         ": No such file or directory\n");
  std::ifstream in(logs / "native-startup-failure.json");
  std::stringstream text;
  text << in.rdbuf();
  auto event = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << text.str();
  EXPECT_EQ(event["phase"], "single_instance_gate");
  EXPECT_EQ(event["outcome"], "failed");
  EXPECT_EQ(event["errorDomain"], "io");
  EXPECT_EQ(event["errorCode"], ENOENT);
}

TEST_F(ProgramTest, SecondStartHandsItsUrlToTheRunningProgram) {
  environment_["VANTORIX_DEMO_STAY"] = "1";
  environment_["VANTORIX_DEMO_EXIT_AFTER_URL"] = "1";
  auto primary = platform::ChildProcess::start(spec(kProgramFolder / "VantorixApp", {"myapp://first"}));
  ASSERT_TRUE(primary.ok());
  auto socket = home_.path() / "runtime/AppOpen.Msg.VantorixApp";
  while (!std::filesystem::exists(socket)) {
    auto ended = primary->wait_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ended.ok()) << "the first program ended before it took the claim";
  }

  auto second = platform::run_process(spec(kProgramFolder / "VantorixApp", {"\"myapp://second\""}), std::chrono::seconds(120));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->standard_output, "") << "a secondary starts no bundle";

  // The demo bundle ends the program once the forwarded URL has reached it.
  auto outcome = primary->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_NE(outcome->standard_output.find("launch URL \"myapp://first\""), std::string::npos) << outcome->standard_output;
  EXPECT_NE(outcome->standard_output.find("launch URL \"myapp://second\""), std::string::npos) << outcome->standard_output;
}

TEST_F(ProgramTest, SessionEndClosesTheWindowAndTheProgramEndsCleanly) {
  environment_["VANTORIX_DEMO_STAY"] = "1";
  auto primary = platform::ChildProcess::start(spec(kProgramFolder / "VantorixApp"));
  ASSERT_TRUE(primary.ok());
  auto socket = home_.path() / "runtime/AppOpen.Msg.VantorixApp";
  while (!std::filesystem::exists(socket)) {
    auto ended = primary->wait_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ended.ok()) << "the first program ended before it took the claim";
  }
  ::kill(primary->pid(), SIGTERM);
  auto outcome = primary->wait_for(std::chrono::seconds(120));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->exited);
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
}

TEST(PackageProviderTest, TheWebViewsTakeTheirSlots) {
  int attributed_calls = 0;
  modules::ModuleRegistry registry;
  const modules::PackageProvider attributed = [&attributed_calls](modules::PackageBuilder&) { ++attributed_calls; };
  std::vector<modules::PackageProvider> providers{comp_react_package_provider(attributed)};
  add_module_package_providers(providers, MigrationResult{"", "device-from-migration"}, attributed);
  EXPECT_EQ(modules::preset_device_id(), "device-from-migration") << "handed over before the providers run";
  registry.add_packages(providers);
  std::vector<std::string> views;
  for (const auto& component : registry.view_components()) views.push_back(component.name);
  // 2 registers the indicator, 15 "WebView2", 20 the QR code view, 25 and 26
  // the page views, last of all.
  EXPECT_EQ(views, (std::vector<std::string>{"RNIndicator", "WebView2", "QrcodeNativeView", "RizavBypassWebView",
                                             "RizavProxyWebView"}));
  for (const auto* name : {"WebView2", "RizavBypassWebView", "RizavProxyWebView"}) {
    const auto* component = registry.find_view_component(name);
    ASSERT_NE(component, nullptr) << name;
    EXPECT_TRUE(component->handlers.initialize && component->handlers.create_props && component->handlers.custom_command)
        << name;
  }
  // Slots 2, 4, 11, 17 (the top-up reminder), 18 (the updater's modules), 22 and 24.
  EXPECT_EQ(attributed_calls, 7);
  ASSERT_NE(registry.find_module("NetworkRuntime"), nullptr);
  ASSERT_NE(registry.find_module("UserInfoCxx"), nullptr);
  // Slot 13 sits between the payment module (12) and the runtime (14).
  std::vector<std::string> names;
  for (const auto& module : registry.modules()) names.push_back(module.name);
  const auto position = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(position("PaymentServerCxx"), position("UserInfoCxx"));
  EXPECT_LT(position("UserInfoCxx"), position("NetworkRuntime"));
  ASSERT_NE(registry.find_module("FileManagerCxx"), nullptr);
  // 8, the diagnostic kit's provider, registers the attributed modules.
  ASSERT_NE(registry.find_module("DiagnosticKitCxx"), nullptr);
}

}  // namespace
}  // namespace vx::host
