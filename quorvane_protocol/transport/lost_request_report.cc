/*
 * Joins an item's three ids into one NUL-separated name and splits it again. It also turns
 * cancellations, give-ups and losses into jobs that copy the listener and the name. These jobs run
 * later, without the call's mutex or state, and each splits the name again with Names when it
 * runs.
 */
#include "quorvane_protocol/transport/lost_request_report.h"

#include <utility>

namespace quorvane_protocol::transport {

std::string LostRequestReport::join(std::string_view item_id, std::string_view req_id,
                                    std::string_view orig_req_id) {
  std::string item;
  // Room for two separators: ids of 3, 2 and 0 bytes reserve 7 bytes, giving "abc\0rq\0".
  item.reserve(item_id.size() + req_id.size() + orig_req_id.size() + 2);
  item.append(item_id).push_back('\0');
  item.append(req_id).push_back('\0');
  item.append(orig_req_id);
  return item;
}

namespace {

// The three parts of a joined name.
struct Names {
  std::string_view parts[3];
  // Missing parts come out empty. A name with no NUL goes wholly to the first part, and an empty
  // name gives three empty parts.
  explicit Names(std::string_view joined) {
    for (std::string_view& part : parts) {
      const std::size_t end = joined.find('\0');
      part = joined.substr(0, end);
      joined = end == std::string_view::npos ? std::string_view() : joined.substr(end + 1);
    }
  }
};

}  // namespace

std::function<void()> LostRequestReport::cancelled(std::string cancelled_id, bool finished) {
  // Only a cancellation of the call's own item disarms the listener for losses; another item's id,
  // or an empty one, leaves losses armed.
  if (names(cancelled_id)) {
    listener_ = nullptr;
    lost_ = false;
  }
  if (!hearer_) return {};
  return [listener = hearer_, item = item_, cancelled_id = std::move(cancelled_id), finished] {
    const Names names(item);
    listener->item_cancelled(cancelled_id, finished, names.parts[0], names.parts[1], names.parts[2]);
  };
}

std::function<void()> LostRequestReport::given_up() {
  listener_ = nullptr;
  lost_ = false;
  if (!hearer_) return {};
  return [listener = hearer_, item = item_] {
    const Names names(item);
    listener->item_given_up(names.parts[0], names.parts[1], names.parts[2]);
  };
}

std::function<void()> LostRequestReport::take(bool by_cancel) {
  // Exchanged to null, so a second take() returns no job: after one arm(), the listener hears of a
  // loss at most once.
  std::shared_ptr<LostRequestListener> listener = std::exchange(listener_, nullptr);
  if (!listener) return {};
  return [listener = std::move(listener), item = item_, by_cancel] {
    const Names names(item);
    listener->request_lost(names.parts[0], names.parts[1], names.parts[2], by_cancel);
  };
}

}  // namespace quorvane_protocol::transport
