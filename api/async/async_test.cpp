/*
 * Exercises the async primitives: cancellation tokens, races, queues, one-shots, watches, the
 * mutex and the task tracker. Most tests wrap their body in a coroutine and hand it to `run`,
 * which drives it on the calling thread with a context of its own. Real threads appear just where
 * a wake has to come from outside that context, and they are joined before the test ends. The race
 * tests replace the random draw with a fixed chooser or coin, so that the outcome and the number
 * of draws can be checked exactly.
 */
#include "api/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/peers/waits.h"

namespace vx::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh one-thread context.
template <typename T>
T run(asio::awaitable<T> body) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(body), asio::use_future);
  // The spawned coroutine counts as outstanding work, so this keeps running while the body waits
  // for a wake from another thread. It returns when nothing is left to do, and by then the future
  // is set.
  context.run();
  return vx::testing::get_within_limit(future, "the coroutine's end");
}
void run(asio::awaitable<void> body) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(body), asio::use_future);
  context.run();
  // Rethrows whatever escaped the coroutine, so an exception in a body without a result still
  // fails the test.
  future.get();
}

// The timer lives in this coroutine's frame and uses the caller's executor. Cancelling the
// coroutine aborts the wait with an exception, which is how a long sleep that lost a race can end
// early.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(CancellationTokenTest, FiresOnceForItselfAndItsChildren) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken other = parent.child();
  // A sibling fires first, while the parent is still live: this shows that firing goes down the
  // tree, neither up nor sideways.
  other.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled()) << "a child's firing must not reach its parent";
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  // The second call finds the token already fired and must change nothing.
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a fired token starts fired";
  CancellationToken copy = parent;
  EXPECT_TRUE(copy.same_as(parent));
  // Both tokens have fired by now, so this shows that `same_as` compares identity and not the
  // fired state.
  EXPECT_FALSE(copy.same_as(child));
}

