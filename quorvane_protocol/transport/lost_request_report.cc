#include "quorvane_protocol/transport/lost_request_report.h"

#include <utility>

namespace quorvane_protocol::transport {

std::string LostRequestReport::join(std::string_view item_id, std::string_view req_id,
                                    std::string_view orig_req_id) {
  std::string item;
  item.reserve(item_id.size() + req_id.size() + orig_req_id.size() + 2);
  item.append(item_id).push_back('\0');
  item.append(req_id).push_back('\0');
  item.append(orig_req_id);
  return item;
}

std::function<void()> LostRequestReport::take() {
  std::shared_ptr<LostRequestListener> listener = std::exchange(listener_, nullptr);
  if (!listener) return {};
  return [listener = std::move(listener), item = item_] {
    std::string_view parts[3];
    std::string_view rest(item);
    for (std::string_view& part : parts) {
      const std::size_t end = rest.find('\0');
      part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    listener->request_lost(parts[0], parts[1], parts[2]);
  };
}

}  // namespace quorvane_protocol::transport
