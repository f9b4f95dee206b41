#pragma once
// The native request handles of one kind that a module instance still has
// alive, so its teardown can stop them. Entries are weak: the calls own
// their handles; expired entries go at the next registration.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vx::api::module {

template <typename Handle>
class InFlightRegistry {
 public:
  using Free = void (*)(Handle*);

  InFlightRegistry(Free free, std::string_view closed_text, std::string_view refused_text)
      : free_(free), closed_text_(closed_text), refused_text_(refused_text) {}

  // Runs `prepare` under the lock, so a registration racing close() is either
  // refused or stopped by it. Throws std::runtime_error with the closed text
  // (prepare not called) or, for a null handle, the refused text.
  std::shared_ptr<Handle> register_handle(const std::function<Handle*()>& prepare) {
    std::lock_guard lock(mutex_);
    if (closed_) throw std::runtime_error(closed_text_);
    drop_expired();
    Handle* prepared = prepare();
    if (prepared == nullptr) throw std::runtime_error(refused_text_);
    std::shared_ptr<Handle> handle(prepared, free_);
    entries_.push_back(handle);
    return handle;
  }

  // For handles prepared outside the lock; false (nothing kept) once closed.
  bool append(const std::shared_ptr<Handle>& handle) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    drop_expired();
    entries_.push_back(handle);
    return true;
  }

  // The first call closes for good and calls `stop` with each live handle.
  void close(void (*stop)(Handle*)) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& entry : entries_) {
      if (auto handle = entry.lock()) stop(handle.get());
    }
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void drop_expired() {
    std::erase_if(entries_, [](const std::weak_ptr<Handle>& entry) { return entry.expired(); });
  }

  Free free_;
  std::string closed_text_;
  std::string refused_text_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Handle>> entries_;
  bool closed_ = false;
};

}  // namespace vx::api::module
