#include "selection/ping/blocking.h"

#include <chrono>

#include "common/growing_pool.h"

namespace vx::ping {

namespace {

// Lookups may each take seconds (the forwarder's budget is 4 s), so the pool
// grows with demand instead of queueing them behind one another.
GrowingThreadPool& pool() {
  // Never destroyed: detached pool threads may still run at process exit.
  static auto* instance = new GrowingThreadPool({"vx-blocking", 64, std::chrono::seconds(10), {}, {}});
  return *instance;
}

}  // namespace

Status submit_blocking_job(std::function<void()> job) { return pool().submit(std::move(job)); }

namespace detail {

boost::asio::execution_context::id BlockingWaitService::id;

void BlockingWaitService::track(const std::shared_ptr<PendingBlocking>& pending) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
  if (shut_down_) {
    pending->abandon();
    return;
  }
  pending_.push_back(pending);
}

void BlockingWaitService::shutdown() {
  std::vector<std::weak_ptr<PendingBlocking>> pending;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    pending.swap(pending_);
  }
  for (const auto& weak : pending) {
    if (auto live = weak.lock()) live->abandon();
  }
}

}  // namespace detail
}  // namespace vx::ping
