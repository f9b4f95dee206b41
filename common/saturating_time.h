#pragma once
// Times taken from outside the code (a stored file, the bundle, a server, a
// file's own times) become the clocks' durations and time points here. The
// steady clock counts nanoseconds in 64 bits, about 292 years: a value past
// what the target holds saturates at its largest (or smallest) value, so a
// huge wait stays a huge wait instead of wrapping into one that ends at once.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace vx {

namespace detail {
// Wide enough for any 64-bit count times any ratio of the standard units.
__extension__ typedef __int128 SaturatingWide;

template <class To>
constexpr To clamp_to_duration(SaturatingWide count) {
  using Rep = typename To::rep;
  constexpr SaturatingWide kHigh = std::numeric_limits<Rep>::max();
  constexpr SaturatingWide kLow = std::numeric_limits<Rep>::lowest();
  return To(static_cast<Rep>(count > kHigh ? kHigh : count < kLow ? kLow : count));
}
}  // namespace detail

// `span` in To's unit, truncated toward zero as std::chrono::duration_cast
// does, at To::max() or To::min() when it does not fit. Integral counts only.
template <class To, class Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> span) {
  static_assert(std::is_integral_v<Rep> && std::is_integral_v<typename To::rep>, "integral counts only");
  using Ratio = std::ratio_divide<Period, typename To::period>;
  static_assert(Ratio::num <= 1'000'000'000'000'000'000 && Ratio::den <= 1'000'000'000'000'000'000);
  return detail::clamp_to_duration<To>(static_cast<detail::SaturatingWide>(span.count()) * Ratio::num / Ratio::den);
}

// A count of milliseconds or seconds from outside as To.
template <class To = std::chrono::nanoseconds>
constexpr To saturating_milliseconds(std::uint64_t count) {
  return saturating_duration_cast<To>(std::chrono::duration<std::uint64_t, std::milli>(count));
}
template <class To = std::chrono::nanoseconds>
constexpr To saturating_seconds(std::uint64_t count) {
  return saturating_duration_cast<To>(std::chrono::duration<std::uint64_t>(count));
}

// Milliseconds as the steady clock holds them, in whole milliseconds: for a
// value in milliseconds that later code turns into the clock's nanoseconds.
constexpr std::chrono::milliseconds clock_milliseconds(std::uint64_t count) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(saturating_milliseconds(count));
}

// Whole seconds and nanoseconds (a timespec, a file's modification time) as
// one To: each part converted as saturating_duration_cast does, the sum
// saturating too.
template <class To>
constexpr To saturating_timespec(std::int64_t seconds, std::int64_t nanos) {
  const To whole = saturating_duration_cast<To>(std::chrono::seconds(seconds));
  const To part = saturating_duration_cast<To>(std::chrono::nanoseconds(nanos));
  return detail::clamp_to_duration<To>(static_cast<detail::SaturatingWide>(whole.count()) + part.count());
}

// `at` + `span`, at the clock's largest or smallest time when that does not fit.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_time_add(std::chrono::time_point<Clock, Dur> at,
                                                                  std::chrono::duration<Rep, Period> span) {
  using Point = std::chrono::time_point<Clock, Dur>;
  return Point(detail::clamp_to_duration<Dur>(static_cast<detail::SaturatingWide>(at.time_since_epoch().count()) +
                                              saturating_duration_cast<Dur>(span).count()));
}

}  // namespace vx
