/*
 * Numbers ids with one counter shared by every prefix, from 1 on: "a-1", then "b-2".
 */
#include "tests/support/item_ids.h"

#include <atomic>

namespace quorvane_protocol::testing {

std::string fresh_id(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(++counter);
}

}  // namespace quorvane_protocol::testing
