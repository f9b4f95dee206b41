/*
 * Exercises the install registration through its C entry, register_install and
 * build_install_context, with a recording registrar in place of the real layers. The fixture
 * resets the process-wide state on both sides of a test, loads the host profile and leaves the log
 * closed, so a test calls open_log before it expects a registration to succeed. The registrar's
 * lambdas read the fixture's answers and write what they receive back into it, which lets a test
 * steer a failure and see whether a callback ran.
 */
#include "diagnostics/install_registration.h"

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/early_startup.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics {
namespace {

constexpr std::string_view kIdentity = R"({"appId":"com.vantorix.vip","version":"3.6.6","build":"0","channel":"stable"})";

// A process whose early records opened the log under <temp>/com.vantorix.vip/logs,
// with a registrar that records what it was handed.
class InstallTest : public ::testing::Test {
 protected:
  // The order matters: the registration reset also clears the registrar, so the recording one has
  // to be installed after it.
  void SetUp() override {
    reset_early_records_for_testing();
    reset_install_registration_for_testing();
    ASSERT_EQ(diagnostics_host_profile_load(), 0);
    set_session_log_binder({[](const std::string&, const std::string&) { return 0; }, [] {
                              return std::shared_ptr<EarlySessionLog>();
                            }});
    // Captures this, so a later change to local_answer_ reaches the installed copy as well.
    // context_ stays null until the callback runs.
    registrar_.register_local_diagnostics = [this](const NativeConfig& config, InstallContextFactory factory) {
      config_ = config;
      context_ = factory.context;
      return local_answer_;
    };
    registrar_.register_upload_transport = [this] { return upload_ok_; };
    set_install_registrar(registrar_);
  }
  void TearDown() override {
    reset_install_registration_for_testing();
    reset_early_records_for_testing();
  }
  void open_log() {
    ASSERT_EQ(diagnostics_early_open_log(logs_root().c_str()), 0);
  }
  std::filesystem::path logs_root() const { return dir_.path() / "com.vantorix.vip" / "logs"; }
  std::string code_of(std::string_view identity, const char* legacy = nullptr) {
    auto status = register_install(identity, legacy);
    return status ? "ok" : status.error().code;
  }

  testing::TempDir dir_{"vx-install"};
  InstallRegistrar registrar_;
  int local_answer_ = 255;
  bool upload_ok_ = true;
  std::optional<NativeConfig> config_;
  std::shared_ptr<const InstallContext> context_;
};

TEST_F(InstallTest, BuildsTheContextFromIdentityAndMetadata) {
  // The refused first call stores nothing, which is why the same identity can succeed after
  // open_log.
  EXPECT_EQ(code_of(kIdentity), "bootstrap_required") << "before the log was opened";
  open_log();
  EXPECT_EQ(diagnostics_register_install(kIdentity.data(), kIdentity.size(), nullptr), 0);
  ASSERT_TRUE(context_);
  EXPECT_EQ(context_->identity.app_id, "com.vantorix.vip");
  EXPECT_EQ(context_->identity.brand_id, "Vantorix");
  EXPECT_EQ(context_->identity.build.size(), 36u) << "the metadata's build id wins over \"0\"";
  EXPECT_EQ(context_->identity.platform, "windows");
  EXPECT_EQ(context_->identity.architecture, "x86_64");
  EXPECT_EQ(context_->diagnostics_root, dir_.path() / "com.vantorix.vip" / "diagnostics");
  EXPECT_EQ(context_->plan.scan_root, logs_root());
  EXPECT_EQ(context_->plan.app_session_id, app_session_id());
  EXPECT_TRUE(context_->trusted);
  ASSERT_TRUE(config_);
  EXPECT_EQ(config_->source_ids.size(), 20u);
  EXPECT_EQ(config_->source_ids.front(), "app.file-log");
  EXPECT_EQ(config_->source_ids.back(), "vpn.flow");

  // The same identity again: accepted, nothing registered again.
  context_.reset();
  // The same four members in another order. context_ was cleared above and stays null because a
  // match returns before the callbacks.
  EXPECT_EQ(code_of(R"({"channel":"stable","build":"0","version":"3.6.6","appId":"com.vantorix.vip"})"), "ok");
  EXPECT_FALSE(context_);
  EXPECT_EQ(code_of(R"({"appId":"com.vantorix.vip","version":"3.6.6","build":"0","channel":"beta"})"),
            "install_conflict");
}

TEST_F(InstallTest, IdentityTextsAreChecked) {
  open_log();
  // Each row is refused before anything is stored, so the rows do not affect one another or the
  // accepted call at the end. The third has a number for its version and fails as metadata; the
  // fourth has a string appId with an unusable text and gets its own code.
  const struct {
    const char* identity;
    const char* code;
  } cases[] = {
      {R"({"appId":"a","version":"1","build":"0"})", "invalid_metadata"},
      {R"({"appId":"a","version":"1","build":"0","channel":"c","x":"y"})", "invalid_metadata"},
      {R"({"appId":"a","version":1,"build":"0","channel":"c"})", "invalid_metadata"},
      {R"({"appId":"","version":"1","build":"0","channel":"c"})", "invalid_app_identity"},
      {R"(["appId"])", "invalid_metadata"},
      {R"({"appId":"a",)", "invalid_metadata"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.identity), c.code) << c.identity;
  EXPECT_EQ(diagnostics_register_install(nullptr, 0, nullptr), -1);
  // One byte over the 4096 limit, so the length check answers before any parsing.
  EXPECT_EQ(code_of(std::string(4097, ' ')), "invalid_metadata");
  // Unusable values become "unknown" and clear the trust flag.
  EXPECT_EQ(code_of(R"({"appId":"a","version":"1 2","build":"x/y","channel":""})"), "ok");
  ASSERT_TRUE(context_);
  EXPECT_EQ(context_->identity.version, "unknown");
  EXPECT_EQ(context_->identity.channel, "unknown");
  EXPECT_FALSE(context_->trusted);
}

TEST_F(InstallTest, RegistrationFailuresLeaveNothingRegistered) {
  open_log();
  local_answer_ = 1;
  set_install_registrar(registrar_);
  EXPECT_EQ(code_of(kIdentity), "registration_failed");
  local_answer_ = 255;
  // The local diagnostics accept again and the upload step fails instead. The registration is
  // stored only after both, so the next call starts over.
  upload_ok_ = false;
  EXPECT_EQ(code_of(kIdentity), "upload_registration_failed");
  upload_ok_ = true;
  EXPECT_EQ(code_of(kIdentity), "ok") << "a later call runs the whole registration again";
  set_install_registrar({});
  // Without this reset the stored registration would match kIdentity and answer "ok" before the
  // registrar is looked at.
  reset_install_registration_for_testing();
  EXPECT_EQ(code_of(kIdentity), "registration_failed") << "no local diagnostics: no success";
}

TEST_F(InstallTest, LegacyRootSetsTheScanRoot) {
  open_log();
  EXPECT_EQ(code_of(kIdentity, "relative/logs"), "invalid_source_plan");
  // With the temporary folder as T, legacy is T/logs and the logs root is T/com.vantorix.vip/logs.
  // The walk up from the logs root passes T/com.vantorix.vip and stops at T, the nearest folder
  // that holds both.
  const auto legacy = (dir_.path() / "logs").string();
  EXPECT_EQ(code_of(kIdentity, legacy.c_str()), "ok");
  ASSERT_TRUE(context_);
  EXPECT_EQ(context_->plan.scan_root, dir_.path());
  EXPECT_EQ(code_of(kIdentity, nullptr), "install_conflict") << "the legacy root takes part in the comparison";
  for (const auto& same : {legacy + "/", (dir_.path() / "." / "logs").string()}) {
    EXPECT_EQ(code_of(kIdentity, same.c_str()), "ok") << same;
  }
  // Letter case counts when legacy roots are compared.
  EXPECT_EQ(code_of(kIdentity, (dir_.path() / "Logs").string().c_str()), "install_conflict");
}

// The diagnostics folder sits beside the logs folder however the logs root is spelled.
TEST_F(InstallTest, DiagnosticsRootIsBesideTheLogsFolder) {
  const std::string base = dir_.path().string();
  const struct {
    std::string logs_root;
    std::string diagnostics_root;  // empty: "invalid_root"
  } cases[] = {
      {base + "/app/logs", base + "/app/diagnostics"},
      {base + "/app/logs/", base + "/app/diagnostics"},
      {base + "/app/logs//.", base + "/app/diagnostics"},
      {"/logs", "/diagnostics"},
      {"/", ""},
      {"/./", ""},
  };
  ASSERT_EQ(diagnostics_host_profile_load(), 0);
  // build_install_context is called directly, so no log, registrar or stored registration is
  // involved and the cases stay independent.
  for (const auto& c : cases) {
    const nlohmann::ordered_json metadata{{"logsRoot", c.logs_root},
                                          {"appSessionId", "01234567-89ab-4def-8123-456789abcdef"}};
    auto built = build_install_context({"com.vantorix.vip", "3.6.6", "0", "stable"}, std::nullopt, metadata.dump(),
                                       *host_profile());
    if (c.diagnostics_root.empty()) {
      ASSERT_FALSE(built) << c.logs_root;
      EXPECT_EQ(built.error().code, "invalid_root") << c.logs_root;
      continue;
    }
    ASSERT_TRUE(built) << c.logs_root << ": " << built.error().code;
    EXPECT_EQ((*built)->diagnostics_root, std::filesystem::path(c.diagnostics_root)) << c.logs_root;
  }
}

TEST(InstallUuid, Forms) {
  EXPECT_TRUE(is_install_uuid("0123456789abcdef0123456789ABCDEF"));
  EXPECT_TRUE(is_install_uuid("01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_TRUE(is_install_uuid("{01234567-89ab-cdef-0123-456789abcdef}"));
  // These are 34 characters: braces go only with the dashed form.
  EXPECT_FALSE(is_install_uuid("{0123456789abcdef0123456789abcdef}"));
  // The length and dashes are right, but g is not a hexadecimal digit.
  EXPECT_FALSE(is_install_uuid("01234567-89ab-cdef-0123-456789abcdeg"));
  EXPECT_FALSE(is_install_uuid("unknown"));
}

}  // namespace
}  // namespace vx::diagnostics
