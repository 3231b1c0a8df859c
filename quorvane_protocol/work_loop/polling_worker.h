// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The polling worker: one polling thread of a runner, from asking the platform for work to posting
// the result, with the receive side of each work call, its bounded waits, the model-call paths and
// the input permits.
//
// The runner's long-poll loop runs one PollingWorker per parallel poll. This header is internal to
// the library; tests drive single operations through polling_worker_testing.h. The worker reaches
// its runner's shared state through a RunnerContext (runner_context.h). Its parts live in one file
// each: polling_worker.cc (the run: admission and room to send), iteration.cc (one iteration: the
// call, the first reply, the output loop, the clean-up), request_side.cc (queuing messages under
// the send bound), failure_handling.cc (errors that escape an iteration), receive.cc (the receive
// side and its bounded waits), model_paths.cc (the model-call paths and their input permits).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvane/api/runner.pb.h"
#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/end_of_queue.h"
#include "quorvane_protocol/runtime/generator.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/utils/buffered_stream.h"
#include "quorvane_protocol/work_loop/idle_memory_trim.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "quorvane_protocol/runner/timings.h"

namespace quorvane_protocol::runner {
class BaseRunner;
}  // namespace quorvane_protocol::runner

namespace quorvane_protocol::runtime {
class ThreadPool;
}  // namespace quorvane_protocol::runtime

namespace quorvane_protocol::work_loop {

using quorvane::api::MultiRunnerItemResponse;
using quorvane::api::RunnerItem;
using quorvane::api::RunnerItemOutput;

// An element of a work stream's response sequence, or the marker of the end of the client's
// request stream.
using ResponseOrEnd = std::variant<MultiRunnerItemResponse, runtime::EndOfQueue>;
// An element of an item's output sequence, or the marker that the item is complete.
using OutputOrEnd = std::variant<RunnerItemOutput, runtime::EndOfQueue>;

// The support contact named in the texts of malformed work messages.
inline constexpr std::string_view kSupportContact = "support@quorvane.invalid";

// On the streaming paths the call's state and the aborted-id record are looked at every this many
// outputs.
inline constexpr int kStreamAbortCheckInterval = 10;

// Whether a work call that failed with the gRPC status `code` was ended by its runner's stop:
// CANCELLED on a call that was cancelled through its handle while the runner's is_stop is set (the
// stop sets the flag before it cancels the registered calls). Such an end is expected, and its lines
// are logged at debug level; the platform's own CANCELLED, or a cancelled call of a runner that is
// not stopping, is none. Never throws.
bool cancelled_by_stop(const runner::RunnerContext& runner, const transport::StreamCall& call, int code);

// Whether a work call that failed with the gRPC status `code` is a recoverable connection failure
// (CANCELLED, UNAVAILABLE, DEADLINE_EXCEEDED): the stub is rebuilt, the error counted against the
// budget and the poll goes on. Any other status ends the worker. Never throws.
bool is_recoverable_grpc_code(int code) noexcept;

// A worker's iteration count. A worker whose calls come back empty at once may iterate thousands of
// times a second, and a 32-bit count would wrap within weeks of uptime.
using IterationCount = std::int64_t;

// One polling worker. Not safe for concurrent use: a worker and the sequences it makes run on the
// thread that calls run() (or, in tests, on the test's thread). It holds its runner by shared_ptr.
class PollingWorker {
 public:
  // What _get_next_with_timeout found.
  struct Next {
    enum class Kind {
      kResponse,  // `response` holds the next message
      kEnd,       // the platform ended the call cleanly
      kNothing,   // the read failed with a runtime error other than the reader pool's refusal
      kMalformed,  // a response failed to parse; the call has been cancelled; `details` says why
    };
    Kind kind = Kind::kNothing;
    MultiRunnerItemResponse response;
    std::string details;
    // kResponse: when it arrived on the call (seconds since the epoch, the runner's clock).
    double arrived = 0;
  };

  PollingWorker(std::shared_ptr<runner::BaseRunner> runner, bool is_primary_thread);
  ~PollingWorker();
  PollingWorker(const PollingWorker&) = delete;
  PollingWorker& operator=(const PollingWorker&) = delete;

  // Runs polling iterations until the runner's is_stop is found set (returns). Throws the error
  // that ends the worker (an error escaping the iteration's handlers), and the interrupt
  // (runtime::KeyboardInterrupt) that reaches it on the thread that called start, after logging it:
  // an interrupt inside an iteration leaves its call registered and its request side open, for the
  // forced stop that follows to cancel (see BaseRunner::start).
  void run();

 private:
  // Drives single operations on a live call (polling_worker_testing.h).
  friend struct PollingWorkerTesting;

  // --- Operations of one iteration. -----------------------------------------------------------

