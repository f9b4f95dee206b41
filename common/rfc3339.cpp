#include "common/rfc3339.h"

#include <cstddef>
#include <cstdio>
#include <ctime>

namespace vx {

namespace {

// `count` digits at `pos` as a number; -1 when any is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
  // YYYY-MM-DDThh:mm:ss = 19 bytes, then [.d+] and the offset.
  if (t.size() < 20) return false;
  const int year = digits(t, 0, 4);
  const int month = digits(t, 5, 2);
  const int day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2);
  const int minute = digits(t, 14, 2);
  const int second = digits(t, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return false;
  }
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return false;
  if (day > days_in_month(year, month)) return false;
  std::size_t pos = 19;
  if (t[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == first) return false;
  }
  if (pos >= t.size()) return false;
  if (t[pos] == 'Z' || t[pos] == 'z') return pos + 1 == t.size();
  if (t[pos] != '+' && t[pos] != '-') return false;
  if (t.size() != pos + 6 || t[pos + 3] != ':') return false;
  const int offset_hour = digits(t, pos + 1, 2);
  const int offset_minute = digits(t, pos + 4, 2);
  return offset_hour >= 0 && offset_hour <= 23 && offset_minute >= 0 && offset_minute <= 59;
}

std::string format_rfc3339_millis(std::chrono::system_clock::time_point time, std::optional<int> offset_minutes) {
  using namespace std::chrono;
  const auto shifted = time + minutes(offset_minutes.value_or(0));
  const auto since = shifted.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[80];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string out(text, static_cast<std::size_t>(n));
  if (!offset_minutes) return out + "Z";
  const int offset = *offset_minutes < 0 ? -*offset_minutes : *offset_minutes;
  n = std::snprintf(text, sizeof text, "%c%02d:%02d", *offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return out + std::string(text, static_cast<std::size_t>(n));
}

}  // namespace vx
