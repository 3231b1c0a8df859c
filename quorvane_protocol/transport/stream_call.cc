#include "quorvane_protocol/transport/stream_call.h"

#include <grpcpp/support/status.h>

#include <chrono>
#include <utility>

#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/transport/send_budget.h"
#include "quorvane_protocol/transport/stream_call_reactor.h"

namespace quorvane_protocol::transport {

std::shared_ptr<StreamCall> StreamCall::open(std::shared_ptr<grpc::Channel> channel, const Options& options) {
  if (!channel) throw runtime::ValueError("no channel to open a call on");
  auto reactor = std::make_shared<StreamCallReactor>(std::move(channel), options.max_queued_bytes, options.lane,
                                                     options.clock);
  for (const auto& [key, value] : options.metadata) reactor->context.AddMetadata(key, value);
  if (options.timeout) {
    reactor->context.set_deadline(std::chrono::system_clock::now() +
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      *options.timeout));
  }
  reactor->context.set_wait_for_ready(options.wait_for_ready);
  reactor->context.set_initial_metadata_corked(options.headers_with_first_request);
  reactor->set_read_ahead_before_start(options.read_ahead);
  reactor->start(reactor);
  return std::shared_ptr<StreamCall>(new StreamCall(std::move(reactor)));
}

StreamCall::StreamCall(std::shared_ptr<StreamCallReactor> reactor) : reactor_(std::move(reactor)) {}

StreamCall::~StreamCall() { reactor_->release(); }

bool StreamCall::send(Request request, bool last) {
  return reactor_->send(request, last, SendWait{}) == Sent::kQueued;
}

StreamCall::Sent StreamCall::send(Request& request, bool last, const SendWait& wait) {
  return reactor_->send(request, last, wait);
}

void StreamCall::set_item(std::string_view item_id, std::string_view req_id, std::string_view orig_req_id) {
  reactor_->set_item(item_id, req_id, orig_req_id);
}

void StreamCall::serve_item(Further further, std::size_t held_inputs_limit,
                            std::shared_ptr<LostRequestListener> listener) {
  reactor_->serve_item(further, held_inputs_limit, std::move(listener));
}

void StreamCall::half_close() { reactor_->half_close(); }

void StreamCall::lose_unsent() { reactor_->lose_unsent(); }

void StreamCall::set_read_ahead(bool on) { reactor_->set_read_ahead(on); }

void StreamCall::on_lost_request(std::shared_ptr<LostRequestListener> listener) {
  reactor_->on_lost_request(std::move(listener));
}

StreamCall::Read StreamCall::next(std::optional<std::chrono::duration<double>> timeout) {
  return reactor_->next(timeout);
}

std::optional<StreamCall::Metadata> StreamCall::initial_metadata(
    std::optional<std::chrono::duration<double>> timeout) {
  return reactor_->initial_metadata(timeout);
}

std::size_t StreamCall::process_queued_bytes() { return SendBudget::instance().total(); }

StreamCall::Room StreamCall::wait_for_lane_room(SendLane& lane, std::size_t limit, const SendWait& wait) {
  return room_of(SendBudget::instance().wait_for_room(lane, 1, limit, nullptr, wait));
}

StreamCall::Room StreamCall::room_of(SendBudget::Outcome outcome) noexcept {
  switch (outcome) {
    case SendBudget::Outcome::kReady:
    case SendBudget::Outcome::kClosed:
      return Room::kReady;
    case SendBudget::Outcome::kTimeout:
      return Room::kTimeout;
    case SendBudget::Outcome::kGaveUp:
      break;
  }
  return Room::kGaveUp;
}

void StreamCall::item_cancelled(const std::string& item_id) { SendBudget::instance().item_cancelled(item_id); }

void StreamCall::wake_senders() { SendBudget::instance().wake(); }

void StreamCall::drain() {
  for (;;) {
    Read read = reactor_->next(std::nullopt);
    if (read.kind == Read::Kind::kEnd) return;
    if (read.kind == Read::Kind::kError) throw runtime::GrpcError(read.code, read.details);
    if (read.kind == Read::Kind::kMalformed) throw runtime::GrpcError(grpc::StatusCode::INTERNAL, read.details);
  }
}

void StreamCall::cancel() { reactor_->cancel(); }

void StreamCall::cancel_on_read() { reactor_->cancel_on_read(); }

bool StreamCall::done() const { return reactor_->done(); }

bool StreamCall::running() const { return !reactor_->done(); }

bool StreamCall::cancelled() const { return reactor_->cancelled(); }

}  // namespace quorvane_protocol::transport
