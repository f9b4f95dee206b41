#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>

#include <fstream>

#include "testing/peers/temp_dir.h"

namespace vx::platform {
namespace {

TEST(PathsTest, FollowsXdgVariablesAndIgnoresRelativeOnes) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(local_app_data_dir().value(), "/tmp/data");
  EXPECT_EQ(roaming_app_data_dir().value(), "/home/someone/.config");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(local_app_data_dir().value(), "/home/someone/.local/share");
  ::unsetenv("HOME");
  EXPECT_FALSE(local_app_data_dir().ok());
}

TEST(PathsTest, DocumentsAndDesktopFoldersFollowUserDirs) {
  const vx::testing::TempDir folder("vx-paths");
  const std::filesystem::path& config = folder.path();
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    const char* file;  // user-dirs.dirs; null: none
    const char* documents;
    const char* desktop;
  };
  const Case cases[] = {
      {nullptr, "/home/someone/Documents", "/home/someone/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", "/home/someone/Papers",
       "/home/someone/Schreibtisch"},
      {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/docs",
       "/srv/desk"},
      {"XDG_DOCUMENTS_DIR=\"relative\"\nXDG_DESKTOP_DIR=\"relative\"\n", "/home/someone/Documents",
       "/home/someone/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", "/home/someone/Documents", "/home/someone/Desktop"},
      // The desktop switched off: the home folder itself.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/someone/Documents", "/home/someone/"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(config / "user-dirs.dirs");
    if (c.file != nullptr) std::ofstream(config / "user-dirs.dirs") << c.file;
    EXPECT_EQ(documents_dir().value(), c.documents) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(desktop_dir().value(), c.desktop) << (c.file ? c.file : "(no file)");
  }
  // A FIFO in the file's place reads as no settings at once; a blocking open
  // would wait for a writer that never comes.
  std::filesystem::remove(config / "user-dirs.dirs");
  ASSERT_EQ(::mkfifo((config / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(documents_dir().value(), "/home/someone/Documents");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(documents_dir().ok());
}

TEST(PathsTest, HomeAndTemporaryFolders) {
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(home_dir().value(), "/home/someone");
  const struct {
    const char* tmpdir;  // nullptr: unset
    const char* folder;
  } cases[] = {{nullptr, "/tmp"}, {"/var/tmp/", "/var/tmp"}, {"/scratch", "/scratch"}, {"relative", "/tmp"}, {"/", "/"}};
  const char* saved = std::getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(temp_dir().value(), c.folder) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(PathsTest, ProgramFolderIsTheTestBinaryFolder) {
  auto dir = program_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::exists(dir.value() / "platform_test"));
}


}  // namespace
}  // namespace vx::platform
