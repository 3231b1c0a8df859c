// How much the runner adds to the per-item exchange with the platform.
//
// One lean callback server on 127.0.0.1 answers every ProcessRunnerItems call with one predict item
// and ends the call once the client has ended its side. Against it run, in one process:
//   (a) a bare gRPC client doing the same exchange by hand (open call, send the start message, read
//       one item, post one output, half-close, take the status), one item after another;
//   (b) the runner with a model that does nothing, with 1 and with 4 parallel polls.
// Per item the server notes when the start message arrived and when the output arrived. The
// per-item time is the median gap between the arrivals of consecutive calls (for one client or one
// poll: the whole cost of an item, call set-up included); items per second count every item of a
// run. The output's last line gives the runner's per-item time over the bare exchange's.
//
//   work_loop_bench [items per run, default 1000] [rounds, default 5]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvane/api/service.grpc.pb.h"
#include "quorvane/logging.h"
#include "quorvane_protocol/base_runner.h"
#include "tests/support/fake_runner.h"

namespace {

namespace api = quorvane::api;
using Clock = std::chrono::steady_clock;
using Request = api::PostRunnerItemOutputsRequest;
using Response = api::MultiRunnerItemResponse;

// What the server saw during one run.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> arrivals;
  std::vector<Clock::time_point> outputs;

  void reset() {
    std::lock_guard lock(mu);
    arrivals.clear();
    outputs.clear();
  }
  void arrived() {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now());
  }
  void output() {
    {
      std::lock_guard lock(mu);
      outputs.push_back(Clock::now());
    }
    cv.notify_all();
  }
  // Waits until `n` outputs have arrived; exits the benchmark when they do not come.
  void wait_for_outputs(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return outputs.size() >= n; })) {
      std::fprintf(stderr, "work_loop_bench: only %zu of %zu outputs arrived (%zu calls)\n", outputs.size(), n,
                   arrivals.size());
      std::exit(1);
    }
  }
};

// One call: read the start message, send the item, read the output, read on until the client ends
// its side, end the call.
class ExchangeReactor : public grpc::ServerBidiReactor<Request, Response> {
 public:
  ExchangeReactor(Record& record, Response item) : record_(record), item_(std::move(item)) {}

