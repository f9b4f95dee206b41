// The bridge's C entries against the stand-in desktop service: installed
// through the real installer helper and service manager, or started by the
// harness behind the endpoint override.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "common/log.h"

#include "common/crypto.h"
#include "common/native_string.h"
#include "net/egress/route_state.h"
#include "platform/service_manager.h"
#include "runtime/bridge.h"
#include "runtime/bridge_runtime.h"
#include "runtime/bridge_session.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"

namespace vx::bridge {
namespace {

namespace fs = std::filesystem;

const std::string kConfig = "# desktop-proxy-candidates: [[17890,17891]]\nmixed-port: 17890\nproxies: []\n";

// One entry call's outcome.
struct Outcome {
  std::uint32_t status = 99;
  std::string error;  // empty: success
  bool failed = false;
};

// The status is read after the call: arguments are evaluated in any order.
Outcome take(char* error, const std::uint32_t& status) {
  Outcome outcome{status, error ? error : "", error != nullptr};
  if (error) native_string_free(error);
  return outcome;
}

std::string text_entry(char* (*entry)(char**, std::uint32_t*), Outcome* outcome = nullptr) {
  char* result = nullptr;
  std::uint32_t status = 99;
  Outcome o = take(entry(&result, &status), status);
  if (outcome) *outcome = o;
  std::string text = result ? result : "";
  if (result) native_string_free(result);
  return text;
}

Outcome start(const std::string& config = kConfig) {
  std::uint32_t status = 99;
  return take(vezeruv_start(config.data(), config.size(), &status), status);
}
Outcome stop() {
  std::uint32_t status = 99;
  return take(vezeruv_stop(&status), status);
}
Outcome reload(const std::string& config = kConfig) {
  std::uint32_t status = 99;
  return take(vezeruv_reload(config.data(), config.size(), &status), status);
}
int running() {
  std::int32_t flag = 7;
  std::uint32_t status = 99;
  Outcome o = take(vezeruv_is_running(&flag, &status), status);
  EXPECT_FALSE(o.failed) << o.error;
  return flag;
}

// The installed service: state folders of the service manager, the data root
// and the pipe folder all inside one temporary folder.
class InstalledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_session_for_testing();
    ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
    ::setenv("VANTORIX_SERVICE_STATE_DIR", (root_.path() / "services").c_str(), 1);
    ::setenv("VANTORIX_REGISTRY_DIR", (root_.path() / "registry").c_str(), 1);
    ::setenv("VANTORIX_SYSTEM_APPLICATIONS_DIR", (root_.path() / "system-apps").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_.path() / "user-data").c_str(), 1);
    fs::create_directories(root_.path() / "pipe");
    BridgeEnvironment environment = default_bridge_environment();
    environment.data_root = root_.path() / "data";
    environment.pipe_folder = root_.path() / "pipe";
    environment.staging_root = root_.path() / "staging";
    environment.readiness_window = std::chrono::seconds(10);
    set_bridge_environment(environment);
  }
  void TearDown() override {
    reset_session_for_testing();
    platform::ServiceManager manager(root_.path() / "services");
    auto status = manager.query(layout().service_name);
    if (status.ok() && status->pid != 0) {
      (void)manager.request_stop(layout().service_name);
      platform::wait_for_process_exit(status->pid, std::chrono::seconds(120));
    }
  }
  ServiceLayout layout() const { return current_service_layout(); }
  platform::ServiceStatus service() const {
    auto status = platform::ServiceManager(root_.path() / "services").query(layout().service_name);
    return status.ok() ? status.value() : platform::ServiceStatus{};
  }
  void stop_service() {
    const pid_t pid = service().pid;
    ASSERT_TRUE(platform::ServiceManager(root_.path() / "services").request_stop(layout().service_name).ok());
    ASSERT_TRUE(platform::wait_for_process_exit(pid, std::chrono::seconds(120)));
    vx::testing::wait_until_within_limit([&] { return service().state == platform::ServiceState::stopped; },
                                         "`service().state == platform::ServiceState::stopped`");
  }
  testing::TempDir root_{"vx-bridge"};
};

TEST_F(InstalledServiceTest, AnAbsentServiceIsInstalledAndTheRuntimeRunsThroughIt) {
  ASSERT_EQ(running(), 0);  // no service: not running, nothing installed
  EXPECT_FALSE(fs::exists(root_.path() / "data"));

  Outcome started = start();
  ASSERT_FALSE(started.failed) << started.error;
  EXPECT_EQ(started.status, 0u);
  EXPECT_EQ(service().state, platform::ServiceState::running);
  EXPECT_EQ(sha256_file_hex(installed_service_image_path(layout())).value(), bridge_environment().service_digest);
  EXPECT_EQ(running(), 1);

  auto status = nlohmann::json::parse(text_entry(vezeruv_get_status));
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["desktopProxy"]["ports"]["http"], 17890);
  EXPECT_EQ(status["directEgress"]["resolverPort"], 5353);
  EXPECT_EQ(egress::read_egress_route_state().resolver_port, 5353);
  EXPECT_EQ(text_entry(vezeruv_get_traffic_stats), R"({"up":100,"down":200,"upload_total":1000,"download_total":2000})");
  EXPECT_EQ(text_entry(vezeruv_get_connectivity_status),
            R"({"present":true,"state":"online","url":"http://connectivity.invalid/generate_204","status_code":204,)"
            R"("latency_ms":42,"last_checked_at":1700000000000,"last_error":null,"consecutive_failures":0})");
  EXPECT_EQ(text_entry(vezeruv_drain_user_traffic), R"({"users":[]})");

  // A second start finds the runtime running.
  Outcome again = start();
  EXPECT_EQ(again.status, static_cast<std::uint32_t>(RizavErrorCode::kAlreadyRunning)) << again.error;

  Outcome reloaded = reload();
  EXPECT_FALSE(reloaded.failed) << reloaded.error;

  Outcome stopped = stop();
  EXPECT_FALSE(stopped.failed) << stopped.error;
  EXPECT_EQ(running(), 0);
  EXPECT_EQ(text_entry(vezeruv_get_traffic_stats), R"({"up":0,"down":0,"upload_total":0,"download_total":0})");
  Outcome second_stop = stop();
  EXPECT_EQ(second_stop.status, static_cast<std::uint32_t>(RizavErrorCode::kNotRunning));
}

