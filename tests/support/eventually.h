// Waiting in tests for something that another thread makes true.
#pragma once

#include <chrono>
#include <functional>

namespace quorvane_protocol::testing {

// Polls `condition` every millisecond until it holds; false after `limit`. The limit only ends a
// test whose condition never comes true: nothing is timed by it.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorvane_protocol::testing
