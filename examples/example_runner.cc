// An example model runner to copy from. It connects to the platform (or to local_platform), serves
// predict, generate and stream work items with a tiny text model, and prints the ids of the items
// the platform cancels.
//
//   example_runner --base-url http://127.0.0.1:50051 --runner-id r1 --nodepool-id np
//       --compute-cluster-id cc --user-id u --pat PAT [--num-parallel-polls 4] [--health-port 8080]
//
// --base-url, --user-id and --pat may be left out for QUORVANE_API_BASE, QUORVANE_USER_ID and
// QUORVANE_PAT (docs/settings.md). --num-parallel-polls is the number of items served at once and
// also the batch size unless QUORVANE_MAX_BATCH_SIZE is set: with one poll, a predict item of 10
// inputs runs as 10 model calls.
//
// The model:
//   predict   one output per input, in input order: a text input gives its text upper-cased; an
//             image input (a video frame of an auto-annotation task, for example) gives one region,
//             the middle half of the image, holding the concept "demo-object" with score 0.9;
//   generate  one output per word of the first input's text;
//   stream    one output per incoming item, holding its first input's text upper-cased.
//
// Auto-annotation work items are served by the library's video task, which calls predict with
// one frame at a time; the task's settings come from the QUORVANE_... environment variables (for
// example QUORVANE_FFMPEG_PROTOCOL_WHITELIST=file,pipe lets it read a local file).
//
// --help (or -h) prints the usage and exits with status 0. A health port that is no port number from 1 to 65535 is refused (exit status 2), and one that
// cannot be bound ends the program with status 1 before it serves.
//
// SIGTERM stops the runner gracefully (the program exits with status 0). SIGINT stops it without
// waiting, whatever the number of polling threads: the outputs it cuts off are reported (their
// items aborted) and the process exits with status 130. A status from the platform that the runner
// does not recover from (any gRPC status but CANCELLED, UNAVAILABLE and DEADLINE_EXCEEDED, on the
// call of any poll) stops the runner too, and the program exits with status 1.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "quorvane_protocol/quorvane_protocol.h"
#include "quorvane_protocol/health/health.h"

namespace {

namespace api = quorvane::api;
using quorvane_protocol::RunnerItem;
using quorvane_protocol::RunnerItemOutput;
using quorvane_protocol::Status;
using quorvane_protocol::runtime::Generator;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

api::Status success() {
  api::Status status;
  status.set_code(api::SUCCESS);
  status.set_description("Success");
  return status;
}

// An output holding one text per entry of `texts`. The texts move into it: a large text is held
// once, not copied.
RunnerItemOutput text_output(std::vector<std::string> texts) {
  RunnerItemOutput output;
  api::MultiOutputResponse* response = output.mutable_multi_output_response();
  *response->mutable_status() = success();
  for (std::string& text : texts) {
    api::Output* out = response->add_outputs();
    *out->mutable_status() = success();
    out->mutable_data()->mutable_text()->set_raw(std::move(text));
  }
  return output;
}

RunnerItemOutput text_output(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  return text_output(std::move(texts));
}

// What the model sees in any image: the same concept in the same region, so a run can be checked
// against the frames it was given.
void detect_object(api::Data& data) {
  api::Region* region = data.add_regions();
  api::BoundingBox* box = region->mutable_region_info()->mutable_bounding_box();
  box->set_top_row(0.25);
  box->set_left_col(0.25);
  box->set_bottom_row(0.75);
  box->set_right_col(0.75);
  api::Concept* concept_ = region->mutable_data()->add_concepts();
  concept_->set_id("demo-object");
  concept_->set_name("demo object");
  concept_->set_value(0.9f);
}

std::string first_text(const RunnerItem& item) {
  const auto& inputs = item.post_model_outputs_request().inputs();
  return inputs.empty() ? std::string() : inputs.Get(0).data().text().raw();
}

// The model. Its methods run on the runner's polling threads, several at once when there are
// several polls, so they keep no mutable state.
class ExampleRunner : public quorvane_protocol::runner::BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override {
    RunnerItemOutput output = text_output(std::vector<std::string>{});
    api::MultiOutputResponse* response = output.mutable_multi_output_response();
    for (const auto& input : request.post_model_outputs_request().inputs()) {
      api::Output* out = response->add_outputs();
      *out->mutable_status() = success();
      if (input.data().has_image()) {
        detect_object(*out->mutable_data());
      } else {
        out->mutable_data()->mutable_text()->set_raw(upper(input.data().text().raw()));
      }
    }
    return output;
  }

  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override {
    std::istringstream words(first_text(request));
    std::string word;
    while (words >> word) co_yield text_output(word);
  }

  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> requests) override {
    while (std::optional<RunnerItem> item = requests.next()) co_yield text_output(upper(first_text(*item)));
  }

  RunnerItemOutput get_runner_item_output_for_status(const Status& status) override {
    RunnerItemOutput output;
    *output.mutable_multi_output_response()->mutable_status() = status;
    return output;
  }
};