TEST_F(InstalledServiceTest, AStoppedServiceIsStartedAndAnotherExecutableReplaced) {
  std::uint32_t code = 99;
  ASSERT_FALSE(take(vezeruv_ensure_service(&code), code).failed);
  const fs::path image = installed_service_image_path(layout());
  const auto installed_at = fs::last_write_time(image);
  stop_service();
  EXPECT_NE(service().state, platform::ServiceState::running);

  Outcome ensured = take(vezeruv_ensure_service(&code), code);
  ASSERT_FALSE(ensured.failed) << ensured.error;
  EXPECT_EQ(service().state, platform::ServiceState::running);
  EXPECT_EQ(fs::last_write_time(image), installed_at);  // started, not reinstalled

  stop_service();
  {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  }
  Outcome repaired = take(vezeruv_ensure_service(&code), code);
  ASSERT_FALSE(repaired.failed) << repaired.error;
  EXPECT_EQ(sha256_file_hex(image).value(), bridge_environment().service_digest);
  EXPECT_EQ(service().state, platform::ServiceState::running);
}

TEST_F(InstalledServiceTest, ARunningServiceIsUsedAsItIs) {
  std::uint32_t code = 99;
  ASSERT_FALSE(take(vezeruv_ensure_service(&code), code).failed);
  const pid_t pid = service().pid;
  ASSERT_FALSE(take(vezeruv_ensure_service(&code), code).failed);
  EXPECT_EQ(service().pid, pid);
}

// The two roads into the service check: the check itself, and a start that needs it.
struct ServiceCheckEntry {
  const char* name;
  std::function<Outcome()> call;
};
const ServiceCheckEntry kServiceCheckEntries[] = {
    {"vezeruv_ensure_service",
     [] {
       std::uint32_t code = 99;
       return take(vezeruv_ensure_service(&code), code);
     }},
    {"vezeruv_start_vpn",
     [] {
       std::uint32_t code = 99;
       return take(vezeruv_start_vpn(kConfig.data(), kConfig.size(), 0, nullptr, 0, &code), code);
     }},
};

// Whatever stands at the shipped service's name, the service check answers
// SERVICE_UNAVAILABLE with the fixed text and the system's error, from the
// check itself and from a start that needs it; the process goes on.
TEST_F(InstalledServiceTest, AnUnreadableShippedServiceIsUnavailable) {
  const fs::path app = root_.path() / "app";
  const fs::path shipped = app / std::string(kServiceExecutableName);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"nothing there", [] {}, "bundled desktop service is missing\xef\xbc\x88No such file or directory (os error 2)\xef\xbc\x89"},
      {"a folder", [&] { fs::create_directory(shipped); }, "bundled desktop service cannot be read: Is a directory (os error 21)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(shipped.c_str(), 0600), 0); },
       "bundled desktop service cannot be read: not a regular file"},
  };
  BridgeEnvironment environment = bridge_environment();
  environment.application_dir = app;
  // No service answers here: the start's greeting need not wait for one.
  environment.pipe_timing.connect_window = std::chrono::milliseconds(100);
  set_bridge_environment(environment);
  for (const auto& c : cases) {
    fs::remove_all(app);
    fs::create_directories(app);
    c.make();
    for (const auto& entry : kServiceCheckEntries) {
      SCOPED_TRACE(std::string(c.name) + ", " + entry.name);
      reset_session_for_testing();
      const Outcome outcome = entry.call();
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable));
      EXPECT_EQ(outcome.error, c.message);
    }
  }
  EXPECT_EQ(running(), 0);
}

// A staging folder whose name is not UTF-8 (the runtime folder the
// environment names) cannot be written into the install request: the check
// and a start that needs it fail with INTERNAL and the path, and the process
// goes on.
TEST_F(InstalledServiceTest, AStagingPathThatIsNotUtf8FailsTheInstallAsAValue) {
  BridgeEnvironment environment = bridge_environment();
  environment.staging_root = root_.path() / "staging\xff";
  environment.pipe_timing.connect_window = std::chrono::milliseconds(100);
  set_bridge_environment(environment);
  for (const auto& entry : kServiceCheckEntries) {
    SCOPED_TRACE(entry.name);
    reset_session_for_testing();
    const Outcome outcome = entry.call();
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(RizavErrorCode::kInternal));
    EXPECT_EQ(outcome.error.rfind("write installer request: the path " + (root_.path() / "staging\xef\xbf\xbd").string(), 0),
              0u)
        << outcome.error;
  }
  EXPECT_EQ(running(), 0);
}

