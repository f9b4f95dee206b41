#include "platform/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "common/unique_fd.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "testing/peers/temp_dir.h"
#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTool = fs::path(VANTORIX_BINARY_DIR) / "bin" / "vantorix-service-control";

// Drives the control tool against a private state folder; every service the
// test started is stopped at the end.
class ServiceManagerTest : public ::testing::Test {
 protected:
  // The supervisors go too: one may still be writing its last events.
  void TearDown() override {
    ServiceManager manager(state_);
    for (const auto& name : started_) {
      const pid_t supervisor = supervisor_of(name);
      if (manager.request_stop(name).ok()) {
        auto s = manager.query(name);
        if (s.ok() && s->pid != 0) wait_for_process_exit(s->pid, 120s);
      } else if (supervisor > 0) {
        // Stopped with its supervisor waiting out a restart delay, which no
        // stop request ends.
        ::kill(supervisor, SIGKILL);
      }
      if (supervisor > 0) wait_for_process_exit(supervisor, 120s);
    }
  }
  pid_t supervisor_of(const std::string& name) const {
    std::ifstream in(state_ / name / "status");
    std::string key;
    long value = 0;
    while (in >> key >> value) {
      if (key == "supervisor") return static_cast<pid_t>(value);
    }
    return 0;
  }
  ProcessOutcome tool(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.program = kTool;
    spec.arguments = args;
    spec.environment = {{"VANTORIX_SERVICE_STATE_DIR", state_.string()}};
    spec.capture_output = true;
    auto r = run_process(spec, 120s);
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
    for (;;) {
      auto q = query(name);
      if (q.state == 4u && q.pid && *q.pid > 0 && q.pid != other) return q.pid;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The service control events naming `display`, newest first, once there
  // are `count` of them (the supervisor writes them as the service moves).
  std::vector<EventRecord> events_of(const std::string& display, std::size_t count) {
    EventQuery q;
    q.channel = "System";
    q.provider = "Service Control Manager";
    q.data_name = "param1";
    q.data_values = {display};
    std::vector<EventRecord> out;
    while (out.size() < count) {
      out.clear();
      auto results = EventLog(root_ / "eventlog").query(q);
      if (results.ok()) {
        for (auto event = results->next(0ms); event.ok(); event = results->next(0ms)) out.push_back(*event);
      }
      if (out.size() < count) std::this_thread::sleep_for(20ms);
    }
    return out;
  }
  vx::testing::TempDir folder_{"vx-services"};
  fs::path root_ = folder_.path(), state_ = root_ / "state";
  std::vector<std::string> started_;
};

// What an event says: its id, level and data values after param1.
std::string described(const EventRecord& event) {
  std::string text = std::to_string(event.event_id) + "/" + std::to_string(event.level);
  for (std::size_t i = 1; i < event.data.size(); ++i) text += " " + event.data[i].first + "=" + event.data[i].second;
  return text;
}

std::vector<std::string> described(const std::vector<EventRecord>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(described(event));
  return out;
}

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
  EXPECT_TRUE(wait_for_process_exit(pid, 120s));
  vx::testing::wait_until_within_limit([&] { return query("svc").state == 1u; }, "`query(\"svc\").state == 1u`");
  EXPECT_EQ(query("svc").state, 1u);
  EXPECT_EQ(parse_service_control_output(tool({"stop", "svc"}).standard_output).error, kServiceErrorNotActive);
}

TEST_F(ServiceManagerTest, FailureActionsRestartAfterTheirDelay) {
  create_sleeper("crashy");
  ASSERT_EQ(tool({"failure", "crashy", "reset=", "86400", "actions=", "restart/300/restart/300/none/0"}).exit_code, 0);
  ASSERT_EQ(tool({"start", "crashy"}).exit_code, 0);
  const auto first = running_pid("crashy");
  ASSERT_TRUE(first);
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(*first, SIGKILL);
  // Once the death is seen the service is stopped while the delay runs; a
  // machine too slow to look within the delay sees the restart, after it.
  ServiceControlOutput seen = query("crashy");
  while (seen.state == 4u && seen.pid == first) {
    std::this_thread::sleep_for(5ms);
    seen = query("crashy");
  }
  if (seen.state != 1u) {
    EXPECT_EQ(seen.state, 4u);
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 300ms) << "restarted before its delay";
  }
  const auto second = running_pid("crashy", first);
  ASSERT_TRUE(second) << "not restarted";
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 300ms) << "restarted before its delay";
  ::kill(*second, SIGKILL);
  const auto third = running_pid("crashy", second);
  ASSERT_TRUE(third);
  // The third failure's action is none: once the supervisor has recorded the
  // failure without an action, the service stays stopped.
  ::kill(*third, SIGKILL);
  std::vector<std::string> events;
  const auto count_of = [&](std::string_view id) {
    return std::count_if(events.begin(), events.end(), [&](const std::string& text) { return text.rfind(id, 0) == 0; });
  };
  for (events = described(events_of("crashy", 1)); count_of("7034/") == 0; events = described(events_of("crashy", 1))) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_of("7031/"), 2) << "two restarts, none after the third failure";
  vx::testing::wait_until_within_limit([&] { return query("crashy").state == 1u; }, "`query(\"crashy\").state == 1u`");
}

