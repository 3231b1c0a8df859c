// Item ids that no other test of the process has used. Aborted ids stay recorded process-wide, so a
// test that runs again, or after another, must not meet an id it or another test recorded before.
#pragma once

#include <string>

namespace quorvane_protocol::testing {

// `prefix` + "-" + a number no earlier call returned. Safe from any thread.
std::string fresh_id(const std::string& prefix);

}  // namespace quorvane_protocol::testing
