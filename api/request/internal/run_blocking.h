#pragma once
// run_blocking: a job on the request runtime's blocking threads, awaited by
// a coroutine that may give up on it early.

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vx::api::detail {

// The waiting side of one job: completed once, by the job or by a
// cancellation, whichever comes first.
template <typename T>
struct BlockingCall {
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;

  std::mutex mutex;
  std::optional<Handler> handler;  // emplaced once, never assigned
  boost::asio::any_io_executor executor;

  void complete(std::exception_ptr failure, std::optional<T> value) {
    std::unique_lock lock(mutex);
    if (!handler) return;
    auto taken = std::make_shared<Handler>(std::move(*handler));
    handler.reset();
    lock.unlock();
    boost::asio::post(executor, [taken, failure, value = std::move(value)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(*taken);
      if (slot.is_connected()) slot.clear();
      std::move (*taken)(failure, std::move(value));
    });
  }
};

}  // namespace vx::api::detail

namespace vx::api {

template <typename T>
boost::asio::awaitable<T> run_blocking_on(std::function<void(std::function<void()>)> start, std::function<T()> job) {
  std::optional<T> value = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
      [](auto handler, std::function<void(std::function<void()>)> start, std::function<T()> job) {
        auto call = std::make_shared<detail::BlockingCall<T>>();
        call->executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        call->handler.emplace(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(*call->handler);
        if (slot.is_connected()) {
          slot.assign([call](boost::asio::cancellation_type) {
            call->complete(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                           std::nullopt);
          });
        }
        try {
          start([call, job = std::move(job)]() {
            try {
              call->complete(nullptr, std::optional<T>(job()));
            } catch (...) {
              call->complete(std::current_exception(), std::nullopt);
            }
          });
        } catch (...) {
          call->complete(std::current_exception(), std::nullopt);
        }
      },
      boost::asio::use_awaitable, std::move(start), std::move(job));
  co_return std::move(*value);
}

template <typename T>
boost::asio::awaitable<T> run_blocking(std::function<T()> job) {
  auto runtime = request_runtime();
  if (!runtime.ok()) throw std::runtime_error(runtime.error().message);
  RequestRuntime* rt = *runtime;
  std::function<void(std::function<void()>)> start = [rt](std::function<void()> work) {
    rt->spawn_blocking(std::move(work));
  };
  auto running = run_blocking_on<T>(std::move(start), std::move(job));
  co_return co_await std::move(running);
}

}  // namespace vx::api
