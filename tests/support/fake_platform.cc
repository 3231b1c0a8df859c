/*
 * An in-process gRPC server standing in for the platform's V2Api: the bidirectional runner-items
 * stream and two unary posts. Every accepted call becomes a PlatformCall or UnaryCall record over
 * one SharedState, whose recursive mutex guards all records and whose condition variable wakes
 * every wait. gRPC's reactor callbacks feed reads, cancellations and operation results into the
 * records. Each call's handler, queued or default, runs on a thread from SharedState::spawn, and
 * for streams that thread calls Finish with the status the handler chose. stop() flags the open
 * calls, shuts down with a deadline and joins the handler threads; the builders at the end make
 * responses for handlers to write.
 */
#include "tests/support/fake_platform.h"

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <stdexcept>

#include "quorvane/api/service.grpc.pb.h"
#include "quorvane_protocol/runtime/errors.h"

namespace quorvane::testing {

using Clock = std::chrono::steady_clock;
using Request = api::PostRunnerItemOutputsRequest;
using Response = api::MultiRunnerItemResponse;

// The finished flag is shared with the thread's lambda, so spawn can tell which threads have ended
// without joining them.
struct HandlerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// Every field is guarded by mu, and each change a waiter may look for is followed by
// cv.notify_all(). condition_variable_any is needed because a plain condition_variable waits only
// with std::mutex.
struct SharedState {
  std::recursive_mutex mu;
  std::condition_variable_any cv;
  // Streams and unary calls are numbered separately, so a stream's index is its position in calls.
  int next_stream_index = 0;
  int next_unary_index = 0;
  std::vector<std::shared_ptr<PlatformCall>> calls;
  std::vector<std::shared_ptr<UnaryCall>> unary_calls;
  // queued and queued_paused are pushed and popped together, so their fronts always describe the
  // same handler.
  std::deque<FakePlatform::StreamHandler> queued;
  // Whether each queued handler's call starts with its reading paused.
  std::deque<bool> queued_paused;
  FakePlatform::StreamHandler default_handler;
  FakePlatform::MetricsHandler metrics_handler;
  FakePlatform::AnnotationsHandler annotations_handler;
  std::vector<RecordedUnary<api::PostRunnerReplicaTaskMetricsRequest>> metrics;
  std::vector<RecordedUnary<api::PostAnnotationsRequest>> annotations;
  std::list<HandlerThread> threads;

  // The limit is real steady-clock time. The result is the predicate's value at the end, so false
  // means it still did not hold.
  template <typename Pred>
  bool wait(std::unique_lock<std::recursive_mutex>& lock, std::chrono::milliseconds timeout, Pred pred) {
    return cv.wait_until(lock, Clock::now() + timeout, pred);
  }

  // Runs `body` on a new thread, joining threads that have ended meanwhile.
  void spawn(std::function<void()> body) {
    // Ended threads are moved out under the lock and joined after it is released, so no join
    // happens while mu is held. Threads still running stay in the list for stop() to join.
    std::list<HandlerThread> ended;
    {
      std::lock_guard<std::recursive_mutex> lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->finished->load()) {
          ended.splice(ended.end(), threads, it++);
        } else {
          ++it;
        }
      }
      HandlerThread& t = threads.emplace_back();
      // finished is set only after body returns, so a thread marked finished has nothing left to
      // run but its exit.
      t.thread = std::thread([body = std::move(body), finished = t.finished] {
        body();
        finished->store(true);
      });
    }
    for (auto& t : ended) t.thread.join();
  }
};

