// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Which task a work item belongs to: auto-annotation work items carry their task's id in their own
// id. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_protocol::task {

// The task id inside a work item id "task-<task id>[-<more>]": the text after "task-" up to the
// next "-". Returns a non-empty id. Throws ValueError "item_id for auto annotation task must start
// with 'task-'." or "Invalid format for auto annotation task item id '<item_id>'; missing task ID."
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

}  // namespace quorvane_protocol::task
