/*
 * Gives the lowercase text of a queue-full behavior; any value other than DROP reads as block.
 */
#include "quorvane_protocol/task/thread_pool_executor_limited_deque.h"

namespace quorvane_protocol::task {

std::string_view queue_full_behavior_value(QueueFullBehavior behavior) noexcept {
  return behavior == QueueFullBehavior::DROP ? "drop" : "block";
}

}  // namespace quorvane_protocol::task
