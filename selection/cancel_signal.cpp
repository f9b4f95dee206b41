#include "selection/cancel_signal.h"

#include <vector>

namespace vx::selection {

void CancelSignal::wake_all(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> wakes;
  for (const auto& [id, wake] : watchers_) wakes.push_back(wake);
  lock.unlock();
  for (const auto& wake : wakes) wake();
}

void CancelSignal::raise() {
  std::unique_lock lock(mutex_);
  raised_ = true;
  ++version_;
  wake_all(lock);
}

bool CancelSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

std::uint64_t CancelSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void CancelSignal::close_sender() {
  std::unique_lock lock(mutex_);
  sender_gone_ = true;
  wake_all(lock);
}

bool CancelSignal::sender_gone() const {
  std::lock_guard lock(mutex_);
  return sender_gone_;
}

std::uint64_t CancelSignal::watch(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_watcher_++;
  watchers_.emplace(id, std::move(wake));
  return id;
}

void CancelSignal::unwatch(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

}  // namespace vx::selection
