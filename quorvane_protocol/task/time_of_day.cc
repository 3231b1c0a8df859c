/*
 * Daily-range arithmetic on seconds since midnight. Each function turns its TimeOfDay fields into
 * a double through time_of_day_to_seconds, so the range test and the wait compare plain numbers.
 * The wait runs the range test first and measures to the range's start only when the range is
 * inactive.
 */
#include "quorvane_protocol/task/time_of_day.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvane_protocol::task {

using quorvane::api::TimeOfDay;
using quorvane::api::TimeOfDayRange;

double time_of_day_to_seconds(const TimeOfDay& tod) {
  const int64_t whole = int64_t{tod.hours()} * 3600 + int64_t{tod.minutes()} * 60 + tod.seconds();
  return static_cast<double>(whole) + tod.nanos() / 1000000000.0;
}

TimeOfDay time_of_day_at(TimePoint time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::hh_mm_ss<Duration> clock(time - day);
  TimeOfDay tod;
  tod.set_hours(static_cast<int32_t>(clock.hours().count()));
  tod.set_minutes(static_cast<int32_t>(clock.minutes().count()));
  tod.set_seconds(static_cast<int32_t>(clock.seconds().count()));
  // subseconds() counts microseconds because Duration is microseconds, so 0.25 s reads 250000 and
  // is stored as 250000000 nanos.
  tod.set_nanos(static_cast<int32_t>(clock.subseconds().count() * 1000));
  return tod;
}

bool is_time_of_day_range_active_at(const TimeOfDayRange* range, const TimeOfDay& at) {
  if (range == nullptr) return true;
  const double start_s = time_of_day_to_seconds(range->start());
  const double end_s = time_of_day_to_seconds(range->end());
  if (start_s == 0.0 && end_s == 0.0) return true;
  const double at_s = time_of_day_to_seconds(at);
  auto after_start = [&](double t) { return range->is_start_inclusive() ? t >= start_s : t > start_s; };
  auto before_end = [&](double t) { return range->is_end_inclusive() ? t <= end_s : t < end_s; };
  if (start_s <= end_s) return after_start(at_s) && before_end(at_s);
  // Wrapped range, so either side suffices: for 22:00–06:00 (start 79200, end 21600), 23:00
  // (82800) is after the start and is active, while 12:00 (43200) meets neither test.
  return after_start(at_s) || before_end(at_s);
}

Duration time_until_time_of_day_range_active(const TimeOfDayRange& range, const TimeOfDay& now) {
  if (is_time_of_day_range_active_at(&range, now)) return Duration::zero();
  const double start_s = time_of_day_to_seconds(range.start());
  const double current_s = time_of_day_to_seconds(now);
  // Past the start means the next start is tomorrow: start 08:00 (28800) and now 20:00 (72000)
  // give 86400 - 72000 + 28800 = 43200 s, twelve hours.
  const double wait_s =
      current_s <= start_s ? start_s - current_s : static_cast<double>(kSecondsInDay) - current_s + start_s;
  // nearbyint rounds a half to the even neighbour under the default rounding mode.
  return Duration(static_cast<int64_t>(std::nearbyint(wait_s * 1e6)));
}

}  // namespace quorvane_protocol::task

namespace quorvane_protocol::task {

std::string _format_time_of_day(const quorvane::api::TimeOfDay& tod) {
  std::string text = std::to_string(tod.hours()) + ":" + fmt::format("{:02d}", tod.minutes());
  if (tod.seconds() != 0 || tod.nanos() != 0) text += fmt::format(":{:02d}", tod.seconds());
  if (tod.nanos() != 0) {
    std::string nanos = fmt::format("{:09d}", tod.nanos());
    // Cuts after the last nonzero digit, so 500000000 becomes "5" and 120 becomes "00000012".
    nanos.erase(nanos.find_last_not_of('0') + 1);
    text += "." + nanos;
  }
  return text;
}

}  // namespace quorvane_protocol::task