// `text` as a port to listen on (1-65535), or 0 when it is none: 0 would bind a port nobody knows.
int parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(text);
  return port <= 65535 ? port : 0;
}

// `text` as a whole number, or none when any of it is not.
std::optional<int> parse_whole_number(const std::string& text) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return std::nullopt;
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

constexpr const char* kUsage =
    "usage: example_runner --base-url URL --runner-id ID --nodepool-id ID "
    "--compute-cluster-id ID --user-id ID --pat PAT [--num-parallel-polls N] "
    "[--health-port PORT]\n";

int usage(const char* problem) {
  std::cerr << "example_runner: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Asked for: the usage on standard output, and success.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg.rfind("--", 0) != 0) return usage(("unexpected argument " + arg).c_str());
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      flags[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      flags[arg.substr(2)] = argv[++i];
    } else {
      return usage(("missing value of " + arg).c_str());
    }
  }
  for (const char* required : {"runner-id", "nodepool-id", "compute-cluster-id"}) {
    if (!flags.count(required)) return usage((std::string("--") + required + " is required").c_str());
  }

  quorvane_protocol::runner::RunnerConfig config;
  config.runner_id = flags["runner-id"];
  config.nodepool_id = flags["nodepool-id"];
  config.compute_cluster_id = flags["compute-cluster-id"];
  if (flags.count("user-id")) config.user_id = flags["user-id"];
  if (flags.count("base-url")) config.base_url = flags["base-url"];
  if (flags.count("pat")) config.pat = flags["pat"];
  if (flags.count("num-parallel-polls")) {
    config.num_parallel_polls = parse_whole_number(flags["num-parallel-polls"]);
    if (!config.num_parallel_polls) {
      return usage(("--num-parallel-polls takes a number, got '" + flags["num-parallel-polls"] + "'").c_str());
    }
  }
  int health_port = 0;
  if (flags.count("health-port")) {
    health_port = parse_port(flags["health-port"]);
    if (health_port == 0) {
      return usage(("--health-port takes a port number from 1 to 65535, got '" + flags["health-port"] + "'").c_str());
    }
  }

  // The platform's cancellations reach this callback on an abort thread.
  quorvane_protocol::cancellation::register_item_abort_callback([](const std::string& item_id) {
    std::printf("aborted %s\n", item_id.c_str());
    std::fflush(stdout);
  });

  try {
    auto runner = std::make_shared<ExampleRunner>(std::move(config));
    if (health_port != 0) {
      // Throws, naming the port, when the port is taken: a replica whose probes cannot be answered
      // must not serve.
      quorvane_protocol::utils::start_health_server_thread(health_port);
      // Set only now: constructing the runner clears the probe flags (and warns of any it finds
      // set), and the library never sets these two itself.
      quorvane_protocol::utils::HealthProbeRequestHandler::is_ready = true;
      quorvane_protocol::utils::HealthProbeRequestHandler::is_startup = true;
    }
    runner->start();
  } catch (const std::exception& error) {
    std::cerr << "example_runner: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
