#include "quorvane_protocol/transport/stream_call.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "quorvane_protocol/transport/call_reaper.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/interrupt.h"
#include "quorvane_protocol/runtime/parse_failure.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/send_buffer_pool.h"

namespace quorvane_protocol {
namespace {

runtime::SteadyTime deadline_after(std::chrono::duration<double> timeout) {
  return runtime::deadline_after(std::chrono::steady_clock::now(), runtime::from_seconds(timeout.count()));
}

// Waits on the real clock, so that a wait on the thread that started the runner sees an interrupt.
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, runtime::SteadyTime deadline,
                const std::function<bool()>& ready) {
  return runtime::real_clock().wait_until(lock, cv, deadline, ready);
}

// What a wait of the send budget means for a waiter for room.
StreamCall::Room to_room(SendBudget::Outcome outcome) {
  switch (outcome) {
    case SendBudget::Outcome::kReady:
    case SendBudget::Outcome::kClosed:
      return StreamCall::Room::kReady;
    case SendBudget::Outcome::kTimeout:
      return StreamCall::Room::kTimeout;
    case SendBudget::Outcome::kGaveUp:
      break;
  }
  return StreamCall::Room::kGaveUp;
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

}  // namespace

// The reactor. gRPC calls its reactions on its own threads; the handle's methods run on the
// application's. Operations that the application starts from outside a reaction are covered by
// one hold, which is given back once no such operation can follow (the read side has ended or the
// handle is gone); gRPC calls OnDone only after that. Nothing here calls into gRPC while holding
// `mu_`: a reaction may run inline inside the Start* call that triggered it.
//
// Responses arrive as raw bytes and are parsed here, so that a response that fails to parse is
// told apart from the end of the responses.
class StreamCall::Impl : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                         public SendAccount,
                         public std::enable_shared_from_this<StreamCall::Impl> {
 public:
  Impl(std::shared_ptr<grpc::Channel> channel, std::optional<std::size_t> max_queued_bytes,
       std::shared_ptr<SendLane> lane)
      : channel_(std::move(channel)),
        max_queued_bytes_(max_queued_bytes),
        lane_(lane ? std::move(lane) : SendBudget::default_lane()) {}

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const std::optional<std::size_t> max_queued_bytes_;
  // The lane whose share the call's queued bytes take.
  const std::shared_ptr<SendLane> lane_;

 public:
  // Declared after the channel: the context, and with it the call, goes first.
  grpc::ClientContext context;

  void start(std::shared_ptr<Impl> self) {
    grpc::TemplatedGenericStub<grpc::ByteBuffer, grpc::ByteBuffer> stub(channel_);
    stub.PrepareBidiStreamingCall(&context, kProcessRunnerItemsMethod, grpc::StubOptions(), this);
    // From here on gRPC owns a reference through the reactor until OnDone.
    self_ = std::move(self);
    if (max_queued_bytes_) SendBudget::instance().link(*this);
    AddHold();
    read_in_flight_ = true;
    StartRead(&read_buffer_);
    StartCall();
  }

  StreamCall::Sent send(Request& request, bool last, const SendWait& wait) {
    const std::size_t size = request.ByteSizeLong();
    std::size_t cost = size + kQueuedRequestOverhead;
    const bool budgeted = max_queued_bytes_.has_value();
    SendBudget& budget = SendBudget::instance();
    if (budgeted && !budget.try_acquire(*lane_, cost, *max_queued_bytes_)) {
      if (wait.timeout && wait.timeout->count() <= 0) return StreamCall::Sent::kTimeout;
      switch (budget.acquire(*lane_, cost, *max_queued_bytes_, this, wait)) {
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
      if (budgeted) budget.release(*lane_, cost);
      throw;
    }
    if (capacity > size) {
      // The bound counts what the block holds.
      cost += capacity - size;
      if (budgeted) budget.charge(*lane_, capacity - size);
    }
    std::unique_lock lock(mu_);
    if (!accepting_locked()) {
      lock.unlock();
      if (budgeted) budget.release(*lane_, cost);
      lose();
      return StreamCall::Sent::kDropped;
    }
    queued_bytes_ += cost;
    if (lost_listener_) sent_since_armed_ = true;
    queued_high_water_ = std::max(queued_high_water_, queued_bytes_);
    bool closing = false;
    if (last) {
      // The end of the request side goes out with this request, in one operation; later senders
      // waiting for room now drop theirs.
      half_close_requested_ = true;
      writes_done_started_ = true;
      end_with_last_write_ = true;
      closing = true;
    }
    if (write_in_flight_) {
      pending_writes_.push_back({std::move(bytes), budgeted ? cost : 0, cost});
      lock.unlock();
      if (closing) budget.wake();
      return StreamCall::Sent::kQueued;
    }
    set_current_write_locked(std::move(bytes), budgeted ? cost : 0, cost);
    write_in_flight_ = true;
    ++app_starting_;
    const bool with_end = take_end_locked();
    lock.unlock();
    if (closing) budget.wake();
    start_current_write(with_end);
    finish_app_start();
    return StreamCall::Sent::kQueued;
  }

  StreamCall::Room wait_for_room(std::size_t bytes, const SendWait& wait) {
    if (!max_queued_bytes_) return StreamCall::Room::kReady;
    return to_room(
        SendBudget::instance().wait_for_room(*lane_, bytes + kQueuedRequestOverhead, *max_queued_bytes_, this, wait));
  }

  void set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) {
    std::string item;
    item.reserve(item_id.size() + req_id.size() + orig_req_id.size() + 2);
    item.append(item_id).push_back('\0');
    item.append(req_id).push_back('\0');
    item.append(orig_req_id);
    std::lock_guard lock(mu_);
    item_.swap(item);
  }

  // --- the call as the send budget sees it -----------------------------------------------------

  std::size_t account_queued_bytes() const override { return queued_bytes(); }
  std::size_t account_in_flight_bytes() const override {
    std::lock_guard lock(mu_);
    return write_in_flight_ ? current_write_cost_ : 0;
  }
  bool account_accepting() const override { return accepting(); }
  bool account_released() const override { return released_.load(); }
  std::uint64_t account_bytes_taken() const override { return bytes_taken_.load(std::memory_order_relaxed); }
  const SendLane& account_lane() const override { return *lane_; }
  std::string account_item_id() const override {
    std::lock_guard lock(mu_);
    return item_.substr(0, item_.find('\0'));
  }
  std::shared_ptr<SendAccount> account_keep() override { return weak_from_this().lock(); }
  void account_cancel(bool quiet) override {
    if (quiet) on_lost_request(nullptr);
    cancel();
  }

  bool accepting() const {
    std::lock_guard lock(mu_);
    return accepting_locked();
  }

  std::size_t queued_bytes() const {
    std::lock_guard lock(mu_);
    return queued_bytes_;
  }

  std::size_t queued_bytes_high_water() const {
    std::lock_guard lock(mu_);
    return queued_high_water_;
  }

  void half_close() {
    std::unique_lock lock(mu_);
    if (half_close_requested_) return;
    half_close_requested_ = true;
    cv_.notify_all();
    if (write_in_flight_ || write_side_closed_ || !may_start_locked()) {
      lock.unlock();
      SendBudget::instance().wake();
      return;
    }
    writes_done_started_ = true;
    ++app_starting_;
    lock.unlock();
    SendBudget::instance().wake();
    StartWritesDone();
    finish_app_start();
  }

  Read next(std::optional<std::chrono::duration<double>> timeout) {
    std::unique_lock lock(mu_);
    // Without read-ahead, the read starts when the reader asks.
    if (!ready_) start_read_locked(lock);
    auto ready = [this] { return ready_.has_value() || read_closed_ || finished_ || malformed_; };
    if (timeout) {
      if (!wait_until(lock, cv_, deadline_after(*timeout), ready)) return Read{};
    } else {
      runtime::interruptible_wait(lock, cv_, ready);
    }
    if (ready_) {
      Read read;
      read.kind = Read::Kind::kMessage;
      read.message = std::move(*ready_);
      ready_.reset();
      // Keep one read in flight while the reader works on this response.
      if (read_ahead_) start_read_locked(lock);
      return read;
    }
    if (malformed_) {
      Read read;
      read.kind = Read::Kind::kMalformed;
      read.details = *malformed_;
      return read;
    }
    // The read side has ended; the outcome is the call's final status.
    if (timeout) {
      if (!wait_until(lock, cv_, deadline_after(*timeout), [this] { return finished_; })) {
        return Read{};
      }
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

  // Before start(): no other thread knows the call yet.
  void set_read_ahead_before_start(bool on) { read_ahead_ = on; }

  void set_read_ahead(bool on) {
    std::unique_lock lock(mu_);
    read_ahead_ = on;
    if (on && !ready_) start_read_locked(lock);
  }

  void on_lost_request(std::shared_ptr<LostRequestListener> listener) {
    std::lock_guard lock(mu_);
    lost_listener_ = std::move(listener);
    sent_since_armed_ = false;
  }

  std::optional<Metadata> initial_metadata(std::optional<std::chrono::duration<double>> timeout) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return metadata_done_; };
    if (timeout) {
      if (!wait_until(lock, cv_, deadline_after(*timeout), ready)) return std::nullopt;
    } else {
      runtime::interruptible_wait(lock, cv_, ready);
    }
    return initial_metadata_;
  }

  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    SendBudget::instance().wake();
    context.TryCancel();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return finished_ || cancelled_;
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  std::optional<std::pair<int, std::string>> status() const {
    std::lock_guard lock(mu_);
    if (!finished_) return std::nullopt;
    return std::make_pair(status_code_, status_message_);
  }

  bool wait_done(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline_after(timeout), [this] { return finished_; });
  }

