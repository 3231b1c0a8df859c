#include "quorvane_protocol/health/health.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace quorvane_protocol::utils {

bool compute_extra_logs(std::optional<std::string_view> value) {
  std::string lowered(value.value_or("false"));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "true" || lowered == "1" || lowered == "yes";
}

bool health_extra_logs() {
  static const bool on = [] {
    const char* value = std::getenv("EXTRA_LOGS");
    return compute_extra_logs(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return on;
}

}  // namespace quorvane_protocol::utils