// The stand-in started by the harness behind the endpoint override.
class OverrideServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_session_for_testing(); }
  void start_service(std::vector<std::string> arguments = {}) {
    reset_session_for_testing();
    auto service = testing::StandInService::start(std::move(arguments));
    ASSERT_TRUE(service.ok()) << service.error().message;
    service_.emplace(std::move(service).value());
    ::setenv("VEZER_UV_SERVICE_ENDPOINT", service_->socket_path().c_str(), 1);
    BridgeEnvironment environment = default_bridge_environment();
    // The harness runs the stand-in with its own digest: let the client learn it.
    environment.service_digest = sha256_file_hex(testing::StandInService::program()).value();
    set_bridge_environment(environment);
  }
  void TearDown() override {
    ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
    reset_session_for_testing();  // the session and the route it published end with the case
  }
  std::optional<testing::StandInService> service_;
};

TEST_F(OverrideServiceTest, ARefusedOwnerAndAStaleLeaseKeepTheirNames) {
  start_service({"--fault", "refuse_owner", "--fault-operation", "claim_primary"});
  Outcome refused = start();
  EXPECT_EQ(refused.status, static_cast<std::uint32_t>(RizavErrorCode::kUnauthorizedOwner)) << refused.error;
  EXPECT_NE(refused.error.find("UnauthorizedOwner"), std::string::npos) << refused.error;
  // A failed start is what getLastError shows.
  EXPECT_EQ(egress::load_last_failure_text(), refused.error);

  service_.reset();
  start_service({"--fault", "stale_lease", "--fault-operation", "stop"});
  ASSERT_FALSE(start().failed);
  Outcome stale = stop();
  EXPECT_EQ(stale.status, static_cast<std::uint32_t>(RizavErrorCode::kStaleLease)) << stale.error;
  EXPECT_EQ(running(), 1);
}

TEST_F(OverrideServiceTest, AStopDuringAStartCancelsItAndTheTraceNamesTheSession) {
  std::vector<std::string> lines;
  std::mutex mutex;
  int sink = log::add_sink([&](const log::Record& record) {
    if (record.target != kServiceTraceTarget) return;
    std::lock_guard lock(mutex);
    lines.emplace_back(record.message);
  });
  start_service({"--fault", "stall", "--fault-operation", "start", "--stall-ms", "3000"});
  std::thread starter([] {
    Outcome cancelled = start();
    EXPECT_EQ(cancelled.status, static_cast<std::uint32_t>(RizavErrorCode::kNotRunning)) << cancelled.error;
  });
  EXPECT_TRUE(service_->wait_for_stall("start"));
  Outcome stopped = stop();
  EXPECT_FALSE(stopped.failed) << stopped.error;
  vx::testing::join_within_limit(starter, "the starting thread");
  EXPECT_EQ(running(), 0);
  log::remove_sink(sink);
  std::lock_guard lock(mutex);
  ASSERT_GE(lines.size(), 2u);
  const std::string fingerprint = hex_encode(sha256(session_state().context->client.client_session()).substr(0, 16));
  EXPECT_EQ(lines[0], "event=connect_claim_begin sessionFingerprint=" + fingerprint +
                          " generation=7 runtimeId=None failed=false osError=None");
}

TEST_F(OverrideServiceTest, AStopAfterTheStartIsCommittedStopsTheRuntime) {
  // The start's last exchange (the status of its new runtime) is held: the
  // start is settled by then, so a stop stops the runtime instead of asking
  // the service to cancel a start that is over.
  start_service({"--fault", "stall:status:1", "--stall-ms", "3000"});
  Outcome started;
  std::thread starter([&] { started = start(); });
  EXPECT_TRUE(service_->wait_for_stall("status"));
  Outcome stopped = stop();
  vx::testing::join_within_limit(starter, "the starting thread");
  EXPECT_FALSE(stopped.failed) << stopped.error;
  EXPECT_FALSE(started.failed) << started.error;
  EXPECT_EQ(running(), 0);
  Outcome again = start();
  EXPECT_FALSE(again.failed) << again.error << ": the slot is free again";
  EXPECT_FALSE(stop().failed);
}

