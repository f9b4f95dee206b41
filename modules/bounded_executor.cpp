#include "modules/bounded_executor.h"

#include "common/crypto.h"

#include <stdexcept>
#include <utility>

namespace vx::modules {

BoundedExecutor::BoundedExecutor(std::uint64_t worker_count, std::uint64_t capacity, WorkerCensus& census)
    : capacity_(capacity), census_(census) {
  if (worker_count == 0 || capacity == 0) {
    throw std::invalid_argument("bounded executor needs at least one worker and room for one task");
  }
  // Module queues live for the process and their tasks may use OpenSSL,
  // whose per-thread state their workers must still free when they end.
  init_crypto_before_workers();
  workers_.reserve(worker_count);
  try {
    for (std::uint64_t i = 0; i < worker_count; ++i) {
      workers_.emplace_back([this] { work(); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

BoundedExecutor::~BoundedExecutor() { shutdown(); }

bool BoundedExecutor::trySubmit(Task task) {
  {
    std::unique_lock lock(queue_mutex_);
    if (!stopping_ && tasks_.size() < capacity_) {
      // The room is taken before the task counts: a queue that has no memory
      // for it throws with nothing counted, or the exit would wait for a task
      // that never runs.
      tasks_.push_back(std::move(task));
      if (census_.take()) {
        lock.unlock();
        wakeup_.notify_one();
        return true;
      }
      task = std::move(tasks_.back());
      tasks_.pop_back();
    }
  }
  // Destroyed here, outside the lock: its captures may take locks of their own.
  Task refused = std::move(task);
  return false;
}

void BoundedExecutor::shutdown() {
  std::lock_guard shutdown_lock(shutdown_mutex_);
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wakeup_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void BoundedExecutor::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queue_mutex_);
      wakeup_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task reports its own failures; the worker must outlive a faulty one.
    }
    task = nullptr;  // its captures go before it stops counting
    census_.done();
  }
}

}  // namespace vx::modules
