// A live call that the runner can cancel: what the runner's stream registry holds, so that stop
// and force_stop reach every work and control call in progress.
#pragma once

namespace quorvane_protocol::transport {

// One live call (a work or control stream). Implementations must allow cancel() from any thread at
// any time, more than once, also after the call has ended.
class CancellableCall {
 public:
  virtual ~CancellableCall() = default;
  // Cancels the call; its readers then see it end as cancelled. Returns nothing; errors of the
  // underlying call library reach the caller.
  virtual void cancel() = 0;
};

}  // namespace quorvane_protocol::transport
