// "DiagnosticKitCxx" as the application's bundle meets it: registered by its
// package, served by the module host to a bundle running in Node.js, against
// real files in the test's own folder: the file log, a diagnostic archive
// made by the bundle collector (its collector thread scripted) and shown by a
// fake file manager on a private session bus under the archive lease, uploaded
// through the request layer to a python3 HTTPS peer whose certificate a test
// authority issued, and the kit's own service.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "api/request/internal/pipeline.h"
#include "common/ffi.h"
#include "diagnostics/bundle/test_support.h"
#include "diagnostics/kit/kit_module.h"
#include "diagnostics/kit/testing/fake_desktop.h"
#include "diagnostics/local_diagnostics/local_diagnostics.h"
#include "diagnostics/service/install_wiring.h"
#include "diagnostics/service/test_support.h"
#include "net/egress/http.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Json;
using ScopedEnv = vx::testing::ScopedEnvironment;

const fs::path kSource(VANTORIX_SOURCE_DIR);
const std::string kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// True when the archive lease of `bundle_id` can be taken (and it is let go again).
bool lease_free(const std::string& bundle_id) {
  // Both calls hand back native text that the owner frees. Parsing runs without exceptions, so an
  // unreadable answer becomes a discarded value, fails the object check below and counts as not
  // free.
  OwnedNativeString answer(local_diagnostics_acquire_lease(bundle_id.data(), bundle_id.size()));
  const Json lease = Json::parse(answer.view(), nullptr, false);
  if (!lease.is_object() || lease.value("ok", false) != true) return false;
  const std::string id = lease["leaseId"];
  OwnedNativeString released(local_diagnostics_release_lease(id.data(), id.size()));
  return true;
}

// A second module for the same script, with two synchronous methods. hideDesktop points the
// process at a bus that does not exist and a PATH folder without programs, so the presentation
// that follows finds no file manager. leaseFree lets the script ask, between its steps, whether
// the kit still holds an archive.
modules::PackageProvider test_control(const fs::path& empty_bin) {
  return vx::testing::module_package(
      "KitTestControl", {
                            modules::Method::sync("hideDesktop", 0,
                                                  [empty_bin](const modules::Arguments&) -> Result<Json> {
                                                    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
                                                    ::setenv("PATH", empty_bin.c_str(), 1);
                                                    return Json(nullptr);
                                                  }),
                            modules::Method::sync("leaseFree", 1,
                                                  [](const modules::Arguments& arguments) -> Result<Json> {
                                                    return Json(lease_free(arguments.at(0).get<std::string>()));
                                                  }),
                        });
}

// The local diagnostics are registered once per process, on a bundle
// collector whose collector thread answers every request with the same input;
// the registry keeps them for the process, the folder goes after the last test.
struct World {
  // Everything the world writes lies below this folder: the data folder, the collector's root
  // inside it, and the peer's request log.
  vx::testing::TempDir dir{"vx-kit-bundle"};
  fs::path data() const { return dir.path() / "data"; }
  fs::path root() const { return data() / "bundle"; }
  fs::path peer_log() const { return dir.path() / "upload-requests.jsonl"; }
  std::uint8_t registered = 0;
  bool upload_installed = false;
  std::uint16_t peer_port = 0;
  std::unique_ptr<platform::ChildProcess> peer;
};
// Stays allocated for the whole process, because the registered factory reads root() through this
// pointer whenever it makes a collector.
World* g_world = nullptr;

