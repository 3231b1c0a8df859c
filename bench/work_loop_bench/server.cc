// The platform's side of the benchmark, in a process of its own: a lean callback server on
// 127.0.0.1 that answers every ProcessRunnerItems call with one predict item as soon as the start
// message is in, reads the output, and ends the call with OK once the client has ended its side.
//
// It also records what the clients send, so that the driver can check that the bare clients send
// what the runner sends: the sizes of every start and output message, a hash of the first of each
// (the output's with its item id cleared), the call metadata (keys and value lengths) and the
// call's deadline. The driver steers it with one-line commands on stdin, answered on stdout:
//   item <inputs> <bytes per input>   the item to serve from now on
//   reset                             forget what was recorded
//   report                            one line: what was recorded since the last reset
//   dump <dir>                        write the first start and output message and the metadata
//                                     of the first call since the last reset into <dir>
//   quit
#include <grpcpp/grpcpp.h>

#include <cinttypes>
#include <cstdio>
#include <iostream>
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

// What the server saw since the last reset. Safe to use from several threads.
class Record {
 public:
  void reset() {
    std::lock_guard lock(mu_);
    calls_ = 0;
    outputs_ = 0;
    start_sizes_.clear();
    output_sizes_.clear();
    metadata_.clear();
    first_start_.reset();
    first_output_.reset();
    first_metadata_.clear();
    deadline_seconds_ = -1;
  }

  void call(const grpc::CallbackServerContext& context) {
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

  void start(const api::PostRunnerItemOutputsRequest& message) {
    const size_t size = message.ByteSizeLong();
    std::lock_guard lock(mu_);
    start_sizes_.insert(std::to_string(size));
    if (!first_start_) first_start_ = message;
  }

  void output(const api::PostRunnerItemOutputsRequest& message) {
    const size_t size = message.ByteSizeLong();
    std::lock_guard lock(mu_);
    ++outputs_;
    output_sizes_.insert(std::to_string(size));
    if (!first_output_) first_output_ = message;
  }

  std::string report() {
    std::lock_guard lock(mu_);
    uint64_t start_hash = 0;
    uint64_t output_hash = 0;
    if (first_start_) start_hash = fnv1a(first_start_->SerializeAsString());
    if (first_output_) {
      api::PostRunnerItemOutputsRequest cleared = *first_output_;
      cleared.clear_runner_item_id();
      output_hash = fnv1a(cleared.SerializeAsString());
    }
    char line[4096];
    std::snprintf(line, sizeof line,
                  "calls=%ld outputs=%ld start_bytes=%s output_bytes=%s start_hash=%016" PRIx64
                  " output_hash=%016" PRIx64 " deadline_s=%.0f metadata=%s",
                  calls_, outputs_, join(start_sizes_).c_str(), join(output_sizes_).c_str(), start_hash,
                  output_hash, deadline_seconds_, join(metadata_).c_str());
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
    char deadline[64];
    std::snprintf(deadline, sizeof deadline, "%.0f", deadline_seconds_);
    return write_file(dir + "/" + kStartFile, first_start_->SerializeAsString()) &&
           write_file(dir + "/" + kOutputFile, first_output_->SerializeAsString()) &&
           write_file(dir + "/" + kMetadataFile, metadata);
  }

 private:
  std::mutex mu_;
  long calls_ = 0;
  long outputs_ = 0;
  std::set<std::string> start_sizes_;
  std::set<std::string> output_sizes_;
  std::set<std::string> metadata_;
  std::optional<api::PostRunnerItemOutputsRequest> first_start_;
  std::optional<api::PostRunnerItemOutputsRequest> first_output_;
  std::vector<std::pair<std::string, std::string>> first_metadata_;
  double deadline_seconds_ = -1;
};

// One call: read the start message, send the item, read the output, read on until the client ends
// its side, end the call with OK.
class Exchange : public grpc::ServerBidiReactor<Request, Response> {
 public:
  Exchange(Record& record, Response item) : record_(record), item_(std::move(item)) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    ++reads_;
    if (reads_ == 1) {
      record_.start(request_);
      StartWrite(&item_);
      return;
    }
    if (reads_ == 2) record_.output(request_);
    StartRead(&request_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&request_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }
  void OnCancel() override {}

 private:
  Record& record_;
  Response item_;
  Request request_;
  int reads_ = 0;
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
    record_.call(*context);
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
    return new Exchange(record_, std::move(item));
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
