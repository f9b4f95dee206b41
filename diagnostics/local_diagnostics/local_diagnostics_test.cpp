// The three C entries against a real bundle collector (its collector thread
// scripted): the request framing and codes, registration and "initialize",
// jobs started, cancelled and acknowledged, the archive lease (flock(1) on
// archive.lock), and uploads of the published archive through a scripted
// transport. The registry is one per process: it is registered once, before
// the first test, and every test leaves no lease or running upload behind.
#include "diagnostics/local_diagnostics/local_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/native_string.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/local_diagnostics/test_transport.h"
#include "testing/native_text.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::local_diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::vector<std::string> kSources = {"vpn.flow", "app.file-log"};

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  return testing::take_native_string(text).value_or("");
}

std::string request(std::string_view text) { return take(local_diagnostics_request(text.data(), text.size())); }
std::string acquire(std::string_view id) { return take(local_diagnostics_acquire_lease(id.data(), id.size())); }
std::string release(std::string_view id) { return take(local_diagnostics_release_lease(id.data(), id.size())); }

std::string code_answer(std::string_view code, bool retryable) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(code) + R"(","retryable":)" + (retryable ? "true" : "false") + "}}";
}

// Everything the program shares: the collector and its scripted thread (never
// torn down: the registry keeps the service for the process), the transport.
struct World {
  testing::TempDir dir{"vx-local-diagnostics"};
  bundle::CollectorBusyFlag busy = std::make_shared<std::atomic<bool>>(false);
  bundle::test::ScriptedCollector* collector = nullptr;
  std::shared_ptr<const ContextFactory> factory;
  std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
  std::shared_ptr<ClientLogUploadContext> upload;
  // What the entries answered before the registration and before "initialize".
  std::map<std::string, std::string> early;
  fs::path root() const { return dir.path() / "bundle"; }
};
World* g_world = nullptr;

class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_world = new World();
    auto& w = *g_world;
    w.early["getConfiguration"] = request(R"({"command":"getConfiguration"})");
    w.early["getSnapshot"] = request(R"({"command":"getSnapshot"})");
    w.early["upload"] = request(R"({"command":"getClientLogUploadSnapshot"})");
    w.early["lease"] = acquire("00000000-0000-4000-8000-000000000000");

    auto [sender, receiver] = bundle::make_collector_queue();
    w.collector = new bundle::test::ScriptedCollector(
        std::move(receiver), w.busy, [](bundle::CollectorRequest&) -> std::optional<bundle::CollectorAnswer> {
          return bundle::test::session_log_input(kSession);
        });
    w.factory = std::make_shared<const ContextFactory>([sender = sender, &w]() {
      return bundle::create_bundle_collector(
          bundle::test::test_collector_options(w.root(), {"app.file-log", "vpn.flow"}, sender, w.busy));
    });
    registered = register_local_diagnostics(NativeConfig{"vantorix.desktop", "vantorix", kSources}, w.factory);
    w.early["before initialize"] = request(R"({"command":"getSnapshot"})");
    w.early["upload before install"] = request(R"({"command":"cancelClientLogUpload"})");
    w.upload = std::make_shared<ClientLogUploadContext>(w.transport);
    installed = install_client_log_upload_context(w.upload);
  }
  // The service stays registered; its folder goes after the last test.
  void TearDown() override { g_world->dir.remove(); }
  std::uint8_t registered = 0;
  bool installed = false;
};
RegistryEnvironment* const g_environment =
    static_cast<RegistryEnvironment*>(::testing::AddGlobalTestEnvironment(new RegistryEnvironment));

const std::string kInitialize =
    R"({"command":"initialize","config":{"appId":"vantorix.desktop","brandId":"vantorix","sourceIds":["vpn.flow","app.file-log"]}})";

// Initialized, and no job running.
json ready_snapshot() {
  auto answer = json::parse(request(kInitialize));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["snapshot"];
}

bool archive_lock_free();

