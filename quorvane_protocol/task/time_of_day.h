// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Daily schedules in UTC: time-of-day arithmetic, the range test (ranges may wrap past midnight),
// the wait until a range becomes active, and a time of day as the task's notices write it. A day
// has exactly 86400 seconds: no dates, no other time zones, no leap seconds. Every function here is
// pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "quorvane/api/auto_annotation.pb.h"
#include "quorvane_protocol/task/time_types.h"

namespace quorvane_protocol::task {

inline constexpr int64_t kSecondsInDay = 86400;

// Seconds since midnight: the whole fields summed exactly, plus nanos as a fraction. Fields are not
// validated (hours 24 gives 86400; negative fields subtract).
double time_of_day_to_seconds(const quorvane::api::TimeOfDay& tod);

// The UTC time of day of `time`, with nanos holding its microseconds times 1000.
quorvane::api::TimeOfDay time_of_day_at(TimePoint time);

// Whether `at` lies in `range`. A null range, and a range whose start and end are both 00:00:00
// (as an unset range reads), is active at every instant whatever its inclusive flags say. A range
// whose start lies after its end wraps past midnight.
bool is_time_of_day_range_active_at(const quorvane::api::TimeOfDayRange* range,
                                    const quorvane::api::TimeOfDay& at);

// Zero when `range` is active at `now`; otherwise the time until its start (today or tomorrow),
// rounded to the nearest microsecond.
Duration time_until_time_of_day_range_active(const quorvane::api::TimeOfDayRange& range,
                                             const quorvane::api::TimeOfDay& now);

}  // namespace quorvane_protocol::task

namespace quorvane_protocol::task {

// "7:05", "7:05:03", "18:00:00.5", "9:30:00.00000012": hours, two-digit minutes, and seconds and
// nanos (trailing zeros removed) only when they are not zero.
std::string _format_time_of_day(const quorvane::api::TimeOfDay& tod);

}  // namespace quorvane_protocol::task