// A failure time the status file holds at either end of the 64-bit range is
// compared, never subtracted from: the oldest lies long enough ago that the
// count starts again (the first action, a restart), the newest does not (the
// second action, none).
TEST_F(ServiceManagerTest, StoredFailureTimesAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    const char* last_failure_ms;
    const char* event;  // 7031: crashed, restarted; 7034: crashed, no action
  };
  const Case cases[] = {{"oldest", "-9223372036854775808", "7031/"}, {"newest", "9223372036854775807", "7034/"}};
  for (const auto& c : cases) {
    const std::string name = std::string("stored-") + c.name;
    create_sleeper(name);
    ASSERT_EQ(tool({"failure", name, "reset=", "1", "actions=", "restart/0/none/0"}).exit_code, 0);
    ASSERT_EQ(tool({"start", name}).exit_code, 0);
    const auto pid = running_pid(name);
    ASSERT_TRUE(pid);
    {
      // One earlier failure at the stored time, written under the lock the
      // supervisor takes to read it.
      UniqueFd lock(::open((state_ / name / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
      std::ifstream in(state_ / name / "status");
      std::string text, line;
      while (std::getline(in, line)) {
        if (line.rfind("failures ", 0) == 0) line = "failures 1";
        if (line.rfind("last_failure_ms ", 0) == 0) line = std::string("last_failure_ms ") + c.last_failure_ms;
        text += line + "\n";
      }
      in.close();
      std::ofstream(state_ / name / "status", std::ios::trunc) << text;
    }
    ::kill(*pid, SIGKILL);
    std::vector<std::string> events;
    const auto first_crash = [&]() -> std::string {
      for (const auto& text : events) {
        if (text.rfind("7031/", 0) == 0 || text.rfind("7034/", 0) == 0) return text.substr(0, 5);
      }
      return "";
    };
    for (events = described(events_of(name, 1)); first_crash().empty(); events = described(events_of(name, 1))) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(first_crash(), c.event) << c.name;
  }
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

// The supervisor records the service control events the system would, in the
// "System" channel beside the state folder, named by the display name.
TEST_F(ServiceManagerTest, SupervisorRecordsTheServiceControlEvents) {
  ASSERT_EQ(tool({"create", "quiet", "binPath=", "\"/bin/sleep\" 1000", "DisplayName=", "Quiet Sleeper"}).exit_code, 0);
  started_.push_back("quiet");
  ASSERT_EQ(tool({"start", "quiet"}).exit_code, 0);
  const auto pid = running_pid("quiet");
  ASSERT_TRUE(pid);
  EXPECT_EQ(described(events_of("Quiet Sleeper", 1)), std::vector<std::string>{"7036/4 param2=running"});
  ASSERT_EQ(tool({"stop", "quiet"}).exit_code, 0);
  EXPECT_EQ(described(events_of("Quiet Sleeper", 2)),
            (std::vector<std::string>{"7036/4 param2=stopped", "7036/4 param2=running"}));

  // Ends on its own with exit code 3, no action: the code, then the crash.
  ASSERT_EQ(tool({"create", "exits", "binPath=", "\"/bin/sh\" -c \"sleep 0.2; exit 3\""}).exit_code, 0);
  ASSERT_EQ(tool({"start", "exits"}).exit_code, 0);
  EXPECT_EQ(described(events_of("exits", 3)),
            (std::vector<std::string>{"7034/2 param2=1", "7024/2 param2=3", "7036/4 param2=running"}))
      << "without a display name the service's name stands in";

  // Killed, a restart to follow after 60 s: the signal's code, then the action.
  create_sleeper("killed");
  ASSERT_EQ(tool({"failure", "killed", "reset=", "86400", "actions=", "restart/60000"}).exit_code, 0);
  ASSERT_EQ(tool({"start", "killed"}).exit_code, 0);
  const auto victim = running_pid("killed");
  ASSERT_TRUE(victim);
  ::kill(*victim, SIGKILL);
  EXPECT_EQ(described(events_of("killed", 3)),
            (std::vector<std::string>{
                "7031/2 param2=1 param3=60000 param4=1 param5=Restart the service", "7024/2 param2=137",
                "7036/4 param2=running"}));

  ASSERT_EQ(tool({"create", "broken", "binPath=", "/nonexistent/program"}).exit_code, 0);
  EXPECT_EQ(tool({"start", "broken"}).exit_code, 1);
  EXPECT_EQ(described(events_of("broken", 1)), std::vector<std::string>{"7000/2 param2=%%2"});
}

// While the event log's lock stays held the supervisor still reaps its
// service, restarts it and stops it on request; the events it could not write
// are dropped, and the next ones are recorded once the lock is free.
TEST_F(ServiceManagerTest, SupervisionNeverWaitsOnTheEventLog) {
  create_sleeper("steady");
  ASSERT_EQ(tool({"failure", "steady", "reset=", "86400", "actions=", "restart/100"}).exit_code, 0);
  fs::create_directories(root_ / "eventlog");
  ASSERT_EQ(::mkdir((root_ / "eventlog" / "locks").c_str(), 0700), 0);
  UniqueFd held(::open((root_ / "eventlog" / "locks" / "System.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  ASSERT_EQ(tool({"start", "steady"}).exit_code, 0);
  const auto first = running_pid("steady");
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  const auto second = running_pid("steady", first);
  ASSERT_TRUE(second) << "not restarted";
  const pid_t supervisor = supervisor_of("steady");
  ASSERT_EQ(tool({"stop", "steady"}).exit_code, 0);
  EXPECT_TRUE(wait_for_process_exit(*second, 120s));
  vx::testing::wait_until_within_limit([&] { return query("steady").state == 1u; }, "`query(\"steady\").state == 1u`");
  EXPECT_EQ(query("steady").state, 1u) << "the stop is not left pending";
  EXPECT_TRUE(wait_for_process_exit(supervisor, 120s)) << "its events waited a bounded time";
  held.reset();
  ASSERT_EQ(tool({"start", "steady"}).exit_code, 0);
  EXPECT_EQ(described(events_of("steady", 1)), std::vector<std::string>{"7036/4 param2=running"});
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
