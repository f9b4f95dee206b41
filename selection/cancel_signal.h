#pragma once
// The cancel signal of one probe request: a boolean raised once (by a cancel
// or the close of the request's owner), read at any time, and watched by a
// running probe, which is woken when it is raised or when the registry's
// side of it goes away.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vx::selection {

class CancelSignal {
 public:
  static std::shared_ptr<CancelSignal> make() { return std::shared_ptr<CancelSignal>(new CancelSignal); }

  // Stores true, advances the version and wakes every watcher; never blocks
  // on a watcher's work (watchers only post a wake-up).
  void raise();
  bool raised() const;
  std::uint64_t version() const;
  // The registry's side let go: watchers are woken, and a probe stops.
  void close_sender();
  bool sender_gone() const;

  // Calls `wake` (on the raising thread) at every raise and at the sender's
  // close until the returned id is unwatched.
  std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t id);

 private:
  CancelSignal() = default;
  void wake_all(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  bool raised_ = false;
  bool sender_gone_ = false;
  std::uint64_t version_ = 0;
  std::uint64_t next_watcher_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

// A run's subscription: reading the signal and watching it while it lasts.
class CancelSubscription {
 public:
  CancelSubscription() = default;
  explicit CancelSubscription(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)) {}
  // Raised, or the sending side is gone: either way the probe must stop.
  bool stop_requested() const { return signal_ && (signal_->raised() || signal_->sender_gone()); }
  const std::shared_ptr<CancelSignal>& signal() const { return signal_; }

 private:
  std::shared_ptr<CancelSignal> signal_;
};

}  // namespace vx::selection
