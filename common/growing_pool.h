#pragma once
// A pool of named threads for blocking jobs that grows with demand up to a
// limit and lets a thread go after it has idled for a while. Jobs that may
// each take seconds (name lookups, blocking HTTP exchanges) get a thread of
// their own instead of queueing behind one another.
//
// A thread that cannot start leaves the job to the threads already running;
// with none running, submit fails and the job is neither queued nor run, so
// the caller learns at once that nothing will run it (a job is never run on
// the submitting thread: that may be an event loop).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/result.h"

namespace vx {

class GrowingThreadPool {
 public:
  // Starts a detached thread running `body`; throws std::system_error when
  // the system refuses (tests replace it).
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  struct Options {
    std::string thread_name;  // at most 15 bytes are kept
    std::size_t max_threads = 1;
    std::chrono::milliseconds keep_alive{10'000};
    // Runs first on every thread the pool starts.
    std::function<void()> on_thread_start;
    ThreadStarter start_thread;  // empty: std::thread, detached
  };

  explicit GrowingThreadPool(Options options);
  // Waits until the queued jobs have run and every thread has left.
  // Process-wide pools are never destroyed: their threads may run at exit.
  ~GrowingThreadPool();
  GrowingThreadPool(const GrowingThreadPool&) = delete;
  GrowingThreadPool& operator=(const GrowingThreadPool&) = delete;

  // Queues the job for an idle thread, a new one or, at the limit, the next
  // one to come free. "thread_start_failed" when no thread runs and none can
  // start (the job is dropped).
  Status submit(std::function<void()> job);

  std::size_t threads() const;
  std::size_t idle() const;

 private:
  void work();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable gone_;
  bool closing_ = false;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace vx
