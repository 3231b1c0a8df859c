#include "quorvane_protocol/transport/stream_call_reactor.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <utility>

#include "quorvane/logging.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/interrupt.h"
#include "quorvane_protocol/transport/call_reaper.h"
#include "quorvane_protocol/transport/cancellation_notice.h"
#include "quorvane_protocol/transport/send_buffer_pool.h"

namespace quorvane_protocol::transport {
namespace {

runtime::SteadyTime deadline_after(std::chrono::duration<double> timeout) {
  return runtime::deadline_after(std::chrono::steady_clock::now(), runtime::from_seconds(timeout.count()));
}

// Waits on the real clock, so that a wait on the thread that started the runner sees an interrupt.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, runtime::SteadyTime deadline,
                const std::function<bool()>& ready) {
  return runtime::real_clock().wait_until(lock, cv, deadline, ready);
}

// A request's bytes as one slice, serialized once, here: the queue holds them instead of the record,
// which takes many times its serialized size in memory.
// `size` is what ByteSizeLong() returned for it; `limit` is the call's send bound, if it has one.
// `capacity` is set to the bytes the slice's block holds (a reused block may be a little larger).
grpc::Slice serialize(StreamCall::Request& request, std::size_t size, std::optional<std::size_t> limit,
                      std::size_t& capacity) {
  capacity = size;
  grpc::Slice bytes = limit ? SendBufferPool::instance().take(size, *limit, &capacity) : grpc::Slice(size);
  request.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(bytes.begin()));
  // The record goes now, not when the caller's copy does: a large output would otherwise be held
  // twice while it waits.
  StreamCall::Request().Swap(&request);
  return bytes;
}

// Out of memory in a reaction or in the handle's release, where nothing may throw: the call goes on
// without what could not be made, and says so. Never throws.
void warn_out_of_memory(const char* what) noexcept {
  try {
    quorvane::logger().warning("Out of memory while %s", what);
  } catch (...) {
  }
}

// The item that the response in `bytes` cancels, as cancelled_item() tells, or none; one whose id
// is too long to be read is none, with a warning, and sets `id_too_long`. Out of memory (the id's
// copy) the response counts as none, and the call reads on: a later cancellation is still seen. On
// gRPC's threads nothing may be thrown: never throws.
std::optional<std::string> cancellation_in(grpc::ByteBuffer& bytes, bool& id_too_long) noexcept {
  id_too_long = false;
  try {
    std::optional<std::string> id = cancelled_item(bytes, &id_too_long);
    if (id_too_long) quorvane::logger().warning("%s", kCancelledIdTooLongText);
    return id;
  } catch (...) {
    warn_out_of_memory("reading a response for the platform's cancellation: it is taken for no cancellation");
    return std::nullopt;
  }
}

// Says that the call of `item_id`, whose item takes no further response, dropped one that is not a
// cancellation; once per call. Never throws.
void say_dropped(const std::string& item_id) noexcept {
  try {
    quorvane::logger().warning("The platform sent a response that is not a cancellation on the call of item %s, "
                               "which takes no further response: it is dropped, and so is every further one",
                               item_id);
  } catch (...) {
  }
}

}  // namespace

StreamCallReactor::StreamCallReactor(std::shared_ptr<grpc::Channel> channel,
                                     std::optional<std::size_t> max_queued_bytes, std::shared_ptr<SendLane> lane,
                                     std::shared_ptr<runtime::Clock> clock)
    : channel_(std::move(channel)),
      clock_(std::move(clock)),
      max_queued_bytes_(max_queued_bytes),
      lane_(lane ? std::move(lane) : SendBudget::default_lane()) {}

