#pragma once
// Asynchronous building blocks of the API layers, on Boost.Asio C++20
// coroutines: cancellation tokens with children, a one-shot channel, a watch
// value, a FIFO mutex, a task tracker with a stop signal and an unbounded
// queue, plus the races of a wait against a token or a deadline and the
// fair races that favour neither side.
//
// Thread model: every primitive may be touched from any thread (firing a
// token, pushing into a queue, publishing a value). Waits are awaited from
// coroutines that run on a strand (or a one-thread context): a woken wait
// resumes on its coroutine's executor, never inside the call that woke it.
// A wait that loses a race (its coroutine is cancelled) takes nothing: an
// item, a value or a lock it would have taken stays for the next waiter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/async/internal/wait.h"

namespace vx::async {

// Throws operation_aborted when the running coroutine has been cancelled;
// called after a wake and before taking what the wake was for.
boost::asio::awaitable<void> throw_if_cancelled_now();

// ---- CancellationToken ----------------------------------------------------
// A shared flag fired at most once. Copies share it; a child fires with its
// parent (and its parent's parent) but firing a child leaves the parent alone.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;
  // Completes once the token has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  // How many tokens of this process have fired so far: a reader that saw one
  // count and sees it again knows no token fired in between. Its one reader
  // is the backend client's admission sweep (api/client/admission.cpp),
  // which skips its walk over the reserved tokens while the count stands;
  // the count is kept here because only a firing can count itself.
  static std::uint64_t fired_count();

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- Races ----------------------------------------------------------------
// Runs `work` against the token: the token's firing ends the wait at once
// (the work is cancelled) and gives nothing. Neither side has priority when
// both are ready. A token that has fired already still lets the work start.
template <typename T>
boost::asio::awaitable<std::optional<T>> until_cancelled(const CancellationToken& token,
                                                         boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || token.wait());
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}
// The same for work without a result: true when the work finished first.
boost::asio::awaitable<bool> until_cancelled(const CancellationToken& token, boost::asio::awaitable<void> work);

// Runs `work` until `deadline`: nothing when the deadline came first.
template <typename T>
boost::asio::awaitable<std::optional<T>> until_deadline(std::chrono::steady_clock::time_point deadline,
                                                        boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto outcome = co_await (std::move(work) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

// ---- UnboundedQueue -------------------------------------------------------
// Many producers, any number of receivers; items come out in push order.
// After close() pushes are refused and receivers drain what is left.
template <typename T>
class UnboundedQueue {
 public:
  UnboundedQueue() : state_(std::make_shared<State>()) {}

  // False (the item is dropped) once the queue is closed.
  bool push(T item) const {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
      woken = state_->waiters.take_all();
    }
    detail::complete_all(std::move(woken));
    return true;
  }
  void close() const { detail::close_and_wake(*state_); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::optional<T> try_pop() const {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }
  // The next item; nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> receive() const {
    for (;;) {
      co_await detail::async_wait_until(
          state_, [](State& s) { return !s.items.empty() || s.closed; }, boost::asio::use_awaitable);
      co_await throw_if_cancelled_now();
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) co_return pop_locked();
      if (state_->closed) co_return std::nullopt;
    }
  }

 private:
  struct State : detail::WaitState {
    std::deque<T> items;
    bool closed = false;
  };
  std::optional<T> pop_locked() const {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  std::shared_ptr<State> state_;
};

// ---- One-shot channel ------------------------------------------------------
// One value from one sender to one receiver. Dropping the sender closes the
// channel; the receiver looks at the value after seeing the close, so a value
// sent just before the sender went away is never missed.
template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;

  // False when a value was sent already or the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->receiver_gone) return false;
      state_->value = std::move(value);
      woken = state_->waiters.take_all();
    }
    detail::complete_all(std::move(woken));
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend class OneShotReceiver<T>;
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  struct State : detail::WaitState {
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
  };
  explicit OneShotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  detail::ClosingEnd<State> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  using State = typename OneShotSender<T>::State;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nothing when the sender went away without one. The value
  // is taken once; a second receive gives nothing.
  boost::asio::awaitable<std::optional<T>> receive() {
    co_await detail::async_wait_until(
        state_, [](State& s) { return s.value.has_value() || s.closed; }, boost::asio::use_awaitable);
    co_await throw_if_cancelled_now();
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    co_return out;
  }
  // What receive() would give now, without waiting: the value (taken once),
  // or an empty value once the sender went away without one; nothing while
  // receive() would still wait.
  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(state_->mutex);
    if (!state_->value && !state_->closed) return std::nullopt;
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  // The value when one is there now, without waiting (taken once).
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  // Whether the sender went away (a value it sent before stays for try_receive).
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Refuses every later send (the sender keeps its value); a value sent
  // before stays for try_receive, so the caller can close and then look.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_one_shot();
  explicit OneShotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<typename OneShotSender<T>::State>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---- Fair choices ---------------------------------------------------------
// Draws a number below `count` (at least 1). The production draw comes from
// the calling thread's own generator; a test passes its own to take each
// branch in turn.
using Chooser = std::function<std::size_t(std::size_t count)>;
std::size_t even_pick(std::size_t count);
// A fair coin from the same generator, for a choice between two; a test
// passes its own `Coin` to take each side in turn.
using Coin = std::function<bool()>;
bool coin();

