#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(PathsTest, ProgramFolderIsTheTestBinaryFolder) {
  auto dir = program_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::exists(dir.value() / "platform_test"));
}

}  // namespace
}  // namespace vx::platform
