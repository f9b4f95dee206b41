/*
 * Runs is_rfc3339_date_time over a table of texts that have to pass and texts that have to fail.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Rfc3339, DateTimeTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The 29 February rows pin the century rule: 2000 divides by 400 and is a leap year, 1900
  // divides by 100 but not by 400 and is none. Second 60 passes, as a leap second; 61 fails.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", true},
      {"2024-01-01t00:00:00z", true},
      {"2024-01-01T00:00:00.123456789+08:00", true},
      {"2024-02-29T23:59:60-00:30", true},
      {"2000-02-29T00:00:00Z", true},
      {"2024-01-01 00:00:00", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00", false},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-01T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:61Z", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00+0800", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+08:60", false},
      {"2024-01-01T00:00:00Z ", false},
      {"+024-01-01T00:00:00Z", false},
      {"2024-1-01T00:00:00Z", false},
      {"", false},
  };
  // The text goes into the message because a failing row would otherwise show two booleans.
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vx
