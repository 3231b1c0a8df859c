// The runner as a new user runs it: a model that answers at once, constructed with the user's
// identity and started on the process's main thread against the benchmark's server, with the
// control connection on (its default: the server holds that call open and sends nothing on it).
//
// The model notes each item as it arrives (its first chunk, when the item is split) and, once the
// window is closed, writes the result and ends the process at once: what the runner would do
// after that is not measured.
#include <unistd.h>

#include "bench/work_loop_bench/bench.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "tests/support/fake_runner.h"

namespace work_loop_bench {
namespace {

namespace api = quorvane::api;
namespace qp = quorvane_protocol;

class BenchModel : public qp::runner::BaseRunner {
 public:
  BenchModel(qp::runner::RunnerConfig config, Window& window, std::string result_path, long output_bytes)
      : BaseRunner(std::move(config)), window_(window), result_path_(std::move(result_path)) {
    if (output_bytes > 0) payload_.assign(static_cast<size_t>(output_bytes), 'y');
  }

  // One output per input of the chunk; with an output size set, the first output carries a
  // payload of that size, produced (copied) once per item as a model would.
  qp::RunnerItemOutput runner_item_predict(const qp::RunnerItem& chunk) override {
    const auto& inputs = chunk.post_model_outputs_request().inputs();
    if ((inputs.empty() || inputs.Get(0).id() == "input-0") && window_.item_received()) {
      if (!write_result(result_path_, window_.result())) fail("cannot write " + result_path_);
      _exit(0);
    }
    qp::RunnerItemOutput output;
    api::MultiOutputResponse* response = output.mutable_multi_output_response();
    response->mutable_status()->set_code(api::SUCCESS);
    for (const api::Input& input : inputs) {
      api::Output* out = response->add_outputs();
      out->set_id(input.id());
      out->mutable_status()->set_code(api::SUCCESS);
    }
    if (!payload_.empty()) {
      if (response->outputs_size() == 0) response->add_outputs();
      response->mutable_outputs(0)->mutable_data()->mutable_image()->set_base64(payload_);
    }
    return output;
  }
  qp::runtime::Generator<qp::RunnerItemOutput> runner_item_generate(const qp::RunnerItem&) override { co_return; }
  qp::runtime::Generator<qp::RunnerItemOutput> runner_item_stream(
      qp::runtime::Generator<qp::RunnerItem>) override {
    co_return;
  }
  qp::RunnerItemOutput get_runner_item_output_for_status(const qp::Status& status) override {
    qp::RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }

 private:
  Window& window_;
  const std::string result_path_;
  std::string payload_;
};

}  // namespace

int run_runner(const Flags& flags) {
  Window window(flag_long(flags, "warmup-items", 100), flag_double(flags, "warmup-seconds", 0.25),
                flag_long(flags, "items", 1000));
  qp::runner::RunnerConfig config = qp::testing::test_config("bench-runner");
  config.base_url = "http://" + flag(flags, "address", "");
  config.num_parallel_polls = static_cast<int>(flag_long(flags, "polls", 1));
  config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = true;
  if (const long batch = flag_long(flags, "batch", 0); batch > 0) {
    config.environment = qp::testing::map_environment({{"QUORVANE_MAX_BATCH_SIZE", std::to_string(batch)}});
  }
  auto runner = std::make_shared<BenchModel>(std::move(config), window, flag(flags, "result", ""),
                                             flag_long(flags, "output-bytes", 0));
  runner->start();
  fail("the runner returned before its window closed");
}

}  // namespace work_loop_bench
