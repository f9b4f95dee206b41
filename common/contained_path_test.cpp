#include "common/contained_path.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "testing/peers/temp_dir.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

TEST(ContainedPath, FilesStayInsideTheFoldersGiven) {
  const vx::testing::TempDir folder("vx-contained");
  const fs::path& root = folder.path();
  fs::create_directories(root / "data/app");
  fs::create_directories(root / "config");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "data/escape");
  fs::create_directory_symlink(root / "data/app", root / "elsewhere/back");
  fs::create_directory_symlink(root / "elsewhere/gone", root / "data/dangling");
  // One folder given with a trailing "/", as a setting may hold it.
  const std::vector<fs::path> folders = {root / "data", root / "config/"};
  struct Case {
    fs::path path;
    fs::path answer;  // empty: refused
  };
  const Case cases[] = {
      {root / "data/app/rules.acl", root / "data/app/rules.acl"},
      {root / "data/new/folder/rules.acl", root / "data/new/folder/rules.acl"},
      {root / "config/rules.acl", root / "config/rules.acl"},
      {root / "elsewhere/back/rules.acl", root / "data/app/rules.acl"},
      {root / "data/app/../../elsewhere/rules.acl", ""},
      {root / "data/escape/rules.acl", ""},
      // ".." is taken against what exists: a missing folder made and left
      // again, then the link beside it.
      {root / "data/none/../escape/rules.acl", ""},
      {root / "data/none/more/../../escape/rules.acl", ""},
      {root / "data/none/../app/./rules.acl", root / "data/app/rules.acl"},
      {root / "data/none/../new/rules.acl", root / "data/new/rules.acl"},
      {root / "data/dangling/rules.acl", ""},
      {root / "elsewhere/rules.acl", ""},
      {root / "data2/rules.acl", ""},
      {"/etc/passwd", ""},
      {root / "data/app/..", ""},
      {root / "data/", ""},
      {"", ""},
      // A NUL is part of the name: no folder or file is named so, and the
      // folder before it is not the one named.
      {root / std::string("data/app\0x/rules.acl", 20), ""},
      {root / std::string("data/app/rules.acl\0x", 20), ""},
  };
  for (const auto& c : cases) {
    auto answer = file_inside_folders(c.path, folders, "the data folders");
    if (c.answer.empty()) {
      ASSERT_FALSE(answer.ok()) << c.path << " -> " << answer.value();
      EXPECT_EQ(answer.error().code, "outside_folders") << c.path;
    } else {
      ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error().message;
      EXPECT_EQ(answer.value(), c.answer);
    }
  }
  EXPECT_EQ(file_inside_folders(root / "elsewhere/rules.acl", folders, "the data folders").error().message,
            (root / "elsewhere/rules.acl").string() + " lies outside the data folders");
  EXPECT_FALSE(file_inside_folders(root / "data/rules.acl", {}, "no folders").ok());
  // A relative path is taken from the working folder.
  const auto previous = fs::current_path();
  fs::current_path(root / "data/app");
  EXPECT_EQ(file_inside_folders("rules.acl", folders, "the data folders").value(), root / "data/app/rules.acl");
  EXPECT_FALSE(file_inside_folders("../../elsewhere/rules.acl", folders, "the data folders").ok());
  fs::current_path(previous);
}

}  // namespace
}  // namespace vx