// Sets up once what the test needs. Crypto comes first, then the queue and factory, the scripted
// thread that answers the queue, the registration that uses the factory, and last the upload
// transport and its peer.
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_world = new World();
    init_crypto_before_workers();
    // One flag shared by the collectors the factory makes and the scripted thread that serves
    // them, so it must be owned by both.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    auto [sender, receiver] = bundle::make_collector_queue();
    // The sender is named again in the capture because a structured binding is not an ordinary
    // variable a lambda can always capture. The factory keeps its own copy for later collectors.
    auto factory = std::make_shared<const local_diagnostics::ContextFactory>([sender = sender, busy] {
      return bundle::create_bundle_collector(
          bundle::test::test_collector_options(g_world->root(), {"app.file-log", "vpn.flow"}, sender, busy));
    });
    // Left allocated on purpose: the registry may ask for a collection at any later moment, and
    // the receiving end of the queue lives in this object.
    new bundle::test::ScriptedCollector(std::move(receiver), busy,
                                        [](bundle::CollectorRequest&) -> std::optional<bundle::CollectorAnswer> {
                                          return bundle::test::session_log_input(kSession);
                                        });
    g_world->registered = local_diagnostics::register_local_diagnostics(
        local_diagnostics::NativeConfig{"vantorix.desktop", "vantorix", {"vpn.flow", "app.file-log"}}, factory);
    g_world->upload_installed = register_client_log_upload_transport();
    start_upload_peer();
  }
  void TearDown() override {
    // Takes the test's trust anchors out of the request layer again.
    api::internal::set_trust_anchors_for_testing(nullptr);
    // The peer goes before the folder, since its certificates and its log are in there. The
    // pointer is null when the start failed.
    if (g_world->peer) g_world->peer->kill();
    g_world->dir.remove();
  }

 private:
  // The backend and storage peer; the request layer trusts its authority.
  static void start_upload_peer() {
    auto started = diagnostics::test::start_upload_peer(g_world->dir.path() / "pki", g_world->peer_log());
    // A failed assertion returns from this function only, so the port stays 0 and the peer stays
    // null; the test checks the peer before using it.
    ASSERT_TRUE(started.ok()) << started.error().message;
    g_world->peer_port = started->port;
    g_world->peer = std::make_unique<platform::ChildProcess>(std::move(started->process));
  }
};
// Registered during static initialization, before any test runs. GoogleTest owns the environment
// and deletes it, so the pointer is kept just to have an initializer to run.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// The script goes through all scenarios in one run and reports a single JSON object; the checks
// below only read that object and the files left behind.
TEST(KitBundleTest, FileLogArchivePresentationAndServiceFromABundle) {
  ASSERT_EQ(g_world->registered, 255);
  ASSERT_TRUE(g_world->upload_installed);
  ASSERT_NE(g_world->peer, nullptr);
  vx::testing::TempDir dir("vx-kit-bundle-run");
  const fs::path data = g_world->data();
  const fs::path log_dir = data / "bundle-logs";
  const fs::path root = g_world->root();
  // Has to exist before hideDesktop makes it the whole PATH.
  fs::create_directories(dir.path() / "empty-bin");
  ScopedEnv home("HOME", (dir.path() / "home").string());
  // The module derives its DiagnosticKit folder from the local data folder, which is why the crash
  // folder is looked for under this path near the end.
  ScopedEnv data_home("XDG_DATA_HOME", data.string());
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // Declared before the bus variable that carries its address, so the variable is destroyed first
  // and the desktop after it.
  testing::FakeDesktop desktop(dir.path(), true);
  ASSERT_TRUE(desktop.ready()) << desktop.problem();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.address());

  auto run = vx::testing::run_bundle({diagnostic_kit_package_provider(), test_control(dir.path() / "empty-bin")},
                                     kSource / "diagnostics/kit/testdata/kit_bundle.js",
                                     {{"KIT_BUNDLE_LOG_DIR", log_dir.string()},
                                      {"KIT_BUNDLE_RPC_URL",
                                       "https://127.0.0.1:" + std::to_string(g_world->peer_port) + "/rpc"}},
                                     vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(run.reports.size(), 1u);
  const Json& out = run.reports[0];
  // The streamed lookup is evaluated only when the check fails, that is, when the key is there; a
  // const lookup of an absent key would not be allowed.
  ASSERT_FALSE(out.contains("failed")) << out["failed"];

  const Json& file_log = out["fileLog"];
  EXPECT_EQ(fs::path(file_log["path"].get<std::string>()).parent_path(), log_dir) << file_log.dump();
  // The script wraps a resolved promise as "value", and the module resolves a successful append
  // with null.
  EXPECT_EQ(file_log["append"], Json::parse(R"({"value":null})"));
  EXPECT_EQ(file_log["flush"], Json::parse(R"({"value":null})"));
  EXPECT_NE(file_log["tail"].get<std::string>().find("from the bundle"), std::string::npos) << file_log.dump();
  EXPECT_TRUE(file_log["files"].is_array() && !file_log["files"].empty()) << file_log.dump();

  const Json& local = out["local"];
  EXPECT_EQ(local["initialize"], true) << local.dump();
  EXPECT_EQ(local["start"], true) << local.dump();
  EXPECT_EQ(local["published"], true) << local.dump();
  // The module replaces a request above its size limit with the empty one, so this code comes from
  // the native side.
  EXPECT_EQ(local["oversized"]["error"]["code"], "invalid_request") << local.dump();

  const Json& present = out["present"];
  const fs::path archive = root / "exports" / "diagnostics-latest.7z";
  EXPECT_EQ(present["shown"], Json::parse(kArchivePresented)) << present.dump();
  // Upper-case digits pass the module's check; the lease compares the id as published.
  EXPECT_EQ(present["upperCase"]["error"]["code"], "stale_bundle") << present.dump();
  // The module clears a malformed id, and the presentation then answers with its fixed text
  // instead of rejecting.
  EXPECT_EQ(present["invalid"], Json::parse(kInvalidBundleId)) << present.dump();
  EXPECT_EQ(present["stale"]["error"]["code"], "stale_bundle") << "the native refusal passes unchanged";
  EXPECT_EQ(present["hidden"], Json::parse(kPresentationFailed)) << present.dump();
  EXPECT_EQ(present["leaseFreeAfterShown"], true);
  EXPECT_EQ(present["leaseFreeAfterFailure"], true);
  // GLib needs an absolute path here and returns memory that g_free must release.
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(archive.c_str(), nullptr, nullptr), g_free);
  // Exactly one entry: the upper-case, invalid, stale and hidden attempts must not have reached
  // the file manager.
  EXPECT_EQ(desktop.shown(), std::vector<std::string>{uri.get()});

  // The upload: started from the bundle, followed until it succeeded; the
  // peer stored the archive's exact bytes.
  const Json& upload = out["upload"];
  EXPECT_EQ(upload["start"]["ok"], true) << upload.dump();
  ASSERT_TRUE(upload["last"].is_object()) << upload.dump();
  EXPECT_EQ(upload["last"]["upload"]["phase"], "succeeded") << upload.dump();
  EXPECT_EQ(upload["last"]["upload"]["error"], nullptr) << upload.dump();
  EXPECT_EQ(upload["last"]["upload"]["uploadId"].get<std::string>().size(), 36u) << upload.dump();
  // The peer keeps the uploaded body beside its request log, under the same name with ".file"
  // added.
  const std::string stored = vx::testing::read_text_file(g_world->peer_log().string() + ".file");
  // Without this check, an empty upload of an empty archive would pass the comparison.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored, vx::testing::read_text_file(archive));
  EXPECT_EQ(upload["leaseFreeAfter"], true) << "the upload let go of the archive";

  const Json& service = out["service"];
  EXPECT_EQ(service["initialize"], Json::parse(R"({"value":null})"));
  EXPECT_EQ(service["log"], Json::parse(R"({"value":null})"));
  EXPECT_GE(service["logFiles"].get<int>(), 1);
  EXPECT_EQ(service["pendingCrashes"], Json::array());
  EXPECT_TRUE(is_canonical_id(service["task"].get<std::string>())) << service.dump();
  EXPECT_EQ(service["queueGrew"], 1) << service.dump();
  // The script exports into the log folder, so the given folder must win over Documents.
  EXPECT_EQ(fs::path(service["export"].get<std::string>()).parent_path(), log_dir);
  EXPECT_EQ(service["report"]["deviceType"], "desktop");
  EXPECT_EQ(service["shutdown"], Json::parse(R"({"value":null})"));
  EXPECT_TRUE(fs::is_directory(data / "DiagnosticKit" / "crashes"));

  // The module rejects with an empty code and its own message; the code seen here is the one the
  // host fills in.
  EXPECT_EQ(out["refused"]["tail"],
            Json::parse(R"({"code":"EUNSPECIFIED",
                "message":"FileLog.readFileLogTail: maxBytes must be a non-negative finite number"})"));
  EXPECT_EQ(out["refused"]["level"],
            Json::parse(R"({"code":"EUNSPECIFIED",
                "message":"FileLog.setFileLogRustLevel: level must be one of off|error|warn|info|debug|trace"})"));
}

}  // namespace
}  // namespace vx::diagnostics::kit
