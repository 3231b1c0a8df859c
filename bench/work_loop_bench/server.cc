// The platform's side of the benchmark, in a process of its own: a lean callback server on
// 127.0.0.1 that answers every work call (ProcessRunnerItems) with one predict item as soon as the
// start message is in, reads the output, and ends the call with OK once the client has ended its
// side. A call whose start message comes from a control connection (runner id "control-...") gets
// no item: it is held open until the client ends it, as the platform holds a control stream.
//
// It checks every message of every work call, so that the driver can tell that a client did the
// whole exchange for every item and sent what the runner sends: the hash and size of every start
// message and of every output (with its item id cleared; the id itself must be the id of the item
// served on that call), one start and one output on every call that the client ended, the calls,
// items, outputs and calls cut short (the client went away), the call metadata (keys and value
// lengths) and the call's deadline. The driver steers it with one-line commands on stdin, answered
// on stdout:
//   item <inputs> <bytes per input>   the item to serve from now on
//   reset                             forget what was recorded
//   report                            one line: what was recorded since the last reset, once
//                                     every open call has ended (at most 10 s)
//   dump <dir>                        write the first start and output message and the metadata
//                                     of the first work call since the last reset into <dir>
//   quit
#include <grpcpp/grpcpp.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <mutex>
#include <set>
#include <vector>

#include "bench/work_loop_bench/bench.h"
#include "quorvane/api/service.grpc.pb.h"

namespace work_loop_bench {
namespace {

namespace api = quorvane::api;

uint64_t fnv1a(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string join(const std::set<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out.empty() ? "-" : out;
}

// What one work call carried, noted when it ends.
struct CallSummary {
  int starts = 0;
  int outputs = 0;
  int others = 0;          // messages after the output
  int wrong_ids = 0;       // outputs that do not carry the served item's id
  bool item_sent = false;
  bool ended_by_client = false;  // the client half-closed (not cut short)
};

// What the server saw since the last reset. Safe to use from several threads.
class Record {
 public:
  void reset() {
    std::lock_guard lock(mu_);
    calls_ = 0;
    control_calls_ = 0;
    served_ = 0;
    outputs_ = 0;
    ended_ = 0;
    cut_ = 0;
    unanswered_ = 0;
    bad_ = 0;
    start_kinds_.clear();
    output_kinds_.clear();
    metadata_.clear();
    first_start_.reset();
    first_output_.reset();
    first_metadata_.clear();
    deadline_seconds_ = -1;
  }

  // The first message of a work call has arrived.
  void work_call(const grpc::CallbackServerContext& context) {
    std::set<std::string> keys;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : context.client_metadata()) {
      std::string k(key.data(), key.size());
      if (k.empty() || k[0] == ':' || k.rfind("grpc-", 0) == 0) continue;
      keys.insert(k + ":" + std::to_string(value.size()));
      pairs.emplace_back(std::move(k), std::string(value.data(), value.size()));
    }
    const double deadline =
        std::chrono::duration<double>(context.deadline() - std::chrono::system_clock::now()).count();
    std::lock_guard lock(mu_);
    if (calls_++ == 0) {
      first_metadata_ = std::move(pairs);
      deadline_seconds_ = deadline;
    }
    metadata_.insert(keys.begin(), keys.end());
  }

  // A call has begun or ended (work or control, whatever it carried).
  void opened() {
    std::lock_guard lock(mu_);
    ++open_;
  }
  void closed() {
    std::lock_guard lock(mu_);
    --open_;
    if (open_ == 0) idle_.notify_all();
  }
  // Waits until no call is open (the client that made them has gone, so they all end soon), at
  // most `timeout`. Returns false after the time-out.
  bool settle(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return open_ == 0; });
  }

  void control_call() {
    std::lock_guard lock(mu_);
    ++control_calls_;
  }

  void served() {
    std::lock_guard lock(mu_);
    ++served_;
  }

  void start(const api::PostRunnerItemOutputsRequest& message) {
    const std::string bytes = message.SerializeAsString();
    const std::string kind = kind_of(bytes);
    std::lock_guard lock(mu_);
    ++start_kinds_[kind];
    if (!first_start_) first_start_ = message;
  }

  // `message` is the call's output, with its item id cleared.
  void output(const api::PostRunnerItemOutputsRequest& message, const std::string& item_id) {
    const std::string kind = kind_of(message.SerializeAsString());
    std::lock_guard lock(mu_);
    ++outputs_;
    ++output_kinds_[kind];
    if (!first_output_) {
      first_output_ = message;
      first_output_->set_runner_item_id(item_id);
    }
  }

  void ended(const CallSummary& call) {
    std::lock_guard lock(mu_);
    if (!call.ended_by_client) {
      ++cut_;
      if (call.outputs == 0) ++unanswered_;
      // Whatever a cut call carried must still be right.
      if (call.starts > 1 || call.outputs > 1 || call.others > 0 || call.wrong_ids > 0) ++bad_;
      return;
    }
    ++ended_;
    if (call.starts != 1 || call.outputs != 1 || call.others > 0 || call.wrong_ids > 0 || !call.item_sent) ++bad_;
  }

  std::string report() {
    std::lock_guard lock(mu_);
    char line[8192];
    std::snprintf(line, sizeof line,
                  "calls=%ld control_calls=%ld served=%ld outputs=%ld ended=%ld cut=%ld unanswered=%ld bad=%ld starts=%s "
                  "outputs_by_kind=%s deadline_s=%.0f metadata=%s",
                  calls_, control_calls_, served_, outputs_, ended_, cut_, unanswered_, bad_, kinds(start_kinds_).c_str(),
                  kinds(output_kinds_).c_str(), deadline_seconds_, join(metadata_).c_str());
    return line;
  }