TEST_F(OverrideServiceTest, ACancelledStartWhoseCleanupStopFailsLeavesItsRuntimeToTheNextClaim) {
  // The service cannot cancel (it already started) and refuses the start's own
  // stop once: the runtime outlives the start.
  start_service({"--fault", "stall:start:1", "--stall-ms", "3000", "--fault", "refuse_owner:cancel_start",
                 "--fault", "stale_lease:stop:1"});
  Outcome cancelled;
  std::thread starter([&] { cancelled = start(); });
  EXPECT_TRUE(service_->wait_for_stall("start"));
  Outcome stopped = stop();
  vx::testing::join_within_limit(starter, "the starting thread");
  EXPECT_EQ(stopped.status, static_cast<std::uint32_t>(RizavErrorCode::kUnauthorizedOwner)) << stopped.error;
  // The start reports its cleanup's failure, which getLastError then shows.
  EXPECT_EQ(cancelled.status, static_cast<std::uint32_t>(RizavErrorCode::kStaleLease)) << cancelled.error;
  EXPECT_EQ(egress::load_last_failure_text(), cancelled.error);
  {
    SessionState& state = session_state();
    std::lock_guard lock(state.lock);
    ASSERT_TRUE(state.context);
    EXPECT_FALSE(state.context->primary);
    EXPECT_EQ(state.context->pending, PendingPrimaryAction::kDiscard);
  }
  // The next maintenance stops the runtime left behind; the slot is free, and
  // the service takes a new primary, which it would refuse beside the old one.
  EXPECT_EQ(running(), 0);
  {
    std::lock_guard lock(session_state().lock);
    EXPECT_EQ(session_state().context->pending, PendingPrimaryAction::kNone);
  }
  Outcome again = start();
  EXPECT_FALSE(again.failed) << again.error;
  EXPECT_EQ(running(), 1);
  EXPECT_FALSE(stop().failed);
}

// A process that holds no lease still asks the service at exit (hello and a
// primary claim): a primary the service runs for this user is one a claim
// would hand over. The claim is held so the test sees it arrive.
TEST_F(OverrideServiceTest, TheExitStopAsksTheServiceEvenWhenItHoldsNoLease) {
  start_service({"--fault", "stall:claim_primary:1", "--stall-ms", "300"});
  std::optional<BridgeStatus> stopped;
  std::thread exit_thread(
      [&] { stopped = stop_vpn_for_exit(std::chrono::steady_clock::now() + std::chrono::seconds(120)); });
  EXPECT_TRUE(service_->wait_for_stall("claim_primary", std::chrono::seconds(120)));
  vx::testing::join_within_limit(exit_thread, "the exit thread");
  ASSERT_TRUE(stopped && !stopped->ok());
  EXPECT_EQ(stopped->error().code, RizavErrorCode::kNotRunning) << stopped->error().message;
}

// A reload whose request may have reached the service but whose answer did
// not come back leaves it unknown which configuration runs: the runtime is stopped.
TEST_F(OverrideServiceTest, AReloadWithAnUnknownOutcomeStopsTheRuntime) {
  struct Case {
    std::vector<std::string> faults;
    std::string first_failure;
  };
  const Case cases[] = {
      {{"--fault", "drop:reload:1"}, "IPC transport failed: failed to fill whole buffer"},
      // The service took the reload but answers after the exchange's deadline.
      {{"--fault", "stall:reload:1", "--stall-ms", "5000"}, "IPC transport failed: named pipe request deadline exceeded"},
  };
  for (const auto& c : cases) {
    start_service(c.faults);
    BridgeEnvironment environment = bridge_environment();
    environment.pipe_timing.exchange_deadline = std::chrono::milliseconds(1500);
    set_bridge_environment(environment);
    ASSERT_FALSE(start().failed);
    Outcome reloaded = reload();
    EXPECT_EQ(reloaded.status, static_cast<std::uint32_t>(RizavErrorCode::kRollbackFailed)) << reloaded.error;
    // A rollback failure, named as the mapping names that kind.
    EXPECT_EQ(reloaded.error, "runtime rollback failed: " + c.first_failure + "; unconfirmed runtime stopped");
    EXPECT_EQ(running(), 0);
  }
}

