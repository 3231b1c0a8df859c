// The floor: the runner's exchange by hand, per item: open ProcessRunnerItems, send the start
// message, read the item, send the output with the end of the request side, and go on to the next
// call at once; a call's status is taken later, as the runner takes it (the runner drops a call
// once its output is queued and opens the next one, and the status reaches the dropped call on
// gRPC's threads).
//
// Every client sends byte for byte what the runner sent (the messages the server captured from it,
// the output with the item's own id), with the same call metadata (a fresh request id of the
// runner's form on every call, the same credential), the runner's deadline and a channel from the
// client library's own factory (the runner's channel options). The output is copied from the
// captured one once per item, as the runner's model produces one per item. One client uses gRPC's
// callback API (the next call opens as soon as the output is handed to gRPC, the status arrives
// in OnDone), the other its sync API (call k's status is taken after call k+1's output); both run
// as many calls side by side as the runner has parallel polls, on one channel. A third, labelled
// extra, is the sync client that takes each call's status before it opens the next call: a round
// trip per item that the runner does not pay, so it is not part of the floor.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/work_loop_bench/bench.h"
#include "quorvane/api/service.grpc.pb.h"
#include "quorvane/auth_helper.h"
#include "quorvane_protocol/utils/constants.h"
#include "quorvane_protocol/runner/timings.h"

namespace work_loop_bench {
namespace {

namespace api = quorvane::api;

// What every call of a bare client sends, and where.
struct Exchange {
  Request start;
  Request output;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::chrono::system_clock::duration deadline;
  quorvane::StubAndChannel connection;
};

Exchange load_exchange(const Flags& flags) {
  const std::string dir = flag(flags, "dir", "");
  Exchange exchange;
  std::optional<std::string> start = read_file(dir + "/" + kStartFile);
  std::optional<std::string> output = read_file(dir + "/" + kOutputFile);
  std::optional<std::string> metadata = read_file(dir + "/" + kMetadataFile);
  if (!start || !output || !metadata || !exchange.start.ParseFromString(*start) ||
      !exchange.output.ParseFromString(*output)) {
    fail("no captured runner messages in " + dir);
  }
  std::istringstream lines(*metadata);
  std::string line;
  const std::string request_id_key(quorvane_protocol::utils::REQ_ID_METADATA_REQUEST_KEY);
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::pair<std::string, std::string> pair{line.substr(0, tab), line.substr(tab + 1)};
    // The runner adds its request id first.
    if (pair.first == request_id_key) {
      exchange.metadata.insert(exchange.metadata.begin(), std::move(pair));
    } else {
      exchange.metadata.push_back(std::move(pair));
    }
  }
  exchange.deadline = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(quorvane_protocol::runner::WorkLoopTimings{}.request_stream_total_timeout));
  exchange.connection =
      quorvane::default_stub_factory(quorvane::parse_api_base("http://" + flag(flags, "address", "")));
  return exchange;
}

// Fresh request ids of the runner's form: the captured one with its 32 hex digits drawn anew on
// every call. Like the runner's, only the ids of the first of the parallel calls (its primary
// poll) end in "-p". One per thread.
class RequestIds {
 public:
  RequestIds(const Exchange& exchange, int lane) : state_(0x9e3779b97f4a7c15ULL * (lane + 1) ^ ::getpid()) {
    const std::string key(quorvane_protocol::utils::REQ_ID_METADATA_REQUEST_KEY);
    for (const auto& [k, v] : exchange.metadata) {
      if (k == key) value_ = v;
    }
    if (value_.size() > 2 && value_.compare(value_.size() - 2, 2, "-p") == 0) value_.resize(value_.size() - 2);
    if (lane == 0) value_ += "-p";
    const size_t prefix = value_.find('-');
    hex_start_ = prefix == std::string::npos ? 0 : prefix + 1;
    hex_length_ = std::min<size_t>(32, value_.size() - std::min(hex_start_, value_.size()));
  }

  const std::string& next() {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < hex_length_; ++i) {
      if (i % 16 == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
      }
      value_[hex_start_ + i] = kHex[(state_ >> ((i % 16) * 4)) & 0xf];
    }
    return value_;
  }

 private:
  uint64_t state_;
  std::string value_;
  size_t hex_start_ = 0;
  size_t hex_length_ = 0;
};

void prepare(grpc::ClientContext& context, const Exchange& exchange, RequestIds& ids) {
  const std::string key(quorvane_protocol::utils::REQ_ID_METADATA_REQUEST_KEY);
  for (const auto& [k, v] : exchange.metadata) context.AddMetadata(k, k == key ? ids.next() : v);
  context.set_deadline(std::chrono::system_clock::now() + exchange.deadline);
}

[[noreturn]] void finish(const Window& window, const Flags& flags) {
  if (!write_result(flag(flags, "result", ""), window.result())) fail("cannot write the result");
  // No teardown: the channel and gRPC's threads go with the process.
  _exit(0);
}

Window make_window(const Flags& flags) {
  return Window(flag_long(flags, "warmup-items", 100), flag_double(flags, "warmup-seconds", 0.25),
                flag_long(flags, "items", 1000));
}

// --- sync API -------------------------------------------------------------------------------------

