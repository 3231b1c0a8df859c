// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read of a redaction: the steps it takes (steps.h), through the same code the product
// runs. Included by tests only.
#pragma once

#include <string>
#include <string_view>

#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/redaction/steps.h"

namespace quorvane_protocol::redaction {

struct RedactorTesting {
  // As redactor(text), redact_text(text) and redact_value(value), adding their steps to `steps`.
  static std::string redact(const Redactor& redactor, std::string_view text, Steps& steps) {
    return redactor.redact(text, scanner::Reading::kText, steps);
  }
  static std::string redact_text(std::string_view text, Steps& steps) {
    return Redactor().redact(text, scanner::Reading::kText, steps);
  }
  static std::string redact_value(std::string_view value, Steps& steps) {
    return Redactor().redact(value, scanner::Reading::kWholeUrl, steps);
  }
};

}  // namespace quorvane_protocol::redaction
