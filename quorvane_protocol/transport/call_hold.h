// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The hold that keeps gRPC from finishing a call while the application may still start an
// operation on it from outside a reaction.
//
// gRPC runs a client reactor's OnDone only once every hold is gone, and an operation started after
// that is undefined. The reactor takes one hold as it starts the call; operations the application
// starts from outside a reaction (a write, a read, the end of the request side) are marked as
// starting while the reactor's mutex is held and finished once the Start* call has returned. The
// hold is given back once no such operation can follow (the read side has ended or the handle is
// gone) and none is being started: the member that decides it returns true and the caller calls
// RemoveHold() outside the mutex.
//
// Not safe by itself: every member is called with the owning reactor's mutex held.
#pragma once

namespace quorvane_protocol::transport {

class CallHold {
 public:
  // Whether the application may still start an operation.
  bool may_start() const noexcept { return !released_ && !release_pending_; }

  // An operation is about to be started from outside a reaction (after the mutex is released).
  void begin_start() noexcept { ++starting_; }

  // That operation has been started. True when the caller must now remove the hold.
  bool finish_start() noexcept {
    --starting_;
    if (starting_ == 0 && release_pending_ && !released_) {
      released_ = true;
      return true;
    }
    return false;
  }

  // No operation may start from here on. True when the caller must remove the hold now; false when
  // it is gone already or an operation still being started gives it back (finish_start()).
  bool request_release() noexcept {
    if (released_) return false;
    if (starting_ > 0) {
      release_pending_ = true;
      return false;
    }
    released_ = true;
    return true;
  }

 private:
  int starting_ = 0;
  bool released_ = false;
  bool release_pending_ = false;
};

}  // namespace quorvane_protocol::transport
