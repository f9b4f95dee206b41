#include "storage/callback_lifetime.h"

#include <new>

namespace vx::storage {

void CallbackLifetime::invalidate() {
  alive_.store(false);
  std::set<std::uint64_t> taken;
  {
    std::lock_guard lock(mutex_);
    alive_.store(false, std::memory_order_seq_cst);
    taken.swap(registered_);
  }
  // Release actions run outside the lock: they may call into the native side.
  for (std::uint64_t id : taken) release_(id);
}

void CallbackLifetime::registerId(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (alive_.load()) {
      registered_.insert(id);
      return;
    }
  }
  release_(id);
}

void CallbackLifetime::unregisterId(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    registered_.erase(id);
  }
  release_(id);
}

std::shared_ptr<CallbackLifetime> makeCallbackLifetime() {
  return std::make_shared<CallbackLifetime>([](std::uint64_t) {});
}

}  // namespace vx::storage

extern "C" void deliverGuardedText(void* context, const char* bytes, std::size_t length) {
  try {
    auto* guarded = static_cast<vx::storage::GuardedCallbackContext*>(context);
    if (guarded == nullptr) return;
    std::shared_ptr<vx::storage::CallbackLifetime> guard = guarded->guard.lock();
    if (!guard) return;
    guard->deliver_if_alive([&] {
      std::string text;
      try {
        text.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
      } catch (const std::bad_alloc&) {
        if (guarded->unheld.empty()) return;
        text = guarded->unheld;
      }
      guarded->target(std::move(text));
    });
    // Dropping the last strong reference here invalidates the guard.
    guard.reset();
  } catch (...) {
    // A failing target must not disturb the native caller: the text is lost.
  }
}

extern "C" void releaseGuardedContext(void* context) {
  delete static_cast<vx::storage::GuardedCallbackContext*>(context);
}