TEST(CancellationTokenTest, WaitEndsWhenAnotherThreadFires) {
  CancellationToken token;
  // The token is captured by value: the thread's copy shares its state with the one waited on
  // below. The short sleep lets the wait begin first, but the test holds in either order.
  std::thread firer([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // A coroutine lambda keeps its captures in the closure object, not in its frame. The temporary
  // closure lives to the end of the full expression, and `run` blocks within it, so the captures
  // outlast the coroutine. Storing the awaitable for later use would break this.
  run([&]() -> asio::awaitable<void> { co_await token.wait(); }());
  vx::testing::join_within_limit(firer, "the thread that fires the token");
  EXPECT_TRUE(token.is_cancelled());
  // A fired token's wait completes at once.
  run([&]() -> asio::awaitable<void> { co_await token.wait(); }());
}

TEST(RaceTest, TokenAndDeadlineEndWorkEarly) {
  struct Case {
    std::string name;
    bool fire_early;
    std::chrono::milliseconds work;
    bool expect_result;
  };
  const Case cases[] = {
      {"work first", false, 1ms, true},
      {"token first", true, 60000ms, false},
  };
  for (const auto& c : cases) {
    CancellationToken token;
    // Fired before the race starts, so the race must also notice a token that needs no wake.
    if (c.fire_early) token.cancel();
    const auto started = std::chrono::steady_clock::now();
    auto result = run([&]() -> asio::awaitable<std::optional<int>> {
      co_return co_await until_cancelled(token, [&]() -> asio::awaitable<int> {
        co_await sleep_for(c.work);
        co_return 7;
      }());
    }());
    EXPECT_EQ(result.has_value(), c.expect_result) << c.name;
    // The bound lies well below the 60000 ms of work in the second case: passing shows that the
    // losing work was cut short and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
  // Work without a result makes the race return a bool: true when the work ended, false when the
  // token came first.
  const bool finished = run([]() -> asio::awaitable<bool> {
    CancellationToken never;
    co_return co_await until_cancelled(never, sleep_for(1ms));
  }());
  EXPECT_TRUE(finished);
  auto late = run([]() -> asio::awaitable<std::optional<int>> {
    // The work needs 10000 ms against a deadline 10 ms away, so the result must be empty.
    co_return co_await until_deadline(std::chrono::steady_clock::now() + 10ms, [&]() -> asio::awaitable<int> {
      co_await sleep_for(10000ms);
      co_return 1;
    }());
  }());
  EXPECT_FALSE(late.has_value());
}

// The look at the sides of one wake-up starts where the chooser says and
// goes round to the first ready side.
TEST(FairChoiceTest, PickReadyGoesRoundFromTheDrawnStart) {
  const auto picked = [](std::initializer_list<bool> ready, std::size_t start) {
    std::vector<std::size_t> asked;
    const Chooser choose = [&](std::size_t count) {
      asked.push_back(count);
      return start;
    };
    auto side = pick_ready(ready, choose);
    // The number of draws is checked just when a side was found; for no ready side the test leaves
    // open whether the chooser is asked.
    if (side) {
      EXPECT_EQ(asked, std::vector<std::size_t>{ready.size()}) << "one draw over every side";
    }
    return side;
  };
  EXPECT_EQ(picked({true, true}, 0), 0u);
  EXPECT_EQ(picked({true, true}, 1), 1u);
  EXPECT_EQ(picked({false, true}, 0), 1u);
  // Start 1 is not ready, so the look moves on to 2.
  EXPECT_EQ(picked({true, false, true}, 1), 2u);
  EXPECT_EQ(picked({true, false, true}, 2), 2u);
  // Wraps round the end: 2 and 0 are not ready, so 1 is picked.
  EXPECT_EQ(picked({false, true, false}, 2), 1u);
  EXPECT_EQ(picked({false, false, false}, 0), std::nullopt);
  // Checks the range of the real chooser, not how evenly it draws.
  for (int i = 0; i < 32; ++i) EXPECT_LT(even_pick(3), 3u);
}

// A side that stays pending until the test's token fires: it never wakes a
// race by itself.
asio::awaitable<int> pending_value(CancellationToken never) {
  // The token is a by-value parameter, so the frame holds its own copy for as long as it is
  // suspended. Should the wait end by mistake, the 0 below matches no expected result.
  co_await never.wait();
  co_return 0;
}
asio::awaitable<void> pending(CancellationToken never) { co_await never.wait(); }
asio::awaitable<int> value_now() { co_return 7; }
asio::awaitable<void> now() { co_return; }

// The race of a result against another side: one side ready alone decides
// without a draw; both ready at one wake-up are drawn between, whichever of
// them woke the race.
TEST(FairChoiceTest, BothReadyAreDrawnBetweenWhicheverWokeTheRace) {
  struct Case {
    std::string name;
    bool work_wakes;       // else the other side wakes the race
    bool other_ready_too;  // the side that did not wake it was ready as well
    // Empty means that no toss may happen; the draw count is checked against this.
    std::optional<bool> coin_for_other;  // the toss, when one is made
    std::optional<int> result;
  };
  const Case cases[] = {
      {"the work alone", true, false, std::nullopt, 7},
      {"the other alone", false, false, std::nullopt, std::nullopt},
      {"the work woke, both drawn, the work", true, true, false, 7},
      {"the work woke, both drawn, the other", true, true, true, std::nullopt},
      {"the other woke, both drawn, the work", false, true, false, 7},
      {"the other woke, both drawn, the other", false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    CancellationToken never;
    int draws = 0;
    const Coin toss = [&] {
      ++draws;
      // The fallback only gives the coin something to return when no toss is expected; the count
      // still exposes the call.
      return c.coin_for_other.value_or(false);
    };
    // Only the side that did not wake the race is reported ready here, since the waking side shows
    // itself by completing. For "the other woke, both drawn, the work" this is true and the line
    // below false: the toss gives false, and the 7 comes from `take_ready`, because the work
    // coroutine itself is still pending.
    const bool work_ready_too = !c.work_wakes && c.other_ready_too;
    const bool other_ready_too = c.work_wakes && c.other_ready_too;
    auto result = run([&]() -> asio::awaitable<std::optional<int>> {
      std::function<std::optional<int>()> take_ready = [&]() -> std::optional<int> {
        if (work_ready_too) return 7;
        return std::nullopt;
      };
      std::function<bool()> other_ready = [&] { return other_ready_too; };
      auto work = c.work_wakes ? value_now() : pending_value(never);
      auto other = c.work_wakes ? pending(never) : now();
      co_return co_await race_fair(std::move(work), std::move(take_ready), std::move(other), std::move(other_ready),
                                   toss);
    }());
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(draws, c.coin_for_other ? 1 : 0) << c.name;
  }
}

// The race of a one-shot (the discovery start's reply, the backend's
// api-source answer): a sent value or a gone sender is ready; with the other
// side ready too a coin decides.
TEST(FairChoiceTest, AOneShotsValueOrItsGoneSenderIsRaced) {
  struct Case {
    std::string name;
    bool send;
    bool drop_sender;
    bool other_ready;
    bool coin_for_other;
    // Two layers: the outer one is empty when the other side won, the inner one when the sender
    // went away without a value.
    std::optional<std::optional<int>> result;
  };
  const Case cases[] = {
      {"a value alone", true, false, false, false, std::optional<int>(7)},
      {"a gone sender alone", false, true, false, false, std::optional<int>()},
      {"the other alone", false, false, true, false, std::nullopt},
      {"both ready, the coin for the value", true, false, true, false, std::optional<int>(7)},
      {"both ready, the coin for the other", true, false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto channel = make_one_shot<int>();
    if (c.send) {
      // The sender stays alive in the pair after this, so the receiver is ready because of the
      // value and not because of a close.
      EXPECT_TRUE(channel.first.send(7)) << c.name;
    }
    if (c.drop_sender) {
      // The local takes the sender over and is destroyed at the closing brace, which closes the
      // channel before the race begins.
      auto dropped = std::move(channel.first);
    }
    CancellationToken other;
    if (c.other_ready) other.cancel();
    auto result = run([&]() -> asio::awaitable<std::optional<std::optional<int>>> {
      std::function<bool()> other_ready = [&] { return other.is_cancelled(); };
      const Coin toss = [&] { return c.coin_for_other; };
      co_return co_await race_fair(channel.second, other.wait(), std::move(other_ready), toss);
    }());
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// A race the other side decides leaves the caller's coroutine as it found
// it: a cancellation it had already received is still there afterwards.
TEST(FairChoiceTest, TheCallersCancellationStateSurvivesTheRace) {
  asio::io_context context;
  asio::cancellation_signal signal;
  CancellationToken fired;
  fired.cancel();
  auto channel = make_one_shot<int>();
  auto seen = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<asio::cancellation_type> {
        // Without this, the next `co_await` after the signal would throw, and the race would not
        // be reached.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Terminal is the type a spawned coroutine's default filter lets through. No operation is
        // pending at this moment, so the signal is only recorded in the coroutine's cancellation
        // state.
        signal.emit(asio::cancellation_type::terminal);
        std::function<bool()> other_ready = [&] { return fired.is_cancelled(); };
        // The sender is alive and has sent nothing, so just one side is ready and no coin needs to
        // be passed.
        auto raced = co_await race_fair(channel.second, fired.wait(), std::move(other_ready));
        EXPECT_FALSE(raced.has_value()) << "the fired token alone decides";
        co_return (co_await asio::this_coro::cancellation_state).cancelled();
      },
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  context.run();
  EXPECT_EQ(seen.get(), asio::cancellation_type::terminal);
}

TEST(UnboundedQueueTest, KeepsOrderAndDrainsAfterClose) {
  UnboundedQueue<int> queue;
  // The copy of the queue shares its items with the original. Closing right after the last push
  // checks that the receiver still gets all 100 before it sees the end.
  std::thread producer([queue] {
    for (int i = 0; i < 100; ++i) queue.push(i);
    queue.close();
  });
  auto received = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto item = co_await queue.receive()) out.push_back(*item);
    co_return out;
  }());
  vx::testing::join_within_limit(producer, "the producer thread");
  // Must stop the test on failure, because the loop below indexes up to 99.
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(queue.push(1)) << "a closed queue refuses items";
}

TEST(UnboundedQueueTest, ReceiveThatLosesARaceTakesNothing) {
  // The token fires and an item arrives in the same turn: the token's wake is
  // queued first, so the race ends on the token while the receive has been
  // woken; the item must stay in the queue.
  UnboundedQueue<std::string> queue;
  CancellationToken token;
  auto outcome = run([&]() -> asio::awaitable<std::optional<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    // With one thread, the posted handler cannot run until this coroutine suspends, so both events
    // fall into a single turn.
    asio::post(executor, [&] {
      token.cancel();
      queue.push("kept");
    });
    auto raced = co_await until_cancelled(token, queue.receive());
    // Flattens the two optionals, so a lost race and a closed queue look alike here. The checks on
    // the queue afterwards prove that the item was not taken and dropped.
    co_return raced ? *raced : std::nullopt;
  }());
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.try_pop(), "kept");
}

TEST(OneShotTest, CloseThenLookNeverMissesASentValue) {
  {
    auto [sender, receiver] = make_one_shot<int>();
    // The closure owns the sender and is destroyed when the thread ends, so the join below also
    // waits for the close.
    std::thread t([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send(5)); });
    vx::testing::join_within_limit(t, "the sending thread");  // the sender is gone now: closed, value kept
    EXPECT_EQ(run(receiver.receive()), 5);
    // Channel closed and value gone: the receive must end empty instead of waiting.
    EXPECT_EQ(run(receiver.receive()), std::nullopt) << "the value is taken once";
  }
  {
    auto [sender, receiver] = make_one_shot<int>();
    { auto dropped = std::move(sender); }
    EXPECT_EQ(run(receiver.receive()), std::nullopt);
  }
  {
    auto [sender, receiver] = make_one_shot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_FALSE(sender.send(1));
  }
  {
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_TRUE(sender.send(1));
    EXPECT_FALSE(sender.send(2)) << "one value only";
  }
}

TEST(WatchTest, SubscribersSeeEveryPublicationOrTheClose) {
  // Held by pointer so that the test can destroy the publisher midway, which is what closes the
  // watch.
  auto publisher = std::make_unique<WatchPublisher<std::vector<std::string>>>();
  auto first = publisher->subscribe();
  // A copy is a subscription of its own, with its own record of what it has seen.
  auto second = first;
  EXPECT_EQ(publisher->subscribers(), 2u);
  EXPECT_FALSE(first.current().has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    publisher->publish({"192.0.2.1"});
  });
  EXPECT_TRUE(run(first.changed()));
  vx::testing::join_within_limit(t, "the thread");
  EXPECT_EQ(first.current(), std::vector<std::string>{"192.0.2.1"});
  // The second subscription has not seen it yet: it completes at once.
  EXPECT_TRUE(run(second.changed()));
  publisher.reset();
  // The first subscription has already seen the only publication, so nothing but the close is left
  // to report.
  EXPECT_FALSE(run(first.changed())) << "a close with nothing new";
  EXPECT_TRUE(first.closed());
  EXPECT_EQ(first.current(), std::vector<std::string>{"192.0.2.1"}) << "the last value stays readable";
}

TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;
  CancellationToken skip;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Taken before the others are spawned, so all four have to queue up.
    auto held = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    int done = 0;
    for (int i = 0; i < 4; ++i) {
      // All coroutines share one thread, so `order` and `done` need no lock. The captures by
      // reference hold because the outer coroutine stays until `done` reaches 4; `i` is copied
      // because the loop moves on.
      asio::co_spawn(
          executor,
          [&, i]() -> asio::awaitable<void> {
            if (i == 2) {
              // Gives up while waiting: it must neither take the lock nor
              // block those behind it.
              auto got = co_await until_cancelled(skip, mutex.lock());
              EXPECT_FALSE(got.has_value());
            } else {
              auto guard = co_await mutex.lock();
              order.push_back(i);
              // Keeps the lock across a suspension, so those behind really wait for the hand-over.
              co_await sleep_for(1ms);
            }
            ++done;
          },
          asio::detached);
    }
    while (mutex.waiting() < 4) co_await sleep_for(1ms);
    // Comes before the unlock, in the same turn: waiter 2 gives up while still queued, and the
    // lock must pass from 1 to 3.
    skip.cancel();
    held.unlock();
    while (done < 4) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
  // A lock handed to the waiter that gave up would still be held here.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(TaskTrackerTest, StopRaisesTheSignalAndWaitsForEveryTask) {
  TaskTracker tracker;
  std::atomic<int> ended{0};
  asio::io_context context;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tracker.spawn(context.get_executor(), [&](CancellationToken stop) -> asio::awaitable<void> {
      co_await stop.wait();
      ++ended;
    }));
  }
  EXPECT_TRUE(tracker.spawn(context.get_executor(), [](CancellationToken) -> asio::awaitable<void> {
    // The `co_return` after the throw makes this lambda a coroutine. Without it the exception
    // would leave the call itself and not the running task.
    throw std::runtime_error("a task that fails still ends");
    co_return;
  }));
  auto waited = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Gives the failing task time to end, so the count has dropped from 4 to 3 before the
        // stop.
        co_await sleep_for(5ms);
        EXPECT_EQ(tracker.running(), 3u);
        tracker.stop();
        co_await tracker.wait();
      },
      asio::use_future);
  context.run();
  vx::testing::get_within_limit(waited, "the waiting coroutine");
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(tracker.running(), 0u);
  // A stopped tracker must refuse new tasks, otherwise a finished `wait` would not mean that
  // nothing runs.
  EXPECT_FALSE(tracker.spawn(context.get_executor(), [](CancellationToken) -> asio::awaitable<void> { co_return; }));
}

}  // namespace
}  // namespace vx::async