// The job ended and its thread let go of archive.lock.
void wait_job_finished() {
  for (;;) {
    auto snapshot = json::parse(request(R"({"command":"getSnapshot"})"))["snapshot"];
    const auto& job = snapshot["job"];
    const bool ended = job.is_null() || (job["phase"] != "collecting" && job["phase"] != "packaging" &&
                                         job["phase"] != "validating" && job["phase"] != "publishing");
    if (ended && archive_lock_free()) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A published archive: the last valid one's bundle id.
std::string published_bundle() {
  auto snapshot = ready_snapshot();
  if (snapshot["lastValidArchive"].is_null()) {
    auto started = json::parse(request(R"({"command":"start"})"));
    EXPECT_EQ(started["ok"], true) << started.dump();
    wait_job_finished();
    snapshot = json::parse(request(R"({"command":"getSnapshot"})"))["snapshot"];
  }
  EXPECT_FALSE(snapshot["lastValidArchive"].is_null()) << snapshot.dump();
  return snapshot["lastValidArchive"].value("bundleId", "");
}

bool archive_lock_free() {
  return testing::run_tool("flock", {"-n", (g_world->root() / "archive.lock").string(), "true"}).exit_code == 0;
}

TEST(LocalDiagnostics, AnswersBeforeRegistrationAndInitialization) {
  EXPECT_EQ(g_environment->registered, 255);
  EXPECT_TRUE(g_environment->installed);
  EXPECT_EQ(g_world->early["getConfiguration"], code_answer("not_registered", false));
  EXPECT_EQ(g_world->early["getSnapshot"], code_answer("not_registered", false));
  EXPECT_EQ(g_world->early["upload"], code_answer("upload_unavailable", true));
  EXPECT_EQ(g_world->early["lease"], code_answer("not_registered", false));
  EXPECT_EQ(g_world->early["before initialize"], code_answer("not_initialized", false));
  EXPECT_EQ(g_world->early["upload before install"], code_answer("upload_unavailable", true));
  EXPECT_EQ(request(R"({"command":"getConfiguration"})"),
            R"({"ok":true,"config":{"appId":"vantorix.desktop","brandId":"vantorix","sourceIds":["app.file-log","vpn.flow"]}})");
}

// An answer that cannot be written for want of memory is "operation_failed",
// as the commands' own failures are: each allocation of the request of at
// least the row's size failing in turn on the calling thread, where it runs.
// Elsewhere a fault is still "native_panic". Smaller blocks are left alone:
// the request's value of one member asks for 16 bytes as it is torn down, and
// the configuration's copy is made under the registry's lock, which a fault
// there damages for the rest of the process.
TEST(LocalDiagnostics, AnAnswerThatCannotBeWrittenIsOperationFailed) {
  const std::string config =
      R"({"ok":true,"config":{"appId":"vantorix.desktop","brandId":"vantorix","sourceIds":["app.file-log","vpn.flow"]}})";
  struct Case {
    const char* command;
    std::size_t at_least;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"command":"getConfiguration"})", 65, config},
      {R"({"command":"getClientLogUploadSnapshot"})", 17, R"({"ok":true,"upload":null})"},
  };
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  for (const auto& c : cases) {
    std::map<std::string, int> outcomes;
    vx::testing::fail_each_allocation_of("vx-answer-oom", c.at_least, [&] {
      const std::string_view text = c.command;
      ::prctl(PR_SET_NAME, "vx-answer-oom");
      char* answer = local_diagnostics_request(text.data(), text.size());
      ::prctl(PR_SET_NAME, name);
      ++outcomes[take(answer)];
    });
    EXPECT_EQ(outcomes[c.answer], 1) << c.command << json(outcomes).dump();
    EXPECT_GT(outcomes[code_answer("operation_failed", true)], 0) << c.command << json(outcomes).dump();
    for (const auto& [outcome, count] : outcomes) {
      EXPECT_TRUE(outcome == c.answer || outcome == code_answer("operation_failed", true) ||
                  outcome == code_answer("native_panic", false))
          << c.command << " " << outcome;
    }
  }
  EXPECT_EQ(request(R"({"command":"getConfiguration"})"), config) << "the registry is whole";
}

