#include "platform/process.h"

#include <signal.h>

#include <cstdint>
#include <string>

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
  auto echoed = run_process({.program = "/bin/cat", .capture_output = true, .stdin_text = input}, 120s);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->standard_output.size(), input.size());

  auto ignored = run_process({.program = "/bin/true", .capture_output = true, .stdin_text = input}, 120s);
  ASSERT_TRUE(ignored.ok()) << ignored.error().message;
  EXPECT_EQ(ignored->exit_code, 0);
}

// The mask of one line of /proc/<pid>/status ("SigBlk:\t0000...").
std::uint64_t status_mask(const std::string& status, std::string_view name) {
  const auto at = status.find("\n" + std::string(name) + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

// Whatever the spawning thread blocks, and a stop signal it ignores, must not
// reach the child: a helper started so could never be stopped.
TEST(ProcessTest, ChildStartsWithNothingBlockedAndStopSignalsAtDefault) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  auto r = run_process({.program = "/bin/cat", .arguments = {"/proc/self/status"}, .capture_output = true}, 120s);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(status_mask(r->standard_output, "SigBlk"), 0u);
  EXPECT_EQ(status_mask(r->standard_output, "SigIgn") & (std::uint64_t{1} << (SIGTERM - 1)), 0u);
}

TEST(ProcessTest, DeadlineKillsAStuckChild) {
  auto r = run_process({.program = "/bin/sleep", .arguments = {"30"}}, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "timeout");
}

TEST(ProcessTest, RefusesARelativeProgram) {
  auto r = run_process({.program = "sh"}, 120s);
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
  EXPECT_TRUE(child->wait_for(120s).ok());
  EXPECT_TRUE(wait_for_process_exit(999999, 10ms));
}

// A zero timeout asks whether the child has ended by now: a child still
// running is a timeout, one that ended gives its outcome.
TEST(ProcessTest, ZeroTimeoutTellsAnEndedChildFromARunningOne) {
  auto running = ChildProcess::start({.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_TRUE(running.ok());
  auto still = running->wait_for(0ms);
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.error().code, "timeout");

  auto ending = ChildProcess::start({.program = "/bin/sh", .arguments = {"-c", "exit 7"}});
  ASSERT_TRUE(ending.ok());
  ASSERT_TRUE(wait_for_process_exit(ending->pid(), 120s));
  auto ended = ending->wait_for(0ms);
  ASSERT_TRUE(ended.ok()) << ended.error().message;
  EXPECT_EQ(ended->exit_code, 7);
}

}  // namespace
}  // namespace vx::platform
