// Placeholder body of the control connection's loop; the work loop replaces it.
#include "quorvane_protocol/base_runner.h"

namespace quorvane_protocol {

void BaseRunner::_run_control_connection() {}

}  // namespace quorvane_protocol
