#include "api/module/resolve_timers.h"

#include <cmath>
#include <optional>

#include <pthread.h>

namespace vx::dnsclient {

ResolveTimers::ResolveTimers() : thread_([this] { run(); }) {}

ResolveTimers::~ResolveTimers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeup_.notify_all();
  thread_.join();
  std::map<Key, Callback> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

std::shared_ptr<ResolveTimers> ResolveTimers::shared() {
  static const auto instance = std::make_shared<ResolveTimers>();
  return instance;
}

ResolveTimers::Key ResolveTimers::schedule(Clock::time_point deadline, Callback callback) {
  std::lock_guard lock(mutex_);
  const Key key{std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                next_sequence_++};
  auto placed = entries_.emplace(key, std::move(callback)).first;
  // Only a new earliest deadline changes when the timer thread must wake.
  if (placed == entries_.begin()) wakeup_.notify_one();
  return key;
}

bool ResolveTimers::cancel(const Key& key) {
  Callback removed;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  // Destroyed after the lock is released: a callback may hold the last
  // reference to something whose destructor schedules or cancels.
  removed = std::move(found->second);
  entries_.erase(found);
  return true;
}

std::size_t ResolveTimers::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ResolveTimers::run() {
  pthread_setname_np(pthread_self(), "dns-timers");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      wakeup_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    const Clock::time_point deadline{std::chrono::nanoseconds(first->first.first)};
    if (Clock::now() < deadline) {
      wakeup_.wait_until(lock, deadline);
      continue;
    }
    Callback callback = std::move(first->second);
    entries_.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;
    lock.lock();
  }
}

bool ResolveAlarm::claim(const std::function<void()>& late) {
  if (!timers_->cancel(key_)) return false;
  if (ResolveTimers::Clock::now() < deadline_) return true;
  late();
  return false;
}

std::optional<std::chrono::milliseconds> resolve_time_limit(double limit_ms) {
  if (!std::isfinite(limit_ms) || limit_ms <= 0) return std::nullopt;
  constexpr double kCap = 2147483647.0;
  const double rounded = std::min(std::ceil(limit_ms), kCap);
  return std::chrono::milliseconds(static_cast<std::int64_t>(rounded));
}

}  // namespace vx::dnsclient
