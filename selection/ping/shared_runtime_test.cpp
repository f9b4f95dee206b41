// The runtime holder: built on first use, shared, dropped when idle, closed
// on demand with a bounded wait.
#include "selection/ping/shared_runtime.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::ping {
namespace {

using namespace std::chrono_literals;

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(tasks);
  return names;
}

// Waits until the condition holds, as long as the test may run.
template <typename Predicate>
void wait_until(Predicate predicate) {
  vx::testing::wait_until_within_limit([&] { return predicate(); }, "`predicate()`");
}

SharedRuntime::Settings quick(std::string name) {
  return SharedRuntime::Settings{std::move(name), "quick-worker", 50ms, 2, {}};
}

TEST(SharedRuntimeTest, BuiltOnFirstUseSharedAndDroppedWhenIdle) {
  int pre_shutdown_calls = 0;
  auto settings = quick("idle-test");
  settings.pre_shutdown = [&] { ++pre_shutdown_calls; };
  SharedRuntime holder(settings);
  EXPECT_FALSE(holder.has_runtime());
  {
    auto first = holder.acquire();
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto second = holder.acquire();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(holder.builds(), 1u);
    EXPECT_EQ(holder.users(), 2u);
    // The handle runs work while the usage is held.
    auto ran = boost::asio::post(first->executor, boost::asio::use_future([] { return 7; }));
    EXPECT_EQ(ran.get(), 7);
    EXPECT_TRUE(thread_names().contains("quick-worker"));
  }
  EXPECT_EQ(holder.users(), 0u);
  // The reaper, named after the holder, drops it after the idle time.
  wait_until([&] { return !holder.has_runtime(); });
  EXPECT_EQ(pre_shutdown_calls, 1);
  auto again = holder.acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(holder.builds(), 2u);
}

// Uses one after another, each well inside an idle time no machine outlasts.
TEST(SharedRuntimeTest, UseWithinTheIdleTimeKeepsTheRuntime) {
  auto settings = quick("keep-test");
  settings.idle_timeout = std::chrono::hours(1);
  SharedRuntime holder(settings);
  for (int i = 0; i < 5; ++i) {
    auto lease = holder.acquire();
    ASSERT_TRUE(lease.ok());
  }
  EXPECT_EQ(holder.builds(), 1u);
}

TEST(SharedRuntimeTest, ReaperThreadNamesAreCutToFifteenBytes) {
  EXPECT_EQ(ping_runtime().reaper_thread_name(), "tcp-ping-reaper");
  EXPECT_EQ(server_selection_runtime().reaper_thread_name(), "server-selectio");
  SharedRuntime holder({"a-long-holder-name", "w", 10s, 1, {}});
  { auto lease = holder.acquire(); }
  wait_until([] { return thread_names().contains("a-long-holder-n"); });
}

// When the idle reaper cannot be started, the last release drops the
// runtime at once; on one of the runtime's own workers it cannot (a worker
// cannot join its own loop), and the runtime stays for the next release or
// close. Threads fail to start on the releasing thread alone.
TEST(SharedRuntimeTest, AReaperThatCannotStartDropsTheRuntimeOffItsWorkers) {
  SharedRuntime holder(quick("no-reaper"));
  auto lease = holder.acquire();
  ASSERT_TRUE(lease.ok());
  auto released = boost::asio::post(lease->executor, boost::asio::use_future([usage = std::move(lease->usage)]() mutable {
    auto refused = vx::testing::fail_syscalls_on_this_thread({__NR_clone, __NR_clone3}, EAGAIN);
    usage.release();
    return refused;
  }));
  auto on_worker = vx::testing::get_within_limit(released, "the release on the runtime's worker");
  ASSERT_TRUE(on_worker.ok()) << on_worker.error().message;
  EXPECT_EQ(holder.users(), 0u);
  EXPECT_TRUE(holder.has_runtime()) << "a worker kept its own runtime";

  std::thread elsewhere([&] {
    auto again = holder.acquire();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(holder.builds(), 1u) << "the kept runtime serves the next user";
    auto refused = vx::testing::fail_syscalls_on_this_thread({__NR_clone, __NR_clone3}, EAGAIN);
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    again->usage.release();
    EXPECT_FALSE(holder.has_runtime()) << "dropped at once by a thread that is not the runtime's";
  });
  vx::testing::join_within_limit(elsewhere, "the release on a thread that is not the runtime's");
}

// An event loop that cannot be made (no descriptor for its epoll instance)
// is the build's failure, with the system's text, and nothing is kept: the
// next acquire, with descriptors again, builds the runtime.
TEST(SharedRuntimeTest, ALoopThatCannotBeMadeIsTheBuildsFailure) {
  SharedRuntime holder(quick("no-loop"));
  std::optional<Result<SharedRuntime::Lease>> refused;
  auto installed = vx::testing::fail_syscalls_while({__NR_epoll_create1, __NR_epoll_create}, EMFILE,
                                                    [&] { refused.emplace(holder.acquire()); });
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok()) << "the loop's descriptors were left for its first timer";
  EXPECT_EQ(refused->error(),
            make_error("runtime_build_failed", std::string("the runtime could not be built: ") + std::strerror(EMFILE)));
  EXPECT_FALSE(holder.has_runtime());
  EXPECT_EQ(holder.users(), 0u);
  auto lease = holder.acquire();
  ASSERT_TRUE(lease.ok()) << lease.error().message;
  EXPECT_EQ(holder.builds(), 1u);
}

TEST(SharedRuntimeTest, CloseWaitsForUsersThenDrops) {
  SharedRuntime holder(quick("close-test"));
  auto lease = holder.acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(holder.begin_close());
  EXPECT_FALSE(holder.begin_close()) << "a second close while one is in progress does nothing";
  auto refused = holder.acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "runtime_closing");

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    lease->usage.release();
  });
  EXPECT_TRUE(holder.wait_and_drop(120s));
  vx::testing::join_within_limit(releaser, "the releasing thread");
  EXPECT_FALSE(holder.has_runtime());
  EXPECT_FALSE(holder.closing());
  EXPECT_TRUE(holder.acquire().ok()) << "the next acquire builds a new runtime";
}

TEST(SharedRuntimeTest, CloseGivesUpAfterItsDeadline) {
  SharedRuntime holder(quick("timeout-test"));
  auto lease = holder.acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(holder.begin_close());
  EXPECT_FALSE(holder.wait_and_drop(30ms));
  EXPECT_TRUE(holder.has_runtime()) << "the runtime keeps running with its users";
  EXPECT_FALSE(holder.closing());
  auto again = holder.acquire();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(holder.builds(), 1u);
}

}  // namespace
}  // namespace vx::ping
