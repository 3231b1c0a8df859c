// The smallest runner a model author writes: a model that echoes its texts, served until SIGTERM,
// with its health probes on HEALTH_PORT when one is given (0: a port the system chooses, named in
// the debug line "Health server running on ...").
//
//   consumer_runner BASE_URL [HEALTH_PORT]
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "quorvane_protocol/health/health.h"
#include "quorvane_protocol/quorvane_protocol.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::runtime::Generator;

RunnerItemOutput echo(const RunnerItem& item) {
  RunnerItemOutput output;
  api::MultiOutputResponse* response = output.mutable_multi_output_response();
  response->mutable_status()->set_code(api::SUCCESS);
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    api::Output* out = response->add_outputs();
    out->mutable_status()->set_code(api::SUCCESS);
    out->mutable_data()->mutable_text()->set_raw("echo " + input.data().text().raw());
  }
  return output;
}

class EchoRunner : public quorvane_protocol::runner::BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override { return echo(request); }

  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override {
    co_yield echo(request);
  }

  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> requests) override {
    while (std::optional<RunnerItem> item = requests.next()) co_yield echo(*item);
  }

  RunnerItemOutput get_runner_item_output_for_status(const quorvane_protocol::Status& status) override {
    RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: consumer_runner BASE_URL [HEALTH_PORT]\n";
    return 2;
  }
  quorvane_protocol::runner::RunnerConfig config;
  config.runner_id = "consumer-runner";
  config.nodepool_id = "consumer-nodepool";
  config.compute_cluster_id = "consumer-cluster";
  config.user_id = "consumer-user";
  config.pat = "consumer-pat";
  config.base_url = argv[1];
  try {
    auto runner = std::make_shared<EchoRunner>(std::move(config));
    if (argc == 3) {
      // After the runner is constructed: its construction clears the probe flags.
      quorvane_protocol::utils::start_health_server_thread(std::stoi(argv[2]), "127.0.0.1");
      quorvane_protocol::utils::HealthProbeRequestHandler::is_startup = true;
      quorvane_protocol::utils::HealthProbeRequestHandler::is_ready = true;
    }
    runner->start();
  } catch (const std::exception& error) {
    std::cerr << "consumer_runner: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
