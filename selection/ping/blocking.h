#pragma once
// Blocking work (name lookups) run off the event loop on a small process-wide
// pool of threads, awaited from a coroutine. The awaiting side may stop
// waiting at any time (cancellation, or the event loop's runtime being
// dropped): the work then runs on by itself and its result is discarded, and
// the runtime is never held up by it.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"

namespace vx::ping {

// Hands `job` to the blocking pool: up to 64 threads named "vx-blocking",
// each ending after 10 seconds without work. Never blocks the caller and
// never runs the job on it: "thread_start_failed" when no pool thread runs
// and none can start (the job is dropped).
Status submit_blocking_job(std::function<void()> job);

namespace detail {

class PendingBlocking {
 public:
  virtual ~PendingBlocking() = default;
  // The event loop is going away: drop the waiting side without calling it.
  virtual void abandon() = 0;
};

// Per event loop: the waits in progress, abandoned when the loop shuts down
// (before its queued handlers are destroyed), so a late result never touches
// a loop that is gone.
class BlockingWaitService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingWaitService;
  static boost::asio::execution_context::id id;

  explicit BlockingWaitService(boost::asio::execution_context& context) : service(context) {}
  void track(const std::shared_ptr<PendingBlocking>& pending);

 private:
  void shutdown() override;
  std::mutex mutex_;
  bool shut_down_ = false;
  std::vector<std::weak_ptr<PendingBlocking>> pending_;
};

template <typename R>
class PendingResult final : public PendingBlocking {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<R>)>;

  PendingResult(Handler handler, boost::asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // First call wins: the result, or the abort of a cancelled wait. The
  // handler goes to its own executor while the lock is held, so a shutdown
  // waiting on the lock finds it either queued there or still here.
  void complete(boost::system::error_code error, std::optional<R> value) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    Handler handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(*executor_, boost::asio::append(std::move(handler), error, std::move(value)));
    executor_.reset();
  }

  // The executor goes too: a strand must not outlive its event loop.
  void abandon() override {
    std::optional<Handler> dropped;
    std::optional<boost::asio::any_io_executor> executor;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(handler_);
      executor.swap(executor_);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
  std::optional<boost::asio::any_io_executor> executor_;
};

}  // namespace detail

// Runs `work` on the blocking pool and completes with its value, or with the
// text of an exception it threw or of a pool that could start no thread. A
// cancelled wait ends with operation_aborted (thrown) at once; the work is
// not interrupted.
template <typename R>
boost::asio::awaitable<Result<R, std::string>> run_blocking(std::function<R()> work) {
  using Outcome = Result<R, std::string>;
  auto context_executor = co_await boost::asio::this_coro::executor;
  auto& service = boost::asio::use_service<detail::BlockingWaitService>(
      boost::asio::query(context_executor, boost::asio::execution::context));
  auto shared_work = std::make_shared<std::function<R()>>(std::move(work));
  auto fault = std::make_shared<std::string>();
  auto failed = std::make_shared<bool>(false);

  auto initiation = [&service, context_executor, shared_work, fault, failed](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<detail::PendingResult<R>>(
            typename detail::PendingResult<R>::Handler(std::move(handler)), context_executor);
        service.track(pending);
        if (slot.is_connected()) {
          std::weak_ptr<detail::PendingResult<R>> weak = pending;
          slot.assign([weak](boost::asio::cancellation_type) {
            if (auto live = weak.lock()) live->complete(boost::asio::error::operation_aborted, std::nullopt);
          });
        }
        auto queued = submit_blocking_job([pending, shared_work, fault, failed] {
          std::optional<R> result;
          try {
            result.emplace((*shared_work)());
          } catch (const std::exception& e) {
            *fault = e.what();
            *failed = true;
          } catch (...) {
            *fault = "unknown failure";
            *failed = true;
          }
          pending->complete({}, std::move(result));
        });
        if (!queued.ok()) {
          *fault = queued.error().message;
          *failed = true;
          pending->complete({}, std::nullopt);
        }
      };
  // Named operands: g++ 12 mishandles temporaries that live across a suspension.
  auto operation = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                               void(boost::system::error_code, std::optional<R>)>(
      std::move(initiation), boost::asio::use_awaitable);
  std::optional<R> value = co_await std::move(operation);
  if (*failed || !value) co_return Outcome(std::string(*fault));
  co_return Outcome(std::move(*value));
}

}  // namespace vx::ping