void StreamCallReactor::start(std::shared_ptr<StreamCallReactor> self) {
  // The reactions use both: made here, where running out of memory may throw, and not in one.
  SendBudget::instance();
  CallReaper::instance();
  grpc::TemplatedGenericStub<grpc::ByteBuffer, grpc::ByteBuffer> stub(channel_);
  stub.PrepareBidiStreamingCall(&context, kProcessRunnerItemsMethod, grpc::StubOptions(), this);
  // From here on gRPC owns a reference through the reactor until OnDone.
  self_ = std::move(self);
  if (max_queued_bytes_) connection_ = SendBudget::instance().link(*this, channel_.get());
  AddHold();
  // The first response is always read.
  responses_.begin_read(true);
  StartRead(responses_.buffer());
  StartCall();
}

StreamCall::Sent StreamCallReactor::send(Request& request, bool last, const StreamCall::SendWait& wait) {
  const std::size_t size = request.ByteSizeLong();
  std::size_t cost = size + StreamCall::kQueuedRequestOverhead;
  const bool budgeted = max_queued_bytes_.has_value();
  SendBudget& budget = SendBudget::instance();
  send_policy::Charge charge;
  if (budgeted && !budget.try_acquire(*lane_, cost, *max_queued_bytes_, charge)) {
    if (wait.timeout && wait.timeout->count() <= 0) return StreamCall::Sent::kTimeout;
    switch (budget.acquire(*lane_, cost, *max_queued_bytes_, this, wait, charge)) {
      case SendBudget::Outcome::kReady:
        break;
      case SendBudget::Outcome::kClosed:
        Request().Swap(&request);
        lose();
        return StreamCall::Sent::kDropped;
      case SendBudget::Outcome::kTimeout:
        return StreamCall::Sent::kTimeout;
      case SendBudget::Outcome::kGaveUp:
        return StreamCall::Sent::kGaveUp;
    }
  }
  std::size_t capacity = size;
  grpc::Slice bytes;
  try {
    bytes = serialize(request, size, max_queued_bytes_, capacity);
  } catch (...) {
    // Out of memory: the reservation goes back, the request stays with the caller.
    budget.release(*lane_, charge);
    throw;
  }
  if (capacity > size) {
    // The bound counts what the block holds.
    cost += capacity - size;
    if (budgeted) {
      const send_policy::Charge extra = charge.more(capacity - size);
      budget.charge(*lane_, extra);
      charge += extra;
    }
  }
  std::unique_lock lock(mu_);
  if (!accepting_locked()) {
    lock.unlock();
    budget.release(*lane_, charge);
    lose();
    return StreamCall::Sent::kDropped;
  }
  lost_.note_queued();
  const RequestQueue::Push push = requests_.push(std::move(bytes), charge, cost, last);
  if (push.start_write) note_write_started_locked();
  // With `last`, later senders waiting for room now drop theirs.
  if (!push.start_write) {
    lock.unlock();
    if (last) budget.wake();
    return StreamCall::Sent::kQueued;
  }
  const std::size_t starting = requests_.in_flight_bytes();
  hold_.begin_start();
  lock.unlock();
  if (last) budget.wake();
  // Counted before it starts: its end may come at once.
  if (connection_) connection_->write_started(starting);
  start_current_write(push.with_end);
  finish_app_start();
  return StreamCall::Sent::kQueued;
}

void StreamCallReactor::set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) {
  std::string item = LostRequestReport::join(item_id, req_id, orig_req_id);
  std::lock_guard lock(mu_);
  lost_.name(item);
}

send_policy::Charge StreamCallReactor::account_queued() const {
  std::lock_guard lock(mu_);
  return requests_.queued_charge();
}

std::uint64_t StreamCallReactor::account_progress() const { return bytes_taken_.load(std::memory_order_relaxed); }

runtime::SteadyTime StreamCallReactor::account_write_began() const {
  std::lock_guard lock(mu_);
  return write_began_;
}

std::size_t StreamCallReactor::account_in_flight_bytes() const {
  std::lock_guard lock(mu_);
  return requests_.in_flight_bytes();
}

bool StreamCallReactor::account_accepting() const {
  std::lock_guard lock(mu_);
  return accepting_locked();
}

