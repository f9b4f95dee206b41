// The growing pool: threads on demand up to the limit, idle threads leaving,
// and what happens when the system refuses a thread.
#include "common/growing_pool.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/peers/waits.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Blocks the jobs that wait on it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    vx::testing::wait_within_limit(opened_cv_, lock, [&] { return open_; }, "`open_`");
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// Waits until the condition holds, as long as the test may run.
template <typename Predicate>
void wait_until(Predicate done) {
  vx::testing::wait_until_within_limit([&] { return done(); }, "`done()`");
}

TEST(GrowingThreadPool, GrowsToTheLimitThenQueuesAndLetsIdleThreadsGo) {
  std::atomic<int> started_threads{0};
  GrowingThreadPool pool({"vx-pool-test", 3, 50ms, [&] { ++started_threads; }, {}});
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::promise<std::string> name;
  auto job = [&] {
    ++running;
    gate.wait();
    ++finished;
  };
  ASSERT_TRUE(pool.submit([&] {
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  }).ok());
  EXPECT_EQ(vx::testing::get_within_limit(name.get_future(), "the named job"), "vx-pool-test");
  wait_until([&] { return pool.idle() == 1; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(job).ok());
  wait_until([&] { return running == 3; });  // three jobs at once, each on its own thread
  EXPECT_EQ(pool.threads(), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running, 3) << "the fourth waits for a thread to come free";
  gate.open();
  wait_until([&] { return finished == 4; });
  EXPECT_EQ(started_threads, 3);
  wait_until([&] { return pool.threads() == 0; });  // idle threads leave after the keep-alive
  std::promise<void> again;
  ASSERT_TRUE(pool.submit([&] { again.set_value(); }).ok());
  EXPECT_EQ(again.get_future().wait_for(120s), std::future_status::ready) << "a pool that emptied starts anew";
  wait_until([&] { return pool.threads() == 0; });
}

TEST(GrowingThreadPool, RefusedThreadLeavesTheJobToRunningThreadsOrFails) {
  std::atomic<int> allowed{1};
  auto starter = [&](std::function<void()> body) {
    if (allowed-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  GrowingThreadPool pool({"vx-refused", 4, 50ms, {}, starter});
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    ++done;
  }).ok());
  // The second thread is refused: the job waits for the running one.
  ASSERT_TRUE(pool.submit([&] { ++done; }).ok());
  EXPECT_EQ(pool.threads(), 1u);
  gate.open();
  wait_until([&] { return done == 2; });
  wait_until([&] { return pool.threads() == 0; });

  // No thread runs and none can start: the caller is told, nothing runs.
  bool ran = false;
  auto refused = pool.submit([&] { ran = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "thread_start_failed");
  EXPECT_EQ(refused.error().message.rfind("could not start a \"vx-refused\" thread: ", 0), 0u) << refused.error().message;
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(GrowingThreadPool, DestructionRunsTheQueuedJobsAndWaitsForItsThreads) {
  std::atomic<int> ran{0};
  {
    // A keep-alive far longer than the test: the destructor must not wait it out.
    GrowingThreadPool pool({"vx-pool-end", 2, 600s, {}, {}});
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }).ok());
    }
  }
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace vx
