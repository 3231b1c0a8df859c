// The package entry: what a model author's program includes. It exports exactly four names, in
// this order: the runner base class and the three operations of the item context and abort path.
// Every other public facility is reached through its own header: the health probes through
// health/health.h, the gRPC server class through utils/grpc_server.h and the stream wrappers
// through utils/buffered_stream.h.
#pragma once

#include <array>
#include <string_view>

#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol {

// The package's public names, in order.
inline constexpr std::array<std::string_view, 4> kPublicNames = {
    "BaseRunner", "get_item_id", "register_item_abort_callback", "shutdown_abort_executor"};

}  // namespace quorvane_protocol