std::string StreamCallReactor::account_item_id() const {
  std::lock_guard lock(mu_);
  return lost_.item_id();
}

void StreamCallReactor::account_cancel(bool quiet) {
  if (quiet) on_lost_request(nullptr);
  cancel();
}

void StreamCallReactor::half_close() {
  std::unique_lock lock(mu_);
  const RequestQueue::End end = requests_.request_end(hold_.may_start());
  if (end == RequestQueue::End::kAlready) return;
  cv_.notify_all();
  if (end == RequestQueue::End::kAfterWrites) {
    lock.unlock();
    SendBudget::instance().wake();
    return;
  }
  hold_.begin_start();
  lock.unlock();
  SendBudget::instance().wake();
  StartWritesDone();
  finish_app_start();
}

StreamCall::Read StreamCallReactor::next(std::optional<std::chrono::duration<double>> timeout) {
  using Read = StreamCall::Read;
  std::unique_lock lock(mu_);
  // Without read-ahead, the read starts when the reader asks.
  if (!responses_.has_response()) start_read_locked(lock);
  if (cancel_on_read_) cancel_unless_response_locked(lock);
  auto ready = [this] { return responses_.settled() || finished_; };
  {
    // Counted while it waits, for cancel_on_read().
    struct Waiting {
      int& count;
      explicit Waiting(int& c) : count(c) { ++count; }
      ~Waiting() { --count; }
    } waiting(readers_waiting_);
    if (timeout) {
      if (!wait_until(lock, cv_, deadline_after(*timeout), ready)) return Read{};
    } else {
      runtime::interruptible_wait(lock, cv_, ready);
    }
  }
  if (responses_.has_response() && !responses_.malformed()) {
    grpc::ByteBuffer bytes;
    Read read;
    read.arrived = responses_.take(bytes);
    // Keep one read in flight while the reader works on this response, unless outputs wait; and
    // one whatever they do while the end must be seen.
    start_read_ahead_locked(lock);
    lock.unlock();
    std::optional<std::string> failure = ReadAhead::parse(bytes, read.message);
    if (!failure) {
      read.kind = Read::Kind::kMessage;
      return read;
    }
    failed_to_parse(*failure);
    read.kind = Read::Kind::kMalformed;
    read.details = std::move(*failure);
    return read;
  }
  if (responses_.malformed()) {
    Read read;
    read.kind = Read::Kind::kMalformed;
    read.details = *responses_.malformed();
    return read;
  }
  // The read side has ended; the outcome is the call's final status.
  if (timeout) {
    if (!wait_until(lock, cv_, deadline_after(*timeout), [this] { return finished_; })) return Read{};
  } else {
    runtime::interruptible_wait(lock, cv_, [this] { return finished_; });
  }
  Read read;
  if (status_code_ == 0) {
    read.kind = Read::Kind::kEnd;
  } else {
    read.kind = Read::Kind::kError;
    read.code = status_code_;
    read.details = status_message_;
  }
  return read;
}

void StreamCallReactor::failed_to_parse(const std::string& reason) {
  bool remove = false;
  {
    std::lock_guard lock(mu_);
    // No further read: the call is cancelled below and its final status follows. For what became
    // of the requests, this is the end of the read side.
    responses_.failed(reason);
    cancelled_ = true;
    end_seen_.store(true);
    remove = hold_.request_release();
  }
  cv_.notify_all();
  SendBudget::instance().wake();
  if (writes_unsettled_.load() == 0) settle_end();
  context.TryCancel();
  if (remove) RemoveHold();
}

void StreamCallReactor::set_read_ahead(bool on) {
  std::unique_lock lock(mu_);
  responses_.set_on(on);
  if (!responses_.has_response()) start_read_ahead_locked(lock);
}

