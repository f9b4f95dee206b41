/*
 * Counts the users of one event loop and decides when the loop is built and dropped. acquire
 * builds it if needed and hands out a Usage; the last Usage to go starts the idle clock and, if
 * none runs, a detached reaper thread that drops the loop when the time is up. A close goes
 * through begin_close, which turns new users away, and then wait_and_drop, which waits for the old
 * ones. All state is guarded by one mutex, and one condition variable wakes the reaper, a closer
 * and the destructor alike.
 */
#include "selection/ping/shared_runtime.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"

namespace vx::ping {

namespace {
constexpr std::string_view kLogTarget = "shared_runtime";
constexpr std::string_view kClosingText = "the runtime is closing";
constexpr std::string_view kBuildFailedPrefix = "the runtime could not be built";
}  // namespace

// "server-selection-reaper" becomes "server-selectio". Linux refuses a longer name outright, which
// would leave the thread without its own.
std::string thread_name_of(std::string_view text) { return std::string(text.substr(0, 15)); }

struct SharedRuntime::Runtime {
  boost::asio::io_context context;
  // Keeps run() from returning while there is no work, so the workers stay for the next task.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;

  ~Runtime() {
    guard.reset();
    // Makes run() return without working off the queue, so the joins below wait only for handlers
    // already running.
    context.stop();
    for (auto& thread : threads) {
      if (!thread.joinable()) continue;
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    // The context's destructor then releases the tasks still queued on it.
  }

  bool on_worker_thread() const {
    for (const auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }
};

void SharedRuntime::Usage::release() {
  // The pointer is cleared before the call, so an explicit release followed by the destructor
  // counts down once.
  if (auto* holder = std::exchange(holder_, nullptr)) holder->release_one();
}

SharedRuntime::SharedRuntime(Settings settings) : settings_(std::move(settings)) {}

// The reaper is detached and works on this object, so its end is awaited through reaper_running_.
// The runtime is moved out and its workers joined after the lock is given up. Unlike the other
// ways of dropping it, this one does not call pre_shutdown.
SharedRuntime::~SharedRuntime() {
  std::unique_ptr<Runtime> dropped;
  {
    std::unique_lock lock(mutex_);
    destroying_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !reaper_running_; });
    dropped = std::move(runtime_);
  }
}

// The loop's reactor (its epoll instance, its timer and wake-up
// descriptors) is made with the runtime, which Asio would otherwise make at
// the first timer or socket, on a worker in the middle of a user's work: a
// loop that cannot be made is this build's failure. Then every worker starts,
// or none.
Result<std::unique_ptr<SharedRuntime::Runtime>> SharedRuntime::build_runtime() const {
  auto failed = [](const std::string& why) {
    return make_error("runtime_build_failed", std::string(kBuildFailedPrefix) + ": " + why);
  };
  try {
    // If a later thread fails to start, unwinding destroys this object, which stops and joins the
    // workers already running.
    auto runtime = std::make_unique<Runtime>();
    boost::asio::steady_timer made(runtime->context);
    const std::string worker_name = thread_name_of(settings_.worker_name);
    for (unsigned i = 0; i < settings_.worker_threads; ++i) {
      runtime->threads.emplace_back([context = &runtime->context, worker_name] {
        pthread_setname_np(pthread_self(), worker_name.c_str());
        context->run();
      });
    }
    return runtime;
  } catch (const boost::system::system_error& e) {
    return failed(e.code().message());
  } catch (const std::system_error& e) {
    return failed(e.code().message());
  } catch (const std::bad_alloc&) {
    return failed(std::strerror(ENOMEM));
  }
}

Result<SharedRuntime::Lease> SharedRuntime::acquire() {
  std::lock_guard lock(mutex_);
  if (closing_) return make_error("runtime_closing", std::string(kClosingText));
  if (!runtime_) {
    // Built under the lock, so callers arriving together wait and share one runtime. A failed
    // build changes neither the user count nor the build count.
    auto built = build_runtime();
    if (!built.ok()) return built.error();
    runtime_ = std::move(built).value();
    ++builds_;
  }
  ++users_;
  idle_since_.reset();
  return Lease{runtime_->context.get_executor(), Usage(this)};
}

// The caller holds mutex_, so pre_shutdown must not call back into this holder. The runtime is
// returned, not destroyed, to let the caller choose when its workers are joined.
std::unique_ptr<SharedRuntime::Runtime> SharedRuntime::take_runtime_locked() {
  if (settings_.pre_shutdown) settings_.pre_shutdown();
  idle_since_.reset();
  return std::move(runtime_);
}

void SharedRuntime::release_one() {
  // Declared before the lock, so on every way out the runtime is destroyed after the mutex is
  // free.
  std::unique_ptr<Runtime> dropped;
  std::unique_lock lock(mutex_);
  --users_;
  if (users_ != 0) return;
  idle_since_ = std::chrono::steady_clock::now();
  changed_.notify_all();
  // A running reaper reads the new idle time itself, and a closer or the destructor drops the
  // runtime on its own.
  if (reaper_running_ || closing_ || destroying_ || !runtime_) return;
  // Set before the thread starts, so that another release cannot start a second reaper.
  reaper_running_ = true;
  try {
    std::thread([this] { reaper_loop(); }).detach();
  } catch (const std::system_error& e) {
    reaper_running_ = false;
    log::warn(kLogTarget, "idle reaper could not start; dropping the runtime now", {{"error", e.what()}});
    // A worker cannot drop the runtime it runs on: it stays for the next release.
    if (runtime_->on_worker_thread()) return;
    dropped = take_runtime_locked();
  }
  lock.unlock();
}

void SharedRuntime::reaper_loop() {
  const std::string name = reaper_thread_name();
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_ptr<Runtime> dropped;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!runtime_ || destroying_) {
      reaper_running_ = false;
      changed_.notify_all();
      return;
    }
    // No time limit is needed here: the last release and the end of a close both notify.
    if (users_ != 0 || closing_) {
      changed_.wait(lock);
      continue;
    }
    auto left = settings_.idle_timeout;
    if (idle_since_) {
      // With an idle time of 30000 ms and 12000 ms gone, 18000 ms are left to wait. An acquire
      // does not notify; the reaper sleeps on and then finds either a user or a newer idle time.
      left -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *idle_since_);
    }
    if (left <= std::chrono::milliseconds::zero()) {
      dropped = take_runtime_locked();
      reaper_running_ = false;
      changed_.notify_all();
      lock.unlock();
      // The workers are joined without the lock. From the unlock on, no member may be touched,
      // since the destructor may already have returned.
      dropped.reset();
      return;
    }
    changed_.wait_for(lock, left);
  }
}

