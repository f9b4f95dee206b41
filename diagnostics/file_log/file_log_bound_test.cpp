// The process-wide session, bound once for this whole program through the
// early start-up records (as start-up binds it): the binding rules, the C
// interface on the session handle, start-up, device identity and logger
// lines in app.log (checked by jq), and the legacy-root hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/native_string.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/file_log/device_identity.h"
#include "diagnostics/file_log/file_log_c.h"
#include "diagnostics/file_log/session_log.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::file_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DeviceIdentityReport report() {
  DeviceIdentityReport r{};
  r.version = 1;
  r.operationId = "0b3c5a52-1f0e-4d7a-9c1e-6f2a8b9d4e31";
  r.identityPlatform = "windows";
  r.identityProvider = "device_info";
  r.identitySource = "committed";
  r.identityStage = "complete";
  r.outcome = "success";
  r.identityReason = "none";
  r.identityPersistence = "existing";
  r.elapsedMs = 3;
  return r;
}

// Bound before any test runs; what happened before the binding is kept.
struct Bound {
  testing::TempDir dir{"vx-bound-log"};
  fs::path root;
  std::string session_id;
  std::int32_t identity_before_binding = -1;
  std::int32_t open_result = -1;
};
Bound* g_bound = nullptr;

class BindingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_bound = new Bound();
    ::setenv("XDG_DATA_HOME", (g_bound->dir.path() / "data").c_str(), 1);
    g_bound->root = g_bound->dir.path() / "data" / "com.vantorix.vip" / "logs";
    auto r = report();
    g_bound->identity_before_binding = diagnostics_record_device_identity(&r);
    install_session_log_binder();
    const std::string root = g_bound->root.string();
    (void)diagnostics_early_set_root(root.data(), root.size());
    (void)diagnostics_host_profile_load();  // opening the log needs the host profile
    g_bound->open_result = diagnostics_early_open_log(root.c_str());
    g_bound->session_id = app_session_id();
  }
  // The binding lasts for the process; its folder goes with the last test.
  void TearDown() override { g_bound->dir.remove(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BindingEnvironment);

fs::path active() { return g_bound->root / "sessions" / g_bound->session_id / "app.log"; }

void flush() {
  FileLogHandleObject* h = file_log_current();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(file_log_flush_handle(h), 0) << file_log_last_error();
  file_log_release(h);
}

// Every line after the header, each read by jq.
std::vector<std::string> session_lines() {
  std::vector<std::string> out;
  std::istringstream in(testing::read_text_file(active()));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string jq(const std::string& filter, const std::string& json) {
  auto outcome = testing::run_tool("jq", {"-r", filter}, json);
  EXPECT_EQ(outcome.exit_code, 0) << json << outcome.standard_error;
  auto text = outcome.standard_output;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(BoundSession, TheEarlyOpenBindsTheSessionUnderTheAppSessionId) {
  ASSERT_EQ(g_bound->open_result, 0);
  EXPECT_EQ(g_bound->identity_before_binding, 1) << "no session log before the binding";
  EXPECT_TRUE(testing::read_text_file(active()).starts_with("FILE_LOG_SEGMENT " + g_bound->session_id + " "));
  const std::string root = g_bound->root.string();
  EXPECT_EQ(file_log_configure_session(root.c_str(), g_bound->session_id.c_str(), 5), 0);
  EXPECT_EQ(file_log_configure_session((root + "/").c_str(), g_bound->session_id.c_str(), 1), 0);
  EXPECT_EQ(file_log_configure_session((g_bound->root.parent_path().string() + "//logs").c_str(),
                                       g_bound->session_id.c_str(), 3),
            0);
  EXPECT_EQ(file_log_configure_session(root.c_str(), "11111111-2222-4333-8444-555555555555", 3), -1);
  EXPECT_STREQ(file_log_last_error(), "session_already_bound");
  EXPECT_EQ(file_log_configure_session("/elsewhere", g_bound->session_id.c_str(), 3), -1);
  EXPECT_EQ(file_log_configure_session((root + "/../logs").c_str(), g_bound->session_id.c_str(), 3), -1)
      << "\"..\" is a component of its own, not folded away";
  EXPECT_EQ(file_log_configure_session(root.c_str(), g_bound->session_id.c_str(), 6), -1);
  EXPECT_STREQ(file_log_last_error(), "invalid_log_level");
  EXPECT_EQ(file_log_configure_session(nullptr, "x", 3), -1);
  EXPECT_STREQ(file_log_last_error(), "null_session_configuration");
  EXPECT_EQ(file_log_configure_session("/x\xff", "x", 3), -1);
  EXPECT_STREQ(file_log_last_error(), "invalid_session_root_utf8");
}

TEST(BoundSession, StartUpDeviceIdentityAndLoggerLinesReachAppLog) {
  ASSERT_EQ(diagnostics_early_record_step(4, 2, 0, 0, 17), 0);
  auto r = report();
  ASSERT_EQ(diagnostics_record_device_identity(&r), 0);
  log::info("vantorix_host", "bound line", {{"step", "4"}});
  log::debug("vantorix_host", "below the level");
  flush();
  bool startup = false, identity = false, logger = false;
  for (const auto& line : session_lines()) {
    if (line.starts_with("{")) {
      const auto phase = jq(".ctx.phase", line);
      if (phase == "diagnostic_writer") {
        startup = true;
        EXPECT_EQ(jq(".ctx.appSessionId", line), g_bound->session_id);
        EXPECT_EQ(jq(".level", line), "INFO");
      }
      if (phase == "device_identity_read") {
        identity = true;
        EXPECT_EQ(jq(".ctx | keys_unsorted | join(\",\")", line),
                  "component,event,phase,operationId,identityPlatform,identityProvider,identitySource,"
                  "identityStage,identityReason,identityPersistence,outcome,elapsedMs,sequence,pid");
      }
    }
    if (line.ends_with(" INFO  [vantorix_host] bound line step=4")) logger = true;
    EXPECT_EQ(line.find("below the level"), std::string::npos);
  }
  EXPECT_TRUE(startup);
  EXPECT_TRUE(identity);
  EXPECT_TRUE(logger);
}

// A page's alert text, logged at ERROR, and a line the bundle appends keep to
// their one line: the line breaks inside cannot forge lines of their own,
// which the archive would then collect as records.
TEST(BoundSession, OutsideTextCannotForgeSessionLines) {
  const std::string forged = "2024-01-01T00:00:00.000+08:00 ERROR [vantorix_host] forged";
  log::error("desktop_window", "alert\r\n" + forged, {{"caption", "c\n" + forged}});
  FileLogHandleObject* h = file_log_current();
  ASSERT_NE(h, nullptr);
  const std::string appended = "appended\n" + forged + "\n";
  const char* lines[] = {appended.c_str()};
  ASSERT_EQ(file_log_append_lines(h, lines, 1), 0);
  file_log_release(h);
  flush();
  bool alert = false, bundle = false;
  for (const auto& line : session_lines()) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    if (line.ends_with("[desktop_window] alert\\r\\n" + forged + " caption=c\\n" + forged)) alert = true;
    if (line == "appended\\n" + forged) bundle = true;
  }
  EXPECT_TRUE(alert);
  EXPECT_TRUE(bundle);
}

// Flushing the logging facade flushes the session log: the line is in the
// file when the flush returns, not a second later.
TEST(BoundSession, FlushingTheFacadeFlushesTheSessionLog) {
  log::warn("vantorix_host", "flushed through the facade");
  log::flush();
  bool found = false;
  for (const auto& line : session_lines()) found = found || line.ends_with("[vantorix_host] flushed through the facade");
  EXPECT_TRUE(found);
}

TEST(BoundSession, CInterfaceOnTheSessionHandle) {
  FileLogHandleObject* h = file_log_current();
  ASSERT_NE(h, nullptr);
  char* path = file_log_path(h);
  EXPECT_EQ(std::string(path), active().string());
  native_string_free(path);

  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back("bulk " + std::to_string(i));
  std::vector<const char*> lines;
  for (auto& t : texts) lines.push_back(t.c_str());
  FileLogHandleObject* probe = file_log_current();
  ASSERT_EQ(file_log_append_lines(h, lines.data(), lines.size()), 0);
  flush();
  const auto text = testing::read_text_file(active());
  EXPECT_NE(text.find("bulk 511\n"), std::string::npos);
  EXPECT_EQ(text.find("bulk 512\n"), std::string::npos) << "only the first 512 of one call";
  const std::string invalid = "bad \xff utf-8";
  const char* odd[] = {invalid.c_str(), nullptr, "after"};
  EXPECT_EQ(file_log_append_lines(h, odd, 3), -1);
  EXPECT_STREQ(file_log_last_error(), "null line at index");
  flush();
  EXPECT_NE(testing::read_text_file(active()).find("bad \xEF\xBF\xBD utf-8\n"), std::string::npos);

  EXPECT_EQ(file_log_clear(h), -1);
  EXPECT_STREQ(file_log_last_error(), "clear: active_session_clear_disabled");
  EXPECT_TRUE(fs::exists(active()));

  std::size_t count = 0;
  char** files = file_log_list_files(h, &count);
  ASSERT_NE(files, nullptr);
  ASSERT_GE(count, 1u);
  EXPECT_EQ(std::string(files[0]), active().string());
  file_log_free_string_list(files, count);

  char* tail = file_log_read_tail(h, 6);
  EXPECT_EQ(std::string(tail), "utf-8\n");
  native_string_free(tail);
  file_log_release(probe);
  file_log_release(h);
}

TEST(BoundSession, LegacyRootIsRecordedOnceAndItsFilesAreCapped) {
  static int runs = 0;
  if (runs++ > 0) GTEST_SKIP() << "a legacy root is recorded once per process";
  const fs::path legacy = g_bound->dir.path() / "former" / "logs";
  fs::create_directories(legacy);
  std::string big;
  while (big.size() < 2100000) big += "former client line\n";
  std::ofstream(legacy / "app.log", std::ios::binary) << big;

  EXPECT_EQ(check_log_session_writer("relative").error().message, "invalid_legacy_root");
  EXPECT_EQ(check_log_session_writer("/a/../b").error().message, "invalid_legacy_root");
  ASSERT_TRUE(check_log_session_writer(legacy).ok());
  EXPECT_TRUE(check_log_session_writer(legacy / "").ok()) << "the same root again";
  auto conflict = check_log_session_writer(g_bound->dir.path() / "other");
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message, "legacy_root_conflict");
  flush();
  EXPECT_TRUE(testing::read_text_file(legacy / "app.log").starts_with("[file-log legacy truncated]\n"));
  auto handle = file_log_current_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(file_log_statistics(*handle)->truncated_legacy_files, 1u);
}

}  // namespace
}  // namespace vx::diagnostics::file_log
