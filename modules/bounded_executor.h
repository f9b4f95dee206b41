#pragma once
// The module layer's bounded worker queue: a few workers behind one capped
// FIFO. Handing work over never waits for a worker, so a busy module answers
// with its own busy code at once instead of piling up work.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/worker_census.h"

namespace vx::modules {

class BoundedExecutor {
 public:
  using Task = std::function<void()>;

  // Starts `worker_count` workers. Throws std::invalid_argument when either
  // count is zero (no thread is started); a thread that cannot be started
  // stops the ones already running and its std::system_error passes on.
  // Tasks count in `census` from submission until they have run.
  BoundedExecutor(std::uint64_t worker_count, std::uint64_t capacity, WorkerCensus& census = module_workers());
  ~BoundedExecutor();

  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // True when queued. A refused task (queue full, stopping, or the census
  // closed for the program's exit) is destroyed unrun before this returns.
  // Only waiting tasks count against the cap. Throws std::bad_alloc when
  // there is no memory to hold the task: nothing is counted and the task is
  // destroyed unrun, so the caller settles what it carried.
  bool trySubmit(Task task);

  // Refuses new work, lets the queued tasks run, joins every worker. Must not
  // run on one of this executor's workers (std::system_error, deadlock).
  void shutdown();

 private:
  void work();

  std::uint64_t capacity_;
  WorkerCensus& census_;
  std::mutex queue_mutex_;
  std::mutex shutdown_mutex_;  // held for a whole shutdown: shutdowns never overlap
  std::condition_variable wakeup_;
  std::deque<Task> tasks_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace vx::modules
