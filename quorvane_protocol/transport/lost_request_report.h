// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The report of a request that did not reach the platform: who hears it, what it names, and
// whether a request has been lost since the listener was set.
//
// The owning call names its item (name()), sets a listener (arm()), and tells what befalls its
// requests: one queued, one lost, the platform failing the call after requests went out. Nothing is
// built for the report until a loss is seen; take() then hands the report over as one job (for the
// call reaper to run off gRPC's threads) and disarms the listener, so that a listener hears of a
// call's loss at most once.
//
// Not safe by itself: every member but join() is called with the owning call's mutex held; the
// job that take() returns runs without it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_protocol::transport {

// What a call tells when a request sent on it did not reach the platform (StreamCall::on_lost_request),
// and when the platform cancels an item on it once its owner has let go of it.
class LostRequestListener {
 public:
  virtual ~LostRequestListener() = default;
  // The item, its request id and the iteration's request id, as StreamCall::set_item() named them
  // (empty when it was not called); `by_cancel`: the call ended because its owner cancelled it (its
  // handle's cancel(), or the send bound giving it up), not by the platform's end or its deadline.
  // Runs on a thread of the library; what it throws is dropped.
  virtual void request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id,
                            bool by_cancel) = 0;
  // The platform cancelled `cancelled_id` on the call after its owner had let go of it; the call
  // has been cancelled, and nothing it cut off is reported lost. The other three name the call's
  // item as request_lost()'s do. Runs on a thread of the library; what it throws is dropped. The
  // default does nothing.
  virtual void item_cancelled(std::string_view /*cancelled_id*/, std::string_view /*item_id*/,
                              std::string_view /*req_id*/, std::string_view /*orig_req_id*/) {}
};

class LostRequestReport {
 public:
  // The item, its request id and the iteration's as one name for name(); built without the mutex.
  static std::string join(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id);

  // Takes `joined` (a join()), leaving the previous name in it.
  void name(std::string& joined) noexcept { item_.swap(joined); }
  // The item of the name; empty when none was given.
  std::string item_id() const { return item_.substr(0, item_.find('\0')); }

  // Sets the listener (null: nobody hears); requests count from here on.
  void arm(std::shared_ptr<LostRequestListener> listener) noexcept {
    listener_ = std::move(listener);
    sent_since_armed_ = false;
  }

  // A request was queued.
  void note_queued() noexcept {
    if (listener_) sent_since_armed_ = true;
  }
  // A request was lost.
  void note_lost() noexcept {
    if (listener_) lost_ = true;
  }
  // The platform failed the call (not by the caller's cancel): whether the requests that went out
  // reached it is unknown, whatever their writes' completions said (a write cut off by the call's
  // end may complete as if it went out), and they are given up for lost.
  void note_failed_call() noexcept {
    if (sent_since_armed_ && listener_) lost_ = true;
  }

  // A request is lost from here on: the report to run now when the call is over already
  // (`finished`, `by_cancel` as the listener hears it), and otherwise none, leaving it for the
  // call's end.
  std::function<void()> lose(bool finished, bool by_cancel) {
    if (!listener_) return {};
    lost_ = true;
    if (!finished) return {};
    return take(by_cancel);
  }

  // At the call's end: the report when a request was lost, else none.
  std::function<void()> take_if_lost(bool by_cancel) { return lost_ ? take(by_cancel) : std::function<void()>(); }

  // The platform cancelled `cancelled_id` on the call: the report of that, for the listener (none
  // without one), which is disarmed: what the cancel then cuts off is no loss.
  std::function<void()> cancelled(std::string cancelled_id);

 private:
  // The report, built only now that there is one; disarms the listener.
  std::function<void()> take(bool by_cancel);

  // The item whose outputs the call carries, its request id and the iteration's, NUL-separated;
  // empty until named.
  std::string item_;
  std::shared_ptr<LostRequestListener> listener_;
  bool lost_ = false;
  // Whether a request was queued since the listener was set.
  bool sent_since_armed_ = false;
};

}  // namespace quorvane_protocol::transport
