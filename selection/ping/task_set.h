#pragma once
// The child tasks of one batch (a batch ping, a line probe), all on the
// batch's strand: started one by one, their outcomes taken one at a time in
// the order they finished, aborted together. And the counting semaphore that
// bounds how many of them work at once. Every member is called on the strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vx::ping {

// The executor a batch runs on: a strand (or any executor that runs one
// handler at a time), passed as the coroutine's own executor. Wrapping that
// in another strand would make a second strand whose work is not known to be
// on the first, so completions and cancellations would be posted out of order.
using Strand = boost::asio::any_io_executor;

// Asio 1.81's co_spawn entry point awaits one more post after the task has
// returned, and that await throws when the task's cancellation state is
// cancelled, outside the reach of the completion handler (the program
// terminates). The task is run with throw-if-cancelled switched off at its
// very end, so a cancelled task always ends through its handler. Spawn from
// the task's own strand, or before anything can cancel it: its first step
// has the same check.
template <typename T>
boost::asio::awaitable<T> cancellation_safe(boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

template <typename T>
class TaskSet {
 public:
  struct Outcome {
    std::optional<T> value;      // the task's result
    std::exception_ptr fault;    // the task ended with an exception other than an abort
    bool aborted = false;        // the task was aborted (or cancelled itself)
  };

  explicit TaskSet(Strand strand) : state_(std::make_shared<State>(strand)) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(boost::asio::awaitable<T> task) {
    auto state = state_;
    const std::uint64_t id = state->next_id++;
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    state->signals.emplace(id, signal);
    ++state->running;
    boost::asio::co_spawn(state->strand, cancellation_safe(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [state, id, signal](std::exception_ptr fault, T value) {
                                Outcome outcome;
                                if (!fault) {
                                  outcome.value.emplace(std::move(value));
                                } else if (is_abort(fault)) {
                                  outcome.aborted = true;
                                } else {
                                  outcome.fault = fault;
                                }
                                state->signals.erase(id);
                                --state->running;
                                state->finished.push_back(std::move(outcome));
                                state->wake_up();
                              }));
  }

  std::size_t running() const { return state_->running; }
  bool has_finished() const { return !state_->finished.empty(); }
  Outcome take() {
    Outcome outcome = std::move(state_->finished.front());
    state_->finished.pop_front();
    return outcome;
  }

  // Returns when a task has finished (or had finished), when notify() was
  // called since the last wait, or at `until`.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point until =
                                        std::chrono::steady_clock::time_point::max()) {
    auto state = state_;
    if (!state->finished.empty() || std::exchange(state->notified, false)) co_return;
    state->wake.expires_at(until);
    state->waiting = true;
    auto woken = state->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await std::move(woken);
    state->waiting = false;
    state->notified = false;
  }

  // Ends the current or next wait early.
  void notify() { state_->wake_up(); }

  // notify() for other threads: posts it to the strand. The caller must make
  // sure the strand's event loop still exists when it calls.
  std::function<void()> remote_notifier() const {
    std::weak_ptr<State> weak = state_;
    Strand strand = state_->strand;
    return [weak, strand] {
      boost::asio::post(strand, [weak] {
        if (auto state = weak.lock()) state->wake_up();
      });
    };
  }

  // Every running task gets a terminal cancellation; they finish as aborted
  // at their next suspension point.
  void abort_all() {
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
    for (auto& [id, signal] : state_->signals) signals.push_back(signal);
    for (auto& signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
  }

  // Aborts every task and waits until all have ended; their outcomes are dropped.
  boost::asio::awaitable<void> drain() {
    abort_all();
    state_->finished.clear();
    while (state_->running > 0) {
      auto next = wait();
      co_await std::move(next);
      state_->finished.clear();
    }
  }

 private:
  static bool is_abort(const std::exception_ptr& fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  struct State {
    explicit State(Strand s) : strand(s), wake(s) {}
    void wake_up() {
      notified = true;
      if (waiting) wake.cancel();
    }
    Strand strand;
    boost::asio::steady_timer wake;
    bool waiting = false;
    bool notified = false;
    std::uint64_t next_id = 0;
    std::size_t running = 0;
    std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> signals;
    std::deque<Outcome> finished;
  };
  std::shared_ptr<State> state_;
};

// Permits handed out first come, first served. acquire() throws
// operation_aborted when the waiting task is aborted before its turn.
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
    }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  static std::shared_ptr<AsyncSemaphore> make(std::size_t permits) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
  }

  boost::asio::awaitable<Permit> acquire() {
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Permit(shared_from_this());
    }
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiters_.push_back(waiter);
    auto turn = waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await std::move(turn);
    if (!waiter->granted) {
      std::erase(waiters_, waiter);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return Permit(shared_from_this());
  }

  std::size_t available() const { return permits_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : timer(executor, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}

  void give_back() {
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vx::ping
