/*
 * Checks that the conversions and additions of saturating_time.h stop at the target's limits
 * instead of wrapping. The first test compares plain counts from a table; the second adds spans to
 * clock time points near both ends of their range.
 */
#include "common/saturating_time.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

// Each conversion at the last value that fits, the first that does not and
// the largest there is; a truncation toward zero as duration_cast does.
TEST(SaturatingTime, CountsSaturateAtTheLastValueTheTargetHolds) {
  // Both sides are bare 64-bit counts, so rows whose results are in different units can share the
  // table.
  struct Case {
    const char* name;
    std::int64_t got;
    std::int64_t want;
  };
  // The limit is 2^63 - 1 = 9'223'372'036'854'775'807. In nanoseconds 9'223'372'036'854 ms ends in
  // 854'000'000 and fits; one more ends in 855'000'000 and does not. In "timespec sum past ns"
  // each part fits by itself, but they add up to 2^63, one too many, so that row tests the clamp
  // on the sum.
  const Case cases[] = {
      {"ms that fit", saturating_milliseconds(9'223'372'036'854).count(), 9'223'372'036'854'000'000},
      {"ms one past", saturating_milliseconds(9'223'372'036'855).count(), kI64Max},
      {"ms largest", saturating_milliseconds(kU64Max).count(), kI64Max},
      {"ms as ms largest", saturating_milliseconds<milliseconds>(kU64Max).count(), kI64Max},
      {"ms as ms past 2^63", saturating_milliseconds<milliseconds>(9'223'372'036'854'775'808u).count(), kI64Max},
      {"s that fit", saturating_seconds(9'223'372'036).count(), 9'223'372'036'000'000'000},
      {"s one past", saturating_seconds(9'223'372'037).count(), kI64Max},
      {"s largest as ms", saturating_seconds<milliseconds>(kU64Max).count(), kI64Max},
      {"ns to ms truncates", saturating_duration_cast<milliseconds>(nanoseconds(-1'999'999)).count(), -1},
      {"min ns to s", saturating_duration_cast<seconds>(nanoseconds::min()).count(), -9'223'372'036},
      {"min s to ns", saturating_duration_cast<nanoseconds>(seconds::min()).count(), kI64Min},
      {"timespec", saturating_timespec<nanoseconds>(1, 999'999'999).count(), 1'999'999'999},
      {"timespec past ns", saturating_timespec<nanoseconds>(13'569'465'600, 0).count(), kI64Max},
      {"timespec sum past ns", saturating_timespec<nanoseconds>(9'223'372'036, 854'775'808).count(), kI64Max},
      {"timespec before 1970", saturating_timespec<nanoseconds>(-13'569'465'600, 0).count(), kI64Min},
      {"timespec in 100 ns", saturating_timespec<duration<std::int64_t, std::ratio<1, 10'000'000>>>(13'569'465'600, 250)
                                 .count(),
       135'694'656'000'000'002},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SaturatingTime, TimePointsStopAtTheClocksEnds) {
  using Point = steady_clock::time_point;
  const Point day{hours(24)};
  EXPECT_EQ(saturating_time_add(day, milliseconds(1500)), day + milliseconds(1500));
  EXPECT_EQ(saturating_time_add(day, saturating_milliseconds(kU64Max)), Point::max());
  // The span is exactly what is left above `day`, so the sum reaches the maximum without clamping;
  // the next line, one nanosecond shorter, shows that values just below the end are left as they
  // are.
  EXPECT_EQ(saturating_time_add(day, nanoseconds::max() - hours(24)), Point::max());
  EXPECT_EQ(saturating_time_add(day, nanoseconds::max() - hours(24) - nanoseconds(1)), Point::max() - nanoseconds(1));
  EXPECT_EQ(saturating_time_add(Point::min() + hours(1), -hours(2)), Point::min());
  // Starting at the end is no special case: a negative span moves back from it by the full hour.
  EXPECT_EQ(saturating_time_add(Point::max(), -hours(1)), Point::max() - hours(1));
  using Wall = system_clock::time_point;
  EXPECT_EQ(saturating_time_add(Wall{}, seconds(kI64Max)), Wall::max());
}

}  // namespace
}  // namespace vx
