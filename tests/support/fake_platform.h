// A scripted stand-in for the platform API: a real gRPC server on 127.0.0.1 that implements the whole
// V2Api service, for tests that need real sockets.
//
// Each ProcessRunnerItems call runs a test-supplied handler on a thread of its own; the handler
// talks to the client through a PlatformCall, the platform's end of the call (bounded reads, writes,
// initial metadata, a final status, or holding the call open until the client cancels or the server
// stops). The unary calls run
// scripted handlers too, with defaults that answer SUCCESS. Everything the client sent is recorded,
// with its metadata and whether the client cancelled, and tests wait for conditions instead of
// sleeping. stop() never hangs on open calls: it cancels them.
//
// All members are safe to call from any thread.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane/api/service.pb.h"

namespace quorvane::testing {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Generous upper bound for waits in tests: conditions normally hold within milliseconds.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// State shared by the platform, its calls and the gRPC reactors: one lock and one condition, so a
// wait may look at several calls at once.
struct SharedState;

// One ProcessRunnerItems call as the platform sees it (the client's end is the library's
// StreamCall). The handler drives it; tests inspect it.
class PlatformCall {
 public:
  // The order in which the call arrived, from 0, counted across restarts.
  int index() const noexcept { return index_; }
  // The client's request metadata, sorted by key (gRPC's own keys left out).
  const Metadata& metadata() const noexcept { return metadata_; }
  // The value under `key`, or "" when absent.
  std::string metadata_value(std::string_view key) const;

  // Handler side ------------------------------------------------------------------------------
  // The next request not yet read; nullopt after `timeout`, or when the client half-closed or the
  // call was cancelled and nothing is left.
  std::optional<api::PostRunnerItemOutputsRequest> read(std::chrono::milliseconds timeout = kDefaultWait);
  // Sends initial metadata now (before any write). Returns false when the call is already gone.
  bool send_initial_metadata(const Metadata& metadata);
  // Sends one response and waits until gRPC took it. Returns false when the call is gone.
  bool write(const api::MultiRunnerItemResponse& response);
  // Sends `bytes` as one response message, unchecked: they need not be a valid record (a string
  // field with invalid UTF-8, say), only well-formed wire data, which goes out exactly as given.
  // Returns false when the call is gone; throws std::invalid_argument for bytes that are not wire
  // data.
  bool write_raw(std::string_view bytes);
  // Ends the call with this status once the handler returns (the default is OK). The last call wins.
  void finish(grpc::StatusCode code, std::string details = "");
  // Stops taking the client's messages off the transport (gRPC's flow control then holds the
  // client's sender once its window is full), until resume_reading(). Safe from the handler and,
  // while the handler runs, from any thread.
  void pause_reading();
  void resume_reading();
  // Blocks until the client cancels or the server stops.
  void hang();
  // Blocks up to `timeout` for a cancel or a server stop; returns true when one came. Also an
  // interruptible delay.
  bool wait_for_cancel(std::chrono::milliseconds timeout);
  // Blocks up to `timeout` until the client half-closed its side (or cancelled); true when it did.
  bool wait_for_client_end(std::chrono::milliseconds timeout = kDefaultWait);

  // Inspection ---------------------------------------------------------------------------------
  // Every request received so far, read or not.
  std::vector<api::PostRunnerItemOutputsRequest> requests() const;
  size_t request_count() const;
  bool client_half_closed() const;
  // True when the client cancelled the call or its deadline passed (not when the server stopped).
  bool client_cancelled() const;
  // True once gRPC has completed the call.
  bool done() const;

  struct Internals;
  PlatformCall(int index, Metadata metadata, std::shared_ptr<SharedState> shared);
  ~PlatformCall();
  Internals& internals() noexcept { return *internals_; }

 private:
  int index_;
  Metadata metadata_;
  std::shared_ptr<SharedState> shared_;
  std::unique_ptr<Internals> internals_;
};

// One unary call as the platform sees it.
class UnaryCall {
 public:
  int index() const noexcept { return index_; }
  const Metadata& metadata() const noexcept { return metadata_; }
  std::string metadata_value(std::string_view key) const;
  bool client_cancelled() const;
  // As PlatformCall's.
  bool wait_for_cancel(std::chrono::milliseconds timeout);
  void hang();

  UnaryCall(int index, Metadata metadata, std::shared_ptr<SharedState> shared);
  // Called by the server side: the client cancelled, or the server is stopping.
  void mark_cancelled();
  void mark_stopping();