  bool dump(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (!first_start_ || !first_output_) return false;
    std::string metadata;
    for (const auto& [key, value] : first_metadata_) {
      if (key == "user-agent") continue;  // gRPC's own, the same for every client of this library
      metadata += key + "\t" + value + "\n";
    }
    return write_file(dir + "/" + kStartFile, first_start_->SerializeAsString()) &&
           write_file(dir + "/" + kOutputFile, first_output_->SerializeAsString()) &&
           write_file(dir + "/" + kMetadataFile, metadata);
  }

 private:
  // "hash/size" of a message's bytes.
  static std::string kind_of(const std::string& bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%016" PRIx64 "/%zu", fnv1a(bytes), bytes.size());
    return text;
  }
  // "kind:count,..." of every kind seen.
  static std::string kinds(const std::map<std::string, long>& counts) {
    std::string out;
    for (const auto& [kind, count] : counts) out += (out.empty() ? "" : ",") + kind + ":" + std::to_string(count);
    return out.empty() ? "-" : out;
  }

  std::mutex mu_;
  std::condition_variable idle_;
  long open_ = 0;
  long calls_ = 0;
  long control_calls_ = 0;
  long served_ = 0;
  long outputs_ = 0;
  long ended_ = 0;
  long cut_ = 0;
  long unanswered_ = 0;  // cut calls without an output
  long bad_ = 0;
  std::map<std::string, long> start_kinds_;
  std::map<std::string, long> output_kinds_;
  std::set<std::string> metadata_;
  std::optional<api::PostRunnerItemOutputsRequest> first_start_;
  std::optional<api::PostRunnerItemOutputsRequest> first_output_;
  std::vector<std::pair<std::string, std::string>> first_metadata_;
  double deadline_seconds_ = -1;
};

// One call: read the start message; on a work call send the item, read the output and read on
// until the client ends its side; end the call with OK.
class ServerExchange : public grpc::ServerBidiReactor<Request, Response> {
 public:
  ServerExchange(Record& record, grpc::CallbackServerContext& context, Response item)
      : record_(record), context_(context), item_(std::move(item)) {
    record_.opened();
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      call_.ended_by_client = !context_.IsCancelled();
      Finish(grpc::Status::OK);
      return;
    }
    ++reads_;
    if (reads_ == 1) {
      if (request_.runner_id().rfind("control-", 0) == 0) {
        control_ = true;
        record_.control_call();
        StartRead(&request_);
        return;
      }
      record_.work_call(context_);
      ++call_.starts;
      record_.start(request_);
      StartWrite(&item_);
      return;
    }
    if (!control_) {
      if (reads_ == 2) {
        ++call_.outputs;
        if (request_.runner_item_id() != item_.runner_items(0).id()) ++call_.wrong_ids;
        request_.clear_runner_item_id();
        record_.output(request_, item_.runner_items(0).id());
      } else {
        ++call_.others;
      }
    }
    StartRead(&request_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      call_.item_sent = true;
      record_.served();
      StartRead(&request_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override {
    if (!control_ && reads_ > 0) record_.ended(call_);
    record_.closed();
    delete this;
  }
  void OnCancel() override {}

 private:
  Record& record_;
  grpc::CallbackServerContext& context_;
  Response item_;
  Request request_;
  CallSummary call_;
  int reads_ = 0;
  bool control_ = false;
};

class Service : public api::V2Api::CallbackService {
 public:
  explicit Service(Record& record) : record_(record) { set_item(1, 0); }

  // Items with `inputs` inputs of `bytes` bytes each (a short text when 0).
  void set_item(int inputs, long bytes) {
    Response item;
    item.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* runner_item = item.add_runner_items();
    runner_item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    auto* request = runner_item->mutable_post_model_outputs_request();
    for (int i = 0; i < inputs; ++i) {
      api::Input* input = request->add_inputs();
      input->set_id("input-" + std::to_string(i));
      if (bytes > 0) {
        input->mutable_data()->mutable_image()->set_base64(std::string(static_cast<size_t>(bytes), 'x'));
      } else {
        input->mutable_data()->mutable_text()->set_raw("hi");
      }
    }
    std::lock_guard lock(mu_);
    item_ = std::move(item);
  }

  grpc::ServerBidiReactor<Request, Response>* ProcessRunnerItems(grpc::CallbackServerContext* context) override {
    // Every item has an id of its own, as on the platform, of one width, so that every output
    // message of a run has the same size.
    char id[32];
    std::snprintf(id, sizeof id, "item-%012ld", next_id_.fetch_add(1));
    Response item;
    {
      std::lock_guard lock(mu_);
      item = item_;
    }
    item.mutable_runner_items(0)->set_id(id);
    return new ServerExchange(record_, *context, std::move(item));
  }

 private:
  Record& record_;
  std::mutex mu_;
  Response item_;
  std::atomic<long> next_id_{0};
};

}  // namespace

int run_server(const Flags&) {
  Record record;
  Service service(record);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) fail("the server could not listen on 127.0.0.1");
  std::printf("port %d\n", port);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string reply = "ok";
    if (command == "item") {
      int inputs = 1;
      long bytes = 0;
      in >> inputs >> bytes;
      service.set_item(inputs, bytes);
    } else if (command == "reset") {
      record.reset();
    } else if (command == "report") {
      // Asked once the client has exited: its calls end now; one that never does is reported as
      // not ended.
      record.settle(std::chrono::seconds(10));
      reply = record.report();
    } else if (command == "dump") {
      std::string dir;
      in >> dir;
      if (!record.dump(dir)) reply = "none";
    } else if (command == "quit") {
      break;
    } else {
      reply = "unknown command";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  _exit(0);
}

}  // namespace work_loop_bench
