#pragma once
// Runs tasks one at a time, in posting order. Posted tasks run on a worker of
// the queue's own; a caller that finds the queue idle may claim it and run a
// task on its own thread instead (claim_if_idle), and tasks posted meanwhile
// wait for the claim to end. Posting never waits, so a caller on the bundle's
// thread can hand slow native calls to it. The worker is detached and owns a
// share of the state: queued tasks still run after the queue object is gone,
// so a task must not rely on its poster being alive.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "modules/worker_census.h"

namespace vx::modules {

class SerialTaskQueue {
  struct State;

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
  // Throws std::bad_alloc when there is no memory to hold the task: nothing
  // is counted and the task is destroyed uncalled, so the caller settles
  // what it carried.
  bool post(Task task);

  // The queue held for its holder, who runs one task on its own thread as the
  // queue's next task. The worker takes what was posted meanwhile once the
  // claim ends.
  class Claim {
   public:
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // Runs `task` here; what it throws is its own, as on the worker. The task
    // is destroyed before it returns, so its captures go while the claim
    // still counts in the census.
    void run(Task task);

   private:
    friend class SerialTaskQueue;
    explicit Claim(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The queue claimed for the caller when it is idle (nothing queued or
  // running), so a caller that would otherwise wait for the worker to wake
  // runs its task at once; nothing when the queue is busy, stopping or the
  // census has closed (as it is to a task of this queue itself).
  std::optional<Claim> claim_if_idle();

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
