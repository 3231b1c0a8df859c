// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The report of a request that did not reach the platform: who hears it, what it names, and
// whether a request has been lost since the listener was set.
//
// The owning call names its item (name()), sets a listener (arm()), and tells what befalls its
// requests: one queued, one lost, the platform failing the call after requests went out. Nothing is
// built for the report until a loss is seen; take() then hands the report over as one job (for the
// call reaper to run off gRPC's threads) and disarms the listener for losses, so that a listener
// hears of a call's loss at most once. The same listener hears of the platform's cancellations
// that the call reads (cancelled()), of its own item, of another one or of none, until arm(null).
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
// and when the platform sends a cancellation on it while its item runs or once its owner has let go
// of it.
class LostRequestListener {
 public:
  virtual ~LostRequestListener() = default;
  // The item, its request id and the iteration's request id, as StreamCall::set_item() named them
  // (empty when it was not called); `by_cancel`: the call ended because its owner cancelled it (its
  // handle's cancel(), or the send bound giving it up), not by the platform's end or its deadline.
  // Runs on a thread of the library; what it throws is dropped.
  virtual void request_lost(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id,
                            bool by_cancel) = 0;
  // The platform sent on the call the cancellation of `cancelled_id`: the call's own item (then
  // nothing the call's cancel cuts off is reported lost, and the call is cancelled: at once when
  // its owner had let go of it (`finished`), right after this returns while the item runs), another
  // item (the call goes on), or none when it is empty (nothing is cancelled). The other three name
  // the call's item as request_lost()'s do. Runs on a thread of the library; what it throws is
  // dropped. The default does nothing.
  virtual void item_cancelled(std::string_view /*cancelled_id*/, bool /*finished*/, std::string_view /*item_id*/,
                              std::string_view /*req_id*/, std::string_view /*orig_req_id*/) {}
  // The call gave up its running item: the platform sent more of the item's inputs than the call
  // holds for it (StreamCall::Further::kInputs). The call is cancelled, quietly, right after this
  // returns. The three name the item as request_lost()'s do. Runs on a thread of the library; what
  // it throws is dropped. The default does nothing.
  virtual void item_given_up(std::string_view /*item_id*/, std::string_view /*req_id*/,
                             std::string_view /*orig_req_id*/) {}
};

class LostRequestReport {
 public:
  // The item, its request id and the iteration's as one name for name(); built without the mutex.
  static std::string join(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id);

  // Takes `joined` (a join()), leaving the previous name in it.
  void name(std::string& joined) noexcept { item_.swap(joined); }
  // The item of the name; empty when none was given.
  std::string item_id() const { return item_.substr(0, item_.find('\0')); }
  // Whether `item_id` (not empty) is the item of the name.
  bool names(std::string_view item_id) const noexcept {
    return !item_id.empty() && std::string_view(item_).substr(0, item_.find('\0')) == item_id;
  }

  // Sets the listener (null: nobody hears, of losses nor of cancellations); requests count from
  // here on.
  void arm(std::shared_ptr<LostRequestListener> listener) noexcept {
    hearer_ = listener;
    listener_ = std::move(listener);
    sent_since_armed_ = false;
  }
  // Whether someone hears of the platform's cancellations on the call.
  bool hears() const noexcept { return hearer_ != nullptr; }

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

  // The platform sent the cancellation of `cancelled_id` on the call, its item being finished or
  // not: the report of that, for the listener (none without one). When it cancels the call's own
  // item, the listener for losses is disarmed: what the call's cancel then cuts off is no loss.
  std::function<void()> cancelled(std::string cancelled_id, bool finished);

  // The call gives up its running item: the report of that, for the listener (none without one).
  // The listener for losses is disarmed: what the call's cancel then cuts off is no loss.
  std::function<void()> given_up();

 private:
  // The report, built only now that there is one; disarms the listener.
  std::function<void()> take(bool by_cancel);

  // The item whose outputs the call carries, its request id and the iteration's, NUL-separated;
  // empty until named.
  std::string item_;
  // Hears of losses until one is reported; hearer_ hears of cancellations until arm(null).
  std::shared_ptr<LostRequestListener> listener_;
  std::shared_ptr<LostRequestListener> hearer_;
  bool lost_ = false;
  // Whether a request was queued since the listener was set.
  bool sent_since_armed_ = false;
};

}  // namespace quorvane_protocol::transport
