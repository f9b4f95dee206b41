#pragma once
// RFC 3339 date-times as the diagnostics records carry them: a date, "T",
// "t" or a space, a time of day with an optional fraction, and "Z", "z" or
// a numeric offset. Instants are milliseconds since 1970 (UTC); the written
// form is the UTC time with exactly three fraction digits and "Z".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::diagnostics::sources {

// Which spellings a date-time may take: the records' values take every one
// above; the timestamp that opens a legacy log line is one piece of the
// line, so "T" or "t" separates its date and time, and its zone is "Z" or a
// numeric offset.
enum class Rfc3339Form { kRecordValue, kLegacyLine };

// The instant, or nothing when the text is not such a date-time, names a
// day or time that does not exist, or lies outside the years 0000 to 9999
// once turned to UTC. Fraction digits beyond the milliseconds are dropped.
// A second of 60 (a leap second, at the end of any minute) is the instant
// after the minute's 59th second: the count since 1970 has no leap seconds.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text, Rfc3339Form form = Rfc3339Form::kRecordValue);

// A record value's date-time as the same instant in UTC,
// "YYYY-MM-DDTHH:MM:SS.mmmZ", a leap second kept as ":60"; nothing when
// parse_rfc3339_ms refuses the text.
std::optional<std::string> utc_form_of_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; nothing outside the years 0000 to 9999.
std::optional<std::string> format_utc_ms(std::int64_t unix_ms);

}  // namespace vx::diagnostics::sources
