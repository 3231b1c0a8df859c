/*
 * Computes the override-dependent part of the timing budget and caches it for the process.
 * compute_timing_budget parses the optional override, derives the single-item wait from it and
 * runs the ordered consistency checks, throwing at the first failure. timing_budget runs it once
 * from the environment and keeps either the budget or the captured error, so every later call
 * returns that budget or rethrows that same error.
 */
#include "quorvane_protocol/utils/constants.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <variant>

#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::utils {

namespace {

// Read once per process, on the first use of the budget.
constexpr EnvironmentVariable kTimeBetweenStreamRequests{"QUORVANE_TIME_BETWEEN_STREAM_REQUESTS"};

// The upper bound is kMaxTimeBetweenStreamRequests, 1800 - 3 - 1 = 1796 with the shown constants.
std::string takes() {
  return "a whole number from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
         std::to_string(kMaxTimeBetweenStreamRequests);
}

}  // namespace

TimingBudget compute_timing_budget(std::optional<std::string_view> override_text) {
  int between = 60;
  if (override_text) {
    const std::optional<int64_t> value =
        read_integer(*override_text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (!value) throw runtime::ValueError(invalid_value_text(kTimeBetweenStreamRequests.name, *override_text, takes()));
    between = static_cast<int>(*value);
  }
  // Only an override can fail a check: its error names it, its value and what it takes.
  const auto check = [&override_text](bool holds, const char* message) {
    if (holds) return;
    if (!override_text) throw runtime::AssertionError(message);
    throw runtime::AssertionError(invalid_value_text(kTimeBetweenStreamRequests.name, *override_text, takes()) +
                                  " (" + message + ")");
  };
  // Computed wide: an override near the integer limit must fail the checks, not overflow.
  const std::int64_t single_wait =
      std::max<std::int64_t>(XREAD_DURATION + 3, std::int64_t{between} + 3);

  check(between < single_wait, "Stream request too slow [1]");
  check(XREAD_DURATION < single_wait, "Buffer wait too short [2]");
  check(single_wait < TOTAL_BUFFER_EXECUTION_SECONDS, "Buffer waiting too long [3]");
  // Example: override 60 gives single_wait max(43, 63) = 63, which passes; override 1797 gives
  // 1800, and 1800 < 1800 fails here.
  check(single_wait < MAX_MODEL_EXECUTION_SECONDS, "Buffer waits too long [4]");
  // These compare constants only; with the shown values they hold (1800 < 1840, 1800 <= 1800, 1840
  // <= 1840, 1845 <= 1845).
  check(MAX_MODEL_EXECUTION_SECONDS < TOTAL_BUFFER_EXECUTION_SECONDS, "Model execution too long [5]");
  check(MAX_MODEL_EXECUTION_SECONDS <=
            REQUEST_STREAM_TOTAL_TIMEOUT - XREAD_DURATION - RUNNER_RESPONSE_BUFFER,
        "Model execution too long [6]");
  check(TOTAL_BUFFER_EXECUTION_SECONDS <= REQUEST_STREAM_TOTAL_TIMEOUT - RUNNER_RESPONSE_BUFFER,
        "Buffer execution too long [7]");
  check(REQUEST_STREAM_TOTAL_TIMEOUT <= SERVER_TIMEOUT - RUNNER_RESPONSE_BUFFER,
        "Total timeout too long [7]");
  return TimingBudget{between, static_cast<int>(single_wait)};
}

const TimingBudget& timing_budget() {
  // Catching inside the initialiser lets the static finish initialising; an escaping exception
  // would leave it uninitialised and rerun the read on the next call.
  static const std::variant<TimingBudget, std::exception_ptr> loaded =
      []() -> std::variant<TimingBudget, std::exception_ptr> {
    try {
      const std::optional<std::string> text = environment_value(kTimeBetweenStreamRequests);
      return compute_timing_budget(text ? std::optional<std::string_view>(*text) : std::nullopt);
    } catch (...) {
      return std::current_exception();
    }
  }();
  if (const auto* error = std::get_if<std::exception_ptr>(&loaded)) std::rethrow_exception(*error);
  return std::get<TimingBudget>(loaded);
}

}  // namespace quorvane_protocol::utils