namespace {

// Keeps only application metadata: pseudo-headers starting with ':', keys starting with "grpc-"
// and user-agent are dropped. The stable sort by key gives a fixed order while keeping repeated
// keys in the order they arrived.
Metadata client_metadata(const grpc::CallbackServerContext* ctx) {
  Metadata out;
  for (const auto& [key, value] : ctx->client_metadata()) {
    std::string k(key.data(), key.size());
    if (k.empty() || k[0] == ':' || k.rfind("grpc-", 0) == 0 || k == "user-agent") continue;
    out.emplace_back(std::move(k), std::string(value.data(), value.size()));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Returns the first value for the key; a missing key and an empty value both give "".
std::string find_value(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return {};
}

class StreamReactor;

}  // namespace

// Per-stream state, all of it guarded by SharedState::mu. unread holds the requests read() has not
// taken yet, and all keeps every request. op_in_flight and last_op_ok carry one write or metadata
// send from run_op to the reactor's completion and back.
struct PlatformCall::Internals {
  std::deque<Request> unread;
  std::vector<Request> all;
  bool half_closed = false;
  bool cancelled = false;
  // Only a cancel that arrives before stop() marks the call is counted as the client's.
  bool client_cancelled = false;
  bool stopping = false;
  bool done = false;
  bool op_in_flight = false;
  bool last_op_ok = true;
  // Set just before Finish. From then on, run_op starts nothing and resume_reading starts no read.
  bool finish_started = false;
  // Whether the handler chose a status with finish(). Without one, a stopping call ends as
  // UNAVAILABLE.
  bool status_set = false;
  // Reading paused, and whether a read is due once it resumes.
  bool reading_paused = false;
  bool read_deferred = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string details;
  // Valid until the call's Finish: the reactor lives until OnDone, which only follows Finish.
  StreamReactor* reactor = nullptr;
};

namespace {

// Bridges gRPC's callbacks to the call record. It keeps one read outstanding while reading is not
// paused, and owns itself through self_ until OnDone.
class StreamReactor : public grpc::ServerBidiReactor<Request, Response> {
 public:
  StreamReactor(grpc::CallbackServerContext* ctx, std::shared_ptr<PlatformCall> call,
                std::shared_ptr<SharedState> shared)
      : ctx_(ctx), call_(std::move(call)), shared_(std::move(shared)) {
    // The first read starts at once, even for a call queued as paused. A pause therefore lets the
    // first request through and holds back the read after it.
    StartRead(&incoming_);
  }

  void keep_alive(std::shared_ptr<StreamReactor> self) { self_ = std::move(self); }

  void OnReadDone(bool ok) override {
    if (ok) {
      bool paused = false;
      {
        std::lock_guard<std::recursive_mutex> lock(shared_->mu);
        auto& in = call_->internals();
        in.unread.push_back(incoming_);
        in.all.push_back(incoming_);
        // When paused, the next StartRead is skipped and read_deferred tells resume_reading to
        // start it. The check and the flag share one lock with resume_reading, so a resume cannot
        // miss the deferred read.
        paused = in.reading_paused;
        in.read_deferred = paused;
      }
      shared_->cv.notify_all();
      if (!paused) StartRead(&incoming_);
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      // A failed read on a cancelled call is not a half-close; only the client's clean end of
      // writes sets half_closed.
      if (!ctx_->IsCancelled()) call_->internals().half_closed = true;
    }
    shared_->cv.notify_all();
  }

  void OnWriteDone(bool ok) override { op_done(ok); }
  void OnSendInitialMetadataDone(bool ok) override { op_done(ok); }

  // Starts the read that a pause held back.
  void read_next() { StartRead(&incoming_); }

  void OnCancel() override {
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      auto& in = call_->internals();
      in.cancelled = true;
      // stop() sets stopping before it shuts the server down, so cancels caused by the shutdown
      // are not reported as the client's.
      if (!in.stopping) in.client_cancelled = true;
    }
    shared_->cv.notify_all();
  }

  void OnDone() override {
    auto self = std::move(self_);  // destroys this reactor when the function returns
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      call_->internals().done = true;
    }
    shared_->cv.notify_all();
  }

  grpc::CallbackServerContext* context() const { return ctx_; }

 private:
  // Completion of a write or initial-metadata send. Clearing op_in_flight releases run_op's second
  // wait with the result and lets the next operation start.
  void op_done(bool ok) {
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      call_->internals().op_in_flight = false;
      call_->internals().last_op_ok = ok;
    }
    shared_->cv.notify_all();
  }

  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<PlatformCall> call_;
  std::shared_ptr<SharedState> shared_;
  Request incoming_;
  std::shared_ptr<StreamReactor> self_;
};

