// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Random version-4 UUIDs written as 32 lower-case hexadecimal digits without hyphens, the form the
// platform uses for replica and request ids.
#pragma once

#include <string>

namespace quorvane_protocol::runtime {

// A fresh random version-4 UUID as 32 lower-case hex digits. Safe to call from any thread; each
// thread draws from its own generator seeded from std::random_device.
std::string uuid4_hex();

}  // namespace quorvane_protocol::runtime
