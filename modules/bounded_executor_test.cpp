#include "modules/bounded_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "testing/peers/waits.h"

namespace vx::modules {
namespace {

// A task that holds its worker until the test opens the gate.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};

  BoundedExecutor::Task blocker() {
    // The task keeps its own share of the gate's state: it may still be
    // waking up when the test's Gate goes out of scope.
    return [this, opened = opened] {
      entered.set_value();
      vx::testing::wait_within_limit(opened, "the gate's opening");
    };
  }
};

TEST(BoundedExecutorTest, RefusesZeroWorkersOrZeroCapacity) {
  struct Case {
    std::uint64_t workers;
    std::uint64_t capacity;
  };
  for (Case c : {Case{0, 1}, Case{1, 0}, Case{0, 0}}) {
    EXPECT_THROW(BoundedExecutor(c.workers, c.capacity), std::invalid_argument) << c.workers << "/" << c.capacity;
  }
}

TEST(BoundedExecutorTest, OnlyWaitingTasksCountAgainstTheCapacity) {
  BoundedExecutor executor(1, 64);
  Gate gate;
  auto entered = gate.entered.get_future();
  ASSERT_TRUE(executor.trySubmit(gate.blocker()));
  vx::testing::wait_within_limit(entered,
                                 "the blocker's entry");  // the worker holds the blocker; the queue is empty again

  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(executor.trySubmit([&] { ++ran; })) << "submission " << i;
  }
  auto refused_alive = std::make_shared<int>(0);
  std::weak_ptr<int> refused_watch = refused_alive;
  EXPECT_FALSE(executor.trySubmit([held = std::move(refused_alive)] { FAIL() << "refused task ran"; }));
  EXPECT_TRUE(refused_watch.expired()) << "a refused task is destroyed before trySubmit returns";

  gate.open.set_value();
  executor.shutdown();
  EXPECT_EQ(ran.load(), 64);
}

TEST(BoundedExecutorTest, RoomReturnsWhenTheWorkerTakesATask) {
  BoundedExecutor executor(1, 1);
  Gate first;
  auto first_entered = first.entered.get_future();
  ASSERT_TRUE(executor.trySubmit(first.blocker()));
  vx::testing::wait_within_limit(first_entered, "the first task's entry");

  Gate second;
  auto second_entered = second.entered.get_future();
  ASSERT_TRUE(executor.trySubmit(second.blocker()));
  EXPECT_FALSE(executor.trySubmit([] {}));

  first.open.set_value();
  vx::testing::wait_within_limit(second_entered, "the second task's entry");  // the worker took the queued task out
  EXPECT_TRUE(executor.trySubmit([] {}));
  second.open.set_value();
}

TEST(BoundedExecutorTest, ShutdownRunsQueuedTasksThenRefusesNewOnes) {
  BoundedExecutor executor(2, 16);
  std::atomic<int> ran{0};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(executor.trySubmit([&] { ++ran; }));
  executor.shutdown();
  EXPECT_EQ(ran.load(), 16);

  bool ran_late = false;
  EXPECT_FALSE(executor.trySubmit([&] { ran_late = true; }));
  executor.shutdown();  // a second shutdown returns at once
  EXPECT_FALSE(ran_late);
}

TEST(BoundedExecutorTest, SubmissionDuringShutdownIsRefusedAndEarlierOnesRun) {
  BoundedExecutor executor(1, std::numeric_limits<std::uint64_t>::max());
  Gate gate;
  auto entered = gate.entered.get_future();
  ASSERT_TRUE(executor.trySubmit(gate.blocker()));
  vx::testing::wait_within_limit(entered, "the blocker's entry");
  std::atomic<int> ran{0};
  // The shutdown waits on the blocked worker; submissions go on until it has
  // set its stop mark, and from then on every one is refused.
  std::thread stopper([&] { executor.shutdown(); });
  int accepted = 0;
  while (executor.trySubmit([&] { ++ran; })) {
    ++accepted;
    std::this_thread::yield();
  }
  EXPECT_FALSE(executor.trySubmit([&] { ++ran; }));
  gate.open.set_value();
  vx::testing::join_within_limit(stopper, "the stopping thread");
  EXPECT_EQ(ran.load(), accepted);
}

TEST(BoundedExecutorTest, ThrowingTaskLeavesTheWorkerRunning) {
  BoundedExecutor executor(1, 4);
  std::promise<void> next_ran;
  auto next = next_ran.get_future();
  ASSERT_TRUE(executor.trySubmit([] { throw std::runtime_error("task fault"); }));
  ASSERT_TRUE(executor.trySubmit([&] { next_ran.set_value(); }));
  vx::testing::wait_within_limit(next, "the next task");
}

TEST(BoundedExecutorTest, ShutdownFromItsOwnWorkerFailsWithDeadlockAndStillStops) {
  std::promise<std::error_code> outcome;
  auto seen = outcome.get_future();
  {
    BoundedExecutor executor(1, 4);
    ASSERT_TRUE(executor.trySubmit([&] {
      try {
        executor.shutdown();
        outcome.set_value({});
      } catch (const std::system_error& error) {
        outcome.set_value(error.code());
      }
    }));
    EXPECT_EQ(seen.get(), std::errc::resource_deadlock_would_occur);
    EXPECT_FALSE(executor.trySubmit([] {})) << "the stop mark stays";
  }  // the destructor joins the worker, which has ended
}

TEST(BoundedExecutorTest, OneWorkerRunsTasksInSubmissionOrder) {
  std::vector<int> order;
  {
    BoundedExecutor executor(1, 32);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(executor.trySubmit([&order, i] { order.push_back(i); }));
  }  // the destructor drains the queue
  ASSERT_EQ(order.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace vx::modules