// Tracks only cancellation and its own lifetime; the handler thread fills the reply before calling
// Finish.
class UnaryReactor : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(std::shared_ptr<UnaryCall> call) : call_(std::move(call)) {}
  void keep_alive(std::shared_ptr<UnaryReactor> self) { self_ = std::move(self); }
  void OnCancel() override { call_->mark_cancelled(); }
  void OnDone() override { auto self = std::move(self_); }

 private:
  std::shared_ptr<UnaryCall> call_;
  std::shared_ptr<UnaryReactor> self_;
};

// A stream with no handler stays open until the client cancels, the platform stops or the call
// ends.
void default_stream_handler(PlatformCall& call) { call.hang(); }

UnaryOutcome<api::BaseResponse> default_metrics_handler(const api::PostRunnerReplicaTaskMetricsRequest&, UnaryCall&) {
  UnaryOutcome<api::BaseResponse> out;
  out.reply.mutable_status()->set_code(api::SUCCESS);
  return out;
}

UnaryOutcome<api::MultiAnnotationResponse> default_annotations_handler(const api::PostAnnotationsRequest& request,
                                                                       UnaryCall&) {
  UnaryOutcome<api::MultiAnnotationResponse> out;
  out.reply.mutable_status()->set_code(api::SUCCESS);
  *out.reply.mutable_annotations() = request.annotations();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PlatformCall

PlatformCall::PlatformCall(int index, Metadata metadata, std::shared_ptr<SharedState> shared)
    : index_(index), metadata_(std::move(metadata)), shared_(std::move(shared)),
      internals_(std::make_unique<Internals>()) {}

PlatformCall::~PlatformCall() = default;

std::string PlatformCall::metadata_value(std::string_view key) const { return find_value(metadata_, key); }

// Requests that arrived before the stream ended are still returned first. nullopt means the time
// ran out, or the queue is empty after a half-close, cancel or end.
std::optional<Request> PlatformCall::read(std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  auto& in = *internals_;
  shared_->wait(lock, timeout, [&] { return !in.unread.empty() || in.half_closed || in.cancelled || in.done; });
  if (in.unread.empty()) return std::nullopt;
  Request out = std::move(in.unread.front());
  in.unread.pop_front();
  return out;
}

namespace {

// Starts one reactor operation once no other is in flight; returns whether it completed well.
template <typename Start>
bool run_op(SharedState& shared, PlatformCall::Internals& in, Start start) {
  // The first wait orders operations from any threads, since a reactor takes one write-type
  // operation at a time. After a wait, finish_started or a missing reactor gives false without
  // starting anything. The lock is dropped while the operation starts; the second wait returns
  // once op_done has recorded the result.
  std::unique_lock<std::recursive_mutex> lock(shared.mu);
  shared.cv.wait(lock, [&] { return !in.op_in_flight || in.finish_started; });
  if (in.finish_started || in.reactor == nullptr) return false;
  in.op_in_flight = true;
  StreamReactor* reactor = in.reactor;
  lock.unlock();
  start(reactor);
  lock.lock();
  shared.cv.wait(lock, [&] { return !in.op_in_flight; });
  return in.last_op_ok;
}

}  // namespace

bool PlatformCall::send_initial_metadata(const Metadata& metadata) {
  return run_op(*shared_, *internals_, [&](StreamReactor* r) {
    for (const auto& [k, v] : metadata) r->context()->AddInitialMetadata(k, v);
    r->StartSendInitialMetadata();
  });
}

bool PlatformCall::write(const Response& response) {
  return run_op(*shared_, *internals_, [&](StreamReactor* r) { r->StartWrite(&response); });
}

bool PlatformCall::write_raw(std::string_view bytes) {
  // The record library writes unknown fields back as it read them, without looking into them, so
  // an empty response that holds the bytes as its unknown fields serialises to exactly the bytes.
  Response response;
  google::protobuf::UnknownFieldSet* fields = response.GetReflection()->MutableUnknownFields(&response);
  // Bytes that do not parse as protobuf wire data throw instead of being sent.
  if (!fields->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw std::invalid_argument("write_raw: the bytes are not wire data");
  }
  return write(response);
}

// Only records the status, and a later call replaces it. The handler thread passes it to Finish
// after the handler returns, so writes may still follow this call.
void PlatformCall::finish(grpc::StatusCode code, std::string details) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  internals_->code = code;
  internals_->details = std::move(details);
  internals_->status_set = true;
}

