// The job's time check, start scopes and the breakable lock.
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/internal/guarded.h"
#include "diagnostics/bundle/test_support.h"
#include "testing/peers/waits.h"

namespace vx::diagnostics::bundle {
namespace {

using namespace std::chrono_literals;

TEST(BundleJobClock, BudgetsCountFromTheOneStartInstant) {
  test::FakeClock time;
  auto clock = JobClock::make(time.function(), make_cancel_flag()).value();
  time.advance(44s + 999999999ns);
  EXPECT_EQ(job_time_remaining(*clock, 45).value(), (MonoTime{0, 1}));
  time.advance(1ns);
  auto spent = job_time_remaining(*clock, 45);
  EXPECT_EQ(spent.error().code, "deadline_exceeded");
  EXPECT_EQ(spent.error().category, ErrorCategory::kTimedOut);
  EXPECT_EQ(job_time_remaining(*clock, 60).value(), (MonoTime{15, 0}));
  EXPECT_EQ(archive_writer_abort_check(*clock).error().code, "deadline_exceeded");
}

TEST(BundleJobClock, RegressionAndClockErrors) {
  test::FakeClock time;
  time.set(MonoTime{1000, 500});
  auto clock = JobClock::make(time.function(), make_cancel_flag()).value();
  time.go_back(1ns);
  auto regressed = job_time_remaining(*clock, 45);
  EXPECT_EQ(regressed.error().code, "clock_regressed");
  EXPECT_EQ(regressed.error().category, ErrorCategory::kInvalidData);

  bool fail = false;
  const MonotonicClock failing = [&]() -> BundleResult<MonoTime> {
    if (fail) return os_error(EINVAL);
    return MonoTime{5, 0};
  };
  auto flag = make_cancel_flag();
  auto other = JobClock::make(failing, flag).value();
  fail = true;
  EXPECT_EQ(job_time_remaining(*other, 45).error().code, "einval");
  // A cancelled job reports the cancellation before the clock is read.
  flag->store(true);
  auto cancelled = job_time_remaining(*other, 45);
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().category, ErrorCategory::kInterrupted);
  // Making a clock whose first read fails makes nothing.
  EXPECT_EQ(JobClock::make(failing, make_cancel_flag()).error().code, "einval");
}

TEST(BundleJobClock, ScopeStartsOneJob) {
  StartScope scope;
  EXPECT_EQ(scope.state(), StartScope::State::kFresh);
  EXPECT_TRUE(scope.claim());
  EXPECT_FALSE(scope.claim());
  scope.close();
  EXPECT_EQ(scope.state(), StartScope::State::kClosed);
  StartScope closed;
  closed.close();
  EXPECT_FALSE(closed.claim());
}

TEST(BundleGuardedLock, BreaksForGoodWhenAThreadUnwindsHoldingIt) {
  internal::Guarded<int> value(1);
  {
    auto held = value.lock(ErrorCategory::kOther);
    ASSERT_TRUE(held.ok());
    **held = 2;
  }
  std::thread faulty([&] {
    try {
      auto held = value.lock(ErrorCategory::kOther);
      **held = 3;
      throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
  });
  vx::testing::join_within_limit(faulty, "the faulting thread");
  for (auto category : {ErrorCategory::kOther, ErrorCategory::kInvalidData}) {
    auto refused = value.lock(category);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "task_lock");
    EXPECT_EQ(refused.error().category, category);
  }
}

}  // namespace
}  // namespace vx::diagnostics::bundle
