#include "modules/serial_task_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testing/peers/waits.h"

namespace vx::modules {
namespace {

SerialTaskQueue make_queue() {
  auto queue = SerialTaskQueue::make();
  EXPECT_TRUE(queue.ok());
  return std::move(queue).value();
}

TEST(SerialTaskQueueTest, TasksPostedBeforeDestructionRunInOrderAfterIt) {
  auto order = std::make_shared<std::vector<int>>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> done;
  auto finished = done.get_future();
  {
    auto queue = make_queue();
    ASSERT_TRUE(queue.post([released] { vx::testing::wait_within_limit(released, "the release"); }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.post([order, i] { order->push_back(i); }));
    ASSERT_TRUE(queue.post([&done] { done.set_value(); }));
  }  // returns at once although the first task still blocks
  release.set_value();
  vx::testing::wait_within_limit(finished, "the queue's end");
  ASSERT_EQ(order->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*order)[i], i);
}

// A caller claims the queue only while it is idle; its task holds the queue,
// so what is posted meanwhile runs after the claim ends, on the worker, and a
// second claim is refused, and so is a claim while the worker runs a task; a
// queue moved from gives no claim.
TEST(SerialTaskQueueTest, ACallerClaimsTheQueueOnlyWhileItIsIdle) {
  auto queue = make_queue();
  std::vector<std::string> order;
  std::mutex mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::latch posted_ran(1);
  auto claim = queue.claim_if_idle();
  ASSERT_TRUE(claim.has_value());
  claim->run([&] {
    note("here");
    EXPECT_FALSE(queue.claim_if_idle().has_value()) << "the queue is this task's";
    ASSERT_TRUE(queue.post([&] {
      note("posted");
      posted_ran.count_down();
    }));
    note("here ends");
  });
  EXPECT_FALSE(queue.claim_if_idle().has_value()) << "the claim still holds the queue";
  EXPECT_FALSE(posted_ran.try_wait()) << "the worker ran a task while the queue was claimed";
  claim.reset();
  vx::testing::wait_until_within_limit([&] { return posted_ran.try_wait(); }, "the posted task");
  EXPECT_EQ(order, (std::vector<std::string>{"here", "here ends", "posted"}));

  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch worker_busy(1);
  ASSERT_TRUE(queue.post([&, released] {
    worker_busy.count_down();
    vx::testing::wait_within_limit(released, "the release");
  }));
  vx::testing::wait_until_within_limit([&] { return worker_busy.try_wait(); }, "the worker to be busy");
  EXPECT_FALSE(queue.claim_if_idle().has_value()) << "claimed while the worker had a task";
  release.set_value();

  SerialTaskQueue moved = make_queue();
  { SerialTaskQueue taker = std::move(moved); }
  EXPECT_FALSE(moved.claim_if_idle().has_value()) << "claimed a queue moved from";
}

// A claim counts in the census from the claim until it ends, and the task's
// captures go before it stops counting; a task that throws ends the claim as
// one that returns.
TEST(SerialTaskQueueTest, AClaimCountsInTheCensusUntilItEnds) {
  WorkerCensus census;
  auto made = SerialTaskQueue::make(census);
  ASSERT_TRUE(made.ok());
  SerialTaskQueue queue = std::move(made).value();
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    auto claim = queue.claim_if_idle();
    ASSERT_TRUE(claim.has_value());
    claim->run([held = std::move(captured)] { throw std::runtime_error("task fault"); });
    EXPECT_TRUE(watch.expired()) << "the task outlived its run";
    EXPECT_FALSE(census.close_and_wait(std::chrono::steady_clock::now())) << "the claim left the census";
  }
  EXPECT_TRUE(census.close_and_wait(std::chrono::steady_clock::now()));
  EXPECT_FALSE(queue.claim_if_idle().has_value()) << "claimed once the census had closed";
}

TEST(SerialTaskQueueTest, ThrowingTaskDoesNotStopTheNext) {
  auto queue = make_queue();
  std::promise<void> next_ran;
  auto next = next_ran.get_future();
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("task fault"); }));
  ASSERT_TRUE(queue.post([&] { next_ran.set_value(); }));
  vx::testing::wait_within_limit(next, "the next task");
}

TEST(SerialTaskQueueTest, TaskPostingToItsOwnQueueRunsAfterTheQueuedOnes) {
  auto queue = make_queue();
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> done;
  auto finished = done.get_future();
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> hold;
  auto held = hold.get_future().share();
  bool inner_accepted = false;
  ASSERT_TRUE(queue.post([&, held] {
    vx::testing::wait_within_limit(held, "the release");
    inner_accepted = queue.post([&] {
      note("inner");
      done.set_value();
    });
    note("outer");
  }));
  ASSERT_TRUE(queue.post([&] { note("queued"); }));
  hold.set_value();
  vx::testing::wait_within_limit(finished, "the queue's end");
  EXPECT_TRUE(inner_accepted);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "queued", "inner"}));
}

TEST(SerialTaskQueueTest, PostAfterStopIsRefusedAndTheTaskDestroyedUncalled) {
  auto queue = make_queue();
  SerialTaskQueue other = std::move(queue);  // the moved-from queue is stopped for good
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool called = false;
  EXPECT_FALSE(queue.post([&called, held = std::move(alive)] { called = true; }));  // NOLINT: use after move is the point
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);

  // Assigning over a live queue stops it: posts through the new owner still work.
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  other = make_queue();
  ASSERT_TRUE(other.post([&] { ran.set_value(); }));
  vx::testing::wait_within_limit(ran_future, "the task's run");
}

TEST(SerialTaskQueueTest, IdleWorkerEndsWhenTheQueueGoes) {
  pid_t worker = 0;
  {
    auto queue = make_queue();
    std::promise<pid_t> ran;
    auto ran_future = ran.get_future();
    ASSERT_TRUE(queue.post([&ran] { ran.set_value(gettid()); }));
    worker = vx::testing::get_within_limit(ran_future, "the task's run");
  }
  const auto task_dir = "/proc/self/task/" + std::to_string(worker);
  bool ended = false;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !ended && std::chrono::steady_clock::now() < give_up;) {
    ended = !std::filesystem::exists(task_dir);
    if (!ended) std::this_thread::yield();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vx::modules
