#pragma once
// A value behind a lock that breaks when a thread unwinds while holding it
// (a fault inside a critical section leaves the value half changed). Users
// decide what a broken lock means: refuse for good, or repair the value and
// go on (`lock_for_repair`).

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vx {

template <typename T>
class Guarded {
 public:
  class Access {
   public:
    Access(Access&& other) noexcept
        : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    ~Access() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // After a repair: the value is sound again.
    void clear_broken() const { owner_->broken_ = false; }

   private:
    friend class Guarded;
    Access(std::unique_lock<std::mutex> lock, Guarded* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock; nothing once it is broken.
  std::optional<Access> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_) return std::nullopt;
    return Access(std::move(lock), this);
  }

  enum class TryOutcome { kAcquired, kBusy, kBroken };
  // Never waits.
  std::optional<Access> try_lock(TryOutcome& outcome) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      outcome = TryOutcome::kBusy;
      return std::nullopt;
    }
    if (broken_) {
      outcome = TryOutcome::kBroken;
      return std::nullopt;
    }
    outcome = TryOutcome::kAcquired;
    return Access(std::move(lock), this);
  }

  // Waits for the lock, broken or not; `was_broken` tells which, and the
  // holder calls clear_broken() once it has repaired the value.
  Access lock_for_repair(bool& was_broken) {
    std::unique_lock<std::mutex> lock(mutex_);
    was_broken = broken_;
    return Access(std::move(lock), this);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // under mutex_
  T value_;
};

}  // namespace vx
