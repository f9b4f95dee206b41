#include "platform/process.h"

#include <gtest/gtest.h>

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputAndExitCode) {
  auto r = run_process({.program = "/bin/sh",
                        .arguments = {"-c", "echo out; echo err >&2; read x; echo \"$x\"; exit 3"},
                        .capture_output = true,
                        .stdin_text = "typed\n"},
                       10s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->standard_output, "out\ntyped\n");
  EXPECT_EQ(r->standard_error, "err\n");
}

// Input larger than a pipe holds, to a child that writes as it reads, or one
// that never reads it at all.
TEST(ProcessTest, LargeInputNeitherStallsNorBreaksTheParent) {
  const std::string input(8 << 20, 'x');
  auto echoed = run_process({.program = "/bin/cat", .capture_output = true, .stdin_text = input}, 30s);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->standard_output.size(), input.size());

  auto ignored = run_process({.program = "/bin/true", .capture_output = true, .stdin_text = input}, 30s);
  ASSERT_TRUE(ignored.ok()) << ignored.error().message;
  EXPECT_EQ(ignored->exit_code, 0);
}

TEST(ProcessTest, DeadlineKillsAStuckChild) {
  auto r = run_process({.program = "/bin/sleep", .arguments = {"30"}}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "timeout");
}

TEST(ProcessTest, RefusesARelativeProgram) {
  auto r = run_process({.program = "sh"}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "invalid_argument");
}

TEST(ProcessTest, EnvironmentIsPassed) {
  auto r = run_process({.program = "/bin/sh",
                        .arguments = {"-c", "printf %s \"$VX_TEST_VALUE\""},
                        .environment = {{"VX_TEST_VALUE", "set"}},
                        .capture_output = true},
                       10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->standard_output, "set");
}

TEST(ProcessTest, WaitsForAnotherProcessToEnd) {
  auto child = ChildProcess::start({.program = "/bin/sleep", .arguments = {"0.2"}});
  ASSERT_TRUE(child.ok());
  // Not our waitpid: the pidfd wait sees the exit once the child is a zombie.
  EXPECT_FALSE(wait_for_process_exit(child->pid(), 20ms));
  EXPECT_TRUE(child->wait_for(5s).ok());
  EXPECT_TRUE(wait_for_process_exit(999999, 10ms));
}

}  // namespace
}  // namespace vx::platform