// A reload that never reached the service changed nothing there: its failure
// comes back as it is and the runtime goes on with its configuration.
TEST_F(OverrideServiceTest, AReloadThatWasNotSentLeavesTheRuntimeRunning) {
  start_service();
  ASSERT_FALSE(start().failed);

  // Too large for one frame: refused before any connection is made.
  const std::string oversized = kConfig + "# " + std::string(runtime::kMaxFramePayload, 'x') + "\n";
  Outcome too_large = reload(oversized);
  EXPECT_EQ(too_large.status, static_cast<std::uint32_t>(RizavErrorCode::kProtocolMismatch)) << too_large.error;
  EXPECT_EQ(too_large.error, "IPC frame is larger than 16777216 bytes");
  EXPECT_EQ(running(), 1);

  // The endpoint gone, or served by another user, when the reload connects.
  runtime::RuntimeLease lease;
  std::optional<runtime::ServiceDigest> digest;
  {
    std::lock_guard lock(session_state().lock);
    ASSERT_TRUE(session_state().context && session_state().context->primary);
    lease = *session_state().context->primary;
    digest = session_state().context->client.expected_service_digest();
  }
  testing::TempDir folder("vx-bridge-unsent");
  std::vector<fs::path> endpoints{folder.path() / "absent.sock"};
  auto foreign = testing::ForeignUserSocket::start(folder.path() / "foreign.sock");
  if (foreign.ok()) {
    endpoints.push_back(folder.path() / "foreign.sock");
  } else {
    EXPECT_EQ(foreign.error().code, "needs_root") << foreign.error().message;
  }
  runtime::PipeTiming quick;
  quick.connect_window = std::chrono::milliseconds(200);
  for (const auto& endpoint : endpoints) {
    auto client = runtime::ServiceClient::create(endpoint.string(), digest, quick);
    ASSERT_TRUE(client.ok());
    auto reloaded = reload_exchange(client.value(), lease, kConfig, false, {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(reloaded.ok()) << endpoint;
    EXPECT_EQ(reloaded.error().code, RizavErrorCode::kServiceUnavailable) << reloaded.error().message;
    EXPECT_EQ(reloaded.error().message.find("; "), std::string::npos) << reloaded.error().message;
    EXPECT_EQ(running(), 1) << endpoint;
  }
  Outcome again = reload();
  EXPECT_FALSE(again.failed) << again.error;
}

TEST_F(OverrideServiceTest, TheRefreshWorkerRepublishesTheRouteOnRequest) {
  start_service();
  ASSERT_FALSE(start().failed);
  egress::publish_direct_egress_route(std::nullopt);
  EXPECT_EQ(egress::read_egress_route_state().active, 0);
  egress::request_egress_refresh();
  vx::testing::wait_until_within_limit([&] { return egress::read_egress_route_state().active != 0; },
                                       "`egress::read_egress_route_state().active != 0`");
  EXPECT_EQ(egress::read_egress_route_state().resolver_port, 5353);
}

TEST_F(OverrideServiceTest, AServiceThatCannotCancelStartsIsRefused) {
  start_service({"--capabilities",
                 "multi_runtime,owner_identity,runtime_lease,validate_config,primary_claim,direct_egress_preparation"});
  Outcome refused = start();
  EXPECT_EQ(refused.status, static_cast<std::uint32_t>(RizavErrorCode::kProtocolMismatch)) << refused.error;
  // The slot is free again: the next start gets as far as the same refusal.
  EXPECT_EQ(start().status, static_cast<std::uint32_t>(RizavErrorCode::kProtocolMismatch));
}

// A failed random source fails a start with the pipe client's random
// error: INTERNAL, reading "failed to obtain secure random bytes".
TEST_F(OverrideServiceTest, AFailedRandomSourceFailsStartsWithItsText) {
  start_service();
  ASSERT_FALSE(start().failed);  // the session (and its client) exists first
  ASSERT_FALSE(stop().failed);
  set_random_source([](std::size_t) -> Result<std::string> { return make_error("random_unavailable", "no entropy"); });
  const std::string text = "failed to obtain secure random bytes: secure random source failed: no entropy";
  Outcome primary = start();
  std::uint64_t handle = 0;
  std::uint32_t code = 99;
  Outcome independent = take(vezeruv_start_runtime(kConfig.data(), kConfig.size(), &handle, &code), code);
  set_random_source(nullptr);
  for (const Outcome* outcome : {&primary, &independent}) {
    EXPECT_EQ(outcome->status, static_cast<std::uint32_t>(RizavErrorCode::kInternal)) << outcome->error;
    EXPECT_EQ(outcome->error, text);
  }
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(start().failed) << "the next start, with the source back, runs";
}

TEST_F(OverrideServiceTest, RuntimesByHandle) {
  start_service();
  std::uint64_t handle = 0;
  std::uint32_t code = 99;
  Outcome first = take(vezeruv_start_runtime(kConfig.data(), kConfig.size(), &handle, &code), code);
  ASSERT_FALSE(first.failed) << first.error;
  // Handles come from a process-wide counter that never goes back: earlier
  // cases may have taken some, so only the steps between them are known.
  EXPECT_GE(handle, 1u);
  std::uint64_t second = 0;
  const std::string bad = "a: [";
  Outcome invalid = take(vezeruv_start_runtime(bad.data(), bad.size(), &second, &code), code);
  EXPECT_EQ(invalid.status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidConfig)) << invalid.error;
  EXPECT_EQ(second, 0u);
  ASSERT_FALSE(take(vezeruv_start_runtime(kConfig.data(), kConfig.size(), &second, &code), code).failed);
  EXPECT_EQ(second, handle + 2);  // the failed start used up handle + 1

  std::int32_t flag = 0;
  ASSERT_FALSE(take(vezeruv_is_runtime_running(handle, &flag, &code), code).failed);
  EXPECT_EQ(flag, 1);
  EXPECT_FALSE(take(vezeruv_reload_runtime(handle, kConfig.data(), kConfig.size(), &code), code).failed);
  EXPECT_FALSE(take(vezeruv_stop_runtime(handle, &code), code).failed);
  EXPECT_EQ(take(vezeruv_stop_runtime(handle, &code), code).status, static_cast<std::uint32_t>(RizavErrorCode::kNotRunning));
  EXPECT_EQ(take(vezeruv_is_runtime_running(handle, &flag, &code), code).status,
            static_cast<std::uint32_t>(RizavErrorCode::kNotRunning));
  EXPECT_EQ(take(vezeruv_stop_runtime(second + 77, &code), code).status,
            static_cast<std::uint32_t>(RizavErrorCode::kNotRunning));
  EXPECT_FALSE(take(vezeruv_validate_config(kConfig.data(), kConfig.size(), &code), code).failed);
}

// getLastError without a primary shows the last failure text as the session
// maintenance leaves it: a session made anew clears it first.
TEST_F(OverrideServiceTest, TheLastErrorIsReadOnceTheSessionIsUpToDate) {
  start_service();
  // The old endpoint will not come back: a short connect window keeps the query quick.
  BridgeEnvironment environment = bridge_environment();
  environment.pipe_timing.connect_window = std::chrono::milliseconds(100);
  set_bridge_environment(environment);
  const std::string refused_config = "a: [";
  Outcome refused = start(refused_config);
  ASSERT_EQ(refused.status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidConfig)) << refused.error;
  EXPECT_EQ(text_entry(vezeruv_get_last_error), refused.error);

  // The service moves to another endpoint: the first query finds the old one
  // gone and drops the session, the next one makes a new session there.
  auto moved = testing::StandInService::start();
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", moved->socket_path().c_str(), 1);
  service_.reset();
  Outcome gone;
  EXPECT_EQ(text_entry(vezeruv_get_last_error, &gone), "");
  EXPECT_EQ(gone.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable)) << gone.error;
  Outcome answered;
  EXPECT_EQ(text_entry(vezeruv_get_last_error, &answered), "");
  EXPECT_FALSE(answered.failed) << answered.error;
  EXPECT_EQ(egress::load_last_failure_text(), std::nullopt);
}

