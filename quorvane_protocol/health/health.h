// Health probes for the orchestrator: liveness, readiness and startup, each answered over HTTP from
// one process-wide flag. The header an embedding program includes: the flags (probe_flags.h), the
// request handler (probe_http.h) and the server (probe_server.h), and the switch for the request
// log below.
#pragma once

#include <optional>
#include <string_view>

#include "quorvane_protocol/health/probe_flags.h"
#include "quorvane_protocol/health/probe_http.h"
#include "quorvane_protocol/health/probe_server.h"

namespace quorvane_protocol::health {

// EXTRA_LOGS as the probe server read it on first use (its request log): on when the lower-cased value is "true", "1" or
// "yes" (unset counts as "false"); a value neither on nor plainly off is warned about once per
// process (utils::read_flag_setting). Later changes of the environment have no effect. Thread-safe.
bool health_extra_logs();

}  // namespace quorvane_protocol::health

// The names under which a model author's program reaches the probes: the handler with its
// process-wide flags, the server's start and whether a server runs.
namespace quorvane_protocol::utils {
using health::HealthProbeRequestHandler;
using health::is_server_running;
using health::start_health_server_thread;
}  // namespace quorvane_protocol::utils
