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

// An optionally signed run of decimal digits with blanks around it, nothing else.
int parse_override(std::string_view text) {
  return static_cast<int>(read_integer_setting(kTimeBetweenStreamRequestsVariable, text,
                                               std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void check(bool holds, const char* message) {
  if (!holds) throw runtime::AssertionError(message);
}

}  // namespace

TimingBudget compute_timing_budget(std::optional<std::string_view> override_text) {
  const int between = override_text ? parse_override(*override_text) : 60;
  // Computed wide: an override near the integer limit must fail the checks, not overflow.
  const std::int64_t single_wait =
      std::max<std::int64_t>(XREAD_DURATION + 3, std::int64_t{between} + 3);

  check(between < single_wait, "Stream request too slow [1]");
  check(XREAD_DURATION < single_wait, "Buffer wait too short [2]");
  check(single_wait < TOTAL_BUFFER_EXECUTION_SECONDS, "Buffer waiting too long [3]");
  check(single_wait < MAX_MODEL_EXECUTION_SECONDS, "Buffer waits too long [4]");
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
  static const std::variant<TimingBudget, std::exception_ptr> loaded =
      []() -> std::variant<TimingBudget, std::exception_ptr> {
    try {
      const std::optional<std::string> text = environment_value(kTimeBetweenStreamRequestsVariable);
      return compute_timing_budget(text ? std::optional<std::string_view>(*text) : std::nullopt);
    } catch (...) {
      return std::current_exception();
    }
  }();
  if (const auto* error = std::get_if<std::exception_ptr>(&loaded)) std::rethrow_exception(*error);
  return std::get<TimingBudget>(loaded);
}

}  // namespace quorvane_protocol::utils