  // The application's last handle is gone: no operation can start from outside a reaction any
  // more.
  void release() {
    // Nothing more is queued from here on: the call's item is finished.
    released_.store(true);
    half_close();
    bool remove = false;
    {
      std::lock_guard lock(mu_);
      remove = request_hold_release_locked();
    }
    if (remove) RemoveHold();
  }

  // --- reactions --------------------------------------------------------------------------------

  void OnReadInitialMetadataDone(bool ok) override {
    Metadata metadata;
    if (ok) {
      for (const auto& [key, value] : context.GetServerInitialMetadata()) {
        metadata.emplace_back(std::string(key.data(), key.size()),
                              std::string(value.data(), value.size()));
      }
    }
    {
      std::lock_guard lock(mu_);
      initial_metadata_ = std::move(metadata);
      metadata_done_ = true;
    }
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    std::optional<Response> message;
    std::optional<std::string> parse_failure;
    if (ok) {
      message.emplace();
      grpc::ProtoBufferReader reader(&read_buffer_);
      if (!message->ParseFromZeroCopyStream(&reader)) {
        message.reset();
        parse_failure = describe_failure(read_buffer_);
      }
      read_buffer_.Clear();
    }
    bool remove = false;
    {
      std::lock_guard lock(mu_);
      read_in_flight_ = false;
      if (message) {
        ready_ = std::move(message);
      } else if (parse_failure) {
        // No further read: the call is cancelled below and its final status follows.
        malformed_ = std::move(parse_failure);
        cancelled_ = true;
        read_closed_ = true;
        remove = request_hold_release_locked();
      } else {
        read_closed_ = true;
        // Nothing more can come: the platform's final status follows once the hold is gone.
        remove = request_hold_release_locked();
      }
    }
    cv_.notify_all();
    if (!message) SendBudget::instance().wake();
    if (parse_failure) context.TryCancel();
    if (remove) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    if (ok) bytes_taken_.fetch_add(current_write_cost_, std::memory_order_relaxed);
    write_in_flight_ = false;
    queued_bytes_ -= current_write_cost_;
    std::size_t released = std::exchange(current_write_budgeted_, 0);
    current_write_cost_ = 0;
    // Its bytes are dropped once their share of the budget is given back: a pooled block is kept
    // only while the queued bytes leave room for it.
    grpc::ByteBuffer written;
    written.Swap(&current_write_);
    // Room for a waiting sender, whichever way this ends.
    cv_.notify_all();
    // The platform ended the call before this request reached it; reported once the call is over.
    if (!ok && lost_listener_) lost_ = true;
    bool start_next = false;
    bool with_end = false;
    bool writes_done = false;
    if (end_in_flight_) {
      // That write carried the end of the request side.
      end_in_flight_ = false;
      write_side_closed_ = true;
    } else if (!ok) {
      // The call is over on the wire; nothing queued can go out any more.
      write_side_closed_ = true;
      released += drop_pending_locked();
    } else if (!pending_writes_.empty()) {
      PendingWrite next = std::move(pending_writes_.front());
      pending_writes_.pop_front();
      set_current_write_locked(std::move(next.bytes), next.budgeted, next.cost);
      write_in_flight_ = true;
      with_end = take_end_locked();
      start_next = true;
    } else if (half_close_requested_ && !writes_done_started_) {
      writes_done_started_ = true;
      writes_done = true;
    }
    lock.unlock();
    SendBudget::instance().release(*lane_, released);
    written.Clear();
    if (start_next) start_current_write(with_end);
    if (writes_done) StartWritesDone();
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    std::lock_guard lock(mu_);
    write_side_closed_ = true;
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<Impl> keep;
    std::function<void()> report;
    std::size_t released = 0;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      status_code_ = static_cast<int>(status.error_code());
      status_message_ = status.error_message();
      metadata_done_ = true;
      read_closed_ = true;
      write_side_closed_ = true;
      released = drop_pending_locked();
      // The platform failed the call after requests went out on it: whether they reached it is
      // unknown, whatever their writes' completions said (a write cut off by the call's end may
      // complete as if it went out), and the item is given up for lost.
      if (!status.ok() && !cancelled_ && sent_since_armed_ && lost_listener_) lost_ = true;
      if (lost_) report = report_locked();
      keep = std::move(self_);
    }
    cv_.notify_all();
    // Also wakes the senders waiting for this call to close.
    SendBudget::instance().release(*lane_, released);
    SendBudget::instance().wake();
    if (max_queued_bytes_) SendBudget::instance().unlink(*this);
    if (report) CallReaper::instance().run(std::move(report));
    // gRPC's own reference, possibly the last one to this call and its channel: it must not be
    // dropped on this thread. The last statement: once handed over, this object may be gone.
    CallReaper::instance().adopt(std::move(keep));
  }

 private:
  struct PendingWrite {
    grpc::Slice bytes;
    std::size_t budgeted;  // taken from the process's budget
    std::size_t cost;      // counted in queued_bytes_
  };

  void set_current_write_locked(grpc::Slice bytes, std::size_t budgeted, std::size_t cost) {
    // Swapped in: ByteBuffer has no move assignment, and its copy would copy the buffer.
    grpc::ByteBuffer buffer(&bytes, 1);
    current_write_.Swap(&buffer);
    current_write_budgeted_ = budgeted;
    current_write_cost_ = cost;
  }

  // Whether a request dropped now is lost because the call is over, not because the caller ended
  // its request side.
  bool drop_is_loss_locked() const {
    return cancelled_ || finished_ || (write_side_closed_ && !half_close_requested_);
  }

  // send() found the call closed and dropped its request.
  void lose() {
    std::unique_lock lock(mu_);
    std::function<void()> report = drop_is_loss_locked() ? lose_locked() : std::function<void()>();
    lock.unlock();
    if (report) CallReaper::instance().run(std::move(report));
  }

  bool may_start_locked() const { return !hold_released_ && !hold_release_pending_; }

  // Whether send() queues a request instead of dropping it.
  bool accepting_locked() const {
    return !half_close_requested_ && !write_side_closed_ && !cancelled_ && !finished_ && may_start_locked();
  }

  // Drops the requests not yet started. Returns their bytes to give back to the process's budget
  // (after `mu_` is released).
  std::size_t drop_pending_locked() {
    if (!pending_writes_.empty() && lost_listener_) lost_ = true;
    std::size_t budgeted = 0;
    for (const PendingWrite& write : pending_writes_) {
      queued_bytes_ -= write.cost;
      budgeted += write.budgeted;
    }
    pending_writes_.clear();
    return budgeted;
  }

  // A request is lost from here on: returns the report to run now when the call is over already
  // (OnDone has passed), and otherwise leaves it for OnDone.
  std::function<void()> lose_locked() {
    if (!lost_listener_) return {};
    lost_ = true;
    if (!finished_) return {};
    return report_locked();
  }

  // The report of the loss, built only now that there is one; disarms the listener.
  std::function<void()> report_locked() {
    std::shared_ptr<LostRequestListener> listener = std::exchange(lost_listener_, nullptr);
    if (!listener) return {};
    return [listener = std::move(listener), item = item_] {
      std::string_view parts[3];
      std::string_view rest(item);
      for (std::string_view& part : parts) {
        const std::size_t end = rest.find('\0');
        part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
      listener->request_lost(parts[0], parts[1], parts[2]);
    };
  }

  // The reason why the bytes of a response did not parse. Runs on gRPC's thread before the call is
  // cancelled: the bytes are read where they lie, within the look's small budget.
  static std::string describe_failure(grpc::ByteBuffer& buffer) {
    grpc::ProtoBufferReader reader(&buffer);
    return "could not parse a " + Response::descriptor()->full_name() + " of " + std::to_string(buffer.Length()) +
           " bytes: " + runtime::describe_parse_failure(*Response::descriptor(), reader);
  }

  // Starts a read unless one is in flight or the read side has ended. Returns with `lock` held.
  void start_read_locked(std::unique_lock<std::mutex>& lock) {
    if (read_closed_ || read_in_flight_ || !may_start_locked()) return;
    read_in_flight_ = true;
    ++app_starting_;
    lock.unlock();
    StartRead(&read_buffer_);
    finish_app_start();
    lock.lock();
  }

  // Whether the write about to start is the last request and carries the end of the request side:
  // the last request was queued with send(..., last) and nothing is queued behind this one.
  bool take_end_locked() {
    if (!end_with_last_write_ || !pending_writes_.empty()) return false;
    end_with_last_write_ = false;
    end_in_flight_ = true;
    return true;
  }

  void start_current_write(bool with_end) {
    if (with_end) {
      StartWriteLast(&current_write_, grpc::WriteOptions());
    } else {
      StartWrite(&current_write_);
    }
  }

  // Returns true when the caller must call RemoveHold() (outside the lock).
  bool request_hold_release_locked() {
    if (hold_released_) return false;
    if (app_starting_ > 0) {
      hold_release_pending_ = true;
      return false;
    }
    hold_released_ = true;
    return true;
  }

  void finish_app_start() {
    bool remove = false;
    {
      std::lock_guard lock(mu_);
      --app_starting_;
      if (app_starting_ == 0 && hold_release_pending_ && !hold_released_) {
        hold_released_ = true;
        remove = true;
      }
    }
    if (remove) RemoveHold();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

  // Request side. The queued bytes count the pending writes and the one in flight.
  std::deque<PendingWrite> pending_writes_;
  grpc::ByteBuffer current_write_;
  std::size_t current_write_cost_ = 0;
  std::size_t current_write_budgeted_ = 0;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_high_water_ = 0;
  bool write_in_flight_ = false;
  bool half_close_requested_ = false;
  bool writes_done_started_ = false;
  bool write_side_closed_ = false;
  // The last queued request carries the end of the request side (send with `last`); set until its
  // write starts, then end_in_flight_ until that write is done.
  bool end_with_last_write_ = false;
  bool end_in_flight_ = false;

  // Response side.
  grpc::ByteBuffer read_buffer_;
  bool read_ahead_ = true;
  bool read_in_flight_ = false;
  std::optional<Response> ready_;
  bool read_closed_ = false;
  // Why a response did not parse, once one did not.
  std::optional<std::string> malformed_;

  bool metadata_done_ = false;
  Metadata initial_metadata_;

  // The item whose outputs the call carries, its request id and the iteration's, NUL-separated (for
  // the send budget's warnings and the report of a lost request); empty until named.
  std::string item_;
  // Set once the application's last handle is gone.
  std::atomic<bool> released_{false};
  // The bytes of the requests the transport has taken.
  std::atomic<std::uint64_t> bytes_taken_{0};

  // The report of a lost request, and whether one was lost since it was set.
  std::shared_ptr<LostRequestListener> lost_listener_;
  bool lost_ = false;
  // Whether a request was queued since the listener was set.
  bool sent_since_armed_ = false;

  // Lifecycle.
  bool cancelled_ = false;
  bool finished_ = false;
  int status_code_ = 0;
  std::string status_message_;
  int app_starting_ = 0;
  bool hold_released_ = false;
  bool hold_release_pending_ = false;
  std::shared_ptr<Impl> self_;
};

std::shared_ptr<StreamCall> StreamCall::open(std::shared_ptr<grpc::Channel> channel, const Options& options) {
  if (!channel) throw runtime::ValueError("no channel to open a call on");
  auto impl = std::make_shared<Impl>(std::move(channel), options.max_queued_bytes, options.lane);
  for (const auto& [key, value] : options.metadata) impl->context.AddMetadata(key, value);
  if (options.timeout) {
    impl->context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   *options.timeout));
  }
  impl->context.set_wait_for_ready(options.wait_for_ready);
  impl->context.set_initial_metadata_corked(options.headers_with_first_request);
  impl->set_read_ahead_before_start(options.read_ahead);
  impl->start(impl);
  return std::shared_ptr<StreamCall>(new StreamCall(std::move(impl)));
}

