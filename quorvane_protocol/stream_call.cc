#include "quorvane_protocol/stream_call.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/clock.h"
#include "quorvane_protocol/runtime/interrupt.h"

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

}  // namespace

// The reactor. gRPC calls its reactions on its own threads; the handle's methods run on the
// application's. Operations that the application starts from outside a reaction are covered by
// one hold, which is given back once no such operation can follow (the read side has ended or the
// handle is gone); gRPC calls OnDone only after that. Nothing here calls into gRPC while holding
// `mu_`: a reaction may run inline inside the Start* call that triggered it.
class StreamCall::Impl : public grpc::ClientBidiReactor<Request, Response> {
 public:
  grpc::ClientContext context;

  void start(const Opener& opener, std::shared_ptr<Impl> self) {
    opener(&context, this);
    // From here on gRPC owns a reference through the reactor until OnDone.
    self_ = std::move(self);
    AddHold();
    read_in_flight_ = true;
    StartRead(&read_buffer_);
    StartCall();
  }

  bool send(Request request, bool last) {
    std::unique_lock lock(mu_);
    if (half_close_requested_ || write_side_closed_ || !may_start_locked()) return false;
    if (last) {
      // The end of the request side goes out with this request, in one operation.
      half_close_requested_ = true;
      writes_done_started_ = true;
      end_with_last_write_ = true;
    }
    if (write_in_flight_) {
      pending_writes_.push_back(std::move(request));
      return true;
    }
    current_write_ = std::move(request);
    write_in_flight_ = true;
    ++app_starting_;
    const bool with_end = take_end_locked();
    lock.unlock();
    start_current_write(with_end);
    finish_app_start();
    return true;
  }

  void half_close() {
    std::unique_lock lock(mu_);
    if (half_close_requested_) return;
    half_close_requested_ = true;
    if (write_in_flight_ || write_side_closed_ || !may_start_locked()) return;
    writes_done_started_ = true;
    ++app_starting_;
    lock.unlock();
    StartWritesDone();
    finish_app_start();
  }

  Read next(std::optional<std::chrono::duration<double>> timeout) {
    std::unique_lock lock(mu_);
    // Without read-ahead, the read starts when the reader asks.
    if (!ready_) start_read_locked(lock);
    auto ready = [this] { return ready_.has_value() || read_closed_ || finished_; };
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
    bool remove = false;
    {
      std::lock_guard lock(mu_);
      read_in_flight_ = false;
      if (ok) {
        ready_.emplace(std::move(read_buffer_));
        read_buffer_.Clear();
      } else {
        read_closed_ = true;
        // Nothing more can come: the platform's final status follows once the hold is gone.
        remove = request_hold_release_locked();
      }
    }
    cv_.notify_all();
    if (remove) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    write_in_flight_ = false;
    if (end_in_flight_) {
      // That write carried the end of the request side.
      end_in_flight_ = false;
      write_side_closed_ = true;
      return;
    }
    if (!ok) {
      // The call is over on the wire; nothing queued can go out any more.
      write_side_closed_ = true;
      pending_writes_.clear();
      return;
    }
    if (!pending_writes_.empty()) {
      current_write_ = std::move(pending_writes_.front());
      pending_writes_.pop_front();
      write_in_flight_ = true;
      const bool with_end = take_end_locked();
      lock.unlock();
      start_current_write(with_end);
      return;
    }
    if (half_close_requested_ && !writes_done_started_) {
      writes_done_started_ = true;
      lock.unlock();
      StartWritesDone();
    }
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    std::lock_guard lock(mu_);
    write_side_closed_ = true;
  }

  void OnDone(const grpc::Status& status) override {
    // Declared before the lock so that the reactor, possibly the last reference to this object,
    // goes after the lock has been released.
    std::shared_ptr<Impl> keep;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      status_code_ = static_cast<int>(status.error_code());
      status_message_ = status.error_message();
      metadata_done_ = true;
      read_closed_ = true;
      write_side_closed_ = true;
      pending_writes_.clear();
      keep = std::move(self_);
    }
    cv_.notify_all();
  }

 private:
  bool may_start_locked() const { return !hold_released_ && !hold_release_pending_; }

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

  // Request side.
  std::deque<Request> pending_writes_;
  Request current_write_;
  bool write_in_flight_ = false;
  bool half_close_requested_ = false;
  bool writes_done_started_ = false;
  bool write_side_closed_ = false;
  // The last queued request carries the end of the request side (send with `last`); set until its
  // write starts, then end_in_flight_ until that write is done.
  bool end_with_last_write_ = false;
  bool end_in_flight_ = false;

  // Response side.
  Response read_buffer_;
  bool read_ahead_ = true;
  bool read_in_flight_ = false;
  std::optional<Response> ready_;
  bool read_closed_ = false;

  bool metadata_done_ = false;
  Metadata initial_metadata_;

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

std::shared_ptr<StreamCall> StreamCall::open(const Opener& opener, const Options& options) {
  auto impl = std::make_shared<Impl>();
  for (const auto& [key, value] : options.metadata) impl->context.AddMetadata(key, value);
  if (options.timeout) {
    impl->context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   *options.timeout));
  }
  impl->context.set_wait_for_ready(options.wait_for_ready);
  impl->context.set_initial_metadata_corked(options.headers_with_first_request);
  impl->set_read_ahead_before_start(options.read_ahead);
  impl->start(opener, impl);
  return std::shared_ptr<StreamCall>(new StreamCall(std::move(impl)));
}

StreamCall::StreamCall(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamCall::~StreamCall() { impl_->release(); }

bool StreamCall::send(Request request, bool last) { return impl_->send(std::move(request), last); }

void StreamCall::half_close() { impl_->half_close(); }

void StreamCall::set_read_ahead(bool on) { impl_->set_read_ahead(on); }

StreamCall::Read StreamCall::next(std::optional<std::chrono::duration<double>> timeout) {
  return impl_->next(timeout);
}

std::optional<StreamCall::Metadata> StreamCall::initial_metadata(
    std::optional<std::chrono::duration<double>> timeout) {
  return impl_->initial_metadata(timeout);
}

void StreamCall::drain() {
  for (;;) {
    Read read = impl_->next(std::nullopt);
    if (read.kind == Read::Kind::kEnd) return;
    if (read.kind == Read::Kind::kError) throw runtime::GrpcError(read.code, read.details);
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
