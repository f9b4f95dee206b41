#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "platform/process.h"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTool = fs::path(VANTORIX_BINARY_DIR) / "bin" / "vantorix-service-control";

// Drives the control tool against a private state folder; every service the
// test started is stopped at the end.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vx-services-XXXXXX";
    root_ = ::mkdtemp(pattern);
    state_ = root_ / "state";
  }
  void TearDown() override {
    ServiceManager manager(state_);
    for (const auto& name : started_) {
      if (manager.request_stop(name).ok()) {
        auto s = manager.query(name);
        if (s.ok() && s->pid != 0) wait_for_process_exit(s->pid, 5s);
      }
    }
    fs::remove_all(root_);
  }
  ProcessOutcome tool(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.program = kTool;
    spec.arguments = args;
    spec.environment = {{"VANTORIX_SERVICE_STATE_DIR", state_.string()}};
    spec.capture_output = true;
    auto r = run_process(spec, 30s);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : ProcessOutcome{};
  }
  void create_sleeper(const std::string& name) {
    ASSERT_EQ(tool({"create", name, "binPath=", "\"/bin/sleep\" 1000", "start=", "auto", "DisplayName=", name})
                  .exit_code,
              0);
    started_.push_back(name);
  }
  ServiceControlOutput query(const std::string& name) {
    return parse_service_control_output(tool({"query", name}).standard_output);
  }
  // The service's process once it runs as another than `other`. A start
  // returns before the process is there (the query says PID 0 until then),
  // and a signal to 0 would go to the test's own process group.
  std::optional<pid_t> running_pid(const std::string& name, std::optional<pid_t> other = std::nullopt) {
    for (int i = 0; i < 250; ++i) {
      auto q = query(name);
      if (q.state == 4u && q.pid && *q.pid > 0 && q.pid != other) return q.pid;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  fs::path root_, state_;
  std::vector<std::string> started_;
};

TEST_F(ServiceManagerTest, RegisterStartQueryStop) {
  create_sleeper("svc");
  auto q = query("svc");
  EXPECT_EQ(q.state, 1u);
  auto started = tool({"start", "svc"});
  ASSERT_EQ(started.exit_code, 0) << started.standard_output;
  q = query("svc");
  ASSERT_EQ(q.state, 4u);
  ASSERT_TRUE(q.pid && *q.pid > 0);
  EXPECT_TRUE(process_alive(*q.pid));
  EXPECT_EQ(q.executable, fs::canonical("/bin/sleep").string());

  auto again = parse_service_control_output(tool({"start", "svc"}).standard_output);
  EXPECT_EQ(again.error, kServiceErrorAlreadyRunning);

  const pid_t pid = *q.pid;
  auto stopped = tool({"stop", "svc"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.standard_output;
  EXPECT_TRUE(wait_for_process_exit(pid, 5s));
  for (int i = 0; i < 100 && query("svc").state != 1u; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(query("svc").state, 1u);
  EXPECT_EQ(parse_service_control_output(tool({"stop", "svc"}).standard_output).error, kServiceErrorNotActive);
}

TEST_F(ServiceManagerTest, FailureActionsRestartAfterTheirDelay) {
  create_sleeper("crashy");
  ASSERT_EQ(tool({"failure", "crashy", "reset=", "86400", "actions=", "restart/300/restart/300/none/0"}).exit_code, 0);
  ASSERT_EQ(tool({"start", "crashy"}).exit_code, 0);
  const auto first = running_pid("crashy");
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(query("crashy").state, 1u);  // stopped while the delay runs
  const auto second = running_pid("crashy", first);
  ASSERT_TRUE(second) << "not restarted";
  ::kill(*second, SIGKILL);
  const auto third = running_pid("crashy", second);
  ASSERT_TRUE(third);
  // The third failure's action is none: the service stays stopped.
  ::kill(*third, SIGKILL);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(query("crashy").state, 1u);
}

TEST_F(ServiceManagerTest, ErrorsCarryThePlatformNumbers) {
  struct Case {
    std::vector<std::string> args;
    int error;
  };
  create_sleeper("present");
  const std::vector<Case> table = {
      {{"query", "absent"}, kServiceErrorDoesNotExist},
      {{"start", "absent"}, kServiceErrorDoesNotExist},
      {{"config", "absent", "start=", "auto"}, kServiceErrorDoesNotExist},
      {{"description", "absent", "text"}, kServiceErrorDoesNotExist},
      {{"create", "present", "binPath=", "/bin/true"}, kServiceErrorExists},
      {{"create", "bad/name", "binPath=", "/bin/true"}, kServiceErrorInvalidName},
      {{"create", "x", "start=", "sometimes", "binPath=", "/bin/true"}, kServiceErrorInvalidParameter},
      {{"failure", "present", "actions=", "reboot/10"}, kServiceErrorInvalidParameter},
      {{"config", "present", "binPath="}, kServiceErrorInvalidParameter},
  };
  for (const auto& c : table) {
    auto r = tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(parse_service_control_output(r.standard_output).error, c.error) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(ServiceManagerTest, AProgramThatCannotRunFailsTheStart) {
  ASSERT_EQ(tool({"create", "broken", "binPath=", "/nonexistent/program --x"}).exit_code, 0);
  auto r = tool({"start", "broken"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(parse_service_control_output(r.standard_output).error, kServiceErrorStartFailed);
  EXPECT_EQ(query("broken").state, 1u);
}

TEST_F(ServiceManagerTest, ConfigChangesOnlyWhatItNames) {
  create_sleeper("cfg");
  ASSERT_EQ(tool({"description", "cfg", "Brand network service."}).exit_code, 0);
  ASSERT_EQ(tool({"config", "cfg", "binPath=", "\"/bin/sleep\" 5", "start=", "demand"}).exit_code, 0);
  ServiceManager manager(state_);
  auto config = manager.config("cfg");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->command_line, "\"/bin/sleep\" 5");
  EXPECT_EQ(config->display_name, "cfg");
  EXPECT_EQ(config->description, "Brand network service.");
  EXPECT_FALSE(config->auto_start);

  // Any text survives the store; a change that fails leaves the registration as it was.
  const std::string odd = "\"/bin/sleep\" \"line\nbreak\\\\n\r\" x";
  ASSERT_TRUE(manager.change_config("cfg", [&](ServiceConfig& c) {
    c.command_line = odd;
    return ok_status();
  }).ok());
  auto failed = manager.change_config("cfg", [](ServiceConfig& c) -> Status {
    c.command_line = "half-done";
    return make_error("invalid_parameter", "refused");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(manager.config("cfg")->command_line, odd);
  EXPECT_EQ(manager.config("cfg")->description, "Brand network service.");
}

TEST(ServiceControlOutputTest, ReadsFieldsNotWords) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> state;
    std::optional<int> error;
  };
  const std::vector<Case> table = {
      {"SERVICE_NAME: RUNNING\n        STATE              : 1  STOPPED\n", 1u, std::nullopt},
      {"        STATE              : 4  RUNNING\r\n", 4u, std::nullopt},
      {"STATE : 4 RUNNING", 4u, std::nullopt},
      {"[SC] StartService FAILED 1053:\n\nerror 1056 mentioned in text\n", std::nullopt, 1053},
      {"[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n", std::nullopt, 1056},
      {"DESCRIPTION: STATE : 4 RUNNING\n", std::nullopt, std::nullopt},
      {"        STATE              : x  RUNNING\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : table) {
    auto out = parse_service_control_output(c.text);
    EXPECT_EQ(out.state, c.state) << c.text;
    EXPECT_EQ(out.error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vx::platform
