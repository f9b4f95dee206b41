// The request runtime: one io_context on two "request-worker" threads and a
// pool of blocking threads of the same name that grows on demand (at most
// 512) and lets idle threads go after ten seconds.
#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "api/request/request.h"
#include "common/growing_pool.h"

namespace vx::api {
namespace {

constexpr std::size_t kBlockingThreads = 512;
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
constexpr const char* kThreadName = "request-worker";

// Set on every thread the runtime owns.
thread_local const void* current_runtime = nullptr;

void name_this_thread() { ::pthread_setname_np(::pthread_self(), kThreadName); }

class Runtime final : public RequestRuntime {
 public:
  Runtime()
      : context_(2),
        work_(boost::asio::make_work_guard(context_)),
        pool_({kThreadName, kBlockingThreads, kBlockingKeepAlive, [this] { current_runtime = this; }, {}}) {}

  // Makes the loop's reactor (its epoll instance and wake-up descriptors,
  // which Asio would otherwise make at the first timer or socket, in the
  // middle of a request), then starts both workers or none.
  void start() {
    boost::asio::steady_timer made(context_);
    try {
      for (int i = 0; i < 2; ++i) workers_.emplace_back([this] {
        name_this_thread();
        current_runtime = this;
        context_.run();
      });
    } catch (...) {
      work_.reset();
      context_.stop();
      for (auto& worker : workers_) worker.join();
      throw;
    }
  }

  boost::asio::any_io_executor executor() override { return context_.get_executor(); }
  boost::asio::any_io_executor new_strand() override { return boost::asio::make_strand(context_); }
  void spawn_blocking(std::function<void()> job) override {
    auto queued = pool_.submit(std::move(job));
    if (!queued.ok()) throw std::runtime_error(queued.error().message);
  }
  bool on_runtime_thread() const override { return current_runtime == this; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  GrowingThreadPool pool_;
};

}  // namespace

ApiResult<RequestRuntime*> request_runtime() {
  static std::mutex creation;
  static std::atomic<Runtime*> created{nullptr};
  if (Runtime* runtime = created.load(std::memory_order_acquire)) return static_cast<RequestRuntime*>(runtime);
  std::lock_guard lock(creation);
  if (Runtime* runtime = created.load(std::memory_order_acquire)) return static_cast<RequestRuntime*>(runtime);
  try {
    // Kept for the life of the process: its threads may still run at exit.
    auto runtime = std::make_unique<Runtime>();
    runtime->start();
    created.store(runtime.release(), std::memory_order_release);
    return static_cast<RequestRuntime*>(created.load());
  } catch (const boost::system::system_error& error) {
    return ApiError{codes::kRuntimeInitFailed, error.code().message()};
  } catch (const std::exception& error) {
    return ApiError{codes::kRuntimeInitFailed, error.what()};
  }
}

}  // namespace vx::api
