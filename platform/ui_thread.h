#pragma once
// The views' UI thread and the timers that post back to it. Every view
// component runs on one UiThread: its handlers, its posted callbacks and its
// coroutines (Asio awaitables on the thread's executor) never run anywhere
// else, so view state needs no locks. ThreadPoolTimer handlers run on a shared
// timer thread and must post to the UI thread before they touch view state.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace vx::platform {

// Hands a task to the UI thread; false once the thread is stopping (the task
// is then destroyed uncalled).
using UiDispatcher = std::function<bool(std::function<void()>)>;

// A task of the UI thread that throws is logged and the thread goes on with
// the next one: no view handler ends the program.
class UiThread {
 public:
  // Starts the thread (named "vx-ui").
  UiThread();
  // Stops the thread: posted tasks that have not run are dropped. The
  // thread's context is kept for the rest of the process, so a coroutine of
  // it that something still holds can end safely later.
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Any thread.
  bool post(std::function<void()> task);
  UiDispatcher dispatcher();
  boost::asio::any_io_executor executor();
  bool is_current() const;
  // Runs `task` on the UI thread and waits for it; runs it inline when called
  // on the UI thread. False when the thread is stopping.
  bool run_and_wait(std::function<void()> task);
  // Stops and joins; later posts are refused. Must not run on the UI thread.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts `work` on `executor` (a UI thread's), not awaited. A fault that
// escapes it is logged and handed to `on_fault` with its text, on the same
// thread, so the view that started it can report it and reset itself instead
// of staying half-made.
void spawn_reporting(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work,
                     std::function<void(const std::string& reason)> on_fault);

// A one-shot or periodic timer whose handler runs on the shared timer thread.
// Releasing the last reference does not cancel it (a pending one-shot still
// fires once); Cancel stops every later run.
class ThreadPoolTimer {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ThreadPoolTimer> create_timer(std::function<void()> handler, Clock::duration delay);
  static std::shared_ptr<ThreadPoolTimer> create_periodic_timer(std::function<void()> handler,
                                                                Clock::duration period);
  void cancel();

  struct Impl;
  explicit ThreadPoolTimer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx::platform