// One call of the sync API and the context it runs in.
struct SyncCall {
  std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> stream;
};

void check_status(const grpc::Status& status) {
  if (!status.ok()) {
    fail("sync exchange failed: " + std::to_string(status.error_code()) + " " + status.error_message());
  }
}

// With `overlap`, call k's status is taken after call k+1's output has gone out; without, before
// call k+1 is opened.
void sync_lane(const Exchange& exchange, Window& window, int lane, bool overlap) {
  RequestIds ids(exchange, lane);
  api::V2Api::Stub& stub = *exchange.connection.stub;
  std::optional<SyncCall> previous;
  while (!window.closed()) {
    SyncCall call;
    prepare(*call.context, exchange, ids);
    call.stream = stub.ProcessRunnerItems(call.context.get());
    Response item;
    if (!call.stream->Write(exchange.start) || !call.stream->Read(&item) || item.runner_items_size() != 1) {
      grpc::Status status = call.stream->Finish();
      fail("sync exchange: no item (" + std::to_string(status.error_code()) + " " + status.error_message() + ")");
    }
    window.item_received();
    Request output = exchange.output;
    output.set_runner_item_id(item.runner_items(0).id());
    call.stream->WriteLast(output, grpc::WriteOptions());
    if (!overlap) {
      check_status(call.stream->Finish());
      continue;
    }
    if (previous) check_status(previous->stream->Finish());
    previous = std::move(call);
  }
}

// --- callback API ---------------------------------------------------------------------------------

class Lane;

// One call. The output goes out once both the start message's write and the item's read are done
// (only one write may be outstanding); as soon as it is handed to gRPC the lane opens its next call.
class Call : public grpc::ClientBidiReactor<Request, Response> {
 public:
  explicit Call(Lane& lane) : lane_(lane) {}
  void go();
  void OnWriteDone(bool ok) override {
    // The first write is the start message; a failed one shows in the status.
    if (writes_done_.fetch_add(1, std::memory_order_acq_rel) == 0 && ok) step();
  }
  void OnReadDone(bool ok) override {
    if (!ok || item_.runner_items_size() != 1) {
      no_item_ = true;
      return;
    }
    step();
  }
  void OnDone(const grpc::Status& status) override;

 private:
  void step();

  Lane& lane_;
  grpc::ClientContext context_;
  Response item_;
  Request output_;
  std::atomic<int> pending_{2};
  std::atomic<int> writes_done_{0};
  bool no_item_ = false;
};

// Calls one after another, each opened as soon as the previous one's output is handed to gRPC, so
// that the previous call's end overlaps the next one. A finished call is destroyed by a later
// call's reaction, never inside its own; the channel outlives them all.
class Lane {
 public:
  Lane(const Exchange& exchange, Window& window, int index)
      : exchange_(exchange), window_(window), ids_(exchange, index) {}

  // Opens the next call, unless the window has closed.
  void begin() {
    Call* call = nullptr;
    {
      std::lock_guard lock(mu_);
      finished_.clear();
      if (window_.closed()) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      live_.push_back(std::make_unique<Call>(*this));
      call = live_.back().get();
    }
    call->go();
  }
  // From `call`'s OnDone: it is destroyed later.
  void retire(Call* call) {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->get() == call) {
        finished_.push_back(std::move(*it));
        live_.erase(it);
        return;
      }
    }
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
  }

  const Exchange& exchange_;
  Window& window_;
  RequestIds ids_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Call>> live_;
  std::vector<std::unique_ptr<Call>> finished_;
  bool ended_ = false;
};

void Call::go() {
  prepare(context_, lane_.exchange_, lane_.ids_);
  lane_.exchange_.connection.stub->async()->ProcessRunnerItems(&context_, this);
  StartWrite(&lane_.exchange_.start);
  StartRead(&item_);
  StartCall();
}

void Call::step() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  lane_.window_.item_received();
  output_ = lane_.exchange_.output;
  output_.set_runner_item_id(item_.runner_items(0).id());
  StartWriteLast(&output_, grpc::WriteOptions());
  lane_.begin();
}

void Call::OnDone(const grpc::Status& status) {
  if (!status.ok() || no_item_) {
    fail("callback exchange failed: " + std::to_string(status.error_code()) + " " + status.error_message());
  }
  lane_.retire(this);
}

}  // namespace

int run_bare_sync(const Flags& flags, bool overlap) {
  const Exchange exchange = load_exchange(flags);
  Window window = make_window(flags);
  const int lanes = static_cast<int>(flag_long(flags, "polls", 1));
  std::vector<std::thread> threads;
  for (int i = 1; i < lanes; ++i) threads.emplace_back([&, i] { sync_lane(exchange, window, i, overlap); });
  sync_lane(exchange, window, 0, overlap);
  for (std::thread& t : threads) t.join();
  finish(window, flags);
}

int run_bare_callback(const Flags& flags) {
  const Exchange exchange = load_exchange(flags);
  Window window = make_window(flags);
  const int count = static_cast<int>(flag_long(flags, "polls", 1));
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>(exchange, window, i));
  for (auto& lane : lanes) lane->begin();
  for (auto& lane : lanes) lane->wait();
  finish(window, flags);
}

}  // namespace work_loop_bench
