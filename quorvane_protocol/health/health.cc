/*
 * Reads the extra-logs setting once, on the first call, into a function-local static whose
 * initialisation is thread-safe; every later call returns that first result.
 */
#include "quorvane_protocol/health/health.h"

#include <string>

#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::health {

using utils::kExtraLogs;

bool health_extra_logs() {
  static const bool on = [] {
    const std::optional<std::string> value = utils::environment_value(kExtraLogs.variable);
    return utils::read_flag_setting(kExtraLogs, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return on;
}

}  // namespace quorvane_protocol::health
