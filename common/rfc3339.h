#pragma once
// RFC 3339 date-time texts ("2024-01-01T00:00:00Z", "2024-02-29T23:59:60.5+08:00"):
// full date, "T" (either case), full time with optional fraction, and an
// offset "Z" (either case) or +hh:mm / -hh:mm. Days are checked against
// their month, leap years included.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

bool is_rfc3339_date_time(std::string_view text);

// "2024-06-11T10:00:00.123Z", or with an offset the local time there and
// "+08:00" / "-01:30"; milliseconds always, rounded down.
std::string format_rfc3339_millis(std::chrono::system_clock::time_point time,
                                  std::optional<int> offset_minutes = std::nullopt);

}  // namespace vx
