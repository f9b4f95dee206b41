#include "modules/serial_task_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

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
    ASSERT_TRUE(queue.post([released] { released.wait(); }));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.post([order, i] { order->push_back(i); }));
    ASSERT_TRUE(queue.post([&done] { done.set_value(); }));
  }  // returns at once although the first task still blocks
  release.set_value();
  finished.wait();
  ASSERT_EQ(order->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*order)[i], i);
}

// A caller runs a task itself only while the queue is idle; the task holds
// the queue, so what is posted meanwhile runs after it, on the worker, and a
// second caller is turned away, and so is a caller while the worker runs a
// task; a queue moved from runs nothing.
TEST(SerialTaskQueueTest, ACallerRunsATaskOnlyWhileTheQueueIsIdle) {
  auto queue = make_queue();
  std::vector<std::string> order;
  std::mutex mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::promise<void> posted_done;
  auto posted = posted_done.get_future();
  bool claimed = false;
  SerialTaskQueue::Task here = [&] {
    note("here");
    SerialTaskQueue::Task second = [&] { note("second"); };
    EXPECT_FALSE(queue.run_here_if_idle(second));  // the queue is this task's
    EXPECT_TRUE(second) << "a refused task is left to its caller";
    ASSERT_TRUE(queue.post([&] {
      note("posted");
      posted_done.set_value();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker must not start it meanwhile
    note("here ends");
  };
  ASSERT_TRUE(queue.run_here_if_idle(here, [&] { claimed = true; }));
  EXPECT_TRUE(claimed);
  posted.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"here", "here ends", "posted"}));

  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(queue.post([released] { released.wait(); }));
  SerialTaskQueue::Task busy = [] { ADD_FAILURE() << "ran while the worker had a task"; };
  EXPECT_FALSE(queue.run_here_if_idle(busy));
  release.set_value();

  SerialTaskQueue moved = make_queue();
  { SerialTaskQueue taker = std::move(moved); }
  SerialTaskQueue::Task never = [] { ADD_FAILURE() << "ran on a queue moved from"; };
  EXPECT_FALSE(moved.run_here_if_idle(never));
}

TEST(SerialTaskQueueTest, ThrowingTaskDoesNotStopTheNext) {
  auto queue = make_queue();
  std::promise<void> next_ran;
  auto next = next_ran.get_future();
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("task fault"); }));
  ASSERT_TRUE(queue.post([&] { next_ran.set_value(); }));
  next.wait();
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
    held.wait();
    inner_accepted = queue.post([&] {
      note("inner");
      done.set_value();
    });
    note("outer");
  }));
  ASSERT_TRUE(queue.post([&] { note("queued"); }));
  hold.set_value();
  finished.wait();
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
  ran_future.wait();
}

TEST(SerialTaskQueueTest, IdleWorkerEndsWhenTheQueueGoes) {
  pid_t worker = 0;
  {
    auto queue = make_queue();
    std::promise<pid_t> ran;
    auto ran_future = ran.get_future();
    ASSERT_TRUE(queue.post([&ran] { ran.set_value(gettid()); }));
    worker = ran_future.get();
  }
  const auto task_dir = "/proc/self/task/" + std::to_string(worker);
  bool ended = false;
  for (int spin = 0; spin < 10'000'000 && !ended; ++spin) {
    ended = !std::filesystem::exists(task_dir);
    if (!ended) std::this_thread::yield();
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vx::modules