void StreamCallReactor::on_lost_request(std::shared_ptr<LostRequestListener> listener) {
  std::unique_lock lock(mu_);
  // The last byte of each request that starts while someone hears of losses goes apart, for the
  // call's end to tell whether the transport sent it.
  requests_.watch(listener ? &sent_ : nullptr);
  const bool hears = listener != nullptr;
  lost_.arm(std::move(listener));
  // The platform may cancel the item on this call while the model runs, its reader busy or gone
  // (an output waits for room, say): from here on a read is in flight, and what it finds is looked
  // at first (OnReadDone). It is the read the call keeps once its item is finished, started sooner.
  watching_.store(hears);
  if (hears && !responses_.has_response()) start_read_locked(lock);
}

void StreamCallReactor::serve_item(StreamCall::Further further, std::size_t held_inputs_limit,
                                   std::shared_ptr<LostRequestListener> listener) {
  std::vector<grpc::ByteBuffer> unwanted;
  {
    std::unique_lock lock(mu_);
    held_inputs_limit_ = held_inputs_limit;
    further_.store(further);
    requests_.watch(listener ? &sent_ : nullptr);
    const bool hears = listener != nullptr;
    lost_.arm(std::move(listener));
    watching_.store(hears);
    // One read ahead before now found a response that the item does not take.
    if (further == StreamCall::Further::kNone) responses_.take_all(unwanted);
    // From here on a read is always in flight while the item is served.
    if (further != StreamCall::Further::kServed || (hears && !responses_.has_response())) start_read_locked(lock);
  }
  drop_unwanted(unwanted);
}

void StreamCallReactor::drop_unwanted(std::vector<grpc::ByteBuffer>& responses) noexcept {
  for (grpc::ByteBuffer& bytes : responses) {
    bool id_too_long = false;
    if (std::optional<std::string> cancelled = cancellation_in(bytes, id_too_long)) {
      heard_cancellation(std::move(*cancelled));
    } else if (!id_too_long) {
      std::optional<std::string> item;
      {
        std::lock_guard lock(mu_);
        item = first_drop_locked();
      }
      if (item) say_dropped(*item);
    }
    bytes.Clear();
  }
}

std::optional<std::string> StreamCallReactor::first_drop_locked() noexcept {
  if (drop_said_) return std::nullopt;
  drop_said_ = true;
  try {
    return lost_.item_id();
  } catch (...) {
    return std::string();
  }
}

void StreamCallReactor::give_up_inputs(std::string item_id, std::size_t held_bytes,
                                       std::function<void()> report) noexcept {
  try {
    quorvane::logger().warning(
        "The inputs of item %s have not been taken by its model: %d bytes of them are held, more than the %d a call "
        "holds. Cancelling its call to free them.",
        item_id, static_cast<long long>(held_bytes), static_cast<long long>(held_inputs_limit_));
  } catch (...) {
  }
  report_then_cancel(std::move(report));
}

void StreamCallReactor::report_then_cancel(std::function<void()> report) noexcept {
  std::function<void()> job;
  try {
    job = [self = shared_from_this(), report = std::move(report)] {
      if (report) report();
      self->cancel();
    };
  } catch (...) {
  }
  if (job) {
    CallReaper::instance().run(std::move(job));
  } else {
    cancel();
  }
}

double StreamCallReactor::arrival_time() const noexcept { return clock_ ? clock_->time() : 0; }

void StreamCallReactor::lose_unsent() {
  std::function<void()> report;
  {
    std::lock_guard lock(mu_);
    lost_.note_queued();
    lost_.note_lost();
    if (finished_) report = lost_.take_if_lost(ended_by_cancel_locked());
  }
  if (report) CallReaper::instance().run(std::move(report));
}

std::optional<StreamCallReactor::Metadata> StreamCallReactor::initial_metadata(
    std::optional<std::chrono::duration<double>> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return metadata_done_; };
  if (timeout) {
    if (!wait_until(lock, cv_, deadline_after(*timeout), ready)) return std::nullopt;
  } else {
    runtime::interruptible_wait(lock, cv_, ready);
  }
  return initial_metadata_;
}

