#include "diagnostics/sources/rfc3339.h"

#include <array>

namespace vx::diagnostics::sources {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;
// 0000-01-01 and 9999-12-31 as days since 1970-01-01.
constexpr std::int64_t kFirstDay = -719528;
constexpr std::int64_t kLastDay = 2932896;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2 ? 1 : 0;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The instant of a date-time text; `leap` tells a second of 60, whose
// instant is the one after the minute's 59th second (the count since 1970
// has no leap seconds).
std::optional<std::int64_t> parse_instant(std::string_view t, Rfc3339Form form, bool& leap) {
  const bool record = form == Rfc3339Form::kRecordValue;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day)) {
    return std::nullopt;
  }
  if (t[10] != 'T' && t[10] != 't' && (!record || t[10] != ' ')) return std::nullopt;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // RFC 3339 takes a second of 60 at the end of any minute: which minutes
  // had one is not the text's to tell.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  leap = second == 60;
  std::size_t pos = 19;
  int millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (pos - start < 3) millis = millis * 10 + (t[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
  }
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (t[pos] == 'Z' || (record && t[pos] == 'z')) {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t ms = days * kMsPerDay + ((hour * 60 + minute) * 60 + second) * 1000LL + millis -
                          offset_minutes * 60000;
  // A leap second lies in the range by the second it follows.
  const std::int64_t placed = leap ? ms - 1000 : ms;
  if (placed < kFirstDay * kMsPerDay || placed >= (kLastDay + 1) * kMsPerDay) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text, Rfc3339Form form) {
  bool leap = false;
  return parse_instant(text, form, leap);
}

std::optional<std::string> utc_form_of_rfc3339(std::string_view text) {
  bool leap = false;
  auto instant = parse_instant(text, Rfc3339Form::kRecordValue, leap);
  if (!instant) return std::nullopt;
  auto written = format_utc_ms(leap ? *instant - 1000 : *instant);
  // The offset moves whole minutes, so the second after "59" is the leap one.
  if (written && leap) written->replace(17, 2, "60");
  return written;
}

std::optional<std::string> format_utc_ms(std::int64_t unix_ms) {
  if (unix_ms < kFirstDay * kMsPerDay || unix_ms >= (kLastDay + 1) * kMsPerDay) return std::nullopt;
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t rest = unix_ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  std::int64_t y = 0;
  int m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto ms = static_cast<int>(rest % 1000);
  const auto secs = static_cast<int>(rest / 1000);
  // Every field has its fixed width (the year is within 0000 to 9999): the
  // digits go straight into place, as a formatted print costs many times more
  // for each of the records that carry a time.
  std::string out = "0000-00-00T00:00:00.000Z";
  auto put = [&out](std::size_t end, int value) {
    for (std::size_t at = end; value != 0; value /= 10) out[--at] = static_cast<char>('0' + value % 10);
  };
  put(4, static_cast<int>(y));
  put(7, m);
  put(10, d);
  put(13, secs / 3600);
  put(16, (secs / 60) % 60);
  put(19, secs % 60);
  put(23, ms);
  return out;
}

}  // namespace vx::diagnostics::sources