// Takes effect at the next completed read; a read already started still delivers one more request.
void PlatformCall::pause_reading() {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  internals_->reading_paused = true;
}

void PlatformCall::resume_reading() {
  StreamReactor* reactor = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->mu);
    auto& in = *internals_;
    in.reading_paused = false;
    // Nothing to start when no read was held back, or once the call is finishing or done.
    if (!in.read_deferred || in.finish_started || in.done) return;
    in.read_deferred = false;
    reactor = in.reactor;
  }
  // The reactor lives until OnDone, which follows the handler's return.
  reactor->read_next();
}

// Blocks with no time limit; stop() sets stopping on calls that are not done, so stopping the
// platform ends the wait.
void PlatformCall::hang() {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return internals_->cancelled || internals_->stopping || internals_->done; });
}

bool PlatformCall::wait_for_cancel(std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout,
                       [&] { return internals_->cancelled || internals_->stopping || internals_->done; });
}

// Only a half-close or a cancel ends this wait; a stopping platform alone does not.
bool PlatformCall::wait_for_client_end(std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout, [&] { return internals_->half_closed || internals_->cancelled; });
}

std::vector<Request> PlatformCall::requests() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return internals_->all;
}

size_t PlatformCall::request_count() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return internals_->all.size();
}

bool PlatformCall::client_half_closed() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return internals_->half_closed;
}

bool PlatformCall::client_cancelled() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return internals_->client_cancelled;
}

bool PlatformCall::done() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return internals_->done;
}

// ---------------------------------------------------------------------------------------------
// UnaryCall

UnaryCall::UnaryCall(int index, Metadata metadata, std::shared_ptr<SharedState> shared)
    : index_(index), metadata_(std::move(metadata)), shared_(std::move(shared)) {}

std::string UnaryCall::metadata_value(std::string_view key) const { return find_value(metadata_, key); }

// Returns false once the platform is stopping, even for a cancel that came earlier.
bool UnaryCall::client_cancelled() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return cancelled_ && !stopping_;
}

void UnaryCall::mark_cancelled() {
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->mu);
    cancelled_ = true;
  }
  shared_->cv.notify_all();
}

void UnaryCall::mark_stopping() {
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->mu);
    stopping_ = true;
  }
  shared_->cv.notify_all();
}

bool UnaryCall::wait_for_cancel(std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout, [&] { return cancelled_ || stopping_; });
}

void UnaryCall::hang() {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return cancelled_ || stopping_; });
}

// ---------------------------------------------------------------------------------------------
// The service

namespace {

class Service final : public api::V2Api::CallbackService {
 public:
  explicit Service(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}

