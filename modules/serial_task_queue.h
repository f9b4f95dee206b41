#pragma once
// Runs posted tasks one at a time, in posting order, on a worker of its own.
// Posting never waits, so a caller on the bundle's thread can hand slow native
// calls to it. The worker is detached and owns a share of the state: queued
// tasks still run after the queue object is gone, so a task must not rely on
// its poster being alive.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "modules/worker_census.h"

namespace vx::modules {

class SerialTaskQueue {
 public:
  using Task = std::function<void()>;

  // Starts the worker; "thread_start_failed" when the platform refuses.
  // Tasks count in `census` from posting until they have run.
  static Result<SerialTaskQueue> make(WorkerCensus& census = module_workers());

  SerialTaskQueue(SerialTaskQueue&&) noexcept = default;
  SerialTaskQueue& operator=(SerialTaskQueue&& other) noexcept;
  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;
  // Stops taking tasks and returns at once; the worker drains the queue and ends.
  ~SerialTaskQueue();

  // Any thread, a task of this queue included. False once the queue is
  // stopping or the census has closed; the refused task is destroyed uncalled.
  bool post(Task task);

  // Runs `task` on the calling thread as this queue's next task when the
  // queue is idle (nothing queued or running), so a caller that would
  // otherwise wait for the worker to wake runs it at once; tasks posted
  // meanwhile run after it, on the worker. `claimed` is called once the task
  // holds the queue, just before it runs. False, and `task` untouched, when
  // the queue is busy, stopping or the census has closed.
  bool run_here_if_idle(Task& task, const std::function<void()>& claimed = {});

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wakeup;
    std::deque<Task> tasks;
    bool running = false;  // a task runs, on the worker or on a caller
    bool stopping = false;
    WorkerCensus* census = nullptr;
  };
  explicit SerialTaskQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void work(const std::shared_ptr<State>& state);
  void stop();

  std::shared_ptr<State> state_;
};

}  // namespace vx::modules
