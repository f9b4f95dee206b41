/*
 * Exercises the reveal and the archive check against a fake session bus and a fake xdg-open
 * instead of the real desktop. The fixture writes a small archive and puts a script first on PATH
 * that saves its argument to a file, so a test tells which route was taken by comparing what the
 * desktop was shown with what the opener was given. Tests steer the route through environment
 * variables held by scoped objects, which must stay alive during the call under test.
 */
#include "diagnostics/kit/archive_presentation.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/kit/testing/fake_desktop.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;

using ScopedEnv = vx::testing::ScopedEnvironment;

using testing::FakeDesktop;

class PresentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_.path() / "diagnostics latest.7z";
    // The temporary stream closes at the end of the statement, so the two bytes are on disk before
    // a test reads the file.
    std::ofstream(archive_) << "7z";
    // A fake xdg-open that records its argument.
    fs::create_directories(dir_.path() / "bin");
    const fs::path opener = dir_.path() / "bin" / "xdg-open";
    // printf '%s' adds no newline, so opened() can be compared with the folder path exactly. The
    // script must be closed before it is run, since Linux refuses to execute a file still open for
    // writing.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_.path() / "opened").string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  std::string opened() const {
    // If the opener never ran the file is missing, the stream yields nothing and the answer is "".
    std::ifstream in(dir_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must be declared before path_, whose initializer uses the folder.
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
  // The archive's name contains a space on purpose: a raw path passed as a URI would fail here.
  EXPECT_NE(std::string(uri.get()).find("%20"), std::string::npos) << "the space is escaped in the URI";
  EXPECT_EQ(opened(), "") << "no fallback";
}

TEST_F(PresentationTest, WithoutAFileManagerTheFolderOpens) {
  {
    FakeDesktop bus_only(dir_.path(), false);
    ASSERT_TRUE(bus_only.ready()) << bus_only.problem();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_only.address());
    ASSERT_TRUE(reveal_in_file_manager(archive_));
    // The opener gets the folder, not the archive.
    EXPECT_EQ(opened(), dir_.path().string());
  }
  // Without this the next check could pass on the result of the first reveal.
  fs::remove(dir_.path() / "opened");
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "missing").string());
  ASSERT_TRUE(reveal_in_file_manager(archive_));
  EXPECT_EQ(opened(), dir_.path().string());
  // With the bus address still pointing at a missing socket, this takes away the second route too,
  // so the reveal has nothing left to try.
  ScopedEnv no_opener("PATH", "/nonexistent");
  const auto failed = reveal_in_file_manager(archive_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "presentation_failed");
}

// Without an address in the environment the bus is the runtime folder's
// "bus" socket, and nothing else: no bus is launched (the library would run
// dbus-launch, with no time limit, when a display is named).
TEST_F(PresentationTest, TheSessionBusIsFoundWithoutLaunchingOne) {
  const fs::path launched = dir_.path() / "launched";
  const fs::path launcher = dir_.path() / "bin" / "dbus-launch";
  // A launch would leave the marker file behind, which the checks below look for.
  std::ofstream(launcher) << "#!/bin/sh\ntouch \"" << launched.string() << "\"\nsleep 30\n";
  fs::permissions(launcher, fs::perms::owner_all);
  const fs::path runtime = dir_.path() / "runtime";
  fs::create_directories(runtime);
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", ":97");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.string());

  ASSERT_TRUE(reveal_in_file_manager(archive_)) << "no bus: the folder opens";
  EXPECT_EQ(opened(), dir_.path().string());
  EXPECT_FALSE(fs::exists(launched)) << "a bus was launched";

  fs::remove(dir_.path() / "opened");
  FakeDesktop desktop(runtime, true);
  ASSERT_TRUE(desktop.ready()) << desktop.problem();
  ASSERT_TRUE(reveal_in_file_manager(archive_));
  EXPECT_EQ(desktop.shown().size(), 1u) << "the runtime folder's bus is the session bus";
  EXPECT_EQ(opened(), "");
  EXPECT_FALSE(fs::exists(launched));
}

TEST_F(PresentationTest, OnlyRegularFilesOfBoundedSize) {
  EXPECT_TRUE(check_presentable_archive(archive_));
  std::ofstream(dir_.path() / "empty.7z").flush();
  // The link's target is itself acceptable, so a refusal can only come from the link.
  fs::create_symlink(archive_, dir_.path() / "link.7z");
  {
    std::ofstream big(dir_.path() / "big.7z");
    // Seeking to the limit and writing one byte gives 41,943,041 bytes, one too many, without
    // writing the bytes before it.
    big.seekp(static_cast<std::streamoff>(kPresentableArchiveLimit));
    big.put('x');
  }
  for (const char* name : {"empty.7z", "link.7z", "big.7z", "missing.7z", "."}) {
    const auto checked = check_presentable_archive(dir_.path() / name);
    EXPECT_FALSE(checked) << name;
  }
}

// A session bus that takes the connection and never answers: the reveal ends
// within its time limit and falls back to the folder, instead of holding the
// kit's one worker for ever.
TEST_F(PresentationTest, AStuckSessionBusIsGivenUpWithinTheLimit) {
  const fs::path socket_path = dir_.path() / "stuck.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so the zero-filled array keeps a terminating zero after the copied path.
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::copy(socket_path.native().begin(), socket_path.native().end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept: the kernel completes the connect from the backlog and the client then
  // waits for a reply that never comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
  // Runs on its own thread so that a reveal that hangs is seen as a timeout here.
  auto revealed = std::async(std::launch::async, [&] { return reveal_in_file_manager(archive_, std::chrono::milliseconds(300)); });
  // Generous: only a reveal that never ends fails this.
  const bool ended = revealed.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  ::close(listener);  // lets a stuck connect fail, so the thread can end either way
  ASSERT_TRUE(ended) << "the connect to a bus that never answers has no end";
  const Status status = vx::testing::get_within_limit(revealed, "the reveal");
  ASSERT_FALSE(status.ok()) << opened();
  EXPECT_EQ(status.error().message, "time limit spent");
  EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace vx::diagnostics::kit