// The endpoint the environment names may be any bytes: the status document
// names it with what is not UTF-8 replaced, and is still answered.
TEST_F(OverrideServiceTest, TheStatusNamesAnEndpointThatIsNotUtf8) {
  start_service();
  const auto link = service_->folder() / "service\xff.sock";
  std::filesystem::create_symlink(service_->socket_path(), link);
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", link.c_str(), 1);
  reset_session_for_testing();
  Outcome outcome;
  const std::string text = text_entry(vezeruv_get_status, &outcome);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  auto status = nlohmann::json::parse(text);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["serviceEndpoint"], (service_->folder() / "service\xef\xbf\xbd.sock").string());
}

// The documents written from the service's replies, each entry run with
// each allocation of `at_least` bytes or more on the calling thread failing
// in turn (smaller ones are the teardown of values read on the way): a
// document that cannot be written for want of memory fails with INTERNAL and
// its own text and the writer's; every other run answers the document or a
// failure of its own. A bypass target of 5000 bytes makes the snapshot's
// writing ask for large blocks.
TEST_F(OverrideServiceTest, ADocumentThatCannotBeWrittenFailsWithItsOwnText) {
  start_service();
  ASSERT_FALSE(start().failed);
  const std::string targets = nlohmann::json::array({std::string(5000, 'd') + ".test", "10.1.2.3"}).dump();
  std::int32_t applied = 0;
  std::uint32_t code = 99;
  ASSERT_FALSE(take(vezeruv_add_session_bypass_targets(targets.data(), targets.size(), &applied, &code), code).failed);
  struct Case {
    const char* context;
    char* (*entry)(char**, std::uint32_t*);
    std::size_t at_least;
  };
  const Case cases[] = {
      {"encode traffic snapshot: ", vezeruv_get_traffic_stats, 32},
      {"encode connectivity: ", vezeruv_get_connectivity_status, 32},
      {"encode session bypass snapshot: ", vezeruv_get_session_bypass_targets, 4096},
  };
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  for (const auto& c : cases) {
    std::map<std::string, int> outcomes;
    const std::size_t reached = vx::testing::fail_each_allocation_of("vx-bridge-oom", c.at_least, [&] {
      char* result = nullptr;
      std::uint32_t status = 99;
      ::prctl(PR_SET_NAME, "vx-bridge-oom");
      char* error = c.entry(&result, &status);
      ::prctl(PR_SET_NAME, name);
      const Outcome outcome = take(error, status);
      const std::string text = result ? result : "";
      if (result) native_string_free(result);
      if (!outcome.failed) {
        EXPECT_TRUE(nlohmann::json::accept(text) && text != "null") << c.context << text;
        ++outcomes["ok"];
      } else {
        EXPECT_TRUE(text.empty()) << c.context;
        ++outcomes[std::to_string(outcome.status) + " " + outcome.error];
      }
    });
    EXPECT_GT(reached, 0u) << c.context;
    EXPECT_EQ(outcomes["ok"], 1) << c.context << nlohmann::json(outcomes).dump();
    EXPECT_GT(outcomes["12 " + std::string(c.context) + "std::bad_alloc"], 0) << nlohmann::json(outcomes).dump();
  }
  EXPECT_FALSE(stop().failed);
}