void StreamCallReactor::cancel() {
  bool remove = false;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // A cancelled call reads nothing more: without a read in flight, nothing else would let gRPC
    // finish it (a response left for a reader who never comes, say).
    if (!responses_.in_flight()) remove = hold_.request_release();
  }
  cv_.notify_all();
  SendBudget::instance().wake();
  context.TryCancel();
  if (remove) RemoveHold();
}

bool StreamCallReactor::cancel_if_carrying() {
  {
    std::lock_guard lock(mu_);
    // Ended, or cancelled already (by the stop, say): its end, and the report of what it cut off,
    // are on their way to the call reaper.
    if (finished_ || cancelled_) return !end_handed_over_.load();
    if (requests_.queued_bytes() == 0 && sent_.held() == 0) return false;
  }
  cancel();
  return true;
}

bool StreamCallReactor::carrying() const {
  std::lock_guard lock(mu_);
  return !finished_ && !cancelled_ && (requests_.queued_bytes() > 0 || sent_.held() > 0);
}

void StreamCallReactor::cancel_on_read() {
  std::unique_lock lock(mu_);
  cancel_on_read_ = true;
  if (readers_waiting_ > 0) cancel_unless_response_locked(lock);
}

void StreamCallReactor::cancel_unless_response_locked(std::unique_lock<std::mutex>& lock) {
  if (cancelled_ || finished_ || responses_.settled()) return;
  // The item is cancelled: what the cancel cuts off is no loss.
  requests_.watch(nullptr);
  lost_.arm(nullptr);
  cancelled_ = true;
  const bool remove = !responses_.in_flight() && hold_.request_release();
  lock.unlock();
  cv_.notify_all();
  SendBudget::instance().wake();
  context.TryCancel();
  if (remove) RemoveHold();
  lock.lock();
}

bool StreamCallReactor::done() const {
  std::lock_guard lock(mu_);
  return finished_ || cancelled_;
}

bool StreamCallReactor::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void StreamCallReactor::release() {
  // Nothing more is queued from here on: the call's item is finished.
  released_.store(true);
  half_close();
  bool remove = false;
  // Freed without the mutex.
  std::vector<grpc::ByteBuffer> dropped;
  {
    std::unique_lock lock(mu_);
    // Nobody takes a response any more: those held go, and a read stays in flight until the call
    // ends, dropping what still arrives, queued outputs or not. gRPC holds the platform's final
    // status back while a response it received is unread, so without it the call would last until
    // its deadline; and its end may have to settle what became of a request.
    responses_.take_all(dropped);
    start_read_locked(lock);
    remove = hold_.request_release();
  }
  // Read for the platform's cancellations only: nobody serves the call's responses now.
  for (grpc::ByteBuffer& bytes : dropped) {
    bool id_too_long = false;
    if (std::optional<std::string> cancelled = cancellation_in(bytes, id_too_long)) {
      heard_cancellation(std::move(*cancelled));
    }
    bytes.Clear();
  }
  if (remove) RemoveHold();
}

void StreamCallReactor::heard_cancellation(std::string item_id) noexcept {
  std::function<void()> report;
  bool own = false;
  const bool finished = released_.load();
  try {
    std::lock_guard lock(mu_);
    own = lost_.names(item_id);
    // Its item's end is under way already.
    if (own && (cancelled_ || finished_)) return;
    report = lost_.cancelled(std::move(item_id), finished);
    if (own) {
      // The item is cancelled: what the cancel cuts off is no loss.
      requests_.watch(nullptr);
      if (finished) cancelled_ = true;
    }
  } catch (...) {
    // Out of memory for the report: the call's own item is still cancelled, unheard of.
    warn_out_of_memory("reporting the platform's cancellation of an item on a call: the report is dropped");
    if (own) cancel();
    return;
  }
  if (!own) {
    // Another item's cancellation, or one that names none: the listener deals with it, and the
    // call, its item and its outputs go on.
    if (report) CallReaper::instance().run(std::move(report));
    return;
  }
  if (!finished) {
    // The item runs: it is aborted, then its call cancelled.
    report_then_cancel(std::move(report));
    return;
  }
  cv_.notify_all();
  SendBudget::instance().wake();
  context.TryCancel();
  if (report) CallReaper::instance().run(std::move(report));
}

