/*
 * Pulls the task id out of an auto-annotation work item id by checking the "task-" prefix and
 * cutting at the next hyphen, throwing ValueError when the prefix is missing or the id is empty.
 */
#include "quorvane_protocol/task/item_id.h"

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane_protocol::task {

std::string extract_task_id_from_runner_item_id(std::string_view item_id) {
  constexpr std::string_view kPrefix = "task-";
  if (item_id.substr(0, kPrefix.size()) != kPrefix) {
    throw runtime::ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  std::string_view rest = item_id.substr(kPrefix.size());
  // When no '-' follows, find returns npos and substr(0, npos) keeps the whole rest: "task-42-7"
  // and "task-42" both give "42", while "task--x" gives an empty id.
  const std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw runtime::ValueError("Invalid format for auto annotation task item id '" +
                              std::string(item_id) + "'; missing task ID.");
  }
  return std::string(task_id);
}

}  // namespace quorvane_protocol::task
