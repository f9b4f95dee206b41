/*
 * Measures how long a job or a lease has run and turns cancellation, a clock that went backwards
 * or a spent budget into errors. Both paths take a start time at construction, test the cancel
 * flag first and then subtract the start from a fresh reading.
 */
#include "diagnostics/bundle/clock.h"

#include <time.h>

#include <cerrno>

namespace vx::diagnostics::bundle {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1000000000u;

// a - b, or nothing when a is earlier than b.
std::optional<MonoTime> subtract(MonoTime a, MonoTime b) {
  if (a.seconds < b.seconds) return std::nullopt;
  MonoTime out{a.seconds - b.seconds, 0};
  if (a.nanos >= b.nanos) {
    out.nanos = a.nanos - b.nanos;
  } else {
    // Equal seconds with fewer nanoseconds means a is earlier, and the unsigned seconds would wrap
    // without this test. Otherwise one second is borrowed: 5.2 s minus 3.9 s starts at 2 s, drops
    // to 1 s and gets 300000000 ns.
    if (out.seconds == 0) return std::nullopt;
    out.seconds -= 1;
    out.nanos = a.nanos + kNanosPerSecond - b.nanos;
  }
  return out;
}

MonoTime from_millis(std::uint64_t ms) {
  return MonoTime{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000u)};
}

}  // namespace

MonotonicClock system_monotonic_clock() {
  return []() -> BundleResult<MonoTime> {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return os_error(errno);
    return MonoTime{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
  };
}

// CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC on Linux does not, so a
// lease keeps ageing while the device sleeps.
TickClock system_tick_clock() {
  return []() -> std::uint64_t {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  };
}

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

BundleResult<std::shared_ptr<const JobClock>> JobClock::make(MonotonicClock clock, CancelFlag cancel_flag) {
  // The start is read before the clock is moved into the object; if that read fails, no JobClock
  // is created.
  auto start = clock();
  if (!start.ok()) return std::move(start).error();
  return std::shared_ptr<const JobClock>(new JobClock(std::move(clock), std::move(cancel_flag), start.value()));
}

BundleResult<MonoTime> job_elapsed(const JobClock& clock) {
  auto now = clock.now();
  if (!now.ok()) return std::move(now).error();
  auto elapsed = subtract(now.value(), clock.start());
  if (!elapsed) return bundle_error(ErrorCategory::kInvalidData, "clock_regressed");
  return *elapsed;
}

BundleResult<MonoTime> job_time_remaining(const JobClock& clock, std::uint64_t budget_seconds) {
  if (clock.cancelled()) return bundle_error(ErrorCategory::kInterrupted, "cancelled");
  auto elapsed = job_elapsed(clock);
  if (!elapsed.ok()) return std::move(elapsed).error();
  if (elapsed->seconds >= budget_seconds) return bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded");
  // Elapsed seconds are below the budget here, so the subtraction has a value: a budget of 10 s
  // with 9.4 s elapsed leaves 0.6 s.
  return *subtract(MonoTime{budget_seconds, 0}, elapsed.value());
}

BundleStatus archive_writer_abort_check(const JobClock& clock) {
  auto remaining = job_time_remaining(clock, kCollectionBudgetSeconds);
  if (!remaining.ok()) return std::move(remaining).error();
  return {};
}

// An empty tick function is replaced by the system one, so the call in the body has a target.
LeaseClock::LeaseClock(TickClock ticks)
    : ticks_(ticks ? std::move(ticks) : system_tick_clock()), cancel_flag_(make_cancel_flag()) {
  start_ = from_millis(ticks_());
}

BundleStatus LeaseClock::check() const {
  if (cancel_flag_->load()) return bundle_error(ErrorCategory::kInterrupted, "cancelled");
  auto elapsed = subtract(from_millis(ticks_()), start_);
  if (!elapsed) return bundle_error(ErrorCategory::kInvalidData, "clock_regressed");
  if (elapsed->seconds >= kLeaseBudgetSeconds) return bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded");
  return {};
}

}  // namespace vx::diagnostics::bundle
