#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace vx {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("atomic-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFiles) {
  auto path = dir_ / "sub" / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "one").ok());
  ASSERT_TRUE(write_file_atomic(path, "two", {.mode = 0600}).ok());
  EXPECT_EQ(read_file(path).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  auto path = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(path, "old").ok());
  // A folder in the way of the rename: the old content must survive.
  auto blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  EXPECT_FALSE(write_file_atomic(blocked, "new").ok());
  EXPECT_EQ(read_file(path).value(), "old");
}

TEST_F(AtomicFileTest, ReadRefusesOversizedAndMissingFiles) {
  auto path = dir_ / "big";
  ASSERT_TRUE(write_file_atomic(path, std::string(100, 'x')).ok());
  auto r = read_file(path, 99);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "too_large");
  EXPECT_EQ(read_file(dir_ / "missing").error().code, "not_found");
}

TEST_F(AtomicFileTest, ReadRefusesAPipeWithoutWaitingForAWriter) {
  fs::create_directories(dir_);
  auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_file(dir_).ok());
}

}  // namespace
}  // namespace vx