  // The next response of `stream`, read on the reader pool and waited for in slices; `timeout` is
  // only shown in a log line. Returns the response, the clean end, a response that failed to parse
  // (the call then cancelled), or nothing after a runtime error of the read. Throws
  // RequestStreamTimeout when it gives up ("Timed out after X seconds waiting for a message from
  // gRPC stream.", the reader pool replaced) or when the call's deadline passed ("Deadline exceeded
  // while waiting for message from gRPC stream.", pool replaced), runtime::GrpcError for other
  // failures of the call, and the reader pool's ExecutorShutdownError.
  Next _get_next_with_timeout(const std::shared_ptr<transport::StreamCall>& stream, double timeout);

  // The platform's request id and tracing span from `stream`'s initial metadata, read the same
  // way. The id is "unset-rpc-" + 32 hex digits when the metadata has none. Returns (nullopt,
  // nullopt) when the reader pool refuses the read. Throws RequestStreamTimeout when it gives up
  // and runtime::GrpcError when the call failed.
  std::pair<std::optional<std::string>, std::optional<std::string>> check_for_metadata(
      const std::shared_ptr<transport::StreamCall>& stream, double timeout);

  // The response side of `stream`: the responses that carry work, or END_OF_QUEUE when the
  // platform signals the end of the client's request stream. A first reply that delivers an item
  // the runner gave up itself is served as a new delivery (see AbortCause). Ends quietly on a
  // retry request, an item the platform cancelled, now or before, or an item aborted while its
  // call runs (each after cancelling the call at once, which the platform may keep open), no
  // work, a connection that no
  // longer exists, a non-success status, a call that stopped running or finished cleanly; ends
  // after one error line naming the failure when a response fails to parse, from the second such
  // response in a row after a pause that doubles up to the retry pause (1/16 of it first). Throws
  // RequestStreamTimeout, RequestStreamUserTooSlow (the gap between two messages exceeded the
  // limit) and runtime::GrpcError.
  runtime::Generator<ResponseOrEnd> receive_iterator(std::shared_ptr<transport::StreamCall> stream, IterationCount iteration);

  // The one RunnerItem of each response of `source`, up to END_OF_QUEUE. A response without exactly
  // one item is printed (credentials masked) on stdout and fails the sequence with "Expected one
  // item. Please contact <support>".
  runtime::Generator<RunnerItem> single_item_iterator(runtime::Generator<ResponseOrEnd> source);

  // The predict path: the first item's merged output (or an auto-annotation hand-off), then
  // END_OF_QUEUE; later items are read and ignored. The item is let go once the model has run, so
  // that an output waiting for the platform is not held beside its inputs.
  runtime::Generator<OutputOrEnd> predict_iterator(runtime::Generator<ResponseOrEnd> source);

  // The generate path: the first item's chunks run as streaming model calls, merged pass by pass,
  // then END_OF_QUEUE; later items are read and ignored. The item holds its permits (the smaller of
  // its input count and the batch size) while its chunks produce; the chunks take none. Its inputs
  // move into the chunks' calls (held once, not copied).
  runtime::Generator<OutputOrEnd> generate_iterator(runtime::Generator<ResponseOrEnd> source);

  // The stream path: the model's runner_item_stream over the items as they arrive, then
  // END_OF_QUEUE.
  runtime::Generator<OutputOrEnd> stream_iterator(runtime::Generator<ResponseOrEnd> source);

  // One predict model call on `request` under one input permit per input (none without a
  // semaphore); the permits are given back also when the model fails.
  RunnerItemOutput process_with_semaphore(const RunnerItem& request);

  // One generate model call on `request`, its outputs handed on one at a time. With
  // `take_permits`, holds one permit per input from the first output asked for until the call's
  // sequence ends, fails or is closed.
  runtime::Generator<RunnerItemOutput> process_with_semaphore_streaming(RunnerItem request,
                                                                        bool take_permits);

 public:
  // --- State shared with the operations above and with the receive side's bounded waits. -----

  // Wall-clock seconds at which the current iteration began; the bounded waits count from it.
  double iteration_start = 0;
  // The request id of the current iteration.
  std::string orig_req_id;
  // The reader pool (one thread). Replaced after a bounded wait gives up.
  std::shared_ptr<runtime::ThreadPool> executor;
  const bool is_primary_thread;

  // The runner's clock, on which every wait and pause of the worker runs.
  runtime::Clock& clock() const;

 private:
  struct Iteration;

