#include "host/startup.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "platform/process.h"
#include "runtime/bridge_session.h"
#include "runtime/service_install.h"
#include "testing/stand_in_service/harness.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

const std::filesystem::path kProgramFolder = std::filesystem::path(VANTORIX_BINARY_DIR) / "host";

TEST(ExitStopTest, AnswersByTheStopAndTheDeadline) {
  using namespace std::chrono_literals;
  using Deadline = std::chrono::steady_clock::time_point;
  EXPECT_EQ(stop_runtime_for_exit([](Deadline deadline) { return remaining_until(deadline) > 3000; }), ExitStop::kStopped);
  EXPECT_EQ(stop_runtime_for_exit([](Deadline) { return false; }), ExitStop::kFailed);
  EXPECT_EQ(stop_runtime_for_exit([](Deadline) -> bool { throw std::runtime_error("bridge fault"); }), ExitStop::kFailed);
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  EXPECT_EQ(stop_runtime_for_exit(
                [held](Deadline) {
                  held.wait();
                  return true;
                },
                50ms),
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
  EXPECT_EQ(stop_runtime_for_exit(stop_primary_runtime), ExitStop::kStopped);
}

TEST_F(ExitStopServiceTest, UnreachableServiceIsNotStopped) {
  service_->stop();
  EXPECT_NE(stop_runtime_for_exit(stop_primary_runtime), ExitStop::kStopped);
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

TEST_F(ProgramTest, MissingBundleFailsStartUpWithExitCodeOne) {
  vx::testing::TempDir folder("vx-program-folder");
  for (const char* file : {"VantorixApp", "module_host_bridge.js"}) {
    std::filesystem::copy_file(kProgramFolder / file, folder.path() / file);
  }
  auto outcome = platform::run_process(spec(folder.path() / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_NE(outcome->standard_error.find("[启动失败] cannot read the JavaScript bundle"), std::string::npos)
      << outcome->standard_error;
}

TEST_F(ProgramTest, FailingMigrationShowsItsMessageAndExitsWithOne) {
  vx::testing::TempDir folder("vx-program-folder");
  for (const char* file : {"VantorixApp", "module_host_bridge.js"}) {
    std::filesystem::copy_file(kProgramFolder / file, folder.path() / file);
  }
  std::filesystem::create_directories(folder.path() / "data");
  std::ofstream(folder.path() / "data/settings.json") << "*** not base64 ***";
  auto outcome = platform::run_process(spec(folder.path() / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_NE(outcome->standard_error.find("[Vantorix] 无法读取或迁移旧版用户数据"), std::string::npos)
      << outcome->standard_error;
  EXPECT_EQ(outcome->standard_output, "") << "no bundle runs";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config/com.vantorix.vip/Windows/manifest.json"));
}

TEST_F(ProgramTest, FailedRuntimeLoadIsKeptInTheStartUpFailureRecord) {
  auto logs = home_.path() / "data/com.vantorix.vip/logs";
  std::filesystem::create_directories(logs);
  environment_["VANTORIX_NODE"] = (home_.path() / "no-node").string();
  auto outcome = platform::run_process(spec(kProgramFolder / "VantorixApp"), std::chrono::seconds(60));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exit_code, 1);
  std::ifstream in(logs / "native-startup-failure.json");
  std::stringstream text;
  text << in.rdbuf();
  auto event = nlohmann::json::parse(text.str());
  EXPECT_EQ(event["phase"], "react_native_load");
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
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));

  auto second = platform::run_process(spec(kProgramFolder / "VantorixApp", {"\"myapp://second\""}), std::chrono::seconds(30));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_EQ(second->standard_output, "") << "a secondary starts no bundle";

  // The demo bundle ends the program once the forwarded URL has reached it.
  auto outcome = primary->wait_for(std::chrono::seconds(30));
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
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));
  ::kill(primary->pid(), SIGTERM);
  auto outcome = primary->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->exited);
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
}

}  // namespace
}  // namespace vx::host
