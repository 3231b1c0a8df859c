// The gRPC side of one StreamCall: the client reactor that runs the call on gRPC's callback API.
//
// Ownership: the handle (StreamCall) and gRPC share the reactor. gRPC's reference is self_ from
// start() until OnDone, which hands it to the call reaper so that the call and its channel are
// never freed on gRPC's threads; the handle's destructor calls release(). The reactor owns the
// call's ClientContext and holds its channel.
//
// Threads: gRPC calls the reactions on its own threads; the handle's members run on the
// application's, any number at once. One mutex, mu_, guards the state of the call, which the
// reactor composes of parts that each keep one concern: the request side (RequestQueue), the
// response side (ReadAhead), the report of a lost request (LostRequestReport) and the hold that
// keeps gRPC from finishing the call under an operation being started (CallHold); the parts take no
// lock of their own. Nothing here calls into gRPC or the send budget while holding mu_: a reaction
// may run inline inside the Start* call that triggered it. The send budget may take mu_ through the
// SendAccount members while holding its own mutex, never the reverse.
//
// Waits (next(), initial_metadata()) wait on cv_, which every change a reader waits for notifies;
// without a time limit they wait as long as it takes, and on the interruptible thread they may
// throw runtime::KeyboardInterrupt. A stop reaches them by cancelling the call: next() then returns
// the call's end (CANCELLED) once the responses read before it have been taken.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_protocol/transport/call_hold.h"
#include "quorvane_protocol/transport/lost_request_report.h"
#include "quorvane_protocol/transport/read_ahead.h"
#include "quorvane_protocol/transport/request_queue.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call.h"

namespace quorvane_protocol {

class StreamCallReactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                          public SendAccount,
                          public std::enable_shared_from_this<StreamCallReactor> {
 public:
  using Request = StreamCall::Request;
  using Metadata = StreamCall::Metadata;

  StreamCallReactor(std::shared_ptr<grpc::Channel> channel, std::optional<std::size_t> max_queued_bytes,
                    std::shared_ptr<SendLane> lane);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const std::optional<std::size_t> max_queued_bytes_;
  // The lane whose share the call's queued bytes take.
  const std::shared_ptr<SendLane> lane_;

 public:
  // Declared after the channel: the context, and with it the call, goes first. Set up before
  // start().
  grpc::ClientContext context;

  // Before start(): no other thread knows the call yet.
  void set_read_ahead_before_start(bool on) { responses_.set_on(on); }

  // Starts the call; `self` is gRPC's reference until OnDone.
  void start(std::shared_ptr<StreamCallReactor> self);

  // The handle's members (see StreamCall).
  StreamCall::Sent send(Request& request, bool last, const StreamCall::SendWait& wait);
  void set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id);
  void half_close();
  StreamCall::Read next(std::optional<std::chrono::duration<double>> timeout);
  void set_read_ahead(bool on);
  void on_lost_request(std::shared_ptr<LostRequestListener> listener);
  std::optional<Metadata> initial_metadata(std::optional<std::chrono::duration<double>> timeout);
  void cancel();
  bool done() const;
  bool cancelled() const;
  // The application's last handle is gone: no operation can start from outside a reaction any
  // more.
  void release();

  // The call as the send budget sees it.
  std::size_t account_queued_bytes() const override;
  std::size_t account_in_flight_bytes() const override;
  bool account_accepting() const override;
  bool account_released() const override { return released_.load(); }
  std::uint64_t account_bytes_taken() const override { return bytes_taken_.load(std::memory_order_relaxed); }
  const SendLane& account_lane() const override { return *lane_; }
  std::string account_item_id() const override;
  std::shared_ptr<SendAccount> account_keep() override { return weak_from_this().lock(); }
  void account_cancel(bool quiet) override;

  // Reactions.
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  friend struct StreamCallTesting;

  // Whether send() queues a request instead of dropping it.
  bool accepting_locked() const {
    return requests_.accepting() && !cancelled_ && !finished_ && hold_.may_start();
  }
  // Whether a request dropped now is lost because the call is over, not because the caller ended
  // its request side.
  bool drop_is_loss_locked() const { return cancelled_ || finished_ || requests_.closed_without_end(); }
  // send() found the call closed and dropped its request.
  void lose();
  // The response the reader took did not parse (`reason`): the call is cancelled.
  void failed_to_parse(const std::string& reason);
  // Starts a read unless one is in flight or the read side has ended. Returns with `lock` held.
  void start_read_locked(std::unique_lock<std::mutex>& lock);
  // The same for a read ahead of the reader, which waits while the call holds queued outputs.
  void start_read_ahead_locked(std::unique_lock<std::mutex>& lock);
  void start_current_write(bool with_end);
  // An operation started from outside a reaction has been started; gives the hold back if due.
  void finish_app_start();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

  RequestQueue requests_;
  ReadAhead responses_;
  LostRequestReport lost_;
  CallHold hold_;

  bool metadata_done_ = false;
  Metadata initial_metadata_;

  // Set once the application's last handle is gone.
  std::atomic<bool> released_{false};
  // The bytes of the requests the transport has taken.
  std::atomic<std::uint64_t> bytes_taken_{0};

  bool cancelled_ = false;
  bool finished_ = false;
  int status_code_ = 0;
  std::string status_message_;
  std::shared_ptr<StreamCallReactor> self_;
};

}  // namespace quorvane_protocol