StreamCall::StreamCall(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamCall::~StreamCall() { impl_->release(); }

bool StreamCall::send(Request request, bool last) { return impl_->send(request, last, SendWait{}) == Sent::kQueued; }

StreamCall::Sent StreamCall::send(Request& request, bool last, const SendWait& wait) {
  return impl_->send(request, last, wait);
}

void StreamCall::set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) {
  impl_->set_item(item_id, req_id, orig_req_id);
}

void StreamCall::half_close() { impl_->half_close(); }

void StreamCall::set_read_ahead(bool on) { impl_->set_read_ahead(on); }

void StreamCall::on_lost_request(std::shared_ptr<LostRequestListener> listener) {
  impl_->on_lost_request(std::move(listener));
}

StreamCall::Read StreamCall::next(std::optional<std::chrono::duration<double>> timeout) {
  return impl_->next(timeout);
}

std::optional<StreamCall::Metadata> StreamCall::initial_metadata(
    std::optional<std::chrono::duration<double>> timeout) {
  return impl_->initial_metadata(timeout);
}

StreamCall::Room StreamCall::wait_for_room(std::size_t bytes, std::chrono::duration<double> timeout,
                                           const std::function<bool()>& give_up) const {
  return impl_->wait_for_room(bytes, SendWait{timeout, give_up ? &give_up : nullptr, std::nullopt});
}