// A fault caused by memory running out is still answered "native_panic":
// the answer was made ready before, so the fault path needs no allocation.
// A child process spends all the memory its limit allows, then asks.
TEST(LocalDiagnostics, AFaultWithNoMemoryLeftIsStillAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit leaves";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* first = local_diagnostics_request("{", 1);  // an entry made its answer ready
    if (first == nullptr) ::_exit(2);
    native_string_free(first);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/statm");
    unsigned long pages = 0;
    status >> pages;
    limit.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (8u << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    // Every size class, so that no free chunk of any size is left over.
    for (std::size_t size = 1u << 16; size >= 1; --size) {
      while (std::malloc(size) != nullptr) {
      }
    }
    char* answer = local_diagnostics_request("{", 1);
    const bool expected = answer != nullptr && std::string_view(answer) ==
        R"({"ok":false,"error":{"code":"native_panic","message":"native_panic","retryable":false}})";
    ::_exit(expected ? 0 : 1);
  }
  const int status = vx::testing::wait_child_within_limit(child, "the child short of memory");
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(LocalDiagnostics, RequestsAreReadStrictly) {
  const std::string invalid = code_answer("invalid_request", false);
  EXPECT_EQ(take(local_diagnostics_request(nullptr, 5)), invalid);
  EXPECT_EQ(take(local_diagnostics_request("x", 0)), invalid);
  std::string padded = R"({"command":"getConfiguration"})";
  padded.resize(8192, ' ');
  EXPECT_NE(request(padded), invalid) << "8192 bytes are read";
  padded.push_back(' ');
  EXPECT_EQ(request(padded), invalid);
  for (const char* text : {R"({"command":"getSnapshot","x":1})", R"({"command":"start","extra":null})",
                           R"({"command":"Start"})", R"({"command":"getSnapshot"} {})",
                           R"({"command":"getSnapshot","command":"getSnapshot"})", R"({"command":7})", "[]",
                           R"({"command":"cancel"})", R"({"command":"cancel","jobId":5})",
                           R"({"command":"initialize","config":{"appId":"a","brandId":"b","sourceIds":[],"x":1}})",
                           R"({"command":"startClientLogUpload","params":{"rpcUrl":"https://x/"}})",
                           "{\"command\":\"getSnapshot\xff\"}"}) {
    EXPECT_EQ(request(text), invalid) << text;
  }
}

TEST(LocalDiagnostics, RegistrationAndInitializeCompareTheConfiguration) {
  EXPECT_EQ(register_local_diagnostics(NativeConfig{"vantorix.desktop", "vantorix", {"app.file-log", "vpn.flow"}},
                                       g_world->factory),
            255);
  EXPECT_EQ(register_local_diagnostics(NativeConfig{"vantorix.desktop", "other", kSources}, g_world->factory), 1);
  EXPECT_EQ(register_local_diagnostics(NativeConfig{"vantorix.desktop", "vantorix", kSources},
                                       std::make_shared<const ContextFactory>(*g_world->factory)),
            1)
      << "another factory object";
  EXPECT_EQ(register_local_diagnostics(NativeConfig{"bad id", "vantorix", {}}, g_world->factory), 0);

  auto first = json::parse(request(kInitialize));
  EXPECT_EQ(first["ok"], true) << first.dump();
  auto config = [](const std::string& brand, const std::string& ids) {
    return request(R"({"command":"initialize","config":{"appId":"vantorix.desktop","brandId":")" + brand +
                   R"(","sourceIds":)" + ids + "}}");
  };
  EXPECT_EQ(json::parse(config("vantorix", R"(["app.file-log","vpn.flow"])"))["ok"], true);
  EXPECT_EQ(config("vantorix", R"(["app.file-log"])"), code_answer("config_conflict", false));
  EXPECT_EQ(config("other", R"(["app.file-log","vpn.flow"])"), code_answer("config_conflict", false));
  EXPECT_EQ(config("vantorix", R"(["a","a"])"), code_answer("invalid_request", false));
  EXPECT_EQ(config("vantorix", R"(["a/b"])"), code_answer("invalid_request", false));
  std::string many = "[";
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
  EXPECT_EQ(config("vantorix", many + "]"), code_answer("invalid_request", false));
}