  grpc::ServerBidiReactor<Request, Response>* ProcessRunnerItems(grpc::CallbackServerContext* ctx) override {
    FakePlatform::StreamHandler handler;
    std::shared_ptr<PlatformCall> call;
    std::shared_ptr<StreamReactor> reactor;
    {
      // One section, so a call's index is its place in stream_calls() and in the handler queue
      // even when calls arrive at once. The lock is recursive: a reaction that runs inline may
      // take it again.
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      call = std::make_shared<PlatformCall>(shared_->next_stream_index++, client_metadata(ctx), shared_);
      if (!shared_->queued.empty()) {
        handler = std::move(shared_->queued.front());
        shared_->queued.pop_front();
        // Set before the reactor exists, so the reactor's first completed read already sees the
        // pause.
        call->internals().reading_paused = shared_->queued_paused.front();
        shared_->queued_paused.pop_front();
      } else {
        handler = shared_->default_handler;
      }
      reactor = std::make_shared<StreamReactor>(ctx, call, shared_);
      // The reactor owns itself until OnDone. The call keeps a raw pointer to it for run_op and
      // resume_reading.
      reactor->keep_alive(reactor);
      call->internals().reactor = reactor.get();
      shared_->calls.push_back(call);
    }
    // A null handler, whether queued or set, falls back to hanging.
    if (!handler) handler = default_stream_handler;
    shared_->cv.notify_all();
    StreamReactor* raw = reactor.get();
    // The handler runs on its own thread so the reactor goes back to gRPC at once. A handler
    // exception becomes an UNKNOWN status set through finish() instead of ending the process.
    shared_->spawn([shared = shared_, call, handler = std::move(handler), raw] {
      try {
        handler(*call);
      } catch (const std::exception& e) {
        call->finish(grpc::StatusCode::UNKNOWN, std::string("fake platform handler failed: ") + e.what());
      } catch (...) {
        call->finish(grpc::StatusCode::UNKNOWN, "fake platform handler failed");
      }
      grpc::Status status;
      {
        std::unique_lock<std::recursive_mutex> lock(shared->mu);
        auto& in = call->internals();
        // Finish must not start while a write is pending. finish_started is set under the same
        // lock right after, so run_op cannot start another operation in between.
        shared->cv.wait(lock, [&] { return !in.op_in_flight; });
        in.finish_started = true;
        // A handler that returned because of a stop without choosing a status ends its call as
        // UNAVAILABLE; a chosen status is kept.
        if (!in.status_set && in.stopping) {
          in.code = grpc::StatusCode::UNAVAILABLE;
          in.details = "fake platform stopped";
        }
        status = grpc::Status(in.code, in.details);
      }
      shared->cv.notify_all();
      raw->Finish(status);
    });
    return raw;
  }

  grpc::ServerUnaryReactor* PostRunnerReplicaTaskMetrics(grpc::CallbackServerContext* ctx,
                                                         const api::PostRunnerReplicaTaskMetricsRequest* request,
                                                         api::BaseResponse* reply) override {
    return unary(ctx, *request, reply, &SharedState::metrics, &SharedState::metrics_handler, default_metrics_handler);
  }

  grpc::ServerUnaryReactor* PostAnnotations(grpc::CallbackServerContext* ctx, const api::PostAnnotationsRequest* request,
                                            api::MultiAnnotationResponse* reply) override {
    return unary(ctx, *request, reply, &SharedState::annotations, &SharedState::annotations_handler,
                 default_annotations_handler);
  }

 private:
  // Records the request and reads the handler under one lock, so the records' order matches the
  // indices. The handler then runs on a spawned thread, which fills reply and calls Finish.
  template <typename Req, typename Reply, typename Records, typename Handler, typename Default>
  grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* ctx, const Req& request, Reply* reply,
                                  Records SharedState::*records, Handler SharedState::*handler_member,
                                  Default fallback) {
    std::shared_ptr<UnaryCall> call;
    Handler handler;
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->mu);
      call = std::make_shared<UnaryCall>(shared_->next_unary_index++, client_metadata(ctx), shared_);
      (shared_.get()->*records).push_back({request, call});
      shared_->unary_calls.push_back(call);
      handler = shared_.get()->*handler_member;
    }
    shared_->cv.notify_all();
    if (!handler) handler = fallback;
    auto reactor = std::make_shared<UnaryReactor>(call);
    reactor->keep_alive(reactor);
    UnaryReactor* raw = reactor.get();
    shared_->spawn([call, handler = std::move(handler), request, reply, raw] {
      grpc::Status status;
      try {
        auto outcome = handler(request, *call);
        *reply = std::move(outcome.reply);
        status = grpc::Status(outcome.code, outcome.details);
      } catch (const std::exception& e) {
        status = grpc::Status(grpc::StatusCode::UNKNOWN, std::string("fake platform handler failed: ") + e.what());
      }
      raw->Finish(status);
    });
    return raw;
  }

  std::shared_ptr<SharedState> shared_;
};

}  // namespace

