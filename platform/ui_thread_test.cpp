#include "platform/ui_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

TEST(UiThreadTest, TasksRunInOrderOnOneThreadAndStopRefusesMore) {
  UiThread ui;
  std::vector<int> order;
  std::thread::id where;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ui.post([&order, &where, i, &ui] {
      order.push_back(i);
      where = std::this_thread::get_id();
      EXPECT_TRUE(ui.is_current());
    }));
  }
  ASSERT_TRUE(ui.run_and_wait([] {}));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(ui.is_current());
  // run_and_wait on the UI thread itself runs inline instead of waiting on itself.
  bool inline_ran = false;
  ASSERT_TRUE(ui.run_and_wait([&] { ui.run_and_wait([&] { inline_ran = true; }); }));
  EXPECT_TRUE(inline_ran);
  auto dispatcher = ui.dispatcher();
  ui.stop();
  EXPECT_FALSE(ui.post([] {}));
  EXPECT_FALSE(dispatcher([] {})) << "a dispatcher outliving its thread refuses";
}

TEST(UiThreadTest, DispatchersOutliveTheirThread) {
  UiDispatcher dispatcher;
  {
    UiThread ui;
    dispatcher = ui.dispatcher();
    std::promise<void> ran;
    ASSERT_TRUE(dispatcher([&ran] { ran.set_value(); }));
    vx::testing::wait_within_limit(ran.get_future(), "the posted step");
  }
  EXPECT_FALSE(dispatcher([] {}));
}

// A coroutine of the UI thread that waits on something held elsewhere (an
// engine call waiting for the browser) can be ended after the thread is gone:
// ending it posts to its context, which must still exist then.
TEST(UiThreadTest, ACoroutineHeldElsewhereEndsAfterTheThread) {
  auto held = std::make_shared<std::optional<boost::asio::any_completion_handler<void(int)>>>();
  std::promise<void> suspended;
  bool resumed = false;
  {
    UiThread ui;
    boost::asio::co_spawn(
        ui.executor(),
        [&]() -> boost::asio::awaitable<void> {
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
              [&](auto handler) {
                held->emplace(std::move(handler));
                suspended.set_value();
              },
              boost::asio::use_awaitable);
          resumed = true;
        },
        boost::asio::detached);
    vx::testing::wait_within_limit(suspended.get_future(), "the suspension");
  }
  held->reset();  // on this thread, the UI thread long gone
  EXPECT_FALSE(resumed);
}

// A handler that throws ends only itself: the thread runs what comes next,
// a periodic timer keeps firing, and a coroutine's fault reaches its owner.
TEST(UiThreadTest, AThrowingTaskEndsOnlyItself) {
  UiThread ui;
  ASSERT_TRUE(ui.post([] { throw std::runtime_error("a view handler failed"); }));
  ASSERT_TRUE(ui.post([] { throw 42; }));
  std::promise<bool> after;
  ASSERT_TRUE(ui.post([&] { after.set_value(ui.is_current()); }));
  auto ran = after.get_future();
  ASSERT_EQ(ran.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(vx::testing::get_within_limit(ran, "the posted step"));

  std::promise<std::pair<std::string, bool>> reported;
  spawn_reporting(
      ui.executor(),
      []() -> boost::asio::awaitable<void> {
        co_await boost::asio::post(boost::asio::use_awaitable);
        throw std::runtime_error("weakly_canonical: too many levels of symbolic links");
      }(),
      [&](const std::string& reason) { reported.set_value({reason, ui.is_current()}); });
  auto fault = reported.get_future();
  ASSERT_EQ(fault.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(fault.get(), std::make_pair(std::string("weakly_canonical: too many levels of symbolic links"), true));

  std::atomic<int> fired{0};
  std::promise<void> third;
  auto timer = ThreadPoolTimer::create_periodic_timer(
      [&] {
        if (++fired == 3) third.set_value();
        if (fired.load() <= 3) throw std::runtime_error("a timer's handler failed");
      },
      5ms);
  ASSERT_EQ(third.get_future().wait_for(120s), std::future_status::ready);
  timer->cancel();
}

TEST(ThreadPoolTimerTest, OneShotPeriodicAndCancel) {
  std::mutex mutex;
  std::condition_variable changed;
  int once = 0, ticks = 0, released = 0, cancelled = 0, markers = 0;
  auto bump = [&](int& counter) {
    std::lock_guard lock(mutex);
    ++counter;
    changed.notify_all();
  };
  auto wait_for = [&](const int& counter, int at_least) {
    std::unique_lock lock(mutex);
    vx::testing::wait_within_limit(changed, lock, [&] { return counter >= at_least; }, "`counter >= at_least`");
  };
  // The timer thread runs handlers in the order they fall due: once a marker
  // due later has run, every timer due before it has had its turn.
  auto pass_marker = [&](std::chrono::milliseconds delay) {
    int seen;
    {
      std::lock_guard lock(mutex);
      seen = markers;
    }
    ThreadPoolTimer::create_timer([&] { bump(markers); }, delay);
    wait_for(markers, seen + 1);
  };
  auto one_shot = ThreadPoolTimer::create_timer([&] { bump(once); }, 20ms);
  auto periodic = ThreadPoolTimer::create_periodic_timer([&] { bump(ticks); }, 10ms);
  wait_for(once, 1);
  wait_for(ticks, 3);
  periodic->cancel();
  int after_cancel;
  {
    std::lock_guard lock(mutex);
    after_cancel = ticks;
  }
  pass_marker(60ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_LE(ticks, after_cancel + 1) << "at most a tick already running";
    EXPECT_EQ(once, 1);
  }
  // A released one-shot still fires; a cancelled one never does.
  ThreadPoolTimer::create_timer([&] { bump(released); }, 10ms);
  auto stopped = ThreadPoolTimer::create_timer([&] { bump(cancelled); }, 30ms);
  stopped->cancel();
  wait_for(released, 1);
  pass_marker(40ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(cancelled, 0);
}

}  // namespace
}  // namespace vx::platform
