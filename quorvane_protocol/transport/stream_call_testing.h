// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What tests read and wait for on a StreamCall beyond its interface: the bytes it holds queued,
// its final status, the waits for room of a call and of the process, the watched last bytes still
// held, and a last byte held as the transport holds one. Not for product code.
//
// Threads: as StreamCall's members, safe from any thread. The waits wait on the real clock for at
// most `timeout`.
#pragma once

#include <grpcpp/support/slice.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/transport/stream_call_reactor.h"

namespace quorvane_protocol::transport {

struct StreamCallTesting {
  // The bytes of the call's requests queued and not yet taken by the transport, and the most there
  // have been at once.
  static std::size_t queued_bytes(const StreamCall& call) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::lock_guard lock(reactor.mu_);
    return reactor.requests_.queued_bytes();
  }
  static std::size_t queued_bytes_high_water(const StreamCall& call) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::lock_guard lock(reactor.mu_);
    return reactor.requests_.high_water();
  }

  // The final status (grpc::StatusCode and message) once the call has ended.
  static std::optional<std::pair<int, std::string>> status(const StreamCall& call) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::lock_guard lock(reactor.mu_);
    if (!reactor.finished_) return std::nullopt;
    return std::make_pair(reactor.status_code_, reactor.status_message_);
  }

  // Whether a response the read took in waits for the reader.
  static bool response_waiting(const StreamCall& call) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::lock_guard lock(reactor.mu_);
    return reactor.responses_.has_response();
  }

  // How many responses the call holds for the reader.
  static std::size_t responses_held(const StreamCall& call) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::lock_guard lock(reactor.mu_);
    return reactor.responses_.held_count();
  }

  // The call's own state, which expires once the call has ended, its last handle is gone and its
  // end has been dealt with (a report of a lost request made).
  static std::weak_ptr<const void> state(const StreamCall& call) { return call.reactor_; }

  // A slice that the call's watch counts as the held last byte of a request, as it counts one that
  // the transport still holds after the write's reaction: while it lives, the fate of a request
  // hangs on the call's end.
  static grpc::Slice hold_last_byte(StreamCall& call) {
    grpc::Slice bytes(std::string("held"));
    return call.reactor_->sent_.split_last(bytes);
  }

  // How many watched last bytes of the call's requests are still held (by the call until a write's
  // reaction has run, by the transport until it has written them to the connection).
  static int last_bytes_held(const StreamCall& call) { return call.reactor_->sent_.held(); }

  // Waits at most `timeout` for the final status; true when it is in.
  static bool wait_done(const StreamCall& call, std::chrono::duration<double> timeout) {
    const StreamCallReactor& reactor = *call.reactor_;
    std::unique_lock lock(reactor.mu_);
    const runtime::SteadyTime deadline =
        runtime::deadline_after(std::chrono::steady_clock::now(), runtime::from_seconds(timeout.count()));
    return reactor.cv_.wait_until(lock, deadline, [&reactor] { return reactor.finished_; });
  }

  // Waits at most `timeout` until a request of `bytes` serialized bytes would be queued on `call`
  // without waiting, or would be dropped, or `give_up()` holds (as SendBudget::Wait's).
  static StreamCall::Room wait_for_room(const StreamCall& call, std::size_t bytes,
                                        std::chrono::duration<double> timeout,
                                        const std::function<bool()>& give_up = {}) {
    const StreamCallReactor& reactor = *call.reactor_;
    if (!reactor.max_queued_bytes_) return StreamCall::Room::kReady;
    return StreamCall::room_of(SendBudget::instance().wait_for_room(*reactor.lane_, bytes + StreamCall::kQueuedRequestOverhead,
                                                        *reactor.max_queued_bytes_, &reactor,
                                                        wait_of(timeout, give_up)));
  }

  // Waits at most `timeout` until the process's queued bytes leave room under `limit` for a call
  // opened without a lane, or `give_up()` holds.
  static StreamCall::Room wait_for_process_room(std::size_t limit, std::chrono::duration<double> timeout,
                                                const std::function<bool()>& give_up = {}) {
    return StreamCall::wait_for_lane_room(*SendBudget::default_lane(), limit, wait_of(timeout, give_up));
  }

 private:
  static StreamCall::SendWait wait_of(std::chrono::duration<double> timeout, const std::function<bool()>& give_up) {
    return StreamCall::SendWait{timeout, give_up ? &give_up : nullptr, std::nullopt};
  }
};

}  // namespace quorvane_protocol::transport