struct FakePlatform::Server {
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
};

// ---------------------------------------------------------------------------------------------
// FakePlatform

FakePlatform::FakePlatform(int port, std::optional<int> max_metadata_bytes)
    : shared_(std::make_shared<SharedState>()), port_(port), max_metadata_bytes_(max_metadata_bytes) {
  start_server();
}

FakePlatform::~FakePlatform() {
  stop();
  // Calls point back at the shared state; dropping the platform's records breaks that cycle.
  // Calls that a test still holds keep the state alive on their own.
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->calls.clear();
  shared_->metrics.clear();
  shared_->annotations.clear();
  shared_->queued.clear();
  shared_->queued_paused.clear();
  shared_->default_handler = nullptr;
  shared_->metrics_handler = nullptr;
  shared_->annotations_handler = nullptr;
}

std::string FakePlatform::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakePlatform::base() const { return "http://" + address(); }

// port_ may be 0, in which case the server picks a port that is read back through selected and
// stored, so restart() listens on the same port again. A selected value of 0 means nothing was
// bound.
void FakePlatform::start_server() {
  auto server = std::make_unique<Server>();
  server->service = std::make_unique<Service>(shared_);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(address(), grpc::InsecureServerCredentials(), &selected);
  // -1 removes the message size limits in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // A fixed flow-control window: a platform that stops reading holds a client back after a small,
  // known amount of data, however fast the machine (the window's growth with the measured
  // bandwidth would otherwise let through megabytes, more on a faster machine).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  if (max_metadata_bytes_) builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, *max_metadata_bytes_);
  builder.RegisterService(server->service.get());
  server->server = builder.BuildAndStart();
  if (!server->server || selected == 0) {
    throw std::runtime_error("fake platform could not listen on " + address());
  }
  port_ = selected;
  // server_ is set under mu because running() and stop() read it from other threads.
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  server_ = std::move(server);
}

// Returns at once when already stopped, so an explicit stop followed by the destructor's stop is
// fine. Marking the calls as stopping wakes handlers in hang() and wait_for_cancel(). Shutdown
// gives calls one second before cancelling them, then the handler threads are joined and the
// server is waited for.
void FakePlatform::stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->mu);
    if (!server_) return;
    server = std::move(server_);
    for (auto& call : shared_->calls) {
      if (!call->internals().done) call->internals().stopping = true;
    }
    for (auto& call : shared_->unary_calls) call->mark_stopping();
    shared_->unary_calls.clear();
  }
  shared_->cv.notify_all();
  // Handlers wake on the stop flag; the deadline cancels whatever still holds a call open.
  server->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // Swapped out under the lock and joined without it, because handler threads take mu on their way
  // out.
  std::list<HandlerThread> threads;
  {
    std::lock_guard<std::recursive_mutex> lock(shared_->mu);
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) t.thread.join();
  server->server->Wait();
}

void FakePlatform::restart() {
  stop();
  start_server();
}

bool FakePlatform::running() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return server_ != nullptr;
}

void FakePlatform::set_stream_handler(StreamHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->default_handler = std::move(handler);
}

void FakePlatform::push_stream_handler(StreamHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->queued.push_back(std::move(handler));
  shared_->queued_paused.push_back(false);
}

void FakePlatform::push_paused_stream_handler(StreamHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->queued.push_back(std::move(handler));
  shared_->queued_paused.push_back(true);
}

void FakePlatform::set_metrics_handler(MetricsHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->metrics_handler = std::move(handler);
}

void FakePlatform::set_annotations_handler(AnnotationsHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  shared_->annotations_handler = std::move(handler);
}

std::vector<std::shared_ptr<PlatformCall>> FakePlatform::stream_calls() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return shared_->calls;
}

std::shared_ptr<PlatformCall> FakePlatform::wait_for_stream_call(size_t count, std::chrono::milliseconds timeout) {
  // count is 1-based: count 2 waits for two calls and returns calls[1]. count 0 returns nullptr at
  // once.
  if (count == 0) return nullptr;
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  if (!shared_->wait(lock, timeout, [&] { return shared_->calls.size() >= count; })) return nullptr;
  return shared_->calls[count - 1];
}

