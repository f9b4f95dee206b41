#include "runtime/service_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "runtime/bridge_session.h"
#include "testing/peers/peers.h"

namespace vx::bridge {
namespace {

namespace fs = std::filesystem;

TEST(ServiceLayoutTest, NamesFromBrandAndServiceName) {
  struct Case {
    std::string brand, service;
    std::string name, slug_pair, endpoint, folder;
  };
  const std::vector<Case> table = {
      {"Vantorix", "VantorixRuntime", "VantorixRuntime", "vantorix-vantorixruntime", "\\\\.\\pipe\\VantorixRuntime_rpc",
       "Vantorix"},
      {"Vantorix", " Proxy  Core! ", "Proxy-Core", "vantorix-proxy-core", "\\\\.\\pipe\\Proxy-Core_rpc", "Vantorix"},
      {"Acme 2", "", "Acme2ProxyService", "acme-2-acme2proxyservice", "\\\\.\\pipe\\Acme2ProxyService_rpc", "Acme 2"},
      {"\xC3\xA9\xC3\xA9", "  ", "VPNProxyService", "vpn-vpnproxyservice", "\\\\.\\pipe\\VPNProxyService_rpc",
       "Vantorix"},
      {"  My   Brand!! ", "a.b", "a-b", "my-brand-a-b", "\\\\.\\pipe\\a-b_rpc", "My Brand"},
  };
  for (const auto& c : table) {
    ServiceLayout layout = service_layout(c.brand, c.service);
    EXPECT_EQ(layout.service_name, c.name) << c.service;
    EXPECT_EQ(layout.staging_folder, c.slug_pair) << c.service;
    EXPECT_EQ(layout.pipe_endpoint, c.endpoint) << c.service;
    EXPECT_EQ(layout.brand_folder, c.folder) << c.brand;
  }
  EXPECT_EQ(layout_slug("!!"), "vpn");
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeEnvironment environment = default_bridge_environment();
    environment.staging_root = root_.path() / "staging";
    set_bridge_environment(environment);
  }
  testing::TempDir root_{"vx-staging"};
  ServiceLayout layout_ = service_layout(kBrand, kServiceNameText);
};

TEST_F(StagingTest, TheFolderIsPrivateAndNamesCannotBePlantedFirst) {
  auto folder = staging_folder(layout_);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  struct stat info {};
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto first = write_staging_file(*folder, "VantorixRuntime", "exe", "abc", "write staging binary: ");
  auto second = write_staging_file(*folder, "VantorixRuntime", "exe", "abc", "write staging binary: ");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(first->extension(), ".exe");
  ASSERT_EQ(::lstat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(StagingTest, AFolderOfSomeoneElseOrALinkIsRefused) {
  const fs::path folder = root_.path() / "staging" / layout_.staging_folder;
  fs::create_directories(root_.path() / "elsewhere");
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(root_.path() / "elsewhere", folder);
  auto linked = staging_folder(layout_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, RizavErrorCode::kInternal);
  EXPECT_EQ(linked.error().message.rfind("create staging dir: ", 0), 0u);

  fs::remove(folder);
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all);
  EXPECT_FALSE(staging_folder(layout_).ok());
}

TEST(InstallRequestTest, MembersInOrderAsPythonReadsThem) {
  ServiceLayout layout = service_layout(kBrand, kServiceNameText);
  layout.data_directory = "/var/lib/Vantorix/VantorixRuntime";
  std::string request =
      build_install_request(layout, "/run/user/1/x y/VantorixRuntime.exe", std::string(64, 'a'), "S-1-5-21-0-0-0-1")
          .value();
  auto r = platform::run_process(
      platform::ProcessSpec{"/usr/bin/python3",
                            {"-c", "import json,sys; d=json.loads(sys.stdin.read()); print(','.join(d.keys()))"},
                            std::nullopt,
                            {},
                            false,
                            true,
                            request},
      std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->standard_output,
            "schema_version,service_name,brand,source_executable,expected_sha256,data_directory,endpoint,owner_sid,"
            "version\n");
  EXPECT_NE(request.find("\"version\":\"0.10.8\""), std::string::npos);
  EXPECT_EQ(request.find(' ', 0), request.find("x y") + 1);
}

// A launcher whose helper runs the given shell text, and one the user declines.
class ShellLauncher : public platform::ElevatedLauncher {
 public:
  explicit ShellLauncher(std::string script) : script_(std::move(script)) {}
  Result<platform::ChildProcess> start(const fs::path&, std::string_view) override {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", script_};
    return platform::ChildProcess::start(spec);
  }

 private:
  std::string script_;
};
class DecliningLauncher : public platform::ElevatedLauncher {
 public:
  Result<platform::ChildProcess> start(const fs::path&, std::string_view) override {
    return make_error("elevation_declined", "");
  }
};

TEST(InstallerHelperTest, PickedByProcessorCheckedByDigestAndWaitedFor) {
  BridgeEnvironment environment = default_bridge_environment();
  // A helper is waited for to its end, however long it takes, and its exit
  // code is what is reported; one ended by a signal failed with 128 + the signal.
  const std::pair<std::string, BridgeError> endings[] = {
      {"sleep 2; exit 7", make_bridge_error("installer helper failed with exit code 7", RizavErrorCode::kServiceUnavailable)},
      {"kill -9 $$", make_bridge_error("installer helper failed with exit code 137", RizavErrorCode::kServiceUnavailable)},
      {"kill -15 $$", make_bridge_error("installer helper failed with exit code 143", RizavErrorCode::kServiceUnavailable)},
  };
  for (const auto& [script, expected] : endings) {
    environment.launcher = [script] { return std::make_unique<ShellLauncher>(script); };
    set_bridge_environment(environment);
    auto ended = run_installer_helper("start-service --name \"x\"");
    ASSERT_FALSE(ended.ok()) << script;
    EXPECT_EQ(ended.error(), expected) << script;
  }
  environment.launcher = [] { return std::make_unique<ShellLauncher>("sleep 1"); };
  set_bridge_environment(environment);
  EXPECT_TRUE(run_installer_helper("start-service").ok());

  environment.launcher = [] { return std::make_unique<DecliningLauncher>(); };
  set_bridge_environment(environment);
  auto declined = run_installer_helper("start-service");
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().code, RizavErrorCode::kElevationRequired);

  // A helper whose digest differs from its pin is never started.
  environment.processor = "arm64";
  environment.helper_arm64_digest = std::string(64, '0');
  set_bridge_environment(environment);
  auto mismatch = run_installer_helper("start-service");
  EXPECT_EQ(mismatch.error(),
            make_bridge_error("installer helper checksum mismatch", RizavErrorCode::kServiceUnavailable));
  environment.processor = "x64";
  set_bridge_environment(environment);
  EXPECT_EQ(run_installer_helper("start-service").error().code, RizavErrorCode::kElevationRequired);
}

TEST(ServiceControlTest, RunningIsReadFromTheStateField) {
  testing::TempDir root("vx-scm");
  ::setenv("VANTORIX_SERVICE_STATE_DIR", (root.path() / "services").c_str(), 1);
  // A service whose name holds the word is not running because of it.
  EXPECT_FALSE(service_is_running("NOT_RUNNING"));
  platform::ServiceManager manager(root.path() / "services");
  platform::ServiceConfig config;
  config.command_line = "/bin/sleep 30";
  ASSERT_TRUE(manager.create("RUNNING-svc", config).ok());
  EXPECT_FALSE(service_is_running("RUNNING-svc"));
  ServiceQuery query = run_service_control("query", "RUNNING-svc");
  EXPECT_NE(query.output.find("RUNNING"), std::string::npos) << query.output;
  EXPECT_TRUE(run_service_control("start", "RUNNING-svc").ran);
  EXPECT_TRUE(service_is_running("RUNNING-svc"));
  (void)manager.request_stop("RUNNING-svc");
}

}  // namespace
}  // namespace vx::bridge