  // One iteration. Throws what ends the worker (see run()).
  void iteration();
  // Takes no new work while this poll's calls (finished ones included) hold what the send rules
  // let them queue: waits until a request would be admitted. Returns false when the runner stops
  // meanwhile.
  bool wait_for_send_room();
  // How a wait for room waits: one receive budget, giving up when `give_up` holds, cancelling the
  // finished calls that the platform does not read.
  transport::StreamCall::SendWait send_wait(const std::function<bool()>& give_up) const;
  // When a finished call that the platform does not read is given up (send_policy.h).
  transport::send_policy::UnreadRule unread_rule() const;
  // Warns, once per stalled period of this poll's lane, about the call of its own that holds it
  // back: what is known of its bytes, how long the poll has waited (`waited`, as its waiter
  // measured it), and when that call is given up unless its outputs go out; when the lane holds
  // nothing, only that the other polls' outputs fill the room. `what` says what waits ("Holding the
  // model"); null: the next item.
  void warn_held(const char* what, runtime::Duration waited);
  // Opens the iteration's call with its start message, registers it and serves the item that
  // the platform delivers on it.
  void open_and_serve(Iteration& it);
  // Serves the first reply's item: takes it, starts the model's path for its method and posts the
  // outputs.
  void serve_item(Iteration& it);
  // Checks that the first reply holds one item and makes it the iteration's (logging and item
  // context, the call's item). Returns the item, a part of `first_reply`. Throws runtime::Error
  // for a reply of several items.
  const RunnerItem& take_item(Iteration& it, const MultiRunnerItemResponse& first_reply);
  // Makes it.outputs the output sequence of the path of `method`. Throws runtime::Error for a
  // method type that has none.
  void start_outputs(Iteration& it, quorvane::api::RunnerMethodType method,
                     runtime::Generator<ResponseOrEnd> incoming);
  // Posts the item's outputs until the end marker, or until the call ends or the item is aborted
  // (the rest of the outputs and of the responses then drained).
  void post_outputs(Iteration& it, bool is_streaming);
  // Whether an output that `call` no longer takes was cut off by the runner's stop: the runner
  // cancelled the call, and is stopping.
  bool cut_off_by_stop(const transport::StreamCall& call) const;
  // The request that posts one output of `item_id` with a success status; takes the output's
  // content.
  quorvane::api::PostRunnerItemOutputsRequest output_request(const std::string& item_id,
                                                             RunnerItemOutput& output) const;
  // The call of the running item no longer takes its outputs. When the platform ended it (not the
  // runner's cancel), waits for its final status and gives it the effect it has when a read finds
  // it (failure_handling.cc): returns on OK; throws runtime::GrpcError for any other status (a
  // recoverable one retries the iteration, any other ends the worker and the runner), and
  // runtime::RequestStreamTimeout for the call's deadline. Returns at once after the runner's own
  // cancel.
  void take_platform_end(transport::StreamCall& call);
  // After an abort, on a call that has ended or was cancelled: pulls the rest of the outputs,
  // then the rest of the call's responses (which end at once), logging instead of raising their
  // errors. `after` ends the debug lines ("after abort", ...).
  void drain_after_abort(Iteration& it, const char* after);
  void handle_error(Iteration& it, std::exception_ptr error);
  void post_failure(Iteration& it, std::string description, const std::exception& error);
  void cleanup(Iteration& it);
  // The request side of the iteration's call: queues one message (with `last`, the side ends with
  // it), or ends the side (once). A send waits while the send bound is spent, and gives up when
  // the runner stops or the message's item is cancelled meanwhile (the call is then cancelled).
  transport::StreamCall::Sent send(transport::StreamCall& call, quorvane::api::PostRunnerItemOutputsRequest message, bool last = false);
  transport::StreamCall::Sent wait_to_send(transport::StreamCall& call, quorvane::api::PostRunnerItemOutputsRequest& message, bool last);
  void give_up_sending(transport::StreamCall& call, quorvane::api::PostRunnerItemOutputsRequest message,
                       const std::string& item_id);
  void end_sending(transport::StreamCall& call);

  runtime::Generator<ResponseOrEnd> chain(MultiRunnerItemResponse first,
                                           utils::UnbufferedStream<ResponseOrEnd>& rest);
  void replace_executor();
  double now() const;
  void sleep(double seconds) const;

  // The runner, for its model methods, admission hooks, identity and settings; what the worker
  // shares with it beyond those goes through context_.
  std::shared_ptr<runner::BaseRunner> runner_;
  const runner::RunnerContext context_;
  const runner::WorkLoopTimings timings_;
  // Aborts an item whose output did not reach the platform (the calls of the items report to it).
  const std::shared_ptr<transport::LostRequestListener> lost_output_reporter_;
  // This poll's part of the send bound (send_policy.h), shared with its calls.
  const std::shared_ptr<transport::SendLane> send_lane_;
  const bool extra_logs_;
  // The item delivery that this iteration serves (see _take_delivery); ended by cleanup().
  struct Delivered {
    std::string item_id;
    std::string delivery;
  };
  Delivered delivered_;
  // Held from the first reply's item until the iteration's clean-up: what the item frees goes back
  // to the kernel once the loop is idle (or stalled on sending).
  IdleMemoryTrim::Busy serving_;
  IterationCount iteration_count_ = 0;
  // Whether the current iteration's request side has been ended.
  bool sending_ended_ = false;
  // Responses in a row that failed to parse, across iterations; a response that parses ends the
  // run.
  int parse_failures_in_a_row_ = 0;
};

}  // namespace quorvane_protocol::work_loop