// Of the sides of a race looked at in one wake-up, in their order, the one
// that decides: the look starts at the side `choose` draws and goes round to
// the first that is ready, so none of them is favoured. Nothing when none is
// ready.
std::optional<std::size_t> pick_ready(std::initializer_list<bool> ready, const Chooser& choose = even_pick);

// `work` against `other` with neither side favoured: when `other` woke the
// race, `take_ready` takes the work's result if it was ready too; when the
// work did, `other_ready` says whether `other` was. With both ready the
// coin decides (true for `other`). Nothing when `other` decides; the side
// that lost the wake-up is cancelled, as by `||`. The caller's cancellation
// state is left as it was.
template <typename T>
boost::asio::awaitable<std::optional<T>> race_fair(boost::asio::awaitable<T> work,
                                                   std::function<std::optional<T>()> take_ready,
                                                   boost::asio::awaitable<void> other,
                                                   std::function<bool()> other_ready, Coin toss = coin) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto woke = co_await (std::move(work) || std::move(other));
  std::optional<T> value;
  bool other_is_ready = true;
  if (woke.index() == 0) {
    value.emplace(std::move(std::get<0>(woke)));
    other_is_ready = other_ready();
  } else {
    value = take_ready();
  }
  if (value && other_is_ready && toss()) value.reset();
  co_return value;
}

// race_fair for a one-shot's value, which is ready once sent or once the
// sender went away without one (the race then gives an empty value). Nothing
// when `other` decides.
template <typename T>
boost::asio::awaitable<std::optional<std::optional<T>>> race_fair(OneShotReceiver<T>& receiver,
                                                                  boost::asio::awaitable<void> other,
                                                                  std::function<bool()> other_ready,
                                                                  Coin toss = coin) {
  // Named before the co_await: GCC 12 destroys such temporaries twice.
  std::function<std::optional<std::optional<T>>()> take_ready = [&receiver]() { return receiver.poll(); };
  auto receiving = receiver.receive();
  co_return co_await race_fair(std::move(receiving), std::move(take_ready), std::move(other), std::move(other_ready),
                               std::move(toss));
}

// ---- Watch value ----------------------------------------------------------
// A single value broadcast to any number of subscribers. Every publication
// replaces the value and advances the version; dropping the publisher closes
// the watch and wakes every subscriber.
template <typename T>
class WatchSubscriber;

template <typename T>
class WatchPublisher {
 public:
  WatchPublisher() : state_(std::make_shared<State>()) {}
  WatchPublisher(WatchPublisher&&) noexcept = default;
  WatchPublisher& operator=(WatchPublisher&&) noexcept = default;

  void publish(T value) {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    detail::complete_all(std::move(woken));
  }
  // Live subscriptions, the ones that were handed out and not dropped.
  std::size_t subscribers() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribers;
  }
  WatchSubscriber<T> subscribe() const { return WatchSubscriber<T>(state_.shared()); }

 private:
  friend class WatchSubscriber<T>;
  struct State : detail::WaitState {
    std::optional<T> value;
    std::uint64_t version = 0;
    bool closed = false;
    std::size_t subscribers = 0;
  };
  detail::ClosingEnd<State> state_;
};

template <typename T>
class WatchSubscriber {
 public:
  using State = typename WatchPublisher<T>::State;
  WatchSubscriber(const WatchSubscriber& other) : WatchSubscriber(other.state_) { seen_ = other.seen_; }
  WatchSubscriber& operator=(const WatchSubscriber&) = delete;
  WatchSubscriber(WatchSubscriber&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), seen_(other.seen_) {}
  ~WatchSubscriber() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->subscribers;
  }

  // A copy of the current value (nothing before the first publication).
  std::optional<T> current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Waits until a publication newer than the last one seen, or the close;
  // false when the watch closed with nothing new.
  boost::asio::awaitable<bool> changed() {
    const std::uint64_t seen = seen_;
    co_await detail::async_wait_until(
        state_, [seen](State& s) { return s.version != seen || s.closed; }, boost::asio::use_awaitable);
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      co_return true;
    }
    co_return false;
  }
  // Marks the current publication as seen.
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

 private:
  friend class WatchPublisher<T>;
  explicit WatchSubscriber(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->subscribers;
  }
  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

// ---- AsyncMutex -----------------------------------------------------------
// A fair lock: waiters get it in the order they asked. Unlocking hands it to
// the first waiter directly, so a newcomer never jumps the queue.
class AsyncMutex {
 private:
  struct State : detail::WaitState {
    bool locked = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    // Hands the lock to the first waiter, or frees it.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  boost::asio::awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;
  // Waiting lockers right now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// ---- TaskTracker ----------------------------------------------------------
// Background tasks of one owner: spawned tasks are counted until they end;
// stop() raises the stop signal that every task receives and refuses new
// tasks; wait() completes once the tracker is closed and the last task ended.
class TaskTracker {
 public:
  using Task = std::function<boost::asio::awaitable<void>(CancellationToken stop)>;

  TaskTracker();
  // Starts the task on a strand of `executor`; false (nothing started) once
  // the tracker is closed. A task that throws counts as ended.
  bool spawn(const boost::asio::any_io_executor& executor, Task task) const;
  // No new tasks from now on.
  void close() const;
  // Raises the stop signal and closes.
  void stop() const;
  const CancellationToken& stop_signal() const { return stop_; }
  std::size_t running() const;
  boost::asio::awaitable<void> wait() const;

 private:
  struct State : detail::WaitState {
    std::size_t running = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
  CancellationToken stop_;
};

}  // namespace vx::async
