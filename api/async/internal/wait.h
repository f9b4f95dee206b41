#pragma once
// The one waiting mechanism behind every primitive of api/async: a handler
// list guarded by the primitive's own mutex. A wait completes on the
// waiter's executor (never inside the call that starts it), and a
// cancellation through the waiter's slot takes it off the list and ends it
// with operation_aborted. Waiters are woken, never handed data: the woken
// coroutine looks at the primitive again under its mutex.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace vx::async::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// A waiting handler with the executor it completes on (taken while its type
// is still known: the erased handler's executor cannot post).
// Never assigned: Boost 1.81's any_completion_handler move assignment wraps
// the source instead of taking it over.
struct Waiter {
  Waiter(WakeHandler h, boost::asio::any_io_executor e) : handler(std::move(h)), executor(std::move(e)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  WakeHandler handler;
  boost::asio::any_io_executor executor;
};

template <typename Handler>
Waiter make_waiter(Handler&& handler) {
  boost::asio::any_io_executor executor =
      boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  return Waiter{WakeHandler(std::forward<Handler>(handler)), std::move(executor)};
}

class WaiterList {
 public:
  std::uint64_t add(Waiter waiter) {
    const std::uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(waiter));
    return id;
  }
  std::optional<Waiter> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        std::optional<Waiter> waiter(std::in_place, std::move(it->second));
        waiters_.erase(it);
        return waiter;
      }
    }
    return std::nullopt;
  }
  std::optional<Waiter> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    std::optional<Waiter> waiter(std::in_place, std::move(waiters_.front().second));
    waiters_.pop_front();
    return waiter;
  }
  std::vector<Waiter> take_all() {
    std::vector<Waiter> out;
    out.reserve(waiters_.size());
    for (auto& entry : waiters_) out.push_back(std::move(entry.second));
    waiters_.clear();
    return out;
  }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  std::uint64_t next_ = 1;
  std::list<std::pair<std::uint64_t, Waiter>> waiters_;  // erased in place, never moved
};

// Posts the handler to its own executor; the slot is cleared there first.
void complete(Waiter waiter, boost::system::error_code ec = {});
void complete_all(std::vector<Waiter> waiters);

// What every primitive's shared state holds.
struct WaitState {
  std::mutex mutex;
  WaiterList waiters;
};

// Completes when `ready(state)` holds, tested under the state's mutex when
// the wait starts (it may take what it tests for, as a lock hand-over does),
// or when the state wakes the waiter.
template <typename State, typename Ready, typename CompletionToken>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> state, Ready ready) {
        // The erased handler puts its own cancellation state into the
        // caller's slot: ours goes into the erased handler's slot.
        Waiter waiter = make_waiter(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(waiter.handler);
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          complete(std::move(waiter));
          return;
        }
        if (slot.is_connected()) {
          // The id is known only after the waiter is stored; the slot is
          // filled before anyone else can see the waiter (the mutex is held).
          auto id = std::make_shared<std::uint64_t>(0);
          slot.assign([state, id](boost::asio::cancellation_type) {
            auto removed = [&] {
              std::lock_guard guard(state->mutex);
              return state->waiters.remove(*id);
            }();
            if (removed) complete(std::move(*removed), boost::asio::error::operation_aborted);
          });
          *id = state->waiters.add(std::move(waiter));
        } else {
          state->waiters.add(std::move(waiter));
        }
      },
      token, std::move(state), std::move(ready));
}

// Marks a state with a `closed` member closed and wakes all its waiters.
template <typename State>
void close_and_wake(State& state) {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    woken = state.waiters.take_all();
  }
  complete_all(std::move(woken));
}

// The owning end of a channel's state (a one-shot's sender, a watch's
// publisher): not copied; dropped or moved over, it closes the state it
// holds and wakes its waiters, so the other ends see it gone.
template <typename State>
class ClosingEnd {
 public:
  explicit ClosingEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ClosingEnd(ClosingEnd&&) noexcept = default;
  ClosingEnd& operator=(ClosingEnd&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ClosingEnd(const ClosingEnd&) = delete;
  ClosingEnd& operator=(const ClosingEnd&) = delete;
  ~ClosingEnd() { close(); }

  State* operator->() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void close() {
    if (!state_) return;
    close_and_wake(*state_);
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

}  // namespace vx::async::detail
