// The three probe flags: liveness, readiness and startup, one value each for the whole process.
//
// Writers: constructing a runner clears all three, with a warning for each one that was set; every
// admitted polling iteration sets is_alive before it opens its work call, and the runner's stop and
// force_stop clear it; only the embedding program sets is_ready and is_startup, after it has
// constructed its runner. Readers: the probe request handler, which answers each probe
// from its flag, and the runner's admission check (is_ready). Each flag is one atomic boolean, read
// and written whole from any thread without a lock; no ordering with other data is implied.
//
// The flags are static members, never per object: the probe handler and the runner derive from
// this struct only to name them, so HealthProbeRequestHandler::is_ready, BaseRunner::is_ready and
// ProbeFlags::is_ready are one and the same flag.
#pragma once

#include <atomic>

namespace quorvane_protocol::health {

struct ProbeFlags {
  static inline std::atomic<bool> is_ready{false};    // answered on "/healthz/readiness"
  static inline std::atomic<bool> is_alive{false};    // answered on "/healthz/liveness"
  static inline std::atomic<bool> is_startup{false};  // answered on "/healthz/startup"
};

}  // namespace quorvane_protocol::health
