#pragma once
// Runs a blocking call on a thread of its own and resumes the awaiting
// coroutine on its executor with the result. A cancellation of the await
// raises the flag handed to the call, which must watch it to end early.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vx::egress::internal {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <typename T>
struct RunOnThreadInitiation {
  template <typename Handler, typename Fn>
  void operator()(Handler handler, Fn fn) const {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancelled](boost::asio::cancellation_type) { cancelled->store(true); });
    }
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    std::thread([handler = std::move(handler), work = std::move(work), cancelled, fn = std::move(fn)]() mutable {
      T result = fn(cancelled);
      auto target = work.get_executor();
      boost::asio::post(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      });
      work.reset();
    }).detach();
  }
};

// Not a coroutine itself: the call is moved into the operation, not into a
// coroutine frame.
template <typename T, typename Fn>
boost::asio::awaitable<T> run_on_thread(Fn fn) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      RunOnThreadInitiation<T>{}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace vx::egress::internal