bool SharedRuntime::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

// After true, acquire fails until wait_and_drop has ended the close, so the caller must go on to
// call it.
bool SharedRuntime::begin_close() {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  closing_ = true;
  return true;
}

bool SharedRuntime::wait_and_drop(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [this] { return users_ == 0; })) {
    // Giving up lets acquire work again, and the notify wakes a reaper that was waiting for the
    // close to end.
    closing_ = false;
    changed_.notify_all();
    return false;
  }
  // Dropped under the lock: an acquire meanwhile waits, then builds anew.
  std::unique_ptr<Runtime> dropped = take_runtime_locked();
  dropped.reset();
  closing_ = false;
  changed_.notify_all();
  return true;
}

bool SharedRuntime::has_runtime() const {
  std::lock_guard lock(mutex_);
  return runtime_ != nullptr;
}

std::uint64_t SharedRuntime::users() const {
  std::lock_guard lock(mutex_);
  return users_;
}

std::uint64_t SharedRuntime::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::string SharedRuntime::reaper_thread_name() const { return thread_name_of(settings_.name + "-reaper"); }

SharedRuntime& ping_runtime() {
  // Allocated and never deleted, so no destructor waits for the reaper or joins workers at process
  // exit.
  static SharedRuntime* runtime = new SharedRuntime({"tcp-ping", "tcp-ping-worker", std::chrono::seconds(30), 2, {}});
  return *runtime;
}

SharedRuntime& server_selection_runtime() {
  static SharedRuntime* runtime =
      new SharedRuntime({"server-selection", "selection-work", std::chrono::seconds(30), 2, {}});
  return *runtime;
}

}  // namespace vx::ping
