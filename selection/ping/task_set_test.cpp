// The batch machinery under the pings and line probes: outcomes in finish
// order, aborts, draining many tasks, and the semaphore's order and aborts.
#include "selection/ping/task_set.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "selection/ping/ping_test_support.h"

namespace vx::ping {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A negative value makes the task end with an exception that is not an abort, which TaskSet
// reports as a fault. When the task is aborted during the wait, the awaited timer throws
// operation_aborted instead, so the value check is never reached.
asio::awaitable<int> sleep_until_then(int value, std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  if (value < 0) throw std::runtime_error("task failed");
  co_return value;
}

// A plain function, not a coroutine: the delay counts from the moment of this call, even if the
// returned task starts later.
asio::awaitable<int> sleep_then(int value, std::chrono::milliseconds delay) {
  return sleep_until_then(value, std::chrono::steady_clock::now() + delay);
}

struct Seen {
  std::vector<int> values;
  int aborted = 0;
  int faults = 0;
};

// Takes outcomes until none are running and none are queued; both checks are needed, because the
// last task can have ended while its outcome still waits to be taken. The set is held by reference
// and must outlive this coroutine.
asio::awaitable<Seen> collect(TaskSet<int>& tasks) {
  Seen seen;
  while (tasks.running() > 0 || tasks.has_finished()) {
    // A wait can return with nothing queued: a finish leaves the notice flag set, so after its
    // outcome is taken the next wait may return at once. take() needs a non-empty queue, hence the
    // new check after each wait.
    if (!tasks.has_finished()) {
      auto waiting = tasks.wait();
      co_await std::move(waiting);
      continue;
    }
    auto outcome = tasks.take();
    if (outcome.value) seen.values.push_back(*outcome.value);
    if (outcome.aborted) ++seen.aborted;
    if (outcome.fault) ++seen.faults;
  }
  co_return seen;
}

asio::awaitable<Seen> finish_order() {
  TaskSet<int> tasks(co_await asio::this_coro::executor);
  // Deadlines fixed before any task starts: a start delayed on a loaded
  // machine must not reorder the finishes the test expects.
  const auto start = std::chrono::steady_clock::now();
  // Spawned as 3, 1, -1, 2 but due at 60, 1, 20 and 40 ms, so the outcomes come as 1, the fault,
  // 2, 3.
  tasks.spawn(sleep_until_then(3, start + 60ms));
  tasks.spawn(sleep_until_then(1, start + 1ms));
  tasks.spawn(sleep_until_then(-1, start + 20ms));
  tasks.spawn(sleep_until_then(2, start + 40ms));
  auto collecting = collect(tasks);
  co_return co_await std::move(collecting);
}

TEST(TaskSetTest, OutcomesArriveInFinishOrder) {
  Seen seen = test::run_on(test::test_runtime(), finish_order());
  EXPECT_EQ(seen.values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen.faults, 1);
  EXPECT_EQ(seen.aborted, 0);
}

asio::awaitable<std::pair<Seen, std::size_t>> abort_many() {
  TaskSet<int> tasks(co_await asio::this_coro::executor);
  auto semaphore = AsyncSemaphore::make(2);
  // The gate is a parameter, so each task's coroutine frame holds its own reference to the
  // semaphore.
  auto guarded = [](std::shared_ptr<AsyncSemaphore> gate, int value) -> asio::awaitable<int> {
    auto waiting = gate->acquire();
    // The permit lives in the coroutine frame through the sleep, so an abort there unwinds it and
    // gives it back.
    auto permit = co_await std::move(waiting);
    auto sleeping = sleep_then(value, 10s);
    co_return co_await std::move(sleeping);
  };
  for (int i = 0; i < 200; ++i) tasks.spawn(guarded(semaphore, i));
  tasks.spawn(sleep_then(7, 0ms));
  // Let the quick one finish, then abort the rest: two hold permits, the
  // others wait for one.
  while (!tasks.has_finished()) {
    auto waiting = tasks.wait();
    co_await std::move(waiting);
  }
  auto quick = tasks.take();
  tasks.abort_all();
  auto collecting = collect(tasks);
  Seen seen = co_await std::move(collecting);
  // The quick outcome was taken before the abort, so collect() cannot see it and it is added here.
  if (quick.value) seen.values.push_back(*quick.value);
  co_return std::make_pair(seen, semaphore->available());
}

TEST(TaskSetTest, AbortEndsRunningAndWaitingTasks) {
  auto [seen, permits] = test::run_on(test::test_runtime(), abort_many());
  // The 200 are the 2 permit holders plus the 198 still queued for a permit.
  EXPECT_EQ(seen.aborted, 200);
  EXPECT_EQ(seen.values, std::vector<int>{7});
  EXPECT_EQ(permits, 2u) << "every permit came back";
}

asio::awaitable<std::size_t> drain_many() {
  TaskSet<int> tasks(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) tasks.spawn(sleep_then(i, 10s));
  auto draining = tasks.drain();
  co_await std::move(draining);
  // Zero needs both no task running and no outcome left queued.
  co_return tasks.running() + (tasks.has_finished() ? 1 : 0);
}

TEST(TaskSetTest, DrainWaitsForEveryTask) {
  EXPECT_EQ(test::run_on(test::test_runtime(), drain_many()), 0u);
}

// With a single permit only one task sleeps at a time, so the finish order shows the order in
// which permits were granted.
asio::awaitable<std::vector<int>> grant_order() {
  auto semaphore = AsyncSemaphore::make(1);
  TaskSet<int> tasks(co_await asio::this_coro::executor);
  auto holder = [](std::shared_ptr<AsyncSemaphore> gate, int value) -> asio::awaitable<int> {
    auto waiting = gate->acquire();
    auto permit = co_await std::move(waiting);
    auto sleeping = sleep_then(value, 2ms);
    co_return co_await std::move(sleeping);
  };
  for (int i = 0; i < 6; ++i) tasks.spawn(holder(semaphore, i));
  auto collecting = collect(tasks);
  Seen seen = co_await std::move(collecting);
  co_return seen.values;
}

TEST(AsyncSemaphoreTest, PermitsGoFirstComeFirstServed) {
  EXPECT_EQ(test::run_on(test::test_runtime(), grant_order()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

asio::awaitable<bool> wait_until_deadline() {
  TaskSet<int> tasks(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  auto waiting = tasks.wait(start + 20ms);
  co_await std::move(waiting);
  const bool waited = std::chrono::steady_clock::now() - start >= 20ms;
  // No wait is in progress here, so the notice is only remembered; the next wait must use it up
  // and return long before its 10 s deadline.
  tasks.notify();
  const auto notified = std::chrono::steady_clock::now();
  auto again = tasks.wait(notified + 10s);
  co_await std::move(again);
  co_return waited && std::chrono::steady_clock::now() - notified < 1s;
}

TEST(TaskSetTest, WaitEndsAtItsDeadlineOrANotice) {
  EXPECT_TRUE(test::run_on(test::test_runtime(), wait_until_deadline()));
}

}  // namespace
}  // namespace vx::ping