// The two endpoint queries: "null" without a primary, the service's answer
// with one (the expected identity sent as given), SERVICE_UNAVAILABLE when
// the answer does not come within their 2 seconds, and the web-view query
// busy at once while the context lock is held elsewhere.
TEST_F(OverrideServiceTest, TheEndpointQueriesAnswerNullTheirAnswerOrFailWithinTheirDeadline) {
  start_service({"--fault", "stall:browser_proxy:1", "--fault", "stall:proxy_web_view_proxy:1", "--stall-ms", "8000"});
  const std::string id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const std::string identity = R"({"instance_id":")" + id + R"(","configuration_revision":"{)" + id + R"(}"})";
  auto web_view = [&](Outcome* outcome) {
    char* result = nullptr;
    std::uint32_t status = 99;
    *outcome = take(vezeruv_get_proxy_webview_proxy("proxy-a", 7, identity.data(), identity.size(), &result, &status),
                    status);
    std::string text = result ? result : "";
    if (result) native_string_free(result);
    return text;
  };
  Outcome outcome;
  EXPECT_EQ(text_entry(vezeruv_get_browser_proxy, &outcome), "null");
  EXPECT_FALSE(outcome.failed) << outcome.error;
  EXPECT_EQ(web_view(&outcome), "null");
  EXPECT_FALSE(outcome.failed) << outcome.error;
  std::int32_t cleared = 7;
  std::uint32_t code = 99;
  EXPECT_FALSE(take(vezeruv_clear_session_bypass_targets(&cleared, &code), code).failed);
  EXPECT_EQ(cleared, 0);

  ASSERT_FALSE(start().failed);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stalled" : "answered");
    const auto began = std::chrono::steady_clock::now();
    Outcome browser_outcome;
    const std::string browser = text_entry(vezeruv_get_browser_proxy, &browser_outcome);
    const std::string page = web_view(&outcome);
    const Outcome page_outcome = outcome;
    if (round == 0) {
      EXPECT_EQ(browser, "");
      EXPECT_EQ(browser_outcome.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable))
          << browser_outcome.error;
      EXPECT_EQ(page, "");
      EXPECT_EQ(page_outcome.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable)) << page_outcome.error;
      // Two queries of 2 seconds each, well before the stalls end.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(7000));
      continue;
    }
    EXPECT_EQ(nlohmann::json::parse(browser)["port"], 17890);
    ASSERT_FALSE(page_outcome.failed) << page_outcome.error;
    EXPECT_EQ(nlohmann::json::parse(page)["identity"]["configurationRevision"], "{" + id + "}");
  }

  std::promise<void> held, done;
  std::thread holder([&] {
    std::lock_guard lock(session_state().lock);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(web_view(&outcome), "");
  done.set_value();
  holder.join();
  EXPECT_EQ(outcome.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable));
  EXPECT_EQ(outcome.error, "proxy_webview_control_busy");
  EXPECT_FALSE(stop().failed);
}

TEST_F(OverrideServiceTest, WithoutAServiceQueriesAnswerDefaultsOrUnavailable) {
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", "/nonexistent/vx/service.sock", 1);
  // No service will appear: a short connect window keeps the queries quick.
  BridgeEnvironment environment = default_bridge_environment();
  environment.pipe_timing.connect_window = std::chrono::milliseconds(100);
  set_bridge_environment(environment);
  EXPECT_EQ(running(), 0);
  auto status = nlohmann::json::parse(text_entry(vezeruv_get_status));
  EXPECT_EQ(status["running"], false);
  Outcome unavailable;
  EXPECT_EQ(text_entry(vezeruv_get_connectivity_status, &unavailable), "");
  EXPECT_EQ(unavailable.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable));
  EXPECT_EQ(stop().status, static_cast<std::uint32_t>(RizavErrorCode::kNotRunning));
  EXPECT_EQ(text_entry(vezeruv_get_browser_proxy), "null");

  std::uint32_t code = 99;
  auto began = std::chrono::steady_clock::now();
  Outcome ensured = take(vezeruv_ensure_service(&code), code);
  EXPECT_EQ(ensured.status, static_cast<std::uint32_t>(RizavErrorCode::kServiceUnavailable));
  EXPECT_EQ(ensured.error.rfind("paired desktop service did not become ready: ", 0), 0u) << ensured.error;
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1900));
}

// The capability checks, each case with a client of its own against a
// stand-in that answers hello as the row says; a pinned digest stands for one
// learned earlier.
TEST(CapabilityCheckTest, TheWordIsCheckedBeforeTheDigestAndTheFirstCheckLearnsIt) {
  const std::string core = "multi_runtime,owner_identity,runtime_lease,validate_config,primary_claim";
  const std::string speaks_another_protocol = "desktop service speaks another protocol version";
  const std::string another_executable = "desktop service is not the expected executable";
  struct Case {
    const char* name;
    std::vector<std::string> service;  // stand-in options
    bool pinned_elsewhere;             // the client knows another digest
    std::optional<std::string> message;  // nullopt: the check passes
  };
  const Case cases[] = {
      {"offered, nothing learned yet", {}, false, std::nullopt},
      {"offered, another digest learned", {"--capabilities", core + ",independent_start_recovery"}, true,
       another_executable},
      {"missing, another digest learned", {"--capabilities", core}, true, speaks_another_protocol},
      {"missing, nothing learned yet", {"--capabilities", core}, false, speaks_another_protocol},
      {"offered without the core words", {"--capabilities", "independent_start_recovery"}, false, std::nullopt},
  };
  const auto own = runtime::parse_service_digest(sha256_file_hex(testing::StandInService::program()).value());
  ASSERT_TRUE(own.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = testing::StandInService::start(c.service);
    ASSERT_TRUE(service.ok()) << service.error().message;
    std::optional<runtime::ServiceDigest> pinned;
    if (c.pinned_elsewhere) pinned = runtime::ServiceDigest{};  // all zero bytes
    auto client = runtime::ServiceClient::create(service->socket_path().string(), pinned);
    ASSERT_TRUE(client.ok());
    auto checked = require_service_capability(*client, "independent_start_recovery");
    if (!c.message) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
      // Learned by this check, with no request sent through the client before.
      EXPECT_EQ(client->expected_service_digest(), own);
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().code, RizavErrorCode::kProtocolMismatch);
    EXPECT_EQ(checked.error().message, *c.message);
    // A refused word learns nothing; a refused digest keeps the one known.
    EXPECT_EQ(client->expected_service_digest(), pinned);
  }

  testing::TempDir empty("vx-capability");
  runtime::PipeTiming quick;
  quick.connect_window = std::chrono::milliseconds(200);
  auto absent = runtime::ServiceClient::create((empty.path() / "none.sock").string(), std::nullopt, quick);
  ASSERT_TRUE(absent.ok());
  auto unreachable = require_service_capability(*absent, "independent_start_recovery");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().code, RizavErrorCode::kServiceUnavailable) << unreachable.error().message;
}

