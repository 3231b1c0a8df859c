/*
 * Names the queue-full behavior as setting text and writes a thread's uncaught exception, with its
 * name and trace, to stderr.
 */
#include "quorvane_protocol/utils/thread_pool_executor_limited_deque.h"

#include <cstdio>
#include <string>

#include "quorvane_protocol/runtime/thread_name.h"

namespace quorvane_protocol::utils {

std::string_view queue_full_behavior_value(QueueFullBehavior behavior) noexcept {
  // Any value other than DROP reads as "block".
  return behavior == QueueFullBehavior::DROP ? "drop" : "block";
}

namespace detail {

void report_thread_exception(std::exception_ptr error) noexcept {
  try {
    const std::string text = "Exception in thread " + runtime::current_thread_name() + ":\n" +
                             runtime::format_trace(error) + "\n";
    std::fputs(text.c_str(), stderr);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace quorvane_protocol::utils
