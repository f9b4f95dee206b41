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
    if (state_->stopping || !state_->census->take()) {
      lock.unlock();
      Task refused = std::move(task);
      return false;
    }
    state_->tasks.push_back(std::move(task));
  }
  state_->wakeup.notify_one();
  return true;
}

bool SerialTaskQueue::run_here_if_idle(Task& task, const std::function<void()>& claimed) {
  const std::shared_ptr<State> state = state_;
  if (!state) return false;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping || state->running || !state->tasks.empty() || !state->census->take()) return false;
    state->running = true;
  }
  if (claimed) claimed();
  try {
    task();
  } catch (...) {
    // Tasks report their own failures, as on the worker.
  }
  task = nullptr;
  bool wake = false;
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    wake = !state->tasks.empty() || state->stopping;
  }
  if (wake) state->wakeup.notify_one();
  state->census->done();
  return true;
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