std::vector<RecordedUnary<api::PostRunnerReplicaTaskMetricsRequest>> FakePlatform::metrics_requests() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return shared_->metrics;
}

std::vector<RecordedUnary<api::PostAnnotationsRequest>> FakePlatform::annotation_requests() const {
  std::lock_guard<std::recursive_mutex> lock(shared_->mu);
  return shared_->annotations;
}

bool FakePlatform::wait_for_metrics_requests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout, [&] { return shared_->metrics.size() >= count; });
}

bool FakePlatform::wait_for_annotation_requests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout, [&] { return shared_->annotations.size() >= count; });
}

// The predicate runs under mu and is checked again only when something notifies cv, so it should
// read the platform's records rather than outside state.
bool FakePlatform::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  std::unique_lock<std::recursive_mutex> lock(shared_->mu);
  return shared_->wait(lock, timeout, predicate);
}

// ---------------------------------------------------------------------------------------------
// Record builders

api::MultiRunnerItemResponse work_item_response(const std::string& item_id, api::RunnerMethodType type, int inputs) {
  // Input i gets id item_id-input-i and raw text "input i"; for example, item "a" with 2 inputs
  // gives a-input-0 and a-input-1.
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  item->mutable_processing_info()->set_runner_method_type(type);
  auto* request = item->mutable_post_model_outputs_request();
  for (int i = 0; i < inputs; ++i) {
    api::Input* input = request->add_inputs();
    input->set_id(item_id + "-input-" + std::to_string(i));
    input->mutable_data()->mutable_text()->set_raw("input " + std::to_string(i));
  }
  return response;
}

api::MultiRunnerItemResponse multi_item_response_of_each_method_type(const std::string& prefix) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  // One item for each method type, with ids made from the prefix plus -predict, -generate and
  // -stream, each built by work_item_response with its default input count.
  const std::pair<const char*, api::RunnerMethodType> kinds[] = {
      {"-predict", api::UNARY_UNARY}, {"-generate", api::UNARY_STREAMING}, {"-stream", api::STREAMING_STREAMING}};
  for (const auto& [suffix, type] : kinds) {
    *response.add_runner_items() = work_item_response(prefix + suffix, type).runner_items(0);
  }
  return response;
}

std::string work_item_bytes_with_raw_id(std::string_view id_bytes, api::RunnerMethodType type, int inputs) {
  // Built from the record without an id, the id appended as a field the record library does not
  // look into on the way out; fields may come in any order on the wire.
  api::MultiRunnerItemResponse response = work_item_response("", type, inputs);
  // The item without an id serialises to its other fields. The id field appended after them is
  // read back as the item's id, carrying the given bytes unchecked. The items field is then
  // appended in the same way to a response that holds no items.
  std::string item = response.runner_items(0).SerializeAsString();
  google::protobuf::UnknownFieldSet id;
  id.AddLengthDelimited(api::RunnerItem::kIdFieldNumber, std::string(id_bytes));
  std::string id_field;
  id.SerializeToString(&id_field);
  item += id_field;
  response.clear_runner_items();
  std::string out = response.SerializeAsString();
  google::protobuf::UnknownFieldSet items;
  items.AddLengthDelimited(api::MultiRunnerItemResponse::kRunnerItemsFieldNumber, item);
  std::string tail;
  items.SerializeToString(&tail);
  return out + tail;
}

api::MultiRunnerItemResponse cancellation_response(const std::string& item_id) {
  api::MultiRunnerItemResponse response;
  // Both the response status and the item's own status carry RUNNER_ITEM_CANCELLED; the item has
  // no method type and no request.
  response.mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
  api::RunnerItem* item = response.add_runner_items();
  item->set_id(item_id);
  // The runner recognises a cancellation by the item's own processing status.
  item->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
  return response;
}

}  // namespace quorvane::testing
