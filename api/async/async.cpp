/*
 * Carries cancellation, lock hand-over and task counting between coroutines that may run on
 * different threads. Tokens, mutexes and trackers are handles over a shared state, and their waits
 * give async_wait_until a predicate on that state. Whoever changes the state takes the waiters out
 * under its mutex and completes them only after releasing it. Completion is posted to each
 * waiter's own executor, so woken code can take the same mutex again.
 */
#include "api/async/async.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace vx::async {

namespace asio = boost::asio;

namespace detail {

void complete(Waiter waiter, boost::system::error_code ec) {
  asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable {
    // Cleared before the handler is invoked, so a later cancellation on this slot no longer
    // reaches a wait that has ended.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

void complete_all(std::vector<Waiter> waiters) {
  for (auto& waiter : waiters) complete(std::move(waiter));
}

}  // namespace detail

asio::awaitable<void> throw_if_cancelled_now() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// ---- CancellationToken ----

struct CancellationToken::State : detail::WaitState {
  std::atomic<bool> fired{false};
  // Weak, so a parent does not keep dropped children alive; cancel() skips those that no longer
  // lock.
  std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

namespace {
std::atomic<std::uint64_t> g_fired_tokens{0};
}  // namespace

std::uint64_t CancellationToken::fired_count() { return g_fired_tokens.load(); }

void CancellationToken::cancel() const {
  // Iterative, so a long chain of children cannot exhaust the stack.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    auto state = std::move(pending.back());
    pending.pop_back();
    std::vector<detail::Waiter> woken;
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->mutex);
      // An already fired token had its waiters and children taken by the first firing, so a
      // repeated cancel() ends here and is not counted again.
      if (state->fired.load()) continue;
      state->fired.store(true);
      // Counted after the flag, so a reader that sees the count sees the flag.
      g_fired_tokens.fetch_add(1);
      woken = state->waiters.take_all();
      children = std::move(state->children);
      state->children.clear();
    }
    detail::complete_all(std::move(woken));
    for (auto& weak : children) {
      // Taken from the back: a root with live children A and B fires root, then B with its
      // descendants, then A.
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
}

bool CancellationToken::is_cancelled() const { return state_->fired.load(); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  // The same mutex as in cancel(): a new child either gets into the list before the firing takes
  // it, or sees the flag and starts out fired.
  std::lock_guard lock(state_->mutex);
  if (state_->fired.load()) {
    child->fired.store(true);
  } else {
    // Pruned on each insertion, so a long-lived parent of many short-lived children does not
    // collect dead entries.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& weak) { return weak.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::wait() const {
  co_await detail::async_wait_until(
      state_, [](State& s) { return s.fired.load(); }, asio::use_awaitable);
}

// Out of line: a coroutine that resumes on another thread must not keep the
// address of the generator of the thread it left.
[[gnu::noinline]] std::size_t even_pick(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  // Both bounds are inclusive, hence count - 1; a count of 0 would wrap to the largest size_t.
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

bool coin() { return even_pick(2) == 1; }

std::optional<std::size_t> pick_ready(std::initializer_list<bool> ready, const Chooser& choose) {
  const std::size_t count = ready.size();
  // Also covers an empty list, so `choose` is not called with 0.
  if (std::none_of(ready.begin(), ready.end(), [](bool r) { return r; })) return std::nullopt;
  const std::size_t start = choose(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Wraps past the end: with {true, true, false} and start 2, side 2 is not ready, then (2 + 1)
    // % 3 = 0 is returned.
    const std::size_t side = (start + i) % count;
    if (ready.begin()[side]) return side;
  }
  return std::nullopt;
}

asio::awaitable<bool> until_cancelled(const CancellationToken& token, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  // The || cancels the losing side and resumes once both have ended. The token is held by
  // reference and must outlive this coroutine.
  auto outcome = co_await (std::move(work) || token.wait());
  co_return outcome.index() == 0;
}

// ---- AsyncMutex ----

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  // The lambda's scope releases the mutex before the waiter is completed and before reset(), which
  // may destroy the state holding that mutex.
  auto next = [&] {
    std::lock_guard lock(state_->mutex);
    auto waiter = state_->waiters.pop_front();
    // With a waiter the lock stays taken: it passes straight to that waiter.
    if (!waiter) state_->locked = false;
    return waiter;
  }();
  if (next) detail::complete(std::move(*next));
  state_.reset();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  co_await detail::async_wait_until(
      state_,
      [](State& s) {
        // The predicate takes the lock as it tests it, leaving no gap between the two.
        if (s.locked) return false;
        s.locked = true;
        return true;
      },
      asio::use_awaitable);
  // Taken at the start or handed over by the holder: ours either way.
  Guard guard(state_);
  // The guard already exists, so if this throws, its destructor passes the lock on instead of
  // leaving it taken.
  co_await throw_if_cancelled_now();
  co_return guard;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// ---- TaskTracker ----

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

bool TaskTracker::spawn(const asio::any_io_executor& executor, Task task) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    // Counted in the same critical section as the closed check, so close() cannot see zero while
    // an accepted task is about to start.
    ++state_->running;
  }
  // The completion handler keeps its own reference, so a task may outlive the tracker.
  auto state = state_;
  asio::co_spawn(
      asio::make_strand(executor),
      [task = std::move(task), stop = stop_]() -> asio::awaitable<void> { co_await task(stop); },
      [state](std::exception_ptr) {
        std::vector<detail::Waiter> woken;
        {
          std::lock_guard lock(state->mutex);
          --state->running;
          // Reaching zero while still open wakes nobody, as more tasks may come. Closed with two
          // running, the first end leaves 1 and the second wakes the waiters.
          if (state->running == 0 && state->closed) woken = state->waiters.take_all();
        }
        detail::complete_all(std::move(woken));
      });
  return true;
}

void TaskTracker::close() const {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // With nothing running, no task end will follow to wake the waiters, so it is done here.
    if (state_->running == 0) woken = state_->waiters.take_all();
  }
  detail::complete_all(std::move(woken));
}

void TaskTracker::stop() const {
  // A task spawned between the two calls still starts, but with a stop token that has already
  // fired.
  stop_.cancel();
  close();
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

// Needs close() or stop() to complete; an idle but open tracker keeps it waiting.
asio::awaitable<void> TaskTracker::wait() const {
  co_await detail::async_wait_until(
      state_, [](State& s) { return s.closed && s.running == 0; }, asio::use_awaitable);
}

}  // namespace vx::async
