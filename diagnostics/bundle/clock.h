#pragma once
// A job's time budget and cancellation: every unit of work of a job first
// asks `job_time_remaining` with 45 seconds (collection, archive entries) or
// 60 seconds (finishing, read-back, publishing), both counted from the job's
// one start instant. The archive lease has its own 60-second deadline on the
// tick count. Clocks are functions so tests can drive time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "diagnostics/bundle/bundle_error.h"

namespace vx::diagnostics::bundle {

inline constexpr std::uint64_t kCollectionBudgetSeconds = 45;
inline constexpr std::uint64_t kPublishBudgetSeconds = 60;
inline constexpr std::uint64_t kLeaseBudgetSeconds = 60;

// An instant of a monotonic clock, or a duration: whole seconds and the
// nanoseconds (below 1e9) above them.
struct MonoTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const MonoTime&) const = default;
};

// Called from several threads at once.
using MonotonicClock = std::function<BundleResult<MonoTime>()>;
// CLOCK_MONOTONIC.
MonotonicClock system_monotonic_clock();
// Milliseconds of a tick count that keeps running through suspend.
using TickClock = std::function<std::uint64_t()>;
// CLOCK_BOOTTIME in milliseconds.
TickClock system_tick_clock();

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// One per job, shared by the job thread, the collector and the archive writer.
class JobClock {
 public:
  // Reads `clock` once for the start instant; its error is returned.
  static BundleResult<std::shared_ptr<const JobClock>> make(MonotonicClock clock, CancelFlag cancel_flag);

  const CancelFlag& cancel_flag() const { return cancel_flag_; }
  void cancel() const { cancel_flag_->store(true); }
  bool cancelled() const { return cancel_flag_->load(); }
  BundleResult<MonoTime> now() const { return clock_(); }
  MonoTime start() const { return start_; }

 private:
  JobClock(MonotonicClock clock, CancelFlag cancel_flag, MonoTime start)
      : clock_(std::move(clock)), cancel_flag_(std::move(cancel_flag)), start_(start) {}
  MonotonicClock clock_;
  CancelFlag cancel_flag_;
  MonoTime start_;
};

// "cancelled" (Interrupted) first, before the clock is read; then the clock's
// own error; "clock_regressed" (InvalidData) when now is before the start;
// "deadline_exceeded" (TimedOut) once the elapsed whole seconds reach the
// budget. Otherwise the exact time left.
BundleResult<MonoTime> job_time_remaining(const JobClock& clock, std::uint64_t budget_seconds);
// The job's time check with the 45-second budget, as the archive writer calls it.
BundleStatus archive_writer_abort_check(const JobClock& clock);
// now - start on the job clock ("clock_regressed" when now is earlier).
BundleResult<MonoTime> job_elapsed(const JobClock& clock);

// The optional one-shot argument of Start: its cancel flag becomes the job's.
class StartScope {
 public:
  enum class State : std::uint8_t { kFresh = 0, kClaimed = 1, kClosed = 2 };
  StartScope() : cancel_flag_(make_cancel_flag()) {}
  // fresh -> claimed; false from any other state.
  bool claim() {
    auto expected = static_cast<std::uint8_t>(State::kFresh);
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(State::kClaimed));
  }
  void close() { state_.store(static_cast<std::uint8_t>(State::kClosed)); }
  State state() const { return static_cast<State>(state_.load()); }
  const CancelFlag& cancel_flag() const { return cancel_flag_; }

 private:
  std::atomic<std::uint8_t> state_{0};
  CancelFlag cancel_flag_;
};

// The clock of one archive lease: a fresh cancel flag and the tick count at
// its start.
class LeaseClock {
 public:
  explicit LeaseClock(TickClock ticks);
  void cancel() { cancel_flag_->store(true); }
  // "cancelled", "clock_regressed" or "deadline_exceeded" (60 s), or nothing.
  BundleStatus check() const;

 private:
  TickClock ticks_;
  CancelFlag cancel_flag_;
  MonoTime start_;
};

inline BundleStatus lease_deadline_check(const LeaseClock& clock) { return clock.check(); }

}  // namespace vx::diagnostics::bundle
