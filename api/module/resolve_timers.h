#pragma once
// The deadlines of dnsResolve: one timer thread ("dns-timers") for every
// call, an ordered map of (deadline, sequence) -> callback under one mutex.
// A call's answer and its time-out both have to remove the same entry under
// that mutex, so exactly one of them settles the call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vx::dnsclient {

class ResolveTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::int64_t, std::uint64_t>;  // deadline in ns of the steady clock, sequence
  using Callback = std::function<void()>;

  ResolveTimers();
  // Stops and joins the thread; remaining callbacks are dropped unrun.
  ~ResolveTimers();
  ResolveTimers(const ResolveTimers&) = delete;
  ResolveTimers& operator=(const ResolveTimers&) = delete;

  // The process-wide instance, made on first use.
  static std::shared_ptr<ResolveTimers> shared();

  Key schedule(Clock::time_point deadline, Callback callback);
  // True when the entry was still there (and is now removed unrun).
  bool cancel(const Key& key);
  std::size_t pending() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::map<Key, Callback> entries_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// One call's timer entry: the last holder going away cancels it, so a call
// that finished, failed or was refused leaves no timer behind.
class ResolveAlarm {
 public:
  ResolveAlarm(std::shared_ptr<ResolveTimers> timers, ResolveTimers::Key key, ResolveTimers::Clock::time_point deadline)
      : timers_(std::move(timers)), key_(key), deadline_(deadline) {}
  ~ResolveAlarm() { timers_->cancel(key_); }
  ResolveAlarm(const ResolveAlarm&) = delete;
  ResolveAlarm& operator=(const ResolveAlarm&) = delete;

  ResolveTimers::Clock::time_point deadline() const { return deadline_; }
  // Takes the settlement for the answer side. False when the time-out has
  // run or is running; also false when the entry was removed here but the
  // deadline had passed, after calling `late` (which then settles the time-out).
  bool claim(const std::function<void()>& late);

 private:
  std::shared_ptr<ResolveTimers> timers_;
  ResolveTimers::Key key_;
  ResolveTimers::Clock::time_point deadline_;
};

// The time limit of a dnsResolve in whole milliseconds: none for a limit that
// is not finite and above zero; otherwise rounded up and capped at
// 2147483647.
std::optional<std::chrono::milliseconds> resolve_time_limit(double limit_ms);

}  // namespace vx::dnsclient
