#pragma once
// When a collector of the kit (the inventory, the snapshot) looked, as the
// UTC text its documents carry.

#include <cstdio>
#include <ctime>
#include <string>

namespace vx::diagnostics::kit::internal {

// "YYYY-MM-DDTHH:MM:SSZ" of the wall clock now.
inline std::string observed_at_text() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(utc.tm_year + 1900),
                static_cast<unsigned>(utc.tm_mon + 1), static_cast<unsigned>(utc.tm_mday),
                static_cast<unsigned>(utc.tm_hour), static_cast<unsigned>(utc.tm_min),
                static_cast<unsigned>(utc.tm_sec));
  return text;
}

}  // namespace vx::diagnostics::kit::internal
