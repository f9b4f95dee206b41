// The NetworkRuntime module through its method table, as the module host
// calls it: argument checks, dispatch, codes of every rejection.

#include "runtime/network_runtime_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "platform/proxy_settings.h"
#include "runtime/bridge_session.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "testing/stand_in_service/harness.h"
#include "common/crypto.h"

namespace vx::bridge {
namespace {

using modules::Json;

// The outcome of one call. A call that does not settle in time yields these defaults, so a
// comparison with an expected code fails on the empty code instead of the test hanging.
struct Settled {
  bool ok = false;
  Json value;
  std::string code, message;
};

// Linux lists one entry per live thread of the process in this directory, so counting entries
// counts threads.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Owns one module made the way the host makes it and turns its promise methods into blocking
// calls. It notes the thread count before the module exists, so that its destructor can tell when
// the module's workers have ended.
class ModuleCall {
 public:
  // The module's workers end once it goes; waiting for them keeps their
  // per-thread library state from being cut off by the end of the process.
  ~ModuleCall() {
    // Letting go of the definition comes first, since the workers are told to end when its
    // handlers, and with them the shared state, are destroyed. With 3 threads at construction the
    // loop then waits until at most 5 are left. After 120 seconds it stops waiting without failing
    // the test.
    module_ = {};
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         thread_count() > threads_before_ + 2 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  explicit ModuleCall(std::shared_ptr<modules::EventEmitter> events = nullptr) {
    // Has to come before the factory runs, or the module's own workers would be part of the
    // baseline.
    threads_before_ = thread_count();
    modules::ModuleRegistry registry;
    registry.add_packages({network_runtime_package_provider()});
    // The registration belongs to the local registry, so it is used before the constructor ends;
    // the module it makes is kept by value.
    const auto* registration = registry.find_module(kNetworkRuntimeModuleName);
    module_ = registration->factory(modules::ModuleContext{std::move(events)});
  }
  Settled call(std::string_view method, Json arguments = Json::array()) {
    const modules::Method* found = module_.find(method);
    EXPECT_NE(found, nullptr) << method;
    // EXPECT_NE does not stop the function, so this return keeps an unknown name from being
    // dereferenced.
    if (found == nullptr) return {};
    std::promise<Settled> done;
    auto future = done.get_future();
    // The callback shares ownership of the std::promise, so a settlement that arrives after the
    // wait below gave up still writes to a live object.
    auto shared = std::make_shared<std::promise<Settled>>(std::move(done));
    modules::Promise promise([shared](Result<Json> outcome) {
      Settled s;
      if (outcome.ok()) {
        s.ok = true;
        s.value = outcome.value();
      } else {
        s.code = outcome.error().code;
        s.message = outcome.error().message;
      }
      shared->set_value(s);
    });
    // std::get throws if the handler is of another kind, so this helper serves promise methods and
    // not fire methods such as aclUpdaterCancel.
    std::get<modules::PromiseHandler>(found->handler)(modules::Arguments(std::move(arguments), {}), promise);
    // The wait is limited because a method that loses its promise would otherwise block the whole
    // test run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
    return vx::testing::get_within_limit(future, "the call's settlement");
  }
  modules::ModuleDefinition& definition() { return module_; }

 private:
  modules::ModuleDefinition module_;
  std::size_t threads_before_ = 0;
};

// A fresh session whose bridge reaches a stand-in service and trusts its
// program; the test unsets the endpoint variable when it ends.
Result<testing::StandInService> start_trusted_service() {
  // The reset drops what an earlier test left in the session. Endpoint and environment are set
  // after it and before the caller makes a module call.
  reset_session_for_testing();
  auto service = testing::StandInService::start();
  if (!service.ok()) return service;
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", service->socket_path().c_str(), 1);
  BridgeEnvironment environment = default_bridge_environment();
  environment.service_digest = sha256_file_hex(testing::StandInService::program()).value();
  set_bridge_environment(environment);
  return service;
}

TEST(NetworkRuntimeModuleTest, HandleTextsAndBypassEncoding) {
  // Covers zero, no digits, signs, blanks on either side, a prefix and, as the last one, the
  // largest 64-bit value plus one.
  for (const char* bad : {"0", "", "-1", "+1", " 1", "1 ", "0x1", "18446744073709551616"}) {
    EXPECT_FALSE(parse_runtime_handle(bad)) << bad;
  }
  EXPECT_EQ(parse_runtime_handle("007"), 7u);
  EXPECT_EQ(parse_runtime_handle("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(encode_bypass_targets({}), "[]");
  EXPECT_EQ(encode_bypass_targets({"a\"b", std::string("\x01", 1), "x/\xC3\xA9\t"}),
            "[\"a\\\"b\",\"\\u0001\",\"x/\xC3\xA9\\t\"]");
}

TEST(NetworkRuntimeModuleTest, BadInputRejectsWithCodesBeforeAnyNativeCall) {
  reset_session_for_testing();
  ::setenv("VEZER_UV_SERVICE_ENDPOINT", "/nonexistent/vx/service.sock", 1);
  // No service will appear: a short connect window keeps the calls that ask for one quick.
  BridgeEnvironment environment = default_bridge_environment();
  // Rows that pass the argument checks go on to look for the service, and each of them may use up
  // this window.
  environment.pipe_timing.connect_window = std::chrono::milliseconds(100);
  set_bridge_environment(environment);
  ModuleCall module;
  struct Case {
    std::string method;
    Json arguments;
    std::string code, message;  // empty message: not compared
  };
  // Rows with two faults pin the order of checks. For startVpn with "yes" and 7 the boolean at
  // index 3 is reported, as it is read before index 4; for reloadVpn with "Smart" and 7 the bad
  // text at index 5 wins over the routing check. The handle "99" is well formed, so that row gets
  // past parsing and its code comes from the native entry.
  const std::vector<Case> table = {
      {"stopRuntime", Json::array({"0"}), "INVALID_ARGUMENT", "invalid runtime handle"},
      {"isRuntimeRunning", Json::array({"1 "}), "INVALID_ARGUMENT", "invalid runtime handle"},
      // The arguments are read in their order before the handle text is judged.
      {"reloadRuntime", Json::array({5, "a: 1"}), "INVALID_ARGUMENT", "argument 0 must be a string"},
      {"reloadRuntime", Json::array({"abc", 5}), "INVALID_ARGUMENT", "argument 1 must be a string"},
      {"reloadRuntime", Json::array({"abc", "a: 1"}), "INVALID_ARGUMENT", "invalid runtime handle"},
      {"stopRuntime", Json::array({7}), "INVALID_ARGUMENT", "argument 0 must be a string"},
      {"stopRuntime", Json::array({"99"}), "NOT_RUNNING", ""},
      {"startVpn", Json::array({"a: 1", "Smart", "none", false, ""}), "UNSUPPORTED_PLATFORM",
       "application routing profiles are not implemented on Windows"},
      {"reloadVpn", Json::array({"a: 1", "global", "apps", false, "", ""}), "INVALID_ARGUMENT",
       "unsupported VPN routing options"},
      {"startVpn", Json::array({"a: 1", "global", "none", "yes", ""}), "INVALID_ARGUMENT", ""},
      {"startVpn", Json::array({"a: 1", "global", "none", "yes", 7}), "INVALID_ARGUMENT", "argument 3 must be a boolean"},
      {"reloadVpn", Json::array({"a: 1", "Smart", "none", false, "", 7}), "INVALID_ARGUMENT",
       "argument 5 must be a string"},
      {"start", Json::array({42}), "INVALID_ARGUMENT", ""},
      {"addSessionBypassTargets", Json::array({Json::array({"a", 1})}), "INVALID_ARGUMENT", ""},
      {"startVpn", Json::array({"# desktop-proxy-candidates: [[1]]\n", "global", "none", false, ""}), "INVALID_CONFIG", ""},
      {"stop", Json::array(), "NOT_RUNNING", ""},
      {"getConnectivityStatus", Json::array(), "SERVICE_UNAVAILABLE", ""},
      {"getProxyWebViewProxy", Json::array({"o", "{}"}), "INVALID_ARGUMENT", "invalid expected runtime identity"},
      {"detectNatType", Json::array({"x:0", nullptr, 1}), "INVALID_ARGUMENT", ""},
      {"detectNatType", Json::array({"127.0.0.1:9", nullptr, "soon"}), "INVALID_ARGUMENT", ""},
  };
  // Taken before the table runs, so the comparison after the loop covers the failed startVpn,
  // reloadVpn and stop rows together.
  const auto notifications = platform::proxy_settings_notification_count();
  for (const auto& c : table) {
    Settled s = module.call(c.method, c.arguments);
    EXPECT_FALSE(s.ok) << c.method;
    // The arguments are cut to 80 characters to keep a failure message readable.
    EXPECT_EQ(s.code, c.code) << c.method << " " << c.arguments.dump().substr(0, 80) << ": " << s.message;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message) << c.method;
    }
  }
  // Failures notify nobody; the module still answers afterwards.
  EXPECT_EQ(platform::proxy_settings_notification_count(), notifications);
  // With no service to reach, isRunning resolves with false instead of rejecting.
  EXPECT_EQ(module.call("isRunning").value, false);
  // Compares with the text null, the getter's default, and not with a JSON null.
  EXPECT_EQ(module.call("getBrowserProxy").value, "null");
  // The length pins the fixed answer, so a changed field or stray blank shows up here.
  EXPECT_EQ(module.call("getPrivateDnsStatus").value.get<std::string>().size(), 75u);
  EXPECT_EQ(module.call("openPrivateDnsSettings").value, false);
  EXPECT_EQ(module.call("requestBatteryOptimizationExemption").value, true);
  ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
}

// A text of any size reaches its entry: a configuration tool takes it whole,
// and what goes to the service meets the frame's own limit and its text.
TEST(NetworkRuntimeModuleTest, TextsPastOneFrameReachTheirEntries) {
  auto service = start_trusted_service();
  ASSERT_TRUE(service.ok()) << service.error().message;
  // 17 times 2^20 is 17825792 bytes, just past the 16777216 that the expected message names as the
  // limit.
  const std::size_t size = 17u << 20;
  std::string request = R"({"node":{"type":"ss","name":"n","server":"203.0.113.7","port":8388,)"
                        R"("cipher":"chacha20-ietf-poly1305","password":"p"},"rules":["MATCH,DIRECT"])";
  // The outer object was left open above. Blanks are allowed between JSON tokens, so filling up to
  // one byte short and then closing it gives a valid request of exactly size bytes.
  request.append(size - request.size() - 1, ' ').push_back('}');
  std::string config = "mixed-port: 7890\n# ";
  // The filler extends the YAML comment begun on the second line, so the settings stay those of
  // the first line whatever the size.
  config.append(size - config.size() - 1, 'x').push_back('\n');
  ModuleCall module;
  // This entry handles the text without sending it to the service, so the frame limit does not
  // apply and the rule turns up in the compiled YAML.
  Settled compiled = module.call("compileVpnConfiguration", Json::array({request}));
  ASSERT_TRUE(compiled.ok) << compiled.code << " " << compiled.message;
  EXPECT_NE(Json::parse(compiled.value.get<std::string>())["yaml"].get<std::string>().find("MATCH,DIRECT"),
            std::string::npos);
  // This one does send its text, so the same size is refused; the code comes from the status and
  // not from the INVALID_CONFIG fallback.
  Settled validated = module.call("validateConfig", Json::array({config}));
  EXPECT_FALSE(validated.ok);
  EXPECT_EQ(validated.code, "PROTOCOL_MISMATCH");
  EXPECT_EQ(validated.message, "IPC frame is larger than 16777216 bytes");
  ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
}

TEST(NetworkRuntimeModuleTest, TasksQueuedBeforeTeardownStillSettle) {
  auto service = start_trusted_service();
  ASSERT_TRUE(service.ok());
  // Declared outside the block so that the futures outlive the module whose tasks fulfil them.
  std::vector<std::future<bool>> settled;
  {
    auto module = std::make_unique<ModuleCall>();
    const modules::Method* method = module->definition().find("getStatus");
    // The query worker runs one task at a time, so three quick calls give it work to hold while
    // the module is taken down.
    for (int i = 0; i < 3; ++i) {
      auto done = std::make_shared<std::promise<bool>>();
      settled.push_back(done->get_future());
      // Calls the handler directly because ModuleCall::call would wait for each result, leaving
      // nothing queued at teardown.
      std::get<modules::PromiseHandler>(method->handler)(
          modules::Arguments(Json::array(), {}), modules::Promise([done](Result<Json> outcome) { done->set_value(outcome.ok()); }));
    }
  }  // the module goes: its workers stop taking tasks but run the queued ones
  for (auto& one : settled) {
    ASSERT_EQ(one.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // A plain settlement is not enough: a promise dropped with its task would be rejected, so true
    // shows that the queued task really ran.
    EXPECT_TRUE(one.get());
  }
  ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
}

// A NAT check running when the module goes drops its outcome; its promise,
// released unsettled, is rejected by the host's promise type.
TEST(NetworkRuntimeModuleTest, ANatCheckOutlivingTheModuleRejectsItsPromise) {
  // A plain UDP socket plays the server. It answers nothing by itself, which keeps the check
  // waiting for as long as the test needs.
  const int stun = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stun, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the system picks a free one, and getsockname then reads
  // which one it was.
  ASSERT_EQ(::bind(stun, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(stun, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto done = std::make_shared<std::promise<Settled>>();
  auto settled = done->get_future();
  {
    // Held by pointer in a block of its own, so that the module's end falls at a known point
    // between the request and the reply.
    auto module = std::make_unique<ModuleCall>();
    const modules::Method* method = module->definition().find("detectNatType");
    ASSERT_NE(method, nullptr);
    // The 60 is the timeout in seconds, long enough for the check to be still waiting when the
    // module goes. The callback records the outcome without blocking, so the test can go on to the
    // teardown.
    std::get<modules::PromiseHandler>(method->handler)(
        modules::Arguments(Json::array({server, nullptr, 60}), {}), modules::Promise([done](Result<Json> outcome) {
          Settled s;
          s.ok = outcome.ok();
          if (!s.ok) s.code = outcome.error().code, s.message = outcome.error().message;
          done->set_value(s);
        }));
    // The check's first request arrives: it is running and waits for an answer.
    pollfd ready{stun, POLLIN, 0};
    // A readable socket shows that the task is past its first look at the alive flag. Without this
    // wait the module might go before the check began, and the test would cover the early return
    // instead.
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  }  // the module goes while the check waits
  // An answer that is no STUN reply ends the check at once.
  char request[1024];
  sockaddr_in client{};
  length = sizeof client;
  // Reads the request for the sender's address, since the reply has to go back to the port the
  // check is using.
  ASSERT_GT(::recvfrom(stun, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client), &length), 0);
  ASSERT_EQ(::sendto(stun, "x", 1, 0, reinterpret_cast<sockaddr*>(&client), length), 1);
  ASSERT_EQ(settled.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const Settled outcome = vx::testing::get_within_limit(settled, "the call's settlement");
  EXPECT_FALSE(outcome.ok);
  // Traced through the module: its end sets alive to false, the reply ends the native call, the
  // task sees the flag and returns without settling, and releasing the last copy of the promise
  // gives this rejection. A code such as NAT_CHECK_FAILED would mean the outcome got through.
  EXPECT_EQ(outcome.code, "EUNSPECIFIED");
  EXPECT_EQ(outcome.message, "Promise destroyed.");
  ::close(stun);
}

TEST(NetworkRuntimeModuleTest, AclCommandsResolveWithTheUpdatersAnswer) {
  ModuleCall module;
  // Whatever the updater says, the promise resolves with its answer text.
  Settled answered = module.call("aclUpdaterCommand", Json::array({"", "{}"}));
  // The empty id passes register_id without being recorded, so a command may come without one.
  ASSERT_TRUE(answered.ok) << answered.code << " " << answered.message;
  EXPECT_TRUE(answered.value.is_string());
  // Even a command that is not JSON resolves; what went wrong is told in the answer text.
  EXPECT_TRUE(module.call("aclUpdaterCommand", Json::array({"req-1", "not json"})).ok);
  // Once that command ended, its id can be used again.
  EXPECT_TRUE(module.call("aclUpdaterCommand", Json::array({"req-1", "{}"})).ok);
  // The id is a number, so reading the arguments fails before anything is registered or queued.
  Settled typed = module.call("aclUpdaterCommand", Json::array({7, "{}"}));
  EXPECT_EQ(typed.code, "INVALID_ARGUMENT");
}

// What the bundle is handed: each event's name and payload as serialised.
class RecordedEvents : public modules::EventEmitter {
 public:
  // Runs on the ACL worker while the test reads from its own thread, hence the lock. The payload
  // is stored as text so that the order of its members can be checked later.
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.dump());
  }
  // Returns a copy made under the lock, so the caller can walk through it while further events
  // arrive.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The module hands the sanitiser the user's data folders: a destination
// inside either is written, any other is refused.
TEST(NetworkRuntimeModuleTest, SanitizeAclFileWritesOnlyIntoTheUsersDataFolders) {
  testing::TempDir dir("vx-module-sanitize");
  const std::filesystem::path local = dir.path() / "local";
  const std::filesystem::path roaming = dir.path() / "roaming";
  std::filesystem::create_directories(local);
  std::filesystem::create_directories(roaming);
  // The module looks the two folders up at each call, so these variables have to be set before
  // sanitizeAclFile runs and stay set for the whole test.
  const testing::ScopedEnvironment data_home("XDG_DATA_HOME", local.string());
  const testing::ScopedEnvironment config_home("XDG_CONFIG_HOME", roaming.string());
  const std::string source = (dir.path() / "source.acl").string();
  ASSERT_TRUE(testing::write_text_file(source, "example.com\n").ok());

  ModuleCall module;
  for (const auto& folder : {local, roaming}) {
    // The app folder does not exist yet, so a successful write also shows that missing parent
    // folders are created.
    const std::string destination = (folder / "app/rules.acl").string();
    Settled written = module.call("sanitizeAclFile", Json::array({source, destination}));
    ASSERT_TRUE(written.ok) << written.code << " " << written.message;
    EXPECT_EQ(testing::read_text_file(destination), "(^|\\.)example\\.com$\n");
  }
  // This path lies in the parent of both folders, so a check that looked at a shared beginning
  // alone would let it through.
  const std::string outside = (dir.path() / "rules.acl").string();
  Settled refused = module.call("sanitizeAclFile", Json::array({source, outside}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, "INVALID_CONFIG");
  EXPECT_NE(refused.message.find("lies outside the application data folders"), std::string::npos) << refused.message;
  // Makes sure the refusal came before writing and left no file behind.
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(NetworkRuntimeModuleTest, AnAclUpdateReportsItsDownloadAsProgressEvents) {
  auto peer = testing::NginxPeer::start({"location /acl/ { }"});
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  // Large enough to arrive in several reads, so the events show an order.
  std::string acl = "[bypass_list]\n";
  // Adds lines until the text has at least 262144 bytes; the number in each line makes the hosts
  // differ.
  for (int i = 0; acl.size() < 256 * 1024; ++i) acl += "host-" + std::to_string(i) + ".example.test\n";
  std::filesystem::create_directories((*peer)->docroot() / "acl");
  ASSERT_TRUE(testing::write_text_file((*peer)->docroot() / "acl" / "big.acl", acl).ok());
  testing::TempDir data("vx-module-acl");

  // The test keeps its own pointer to the recorder that the module emits into, so it can read the
  // events afterwards.
  auto events = std::make_shared<RecordedEvents>();
  ModuleCall module(events);
  const Json command = {{"op", "update"},
                        {"dataDir", data.path().string()},
                        {"storageKey", "key-1"},
                        {"version", 3},
                        {"urls", {(*peer)->http_url("/acl/big.acl")}}};
  Settled answered = module.call("aclUpdaterCommand", Json::array({"acl-7", command.dump()}));
  ASSERT_TRUE(answered.ok) << answered.code << " " << answered.message;
  const Json reply = Json::parse(answered.value.get<std::string>());
  ASSERT_EQ(reply["hasUpdate"], true) << reply.dump();

  // Every event is delivered before the promise settles, none after it.
  const auto seen = events->taken();
  // With fewer than two events the check for rising counts would prove nothing.
  ASSERT_GE(seen.size(), 2u);
  double last = 0;
  for (const auto& [name, payload] : seen) {
    EXPECT_EQ(name, "VezerUvAclProgress");
    const Json body = Json::parse(payload);
    // Members reach the bundle in sorted key order, the counts as numbers.
    ASSERT_EQ(payload.rfind("{\"downloaded\":", 0), 0u) << payload;
    // Exactly three members, so a field added to the event has to be added here as well.
    ASSERT_EQ(body.size(), 3u) << payload;
    EXPECT_LT(payload.find("\"downloaded\""), payload.find("\"requestId\""));
    EXPECT_LT(payload.find("\"requestId\""), payload.find("\"total\""));
    EXPECT_EQ(body["requestId"], "acl-7");
    ASSERT_TRUE(body["downloaded"].is_number() && body["total"].is_number()) << payload;
    // Strictly greater: last starts at 0, so the first event has to report some bytes and no count
    // may repeat or fall.
    EXPECT_GT(body["downloaded"].get<double>(), last) << payload;
    last = body["downloaded"].get<double>();
  }
  // The final event has to report the whole file, so the last piece of the download is not left
  // out.
  EXPECT_EQ(last, static_cast<double>(acl.size()));
  // A short pause gives a late event the chance to arrive; without it the comparison could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(events->taken().size(), seen.size());

  // The id is free again once its command ended; a command with nothing to
  // download reports no progress.
  Settled again = module.call("aclUpdaterCommand", Json::array({"acl-7", command.dump()}));
  ASSERT_TRUE(again.ok) << again.code << " " << again.message;
  // The command is the same and its data folder now holds the first result, so the updater finds
  // nothing new.
  EXPECT_EQ(Json::parse(again.value.get<std::string>())["hasUpdate"], false);
  EXPECT_EQ(events->taken().size(), seen.size());
}

TEST(NetworkRuntimeModuleTest, TheVpnRunsThroughTheModule) {
  auto service = start_trusted_service();
  ASSERT_TRUE(service.ok());
  ModuleCall module;
  const std::string config = "# desktop-proxy-candidates: [[17890,17891]]\nmixed-port: 17890\n";
  // The later checks compare with this starting value, because the count belongs to the process
  // and other tests may have raised it.
  const auto notifications = platform::proxy_settings_notification_count();

  Settled prepared = module.call("prepare");
  ASSERT_TRUE(prepared.ok) << prepared.message;
  // The length pins the constant answer of prepare down to a single character.
  EXPECT_EQ(prepared.value.get<std::string>().size(), 198u);
  Settled started = module.call("startVpn", Json::array({config, "smart", "none", true, ""}));
  ASSERT_TRUE(started.ok) << started.code << " " << started.message;
  // The module sets two options for each notification, yet the count goes up by one, so it counts
  // the pair.
  EXPECT_EQ(platform::proxy_settings_notification_count(), notifications + 1);
  EXPECT_EQ(module.call("isRunning").value, true);
  auto status = Json::parse(module.call("getStatus").value.get<std::string>());
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(Json::parse(module.call("getTrafficStats").value.get<std::string>())["down"], 200);
  EXPECT_EQ(Json::parse(module.call("getConnectivityStatus").value.get<std::string>())["state"], "online");
  // Texts come back escaped as the protocol writes them; other characters as they are.
  EXPECT_EQ(module.call("addSessionBypassTargets",
                        Json::array({Json::array({"example.test", "q\"\\\x01\x7f.test", "\xc3\xa9.test", "10.1.2.3"})}))
                .value,
            true);
  EXPECT_EQ(module.call("getSessionBypassTargets").value,
            "{\"version\":1,\"domains\":[\"example.test\",\"q\\\"\\\\\\u0001\x7f.test\",\"\xc3\xa9.test\"],"
            "\"ips\":[\"10.1.2.3\"]}");
  EXPECT_EQ(module.call("clearSessionBypassTargets").value, true);
  // Six arguments, one more than startVpn. This success is the second notification of the test.
  Settled reloaded = module.call("reloadVpn", Json::array({config, "global", "none", false, "", ""}));
  EXPECT_TRUE(reloaded.ok) << reloaded.message;
  // The handle is a decimal text and is passed back unchanged, which covers the way out and the
  // way in through parse_runtime_handle.
  Settled handle = module.call("startRuntime", Json::array({config}));
  ASSERT_TRUE(handle.ok) << handle.message;
  EXPECT_EQ(module.call("isRuntimeRunning", Json::array({handle.value})).value, true);
  EXPECT_TRUE(module.call("stopRuntime", Json::array({handle.value})).ok);
  // A stop tells the system that the proxy settings changed, then to refresh them.
  std::mutex options_mutex;
  std::vector<std::uint32_t> options;
  // The observer is called on the control worker's thread, hence the lock, and refers to locals of
  // this test, so it has to be removed before they go.
  platform::set_proxy_settings_observer([&](std::uint32_t option) {
    std::lock_guard lock(options_mutex);
    options.push_back(option);
  });
  Settled stopped = module.call("stop");
  // Removed before options is read without the lock; by then the stop has settled, which happens
  // after both options were set.
  platform::set_proxy_settings_observer({});
  EXPECT_TRUE(stopped.ok) << stopped.message;
  EXPECT_EQ(options, (std::vector<std::uint32_t>{platform::kInternetOptionProxySettingsChanged,
                                                  platform::kInternetOptionRefresh}));
  // One each for startVpn, reloadVpn and stop. The calls to startRuntime and stopRuntime in
  // between add none.
  EXPECT_EQ(platform::proxy_settings_notification_count(), notifications + 3);
  EXPECT_EQ(module.call("isRunning").value, false);
  ::unsetenv("VEZER_UV_SERVICE_ENDPOINT");
}

}  // namespace
}  // namespace vx::bridge