TEST(LocalDiagnostics, JobsStartCancelAndAreAcknowledged) {
  ready_snapshot();
  wait_job_finished();
  const std::string other = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(request(R"({"command":"cancel","jobId":"11111111-2222-4333-8444-55555555555x"})"),
            code_answer("invalid_request", false));
  EXPECT_EQ(request(R"({"command":"cancel","jobId":")" + other + R"("})"), code_answer("stale_job", false));

  auto started = request(R"({"command":"start"})");
  auto answer = json::parse(started);
  ASSERT_EQ(answer["ok"], true) << started;
  const std::string job_id = answer["snapshot"]["job"]["jobId"];
  std::string upper = job_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto cancel_upper = request(R"({"command":"cancel","jobId":")" + upper + R"("})");
  if (upper != job_id) {
    EXPECT_TRUE(cancel_upper == code_answer("stale_job", false)) << cancel_upper;
  }
  wait_job_finished();
  auto snapshot = json::parse(request(R"({"command":"getSnapshot"})"))["snapshot"];
  ASSERT_EQ(snapshot["job"]["phase"], "completed") << snapshot.dump();
  const std::string bundle_id = snapshot["job"]["result"]["bundleId"];
  EXPECT_EQ(snapshot["lastValidArchive"]["bundleId"], bundle_id);
  EXPECT_EQ(snapshot["completion"]["bundleId"], bundle_id);
  auto jq = testing::run_tool("jq", {"-c", ".snapshot | keys_unsorted"}, request(R"({"command":"getSnapshot"})"));
  EXPECT_EQ(jq.standard_output, "[\"contextId\",\"revision\",\"job\",\"completion\",\"lastValidArchive\"]\n");

  EXPECT_EQ(request(R"({"command":"acknowledgeCompletion","jobId":")" + job_id + R"(","bundleId":")" + other + R"("})"),
            code_answer("stale_bundle", false));
  EXPECT_EQ(request(R"({"command":"acknowledgeCompletion","jobId":")" + other + R"(","bundleId":")" + bundle_id + R"("})"),
            code_answer("stale_job", false));
  auto acknowledged = json::parse(
      request(R"({"command":"acknowledgeCompletion","jobId":")" + job_id + R"(","bundleId":")" + bundle_id + R"("})"));
  EXPECT_TRUE(acknowledged["snapshot"]["completion"].is_null()) << acknowledged.dump();
  auto again = json::parse(
      request(R"({"command":"acknowledgeCompletion","jobId":")" + job_id + R"(","bundleId":")" + bundle_id + R"("})"));
  EXPECT_EQ(again["snapshot"], acknowledged["snapshot"]);
  EXPECT_EQ(request(R"({"command":"cancel","jobId":")" + job_id + R"("})"), code_answer("stale_job", false))
      << "a finished job cannot be cancelled";
}

TEST(LocalDiagnostics, ArchiveLeaseHoldsTheArchive) {
  const std::string bundle_id = published_bundle();
  const std::string invalid = code_answer("invalid_request", false);
  EXPECT_EQ(take(local_diagnostics_acquire_lease(nullptr, 36)), invalid);
  EXPECT_EQ(acquire(bundle_id.substr(0, 35)), invalid);
  EXPECT_EQ(acquire(bundle_id + "0"), invalid);
  EXPECT_EQ(acquire("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"), invalid);
  EXPECT_EQ(acquire("11111111-2222-4333-8444-555555555555"), code_answer("stale_bundle", false));

  auto answer = json::parse(acquire(bundle_id));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string lease = answer["leaseId"];
  EXPECT_TRUE(is_hyphenated_uuid(lease));
  EXPECT_EQ(answer["path"], (g_world->root() / "exports" / "diagnostics-latest.7z").string());
  EXPECT_FALSE(archive_lock_free());
  EXPECT_EQ(acquire(bundle_id), code_answer("archive_busy", true));
  EXPECT_EQ(request(R"({"command":"start"})"), code_answer("archive_busy", true));
  EXPECT_EQ(release("11111111-2222-4333-8444-555555555555"), code_answer("invalid_lease", false));
  EXPECT_FALSE(archive_lock_free()) << "another id leaves the lease in place";
  EXPECT_EQ(release(lease), R"({"ok":true})");
  EXPECT_TRUE(archive_lock_free());
  EXPECT_EQ(release(lease), code_answer("invalid_lease", false));
  auto next = json::parse(acquire(bundle_id));
  ASSERT_EQ(next["ok"], true);
  EXPECT_NE(next["leaseId"], lease);
  EXPECT_EQ(release(next["leaseId"].get<std::string>()), R"({"ok":true})");

  // Another process holding archive.lock keeps the slot empty.
  // One process takes the lock and sleeps holding it, so killing it ends the lock.
  auto blocker = vx::testing::start_peer_process(
      "/bin/sh", {"-c", "exec 9>>\"$0\"; flock 9; exec sleep infinity", (g_world->root() / "archive.lock").string()},
      g_world->root());
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE(vx::testing::wait_until_within_limit([] { return !archive_lock_free(); }, "the other process's lock"));
  EXPECT_EQ(acquire(bundle_id), code_answer("archive_busy", true));
  EXPECT_EQ(request(R"({"command":"start"})"), code_answer("archive_busy", true)) << "a job needs archive.lock too";
  blocker->kill();
  vx::testing::wait_until_within_limit([&] { return archive_lock_free(); }, "`archive_lock_free()`");
  auto after = json::parse(acquire(bundle_id));
  ASSERT_EQ(after["ok"], true) << "the slot was left empty";
  EXPECT_EQ(release(after["leaseId"].get<std::string>()), R"({"ok":true})");
}

