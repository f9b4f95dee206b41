#pragma once
// The guard between a module and the callbacks that native code or worker
// threads invoke for it, possibly after the module is gone. Handed-out
// contexts hold a weak reference; a delivery runs under the guard's lock
// while it is alive; invalidate stops deliveries and releases every native
// registration the guard still tracks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vx::storage {

class CallbackLifetime {
 public:
  using ReleaseAction = std::function<void(std::uint64_t)>;

  explicit CallbackLifetime(ReleaseAction release) : release_(std::move(release)) {}
  ~CallbackLifetime() { invalidate(); }
  CallbackLifetime(const CallbackLifetime&) = delete;
  CallbackLifetime& operator=(const CallbackLifetime&) = delete;

  // Only the first call releases anything.
  void invalidate();
  // Records a registration just made, or releases it at once when invalidated.
  void registerId(std::uint64_t id);
  // Forgets the registration if recorded and releases it in any case.
  void unregisterId(std::uint64_t id);

  bool alive() const { return alive_.load(); }

  // Runs `deliver` under the lock while alive (the lock is recursive, so the
  // delivery may call back into the guard).
  template <typename Deliver>
  void deliver_if_alive(Deliver&& deliver) {
    std::lock_guard lock(mutex_);
    if (alive_.load()) deliver();
  }

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> alive_{true};
  std::set<std::uint64_t> registered_;
  ReleaseAction release_;
};

// A shared lifetime whose release action does nothing: for modules that
// register no native ids and use it for its lock and alive flag alone.
std::shared_ptr<CallbackLifetime> makeCallbackLifetime();

// The opaque context handed to a native entry with deliverGuardedText and
// releaseGuardedContext.
struct GuardedCallbackContext {
  std::weak_ptr<CallbackLifetime> guard;
  std::function<void(std::string)> target;
  // Delivered instead of a text that cannot be copied for want of memory;
  // empty: such a text is dropped.
  std::string unheld = {};
};

}  // namespace vx::storage

extern "C" {
void deliverGuardedText(void* context, const char* bytes, std::size_t length);
void releaseGuardedContext(void* context);
}
