#include "modules/worker_census.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <future>
#include <thread>

#include "modules/bounded_executor.h"
#include "modules/serial_task_queue.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"

namespace vx::modules {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A task that holds its worker until the test opens the gate.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};

  std::function<void()> blocker() {
    return [this, opened = opened] {
      entered.set_value();
      vx::testing::wait_within_limit(opened, "the gate's opening");
    };
  }
};

// The two kinds of module worker, each counting in the census it is given.
struct Worker {
  const char* name;
  std::function<std::function<bool(std::function<void()>)>(WorkerCensus&)> make;
};
const Worker kWorkers[] = {
    {"bounded executor",
     [](WorkerCensus& census) {
       // Room for more waiting tasks than one block of its queue holds.
       auto executor = std::make_shared<BoundedExecutor>(1, 64, census);
       return [executor](std::function<void()> task) { return executor->trySubmit(std::move(task)); };
     }},
    {"serial task queue",
     [](WorkerCensus& census) {
       auto queue = std::make_shared<SerialTaskQueue>(SerialTaskQueue::make(census).value());
       return [queue](std::function<void()> task) { return queue->post(std::move(task)); };
     }},
};

// A worker counting in a census of its own, held inside a task until the
// gate opens.
struct HeldWorker {
  explicit HeldWorker(const Worker& kind) : submit(kind.make(census)) {
    auto entered = gate.entered.get_future();
    held = submit(gate.blocker());
    if (held) vx::testing::wait_within_limit(entered, "the blocker's entry");
  }
  WorkerCensus census;
  std::function<bool(std::function<void()>)> submit;
  Gate gate;
  bool held = false;
};

TEST(WorkerCensusTest, ABusyWorkerIsSeenAtTheDeadlineAndLaterTasksAreRefused) {
  for (const auto& worker : kWorkers) {
    HeldWorker held(worker);
    ASSERT_TRUE(held.held) << worker.name;
    auto& [census, submit, gate, _] = held;
    std::atomic<bool> queued_ran{false};
    ASSERT_TRUE(submit([&] { queued_ran = true; })) << worker.name;

    // A worker inside a call that does not return: the exit stops waiting.
    EXPECT_FALSE(census.close_and_wait(Clock::now() + 50ms)) << worker.name;
    EXPECT_FALSE(submit([] { ADD_FAILURE() << "a task taken after the census closed"; })) << worker.name;

    // Once it returns, what was queued before the close still runs.
    gate.open.set_value();
    EXPECT_TRUE(census.close_and_wait(Clock::now() + 60s)) << worker.name;
    EXPECT_TRUE(queued_ran) << worker.name;
  }
}

// A task there is no memory to queue throws std::bad_alloc, counts nothing
// and is destroyed unrun; the worker takes the next. A count left behind
// would hold the program's exit to its deadline for a task that never runs.
TEST(WorkerCensusTest, ATaskThereIsNoMemoryToQueueCountsNothing) {
  for (const auto& worker : kWorkers) {
    HeldWorker held(worker);
    ASSERT_TRUE(held.held) << worker.name;
    auto& [census, submit, gate, _] = held;
    // Tasks wait behind the gate until one needs a new block of the queue,
    // which is the allocation that fails.
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
      auto captured = std::make_shared<int>(i);
      const std::weak_ptr<int> watch = captured;
      std::function<void()> task = [captured = std::move(captured)] {};
      bool queued = false;
      vx::testing::fail_allocation_after(0);
      try {
        queued = submit(std::move(task));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      const bool allocated = vx::testing::allocations_before_failure() < 0;
      vx::testing::fail_allocation_after(-1);
      EXPECT_EQ(allocated, refused) << worker.name << ": task " << i;
      EXPECT_EQ(queued, !refused) << worker.name << ": task " << i;
      if (refused) {
        EXPECT_TRUE(watch.expired()) << worker.name << ": the refused task was kept";
      }
    }
    ASSERT_TRUE(refused) << worker.name << ": no task needed memory";

    gate.open.set_value();
    std::promise<void> next_ran;
    auto next = next_ran.get_future();
    ASSERT_TRUE(submit([&next_ran] { next_ran.set_value(); })) << worker.name;
    vx::testing::wait_within_limit(next, "the next task");
    EXPECT_TRUE(census.close_and_wait(Clock::now() + 60s)) << worker.name << ": a count was left behind";
  }
}

// A close that answers "none left" is the end of every worker's use of the
// census: its owner may free it at once, while the worker (a serial queue's
// is detached) is still on its way out. A use after that is a use of freed
// memory, which the sanitizer tree reports. The close is asked again and
// again while the last task ends, so it answers at the moment the count
// reaches zero.
TEST(WorkerCensusTest, ACensusMayGoAsSoonAsItsCloseSeesNothingLeft) {
  for (const auto& worker : kWorkers) {
    for (int round = 0; round < 5000; ++round) {
      auto census = std::make_unique<WorkerCensus>();
      auto submit = worker.make(*census);
      std::atomic<bool> ran{false};
      ASSERT_TRUE(submit([&ran] { ran = true; })) << worker.name;
      vx::testing::wait_until_within_limit([&] { return ran.load(); }, "`ran.load()`");
      while (!census->close_and_wait(Clock::now())) {
      }
      census.reset();
      submit = nullptr;
    }
  }
}

TEST(WorkerCensusTest, AnIdleCensusClosesAtOnceAndRefusesEverything) {
  WorkerCensus census;
  EXPECT_TRUE(census.take());
  census.done();
  EXPECT_TRUE(census.close_and_wait(Clock::now()));
  EXPECT_TRUE(census.closed());
  EXPECT_FALSE(census.take());
  EXPECT_TRUE(census.close_and_wait(Clock::now())) << "a refused take leaves nothing counted";
}

TEST(WorkerCensusTest, TheCloseWaitsForTheLastTaskOfManyWorkers) {
  WorkerCensus census;
  BoundedExecutor executor(4, 64, census);
  std::atomic<int> ran{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(executor.trySubmit([&ran, started] {
      vx::testing::wait_within_limit(started, "the start");
      ++ran;
    }));
  }
  std::thread opener([&] {
    vx::testing::wait_until_within_limit([&] { return census.closed(); }, "`census.closed()`");
    go.set_value();
  });
  EXPECT_TRUE(census.close_and_wait(Clock::now() + 60s));
  EXPECT_EQ(ran.load(), 64);
  vx::testing::join_within_limit(opener, "the opening thread");
}

}  // namespace
}  // namespace vx::modules