void StreamCallReactor::read_after_write(bool watched) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (watched) --watched_unsettled_;
    // The queued outputs have gone out (or never will): the read ahead put off for them starts.
    start = requests_.queued_bytes() == 0 && responses_.begin_deferred_read(hold_.may_start());
    // A write's fate hangs on the end, which a read must find, queued outputs or not. A response
    // waiting for the reader holds that read back until the reader takes it or lets go of the
    // call: a read for the end leaves at most one response waiting.
    if (!start && end_hangs_locked() && !responses_.has_response()) start = responses_.begin_read(true);
  }
  // From inside this reaction gRPC cannot finish the call under the read.
  if (start) StartRead(responses_.buffer());
}

void StreamCallReactor::settle_end() {
  if (settled_.exchange(true)) return;
  std::lock_guard lock(mu_);
  if (sent_.held() > 0) lost_.note_lost();
}

void StreamCallReactor::lose() {
  std::unique_lock lock(mu_);
  std::function<void()> report =
      drop_is_loss_locked() ? lost_.lose(finished_, ended_by_cancel_locked()) : std::function<void()>();
  lock.unlock();
  if (report) CallReaper::instance().run(std::move(report));
}

void StreamCallReactor::start_read_locked(std::unique_lock<std::mutex>& lock) {
  if (!responses_.begin_read(hold_.may_start())) return;
  hold_.begin_start();
  lock.unlock();
  StartRead(responses_.buffer());
  finish_app_start();
  lock.lock();
}

void StreamCallReactor::start_read_ahead_locked(std::unique_lock<std::mutex>& lock) {
  // While someone hears of the platform's cancellations, or the item is served, the read is not
  // put off for queued outputs: the item's cancellation may come while they wait.
  if (!end_hangs_locked() && !lost_.hears() && further_.load() == StreamCall::Further::kServed) {
    if (!responses_.on()) return;
    if (requests_.queued_bytes() > 0) {
      // Started by the write that empties the queue (OnWriteDone).
      responses_.defer();
      return;
    }
  }
  start_read_locked(lock);
}

void StreamCallReactor::note_write_started_locked() {
  if (connection_) write_began_ = std::chrono::steady_clock::now();
  ++writes_unsettled_;
  if (requests_.in_flight_watched()) ++watched_unsettled_;
}

void StreamCallReactor::start_current_write(bool with_end) {
  if (with_end) {
    StartWriteLast(requests_.current(), grpc::WriteOptions());
  } else {
    StartWrite(requests_.current());
  }
}

void StreamCallReactor::finish_app_start() {
  bool remove = false;
  {
    std::lock_guard lock(mu_);
    remove = hold_.finish_start();
  }
  if (remove) RemoveHold();
}

// --- reactions ----------------------------------------------------------------------------------

