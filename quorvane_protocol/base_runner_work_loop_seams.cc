// Placeholder bodies of the two loops that start() runs; the work loop replaces them.
#include "quorvane_protocol/base_runner.h"

namespace quorvane_protocol {

void BaseRunner::_long_poll_loop() {
  throw runtime::NotImplementedError("_long_poll_loop() not implemented");
}

void BaseRunner::_run_control_connection() {}

}  // namespace quorvane_protocol
