// The rule that ties a work item to an auto-annotation task: such an item's id is "task-" followed by
// the task id, optionally followed by "-" and further text.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_protocol {

// The task id inside `item_id` ("task-abc-1" → "abc"). Throws runtime::ValueError "item_id for auto
// annotation task must start with 'task-'." when the id does not begin with "task-", and "Invalid
// format for auto annotation task item id '<item_id>'; missing task ID." when the task id is empty.
// Pure; safe from any thread.
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

}  // namespace quorvane_protocol