void StreamCallReactor::OnReadInitialMetadataDone(bool ok) {
  Metadata metadata;
  if (ok) {
    try {
      for (const auto& [key, value] : context.GetServerInitialMetadata()) {
        metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
    } catch (...) {
      // Waiters still hear that the metadata are in.
      metadata.clear();
      warn_out_of_memory("copying a call's initial metadata: the call goes on without them");
    }
  }
  {
    std::lock_guard lock(mu_);
    initial_metadata_ = std::move(metadata);
    metadata_done_ = true;
  }
  cv_.notify_all();
}

void StreamCallReactor::OnReadDone(bool ok) {
  // The bytes of a response that nobody takes, freed without the mutex.
  grpc::ByteBuffer dropped;
  bool remove = false;
  bool read_again = false;
  const bool released = released_.load();
  const StreamCall::Further further = further_.load();
  // While the item is served, or someone hears of the platform's cancellations, each response is
  // looked at for one before anything else: before it is held for the reader, who may not come
  // before the model is done, or dropped, where the item takes no further response. The read's
  // buffer is this reaction's until it is handed on under the mutex.
  const bool looked = ok && !released && (watching_.load() || further != StreamCall::Further::kServed);
  bool id_too_long = false;
  std::optional<std::string> notice;
  if (looked) notice = cancellation_in(*responses_.buffer(), id_too_long);
  // Said without the mutex: a response the item does not take, the first time; a stream item's
  // inputs given up, with what they held.
  std::optional<std::string> dropped_of;
  std::optional<std::string> given_up_of;
  std::size_t given_up_bytes = 0;
  std::function<void()> given_up_report;
  std::vector<grpc::ByteBuffer> given_up_inputs;
  // A response is held for the reader, who may wait for it.
  bool held = false;
  {
    std::lock_guard lock(mu_);
    const bool heard = notice && lost_.hears();
    if (!heard) notice.reset();
    // After the application let go of the call nobody takes a response: it goes unparsed (one that
    // would not parse cancels nothing then). Nor does anybody take a cancellation that is heard of
    // here, one whose id is too long to be read, or a response that the item does not take.
    bool drop = ok && (released || heard || id_too_long);
    if (ok && !drop && looked && further == StreamCall::Further::kNone) {
      drop = true;
      dropped_of = first_drop_locked();
    }
    if (drop) {
      responses_.discard(dropped);
      // The next read starts from here, which a reaction may do whatever the hold.
      read_again = responses_.begin_read(true);
    } else if (ok) {
      held = true;
      try {
        // Only a stream item's inputs wait for a reader who may come late; the first response is
        // taken as it comes.
        responses_.arrived(further == StreamCall::Further::kInputs ? arrival_time() : 0);
      } catch (...) {
        // No room to hold one more input: given up as past the bound.
        responses_.discard(dropped);
        held = false;
      }
      if (further == StreamCall::Further::kInputs) {
        if (held && (responses_.held_count() < 2 || responses_.held_bytes() <= held_inputs_limit_)) {
          // A stream item's inputs are held while the call reads on.
          read_again = responses_.begin_read(true);
        } else {
          // Past the bound: the call reads no more, and is given up: cancelled by the runner, as a
          // worker that finds it refusing outputs sees it.
          given_up_bytes = responses_.held_bytes() + dropped.Length();
          responses_.take_all(given_up_inputs);
          responses_.close();
          cancelled_ = true;
          end_seen_.store(true);
          remove = hold_.request_release();
          requests_.watch(nullptr);
          try {
            given_up_report = lost_.given_up();
            given_up_of = lost_.item_id();
          } catch (...) {
            given_up_of = std::string();
          }
        }
      }
    } else {
      responses_.ended();
      end_seen_.store(true);
      // Nothing more can come: the platform's final status follows once the hold is gone.
      remove = hold_.request_release();
    }
  }
  if (dropped_of) say_dropped(*dropped_of);
  if (read_again) {
    // The platform may still cancel the item on this call, and keep it open: that ends the call
    // (from inside this reaction gRPC cannot finish the call under it). Anything else goes unread.
    if (released) notice = cancellation_in(dropped, id_too_long);
    dropped.Clear();
    StartRead(responses_.buffer());
    if (held) cv_.notify_all();
    if (notice) heard_cancellation(std::move(*notice));
    return;
  }
  dropped.Clear();
  for (grpc::ByteBuffer& bytes : given_up_inputs) bytes.Clear();
  cv_.notify_all();
  if (given_up_of) {
    SendBudget::instance().wake();
    if (writes_unsettled_.load() == 0) settle_end();
    give_up_inputs(std::move(*given_up_of), given_up_bytes, std::move(given_up_report));
  }
  if (!ok) {
    SendBudget::instance().wake();
    // The end is in: once no write is left in flight, what the transport still holds was cut off.
    if (writes_unsettled_.load() == 0) settle_end();
  }
  if (remove) RemoveHold();
}

void StreamCallReactor::OnWriteDone(bool ok) {
  std::unique_lock lock(mu_);
  const std::size_t settled = requests_.in_flight_bytes();
  const bool watched = requests_.in_flight_watched();
  if (ok) bytes_taken_.fetch_add(settled, std::memory_order_relaxed);
  grpc::ByteBuffer written;
  // Once the end is in nothing more starts; whether this write went out its bytes tell.
  const RequestQueue::AfterWrite after = requests_.written(ok && !end_seen_.load(), written);
  const std::size_t starting = after.start_write ? requests_.in_flight_bytes() : 0;
  if (after.start_write) note_write_started_locked();
  // Room for a waiting sender, whichever way this ends.
  cv_.notify_all();
  // The platform ended the call before this request reached it, or before those behind it could
  // go; reported once the call is over.
  if (!ok || after.dropped) lost_.note_lost();
  lock.unlock();
  // Before its bytes go back: a waiter woken by them finds the write settled on the connection.
  if (connection_) {
    if (ok) connection_->bytes_moved(settled);
    connection_->write_settled(settled);
    if (starting > 0) connection_->write_started(starting);
  }
  SendBudget::instance().release(*lane_, after.released);
  // Its bytes are dropped once their share of the budget is given back: a pooled block is kept
  // only while the queued bytes leave room for it.
  written.Clear();
  if (after.start_write) start_current_write(after.with_end);
  if (after.writes_done) StartWritesDone();
  // Only the transport may hold this request's bytes from here on. When it still holds some, it
  // may have sent them or the platform's end may have cut them off: the end decides, which a read
  // must find (read_after_write()).
  if (writes_unsettled_.fetch_sub(1) == 1 && end_seen_.load()) settle_end();
  read_after_write(watched);
}

void StreamCallReactor::OnWritesDoneDone(bool /*ok*/) {
  std::lock_guard lock(mu_);
  requests_.writes_done();
}

void StreamCallReactor::OnDone(const grpc::Status& status) {
  std::shared_ptr<StreamCallReactor> keep;
  std::function<void()> report;
  send_policy::Charge released;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    status_code_ = static_cast<int>(status.error_code());
    try {
      status_message_ = status.error_message();
    } catch (...) {
      warn_out_of_memory("keeping a call's final status message: the call ends without it");
    }
    metadata_done_ = true;
    responses_.close();
    const RequestQueue::Dropped dropped = requests_.close();
    released = dropped.budgeted;
    if (dropped.any) lost_.note_lost();
    if (!status.ok() && !cancelled_) lost_.note_failed_call();
    try {
      report = lost_.take_if_lost(ended_by_cancel_locked());
    } catch (...) {
      // As CallReaper::run() drops a report it cannot keep: the call still ends and frees its bytes.
      warn_out_of_memory("reporting the outputs a call's end cut off: the report is dropped");
    }
    keep = std::move(self_);
  }
  cv_.notify_all();
  // Also wakes the senders waiting for this call to close.
  SendBudget::instance().release(*lane_, released);
  SendBudget::instance().wake();
  // The report is handed over before the call leaves the budget's list: whoever waits for what a
  // stop cut off finds the call listed, or its report with the reaper.
  if (report) CallReaper::instance().run(std::move(report));
  if (max_queued_bytes_) SendBudget::instance().unlink(*this);
  end_handed_over_.store(true);
  // gRPC's own reference, possibly the last one to this call and its channel: it must not be
  // dropped on this thread. The last statement: once handed over, this object may be gone.
  CallReaper::instance().adopt(std::move(keep));
}

}  // namespace quorvane_protocol::transport