std::size_t StreamCall::process_queued_bytes() { return SendBudget::instance().total(); }

std::size_t StreamCall::process_queued_bytes_high_water() { return SendBudget::instance().high_water(); }

void StreamCall::reset_process_queued_bytes_high_water() { SendBudget::instance().reset_high_water(); }

StreamCall::Room StreamCall::wait_for_process_room(std::size_t limit, std::chrono::duration<double> timeout,
                                                   const std::function<bool()>& give_up) {
  return wait_for_process_room(limit, SendWait{timeout, give_up ? &give_up : nullptr, std::nullopt});
}

StreamCall::Room StreamCall::wait_for_process_room(std::size_t limit, const SendWait& wait) {
  return wait_for_lane_room(*SendBudget::default_lane(), limit, wait);
}

StreamCall::Room StreamCall::wait_for_lane_room(SendLane& lane, std::size_t limit, const SendWait& wait) {
  return to_room(SendBudget::instance().wait_for_room(lane, 1, limit, nullptr, wait));
}

void StreamCall::item_cancelled(const std::string& item_id) { SendBudget::instance().item_cancelled(item_id); }

void StreamCall::wake_senders() { SendBudget::instance().wake(); }

std::size_t StreamCall::queued_bytes() const { return impl_->queued_bytes(); }

std::size_t StreamCall::queued_bytes_high_water() const { return impl_->queued_bytes_high_water(); }

void StreamCall::drain() {
  for (;;) {
    Read read = impl_->next(std::nullopt);
    if (read.kind == Read::Kind::kEnd) return;
    if (read.kind == Read::Kind::kError) throw runtime::GrpcError(read.code, read.details);
    if (read.kind == Read::Kind::kMalformed) throw runtime::GrpcError(grpc::StatusCode::INTERNAL, read.details);
  }
}

void StreamCall::cancel() { impl_->cancel(); }

bool StreamCall::done() const { return impl_->done(); }

bool StreamCall::running() const { return !impl_->done(); }

bool StreamCall::is_active() const { return !impl_->done(); }

bool StreamCall::cancelled() const { return impl_->cancelled(); }

std::optional<std::pair<int, std::string>> StreamCall::status() const { return impl_->status(); }

bool StreamCall::wait_done(std::chrono::duration<double> timeout) const {
  return impl_->wait_done(timeout);
}

}  // namespace quorvane_protocol
