// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Time values of the auto-annotation support: durations and UTC points in time at microsecond
// resolution, and the clocks that the support classes read (injected so tests drive time).
#pragma once

#include <chrono>
#include <functional>
#include <limits>

namespace quorvane_protocol::task {

// A signed duration (frame times, delays, latencies, waits).
using Duration = std::chrono::microseconds;
// A point in time in UTC.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Reads the UTC wall clock. Must be safe to call from any thread.
using WallClock = std::function<TimePoint()>;
// Reads a monotonic clock as the time since its origin. Must be safe to call from any thread.
using MonotonicClock = std::function<Duration()>;

// The system's UTC wall clock, cut to microseconds.
inline TimePoint utc_now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

// `d` as a duration of the waiting clocks (nanoseconds), saturated at their range: a setting of
// years must wait for years, not wrap around into a negative wait that returns at once.
inline std::chrono::nanoseconds to_clock_duration(Duration d) {
  using Ns = std::chrono::nanoseconds;
  constexpr auto kMax = std::chrono::duration_cast<Duration>(Ns::max());
  constexpr auto kMin = std::chrono::duration_cast<Duration>(Ns::min());
  if (d >= kMax) return Ns::max();
  if (d <= kMin) return Ns::min();
  return std::chrono::duration_cast<Ns>(d);
}

// The steady clock, cut to microseconds.
inline Duration monotonic_now() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace quorvane_protocol::task
