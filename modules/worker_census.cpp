#include "modules/worker_census.h"

namespace vx::modules {

bool WorkerCensus::take() {
  // Counted before the flag is read: a close that reads the count after
  // setting the flag then either sees this task or this call sees the flag.
  taken_.fetch_add(1);
  if (closed_.load()) {
    done();
    return false;
  }
  return true;
}

void WorkerCensus::done() {
  // Under the lock: a close that sees nothing left has seen this call end, so
  // the census's owner may free it as soon as the close answers.
  std::lock_guard lock(mutex_);
  if (taken_.fetch_sub(1) == 1 && closed_.load()) idle_.notify_all();
}

bool WorkerCensus::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  closed_.store(true);
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return taken_.load() == 0; });
}

WorkerCensus& module_workers() {
  // Never destroyed: workers may still count while static objects go.
  static WorkerCensus* census = new WorkerCensus;
  return *census;
}

}  // namespace vx::modules