 private:
  bool cancelled_ = false;  // guarded by the shared lock
  bool stopping_ = false;   // guarded by the shared lock
  int index_;
  Metadata metadata_;
  std::shared_ptr<SharedState> shared_;
};

template <typename Reply>
struct UnaryOutcome {
  Reply reply;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string details;
};

template <typename Request>
struct RecordedUnary {
  Request request;
  std::shared_ptr<UnaryCall> call;
};

class FakePlatform {
 public:
  using StreamHandler = std::function<void(PlatformCall&)>;
  using MetricsHandler = std::function<UnaryOutcome<api::BaseResponse>(
      const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall&)>;
  using AnnotationsHandler =
      std::function<UnaryOutcome<api::MultiAnnotationResponse>(const api::PostAnnotationsRequest&, UnaryCall&)>;

  // Starts serving on 127.0.0.1:`port` (0: a free port). `max_metadata_bytes` lowers the limit of a
  // call's header block (gRPC's default: 8 KiB), past which the server refuses the call; nullopt
  // keeps the default. Throws std::runtime_error when it cannot serve.
  explicit FakePlatform(int port = 0, std::optional<int> max_metadata_bytes = std::nullopt);
  // Stops (see stop()).
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const noexcept { return port_; }
  // "127.0.0.1:PORT" and "http://127.0.0.1:PORT" (an API base for the client).
  std::string address() const;
  std::string base() const;

  // Cancels every open call, waits for the handlers to return and closes the port. Idempotent.
  // Handlers must return once their call is cancelled (the waits of PlatformCall/UnaryCall do);
  // never call stop() or restart() from a handler.
  void stop();
  // Serves again on the same port after stop(); recorded calls are kept. Throws when it cannot.
  void restart();
  bool running() const;

  // Scripting ---------------------------------------------------------------------------------
  // The handler for calls without a queued one. The default holds the call open until it ends.
  void set_stream_handler(StreamHandler handler);
  // Queues a handler for the next call that arrives; queued handlers are used in order, once each.
  void push_stream_handler(StreamHandler handler);
  // The same for a call whose reading is paused from its start: the platform takes in its first
  // message and nothing more until the handler resumes reading.
  void push_paused_stream_handler(StreamHandler handler);
  // Unary handlers; the defaults answer with status SUCCESS (annotations echoed back).
  void set_metrics_handler(MetricsHandler handler);
  void set_annotations_handler(AnnotationsHandler handler);

  // Records and waits -------------------------------------------------------------------------
  std::vector<std::shared_ptr<PlatformCall>> stream_calls() const;
  // Waits until `count` stream calls arrived; returns the call number `count - 1`, or nullptr after
  // `timeout`.
  std::shared_ptr<PlatformCall> wait_for_stream_call(size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  std::vector<RecordedUnary<api::PostRunnerReplicaTaskMetricsRequest>> metrics_requests() const;
  std::vector<RecordedUnary<api::PostAnnotationsRequest>> annotation_requests() const;
  bool wait_for_metrics_requests(size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  bool wait_for_annotation_requests(size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  // Waits until `predicate` holds; it is evaluated under the platform's (recursive) lock and may call
  // the inspection members of the platform and its calls.
  bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kDefaultWait);

  struct Server;

 private:
  void start_server();

  std::shared_ptr<SharedState> shared_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::optional<int> max_metadata_bytes_;
};

// A work stream message holding one item of each method type (predict, generate, stream), with ids
// "<prefix>-predict", "<prefix>-generate", "<prefix>-stream", each with one text input.
api::MultiRunnerItemResponse multi_item_response_of_each_method_type(const std::string& prefix = "item");

// A work stream message with one item of `type` and `inputs` text inputs ("input 0", ...).
api::MultiRunnerItemResponse work_item_response(const std::string& item_id, api::RunnerMethodType type,
                                                int inputs = 1);

// The wire bytes of work_item_response(id, type, inputs) whose item id is `id_bytes` exactly, valid
// UTF-8 or not (the record library refuses to parse an id that is not).
std::string work_item_bytes_with_raw_id(std::string_view id_bytes, api::RunnerMethodType type, int inputs = 1);

// The platform's cancellation notice for one item: one item whose processing status (and the
// message's status) is RUNNER_ITEM_CANCELLED.
api::MultiRunnerItemResponse cancellation_response(const std::string& item_id);

}  // namespace quorvane::testing
