#include "platform/ui_thread.h"

#include <pthread.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "common/exception_text.h"
#include "common/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vx::platform {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "ui_thread";

std::string fault_text(const std::exception_ptr& fault) {
  return exception_text(fault, "an exception that is not a standard one");
}

// Runs the context until it stops; a handler that throws ends only itself.
void run_guarded(asio::io_context& context, std::string_view thread) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log::error(kLogTarget, "a task failed; the thread goes on",
                 {{"thread", std::string(thread)}, {"reason", fault_text(std::current_exception())}});
    }
  }
}

// The UI thread's context. Once stopped it is shut down, which destroys the
// tasks still queued as the end of an io_context would, but it is never
// freed: a coroutine of this thread may still be held elsewhere (an engine
// call waiting for the browser's answer), and ending such a coroutine posts
// to its context, which must then still exist.
class StoppableContext : public asio::io_context {
 public:
  StoppableContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

void keep_for_the_process(std::shared_ptr<void> state) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(state));
}

}  // namespace

struct UiThread::State {
  StoppableContext context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
  std::atomic<bool> stopping{false};
  std::atomic<std::thread::id> id{};
  bool shut_down = false;
};

UiThread::UiThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] {
    pthread_setname_np(pthread_self(), "vx-ui");
    state->id = std::this_thread::get_id();
    run_guarded(state->context, "vx-ui");
  });
}

UiThread::~UiThread() { stop(); }

void UiThread::stop() {
  state_->stopping = true;
  state_->guard.reset();
  state_->context.stop();
  if (thread_.joinable()) thread_.join();
  if (!state_->shut_down) {
    state_->shut_down = true;
    state_->context.shut_down();
    keep_for_the_process(state_);
  }
}

bool UiThread::post(std::function<void()> task) {
  if (state_->stopping) return false;
  asio::post(state_->context, std::move(task));
  return true;
}

UiDispatcher UiThread::dispatcher() {
  return [weak = std::weak_ptr<State>(state_)](std::function<void()> task) {
    auto state = weak.lock();
    if (!state || state->stopping) return false;
    asio::post(state->context, std::move(task));
    return true;
  };
}

asio::any_io_executor UiThread::executor() { return state_->context.get_executor(); }

bool UiThread::is_current() const { return state_->id.load() == std::this_thread::get_id(); }

bool UiThread::run_and_wait(std::function<void()> task) {
  if (is_current()) {
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([task = std::move(task), done] {
        task();
        done->set_value();
      })) {
    return false;
  }
  // A stop before the task runs drops it, which breaks the promise.
  try {
    finished.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

namespace {

// The shared timer thread: started on first use, kept for the process.
struct TimerThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread;
  TimerThread() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "vx-ui-timers");
      run_guarded(context, "vx-ui-timers");
    });
    thread.detach();
  }
};

TimerThread& timer_thread() {
  // Never destroyed: timers may still be pending while the process ends.
  static auto* shared = new TimerThread;
  return *shared;
}

}  // namespace

void spawn_reporting(asio::any_io_executor executor, asio::awaitable<void> work,
                     std::function<void(const std::string& reason)> on_fault) {
  asio::co_spawn(executor, std::move(work), [on_fault = std::move(on_fault)](std::exception_ptr fault) {
    if (!fault) return;
    const std::string reason = fault_text(fault);
    log::error(kLogTarget, "an asynchronous step of a view failed", {{"reason", reason}});
    if (on_fault) on_fault(reason);
  });
}

struct ThreadPoolTimer::Impl : std::enable_shared_from_this<ThreadPoolTimer::Impl> {
  explicit Impl(std::function<void()> run) : timer(timer_thread().context), handler(std::move(run)) {}
  asio::steady_timer timer;
  std::function<void()> handler;
  std::mutex mutex;
  bool cancelled = false;
  std::optional<Clock::duration> period;

  void arm(Clock::duration delay) {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->cancelled) return;
      }
      try {
        self->handler();
      } catch (...) {
        // A periodic timer keeps its period after a handler that failed.
        log::error(kLogTarget, "a timer's handler failed", {{"reason", fault_text(std::current_exception())}});
      }
      std::lock_guard lock(self->mutex);
      if (self->period && !self->cancelled) self->arm(*self->period);
    });
  }
};

std::shared_ptr<ThreadPoolTimer> ThreadPoolTimer::create_timer(std::function<void()> handler, Clock::duration delay) {
  auto impl = std::make_shared<Impl>(std::move(handler));
  asio::post(timer_thread().context, [impl, delay] {
    std::lock_guard lock(impl->mutex);
    if (!impl->cancelled) impl->arm(delay);
  });
  return std::make_shared<ThreadPoolTimer>(impl);
}

std::shared_ptr<ThreadPoolTimer> ThreadPoolTimer::create_periodic_timer(std::function<void()> handler,
                                                                        Clock::duration period) {
  auto impl = std::make_shared<Impl>(std::move(handler));
  impl->period = period;
  asio::post(timer_thread().context, [impl, period] {
    std::lock_guard lock(impl->mutex);
    if (!impl->cancelled) impl->arm(period);
  });
  return std::make_shared<ThreadPoolTimer>(impl);
}

void ThreadPoolTimer::cancel() {
  std::lock_guard lock(impl_->mutex);
  impl_->cancelled = true;
  asio::post(timer_thread().context, [impl = impl_] { impl->timer.cancel(); });
}

}  // namespace vx::platform
