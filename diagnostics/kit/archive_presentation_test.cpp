#include "diagnostics/kit/archive_presentation.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/kit/testing/fake_desktop.h"
#include "testing/peers/peers.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = vx::testing::ScopedEnvironment;

using testing::FakeDesktop;

class PresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_.path() / "diagnostics latest.7z";
    std::ofstream(archive_) << "7z";
    // A fake xdg-open that records its argument.
    fs::create_directories(dir_.path() / "bin");
    const fs::path opener = dir_.path() / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_.path() / "opened").string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  std::string opened() const {
    std::ifstream in(dir_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  vx::testing::TempDir dir_{"vx-present"};
  fs::path archive_;
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(PresentationTest, FileManagerShowsTheArchive) {
  FakeDesktop desktop(dir_.path(), true);
  ASSERT_TRUE(desktop.ready()) << desktop.problem();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop.address());
  ASSERT_TRUE(reveal_in_file_manager(archive_));
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(archive_.c_str(), nullptr, nullptr), g_free);
  EXPECT_EQ(desktop.shown(), std::vector<std::string>{uri.get()});
  EXPECT_NE(std::string(uri.get()).find("%20"), std::string::npos) << "the space is escaped in the URI";
  EXPECT_EQ(opened(), "") << "no fallback";
}

TEST_F(PresentationTest, WithoutAFileManagerTheFolderOpens) {
  {
    FakeDesktop bus_only(dir_.path(), false);
    ASSERT_TRUE(bus_only.ready()) << bus_only.problem();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_only.address());
    ASSERT_TRUE(reveal_in_file_manager(archive_));
    EXPECT_EQ(opened(), dir_.path().string());
  }
  fs::remove(dir_.path() / "opened");
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "missing").string());
  ASSERT_TRUE(reveal_in_file_manager(archive_));
  EXPECT_EQ(opened(), dir_.path().string());
  ScopedEnv no_opener("PATH", "/nonexistent");
  const auto failed = reveal_in_file_manager(archive_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "presentation_failed");
}

TEST_F(PresentationTest, OnlyRegularFilesOfBoundedSize) {
  EXPECT_TRUE(check_presentable_archive(archive_));
  std::ofstream(dir_.path() / "empty.7z").flush();
  fs::create_symlink(archive_, dir_.path() / "link.7z");
  {
    std::ofstream big(dir_.path() / "big.7z");
    big.seekp(static_cast<std::streamoff>(kPresentableArchiveLimit));
    big.put('x');
  }
  for (const char* name : {"empty.7z", "link.7z", "big.7z", "missing.7z", "."}) {
    const auto checked = check_presentable_archive(dir_.path() / name);
    EXPECT_FALSE(checked) << name;
  }
}

}  // namespace
}  // namespace vx::diagnostics::kit
