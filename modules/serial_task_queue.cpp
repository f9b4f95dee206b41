#include "modules/serial_task_queue.h"

#include <system_error>
#include <thread>
#include <utility>

namespace vx::modules {

Result<SerialTaskQueue> SerialTaskQueue::make(WorkerCensus& census) {
  auto state = std::make_shared<State>();
  state->census = &census;
  try {
    std::thread([state] { work(state); }).detach();
  } catch (const std::system_error& error) {
    return make_error("thread_start_failed", error.what());
  }
  return SerialTaskQueue(std::move(state));
}

SerialTaskQueue& SerialTaskQueue::operator=(SerialTaskQueue&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

SerialTaskQueue::~SerialTaskQueue() { stop(); }

void SerialTaskQueue::stop() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wakeup.notify_all();
  state_.reset();
}

bool SerialTaskQueue::post(Task task) {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->stopping) {
      // The room is taken before the task counts: a queue that has no memory
      // for it throws with nothing counted, or the exit would wait for a task
      // that never runs.
      state_->tasks.push_back(std::move(task));
      if (state_->census->take()) {
        lock.unlock();
        state_->wakeup.notify_one();
        return true;
      }
      task = std::move(state_->tasks.back());
      state_->tasks.pop_back();
    }
  }
  Task refused = std::move(task);  // destroyed outside the lock: its captures may take locks of their own
  return false;
}

std::optional<SerialTaskQueue::Claim> SerialTaskQueue::claim_if_idle() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->running || !state_->tasks.empty() || !state_->census->take()) return std::nullopt;
  state_->running = true;
  return Claim(state_);
}

void SerialTaskQueue::Claim::run(Task task) {
  try {
    task();
  } catch (...) {
    // Tasks report their own failures, as on the worker.
  }
  task = nullptr;
}

SerialTaskQueue::Claim::~Claim() {
  if (!state_) return;  // moved from
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    wake = !state_->tasks.empty() || state_->stopping;
  }
  if (wake) state_->wakeup.notify_one();
  state_->census->done();
}

void SerialTaskQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(state->mutex);
      // A task run by a caller holds the queue: the worker waits for it.
      state->wakeup.wait(lock, [&] { return !state->running && (state->stopping || !state->tasks.empty()); });
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
      state->running = true;
    }
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; the queue goes on with the next one.
    }
    task = nullptr;  // its captures go before it stops counting
    {
      std::lock_guard lock(state->mutex);
      state->running = false;
    }
    state->census->done();
  }
}

}  // namespace vx::modules