TEST(CapabilityCheckTest, PreparedDirectEgressNeedsItsWordAndThreeValuesOtherThanZero) {
  struct Case {
    std::vector<std::string> service;
    std::optional<runtime::DirectEgressStatus> prepared;  // nullopt: refused with `code`
    RizavErrorCode code = RizavErrorCode::kNone;
  };
  const Case cases[] = {
      {{}, runtime::DirectEgressStatus{3, 2, 5353}},
      {{"--direct-egress", "9,4,53"}, runtime::DirectEgressStatus{9, 4, 53}},
      {{"--direct-egress", "3,2,0"}, std::nullopt, RizavErrorCode::kUnexpectedResponse},
      {{"--direct-egress", "3,0,5353"}, std::nullopt, RizavErrorCode::kUnexpectedResponse},
      {{"--direct-egress", "0,2,5353"}, std::nullopt, RizavErrorCode::kUnexpectedResponse},
      {{"--capabilities", "multi_runtime,owner_identity,runtime_lease,validate_config,primary_claim"}, std::nullopt,
       RizavErrorCode::kProtocolMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service.empty() ? "defaults" : c.service.back());
    auto service = testing::StandInService::start(c.service);
    ASSERT_TRUE(service.ok()) << service.error().message;
    auto client = runtime::ServiceClient::create(service->socket_path().string());
    ASSERT_TRUE(client.ok());
    auto prepared = prepare_direct_egress(*client);
    if (c.prepared) {
      ASSERT_TRUE(prepared.ok()) << prepared.error().message;
      EXPECT_EQ(*prepared, *c.prepared);
    } else {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error().code, c.code) << prepared.error().message;
    }
  }
}

TEST(BridgeEntryTest, BadArgumentsAreRejectedWithCodes) {
  reset_session_for_testing();
  std::uint32_t code = 99;
  const std::string invalid_utf8 = "\xff\xfe";
  Outcome bad = take(vezeruv_start(invalid_utf8.data(), invalid_utf8.size(), &code), code);
  EXPECT_EQ(bad.status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  Outcome null_text = take(vezeruv_validate_config(nullptr, 5, &code), code);
  EXPECT_EQ(null_text.status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  EXPECT_EQ(take(vezeruv_get_status(nullptr, &code), code).status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  EXPECT_EQ(take(vezeruv_is_running(nullptr, &code), code).status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  EXPECT_EQ(take(vezeruv_start_runtime("x", 1, nullptr, &code), code).status,
            static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  const std::string config = "# desktop-proxy-candidates: [[70000,1]]\n";
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", "/nonexistent/vx/service.sock", 1);
  EXPECT_EQ(start(config).status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidConfig));
  char* result = nullptr;
  const std::string identity = R"({"instance_id":"x","configuration_revision":"y"})";
  Outcome wrong_identity = take(vezeruv_get_proxy_webview_proxy("o", 1, identity.data(), identity.size(), &result, &code), code);
  EXPECT_EQ(wrong_identity.error, "invalid expected runtime identity");
  Outcome no_identity = take(vezeruv_get_proxy_webview_proxy("o", 1, nullptr, 0, &result, &code), code);
  EXPECT_EQ(no_identity.status, static_cast<std::uint32_t>(RizavErrorCode::kInvalidArgument));
  EXPECT_TRUE(vezeruv_finish_exit(0));
  EXPECT_TRUE(vezeruv_finish_exit(0));
}

TEST(BridgeEntryTest, ExpectedIdentityForms) {
  const std::string a = "6f9619ff-8b86-d011-b42d-00c04fc964ff", b = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  auto object = parse_expected_runtime_identity(R"({"instance_id":")" + a + R"(","configuration_revision":")" + b + "\"}");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ((*object)->configuration_revision, b);
  EXPECT_TRUE(parse_expected_runtime_identity("[\"" + a + "\",\"urn:uuid:" + a + "\"]").ok());
  EXPECT_FALSE(parse_expected_runtime_identity("[\"" + a + "\"]").ok());
  EXPECT_FALSE(parse_expected_runtime_identity(R"({"instance_id":")" + a + R"(","configuration_revision":")" + a +
                                               R"(","x":1})")
                   .ok());
  EXPECT_FALSE(parse_expected_runtime_identity("[\"" + a + "\",\"" + a + "\"] x").ok());
  EXPECT_FALSE(parse_expected_runtime_identity("").value().has_value());

  EXPECT_TRUE(correlation_id_from(a).has_value());
  for (std::string text : {std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "{" + a + "}",
                           std::string("00000000-0000-0000-0000-000000000000"), std::string()}) {
    EXPECT_FALSE(correlation_id_from(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vx::bridge
