#include "host/startup_diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/request/diagnostics.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/kit/system_inventory.h"
#include "diagnostics/kit/system_snapshot.h"
#include "host/host_modules.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

TEST(StartupDiagnosticsTest, IdentityDocumentTakesOnlyUsableValues) {
  EXPECT_EQ(identity_document("com.vantorix.vip", "3.6.6", "0", ""),
            R"({"appId":"com.vantorix.vip","version":"3.6.6","build":"0","channel":"unknown"})");
  EXPECT_EQ(identity_document("com.vantorix.vip", "3.6 beta", "", "store_1+x"),
            R"({"appId":"com.vantorix.vip","version":"unknown","build":"unknown","channel":"store_1+x"})");
  EXPECT_EQ(identity_document("com.vantorix.vip", "1", "2", std::string(129, 'c')),
            R"({"appId":"com.vantorix.vip","version":"1","build":"2","channel":"unknown"})");
  EXPECT_EQ(identity_document("a\"b", "1", "2", "c"), std::nullopt);
}

TEST(StartupDiagnosticsTest, ChannelMarkerOfAtMost1024BytesIsDecoded) {
  vx::testing::TempDir folder("vx-identity-channel");
  auto marker = folder.path() / std::string(kChannelMarker);
  EXPECT_EQ(identity_channel(folder.path()), "");
  std::string exact = base64_encode(std::string(768, 'a'));  // 1024 bytes of text
  ASSERT_EQ(exact.size(), 1024u);
  std::ofstream(marker) << exact;
  EXPECT_EQ(identity_channel(folder.path()), std::string(768, 'a'));
  std::ofstream(marker) << exact << "====";
  EXPECT_EQ(identity_channel(folder.path()), "") << "1025 bytes or more are not read";
}

TEST(StartupDiagnosticsTest, ScopeRulesAndNameChecksGuardTheNativeSide) {
  EXPECT_TRUE(acceptable_snapshot_scope(u"vantorix:runtime*?"));
  EXPECT_FALSE(acceptable_snapshot_scope(std::u16string(257, u'a')));
  EXPECT_FALSE(acceptable_snapshot_scope(u"a/b"));
  EXPECT_FALSE(acceptable_snapshot_scope(u""));

  int calls = 0;
  DiagnosticsEntries entries;
  entries.set_root = [&](const char*, std::size_t) { return ++calls, 0; };
  entries.open_log = [&](const char*) { return ++calls, 0; };
  entries.register_install = [&](const char*, std::size_t) { return ++calls, 0; };
  for (const char* name : {"..", "a/b", "c:d", ""}) {
    EXPECT_EQ(set_diagnostic_logs_root(name, "/home/u/.local/share", entries), -1) << name;
    EXPECT_EQ(init_native_diagnostic_log(name, "/home/u/.local/share", entries), -1) << name;
    // The sources take the name as the identity's application id, with its own rule.
    const bool usable_id = std::string_view(name) == "..";
    EXPECT_EQ(register_diagnostic_sources(name, "/nowhere", "3.6.6", "0", entries), usable_id ? 0 : -1) << name;
  }
  EXPECT_EQ(calls, 1) << "only the identity of \"..\" reaches the native side";
  entries.bootstrap_status = [] { return 3; };
  EXPECT_EQ(set_diagnostic_logs_root("com.vantorix.vip", "/home/u/.local/share", entries), -1);
  EXPECT_EQ(register_system_snapshot_provider(entries), -1);
  EXPECT_EQ(calls, 1) << "a failed bootstrap status calls nothing";
}

TEST(StartupDiagnosticsTest, SecondScopeMustMatchTheFirst) {
  DiagnosticsEntries entries;
  std::string scope = "VantorixRuntime";
  entries.snapshot_scope = [&] { return scope.c_str(); };
  entries.register_snapshot_provider = [] { return 0; };
  entries.register_snapshot_release = [] { return 0; };
  EXPECT_EQ(register_system_snapshot_provider(entries), 0);
  scope = "Other";
  EXPECT_EQ(register_system_snapshot_provider(entries), -1);
  EXPECT_EQ(stored_snapshot_scope(), u"VantorixRuntime");
}

// The entries of this build: the profile loads, and the snapshot and
// inventory providers are the diagnostic kit's, describing the desktop service.
TEST(StartupDiagnosticsTest, BuildEntriesRegisterTheKitProviders) {
  const DiagnosticsEntries& entries = diagnostics_entries();
  ASSERT_TRUE(entries.bootstrap_status);
  EXPECT_EQ(entries.bootstrap_status(), 0);
  EXPECT_EQ(register_system_snapshot_provider(entries), 0);
  EXPECT_EQ(stored_snapshot_scope(), u"VantorixRuntime");
  EXPECT_EQ(diagnostics::registered_snapshot_provider(), &system_snapshot_provider);
  EXPECT_EQ(diagnostics::registered_inventory_provider(), &system_inventory_provider);
  EXPECT_EQ(diagnostics::kit::snapshot_scope(), u"VantorixRuntime");
  EXPECT_EQ(register_system_snapshot_provider(entries), 0) << "again: the same providers";
}

// The build's open-log entry opens the session log and stores the request
// layer's diagnostics log: request traces start from then on.
TEST(StartupDiagnosticsTest, OpeningTheLogStoresTheRequestLayersDiagnosticsLog) {
  vx::testing::TempDir folder("vx-open-log");
  const DiagnosticsEntries& entries = diagnostics_entries();
  ASSERT_EQ(entries.bootstrap_status(), 0);
  const std::string root = (folder.path() / "logs").string();
  ASSERT_EQ(entries.open_log(root.c_str()), 0);
  const std::string id = format_uuid(*random_uuid_v4());
  const std::string_view label = "account.get";
  EXPECT_NE(api::start_api_diagnostic_trace(id.data(), id.size(), label.data(), label.size()), nullptr);
}

TEST(StartupDiagnosticsTest, SourcesRegisterTheIdentityDocument) {
  vx::testing::TempDir folder("vx-identity-sources");
  std::string registered;
  DiagnosticsEntries entries;
  entries.register_install = [&](const char* text, std::size_t size) {
    registered.assign(text, size);
    return 0;
  };
  EXPECT_EQ(register_diagnostic_sources("com.vantorix.vip", folder.path(), "3.6.6", "0", entries), 0);
  EXPECT_EQ(registered, R"({"appId":"com.vantorix.vip","version":"3.6.6","build":"0","channel":"unknown"})");

  // The identity step alone: an unusable id or a failed bootstrap registers
  // nothing; otherwise the install entry's answer is the result.
  struct Row {
    const char* id;
    std::int32_t status, install, expected;
    const char* document;
  };
  const Row rows[] = {
      {"com.vantorix.vip", 0, 7, 7, R"({"appId":"com.vantorix.vip","version":"1","build":"unknown","channel":"ch"})"},
      {"a b", 0, 0, -1, ""},
      {"com.vantorix.vip", 2, 0, -1, ""},
  };
  for (const auto& row : rows) {
    registered.clear();
    entries.bootstrap_status = [&] { return row.status; };
    entries.register_install = [&](const char* text, std::size_t size) {
      registered.assign(text, size);
      return row.install;
    };
    EXPECT_EQ(build_and_register_identity(row.id, "1", "", "ch", entries), row.expected) << row.id;
    EXPECT_EQ(registered, row.document) << row.id;
  }
}

}  // namespace
}  // namespace vx::host