std::string upload_request(const std::string& bundle_id, const std::string& extra = "") {
  return R"({"command":"startClientLogUpload","params":{"rpcUrl":"https://api.example.com/rpc",)"
         R"("installationId":"3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c","platform":"windows","appVersion":"3.6.6",)"
         R"("bundleId":")" +
         bundle_id + R"(","reason":"manual","loginToken":"login-token-never-shown","deviceModel":null)" + extra + "}}";
}

TEST(LocalDiagnostics, UploadSendsThePublishedArchive) {
  const std::string bundle_id = published_bundle();
  auto& transport = *g_world->transport;
  transport.reset();
  std::vector<std::string> answers;
  auto ask = [&](std::string_view text) {
    answers.push_back(request(text));
    return answers.back();
  };
  EXPECT_EQ(ask(upload_request("11111111-2222-4333-8444-555555555555")), code_answer("stale_bundle", false));
  EXPECT_EQ(ask(upload_request(bundle_id, R"(,"osVersion":5)")), code_answer("invalid_request", false));

  const auto archive_path = g_world->root() / "exports" / "diagnostics-latest.7z";
  std::ifstream in(archive_path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string archive = bytes.str();
  transport.script({test::grant_reply(), test::form_status(204), test::confirmation_reply(archive.size())});
  transport.hold();
  EXPECT_EQ(ask(upload_request(bundle_id)),
            R"({"ok":true,"upload":{"phase":"preparing","progress":null,"uploadId":null,"error":null}})");
  ASSERT_TRUE(transport.wait_until_held(120s));
  EXPECT_FALSE(archive_lock_free());
  EXPECT_EQ(ask(upload_request(bundle_id)), code_answer("archive_busy", true)) << "archive.lock is the upload's";
  EXPECT_EQ(acquire(bundle_id), code_answer("archive_busy", true));
  auto start = json::parse(ask(R"({"command":"start"})"));
  EXPECT_EQ(start, json::parse(code_answer("archive_busy", true))) << start.dump();
  EXPECT_EQ(ask(R"({"command":"clearClientLogUpload"})"), code_answer("upload_busy", true));
  transport.release();
  while (json::parse(ask(R"({"command":"getClientLogUploadSnapshot"})"))["upload"]["phase"] != "succeeded") {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answers.back(), R"({"ok":true,"upload":{"phase":"succeeded","progress":null,"uploadId":")" +
                                test::kUploadId + R"(","error":null}})");
  EXPECT_TRUE(archive_lock_free());
  const auto requests = transport.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::parse(requests[0].body)["params"]["fileSize"], archive.size());
  EXPECT_NE(requests[1].body.find(archive), std::string::npos) << "the published archive, byte for byte";
  EXPECT_EQ(ask(R"({"command":"clearClientLogUpload"})"), R"({"ok":true,"upload":null})");
  EXPECT_EQ(ask(R"({"command":"cancelClientLogUpload"})"), code_answer("upload_not_found", false));
  for (const auto& text : answers) {
    EXPECT_EQ(text.find("login-token-never-shown"), std::string::npos) << text;
    EXPECT_EQ(text.find(test::kUploadToken), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vx::diagnostics::local_diagnostics
