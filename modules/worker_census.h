#pragma once
// The count of tasks that module workers hold, queued or running, so that
// the program's exit can tell whether a worker is still busy. A native call
// may block for as long as its peer lets it (a stalled server, a pipe with
// no writer); joining such a worker at exit would keep the process alive
// forever, so the exit asks the census instead and, when a worker is still
// busy at its deadline, ends the process where it stands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vx::modules {

class WorkerCensus {
 public:
  // A task is offered to a worker: true when it may be taken (it then
  // counts until done()), false once the census has closed.
  bool take();
  // A taken task ran (or was destroyed unrun).
  void done();

  // Closes the census: every later take() is refused. Then waits until no
  // taken task is left or `deadline` has passed; true when none is left, and
  // then no worker touches the census again.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);
  bool closed() const { return closed_.load(); }

 private:
  std::atomic<std::int64_t> taken_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
};

// The census of the process's module workers: every BoundedExecutor and
// SerialTaskQueue counts here unless it is given another one.
WorkerCensus& module_workers();

}  // namespace vx::modules
