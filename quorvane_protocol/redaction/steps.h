// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The count of elementary steps a redaction takes: one for each byte or symbol it looks at, each
// comparison of a matcher node's children and each step back along a failure link.
//
// The redaction's cost contract (time linear in the text, whatever its content) is tested by this
// count, which is deterministic where a time is not. The product only adds to it (one add per step,
// on a counter that lives on the caller's stack) and never reads it; tests read it through
// redactor_testing.h. Not shared between threads: each call has its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane_protocol::redaction {

struct Steps {
  std::uint64_t count = 0;

  void add(std::size_t n) noexcept { count += n; }
};

}  // namespace quorvane_protocol::redaction