  void begin(std::shared_ptr<ExchangeReactor> self) {
    self_ = std::move(self);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    ++reads_;
    if (reads_ == 1) {
      record_.arrived();
      StartWrite(&item_);
      return;
    }
    if (reads_ == 2) record_.output();
    StartRead(&request_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&request_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { self_.reset(); }

 private:
  Record& record_;
  Response item_;
  Request request_;
  int reads_ = 0;
  std::shared_ptr<ExchangeReactor> self_;
};

class BenchService : public api::V2Api::CallbackService {
 public:
  explicit BenchService(Record& record) : record_(record) {
    api::RunnerItem* item = item_.add_runner_items();
    item_.mutable_status()->set_code(api::SUCCESS);
    item->set_id("bench-item");
    item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
    item->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_text()->set_raw("hi");
  }
  grpc::ServerBidiReactor<Request, Response>* ProcessRunnerItems(grpc::CallbackServerContext*) override {
    // Every item has an id of its own, as on the platform: an id the runner once saw cancelled (at
    // the stop of a run) would be drained, not served.
    Response item = item_;
    item.mutable_runner_items(0)->set_id("bench-item-" + std::to_string(next_id_++));
    auto reactor = std::make_shared<ExchangeReactor>(record_, std::move(item));
    reactor->begin(reactor);
    return reactor.get();
  }

 private:
  Record& record_;
  Response item_;
  std::atomic<long> next_id_{0};
};

double median_us(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double per_item_us;
  double items_per_second;
};

// The figures of one run from the server's notes, skipping the first `warmup` items.
Figures figures(Record& record, size_t warmup, size_t items) {
  std::lock_guard lock(record.mu);
  std::vector<Clock::time_point> arrivals = record.arrivals;
  std::sort(arrivals.begin(), arrivals.end());
  std::vector<double> gaps;
  for (size_t i = warmup + 1; i < std::min(arrivals.size(), warmup + items); ++i) {
    gaps.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  const auto first = arrivals.at(warmup);
  const auto last = record.outputs.at(std::min(record.outputs.size(), warmup + items) - 1);
  const double seconds = std::chrono::duration<double>(last - first).count();
  return {median_us(gaps), static_cast<double>(items) / seconds};
}

Figures run_bare_client(const std::string& address, Record& record, size_t warmup, size_t items) {
  record.reset();
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = api::V2Api::NewStub(channel);
  Request start;
  start.set_runner_id("bench");
  start.mutable_status()->set_code(api::RUNNER_STREAM_START);
  start.mutable_status()->set_description("Success");
  Request output;
  output.set_runner_id("bench");
  output.set_runner_item_id("bench-item");
  output.add_runner_item_outputs();
  for (size_t i = 0; i < warmup + items; ++i) {
    grpc::ClientContext context;
    context.AddMetadata("x-request-id", "runner-bench");
    context.AddMetadata("authorization", "Key bench");
    auto stream = stub->ProcessRunnerItems(&context);
    stream->Write(start);
    Response item;
    stream->Read(&item);
    stream->Write(output);
    stream->WritesDone();
    grpc::Status status = stream->Finish();
    if (!status.ok()) {
      std::fprintf(stderr, "work_loop_bench: bare exchange failed: %d %s\n", status.error_code(),
                   status.error_message().c_str());
      std::exit(1);
    }
  }
  record.wait_for_outputs(warmup + items);
  return figures(record, warmup, items);
}

class NullModel : public quorvane_protocol::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  quorvane_protocol::RunnerItemOutput runner_item_predict(const quorvane_protocol::RunnerItem&) override {
    return {};
  }
  quorvane_protocol::runtime::Generator<quorvane_protocol::RunnerItemOutput> runner_item_generate(
      const quorvane_protocol::RunnerItem&) override {
    co_return;
  }
  quorvane_protocol::runtime::Generator<quorvane_protocol::RunnerItemOutput> runner_item_stream(
      quorvane_protocol::runtime::Generator<quorvane_protocol::RunnerItem>) override {
    co_return;
  }
  quorvane_protocol::RunnerItemOutput get_runner_item_output_for_status(const quorvane_protocol::Status&) override {
    return {};
  }
};

Figures run_runner(const std::string& base, int polls, Record& record, size_t warmup, size_t items) {
  record.reset();
  quorvane_protocol::RunnerConfig config = quorvane_protocol::testing::test_config("bench-runner");
  config.base_url = base;
  config.num_parallel_polls = polls;
  auto runner = std::make_shared<NullModel>(std::move(config));
  std::thread loop([runner] { runner->start(); });
  record.wait_for_outputs(warmup + items);
  Figures result = figures(record, warmup, items);
  runner->stop();
  loop.join();
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t items = argc > 1 ? std::stoul(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const size_t warmup = std::max<size_t>(50, items / 20);
  quorvane::set_log_level(quorvane::LogLevel::kWarning);

  Record record;
  BenchService service(record);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The three kinds of run take turns, so that a change in the machine's load meets all of them.
  std::vector<double> bare_us, bare_rate, one_us, one_rate, four_us, four_rate;
  for (int round = 0; round < rounds; ++round) {
    const Figures bare = run_bare_client(address, record, warmup, items);
    const Figures one = run_runner("http://" + address, 1, record, warmup, items);
    const Figures four = run_runner("http://" + address, 4, record, warmup, items);
    std::printf("round %d: bare %.1f us, runner 1 poll %.1f us, runner 4 polls %.1f us per item\n", round + 1,
                bare.per_item_us, one.per_item_us, four.per_item_us);
    bare_us.push_back(bare.per_item_us);
    bare_rate.push_back(bare.items_per_second);
    one_us.push_back(one.per_item_us);
    one_rate.push_back(one.items_per_second);
    four_us.push_back(four.per_item_us);
    four_rate.push_back(four.items_per_second);
  }
  std::printf("\nmedians of %d rounds of %zu items each:\n", rounds, items);
  std::printf("bare exchange            : %8.1f us per item  %8.0f items/s\n", median(bare_us), median(bare_rate));
  std::printf("runner, 1 parallel poll  : %8.1f us per item  %8.0f items/s\n", median(one_us), median(one_rate));
  std::printf("runner, 4 parallel polls : %8.1f us per item  %8.0f items/s\n", median(four_us), median(four_rate));
  std::printf("runner (1 poll) / bare exchange: %.2fx\n", median(one_us) / median(bare_us));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
