// A local stand-in for the platform that drives example_runner: it serves scripted work items of
// all three kinds over ProcessRunnerItems on 127.0.0.1 and prints what comes back.
//
//   local_platform [--port N]
//
// It prints "local_platform listening on 127.0.0.1:PORT" once it serves, then, as a runner asks
// for work: a predict item with 10 inputs, a generate item, a stream item of three messages, and a
// stream item that it cancels after the first output. Each output it receives is printed. Once the
// script is through it prints "local_platform: script done" and holds later calls open; a runner's
// control connection is held open too. SIGTERM or SIGINT stops it; it then prints a summary and
// exits with status 0.
#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane/api/runner.pb.h"
#include "tests/support/fake_platform.h"

namespace {

namespace api = quorvane::api;
using quorvane::testing::FakePlatform;
using PlatformCall = quorvane::testing::StreamCall;

std::mutex print_mu;
std::atomic<int> outputs_received{0};
std::atomic<int> items_done{0};
constexpr int kScriptedItems = 4;

void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

api::MultiRunnerItemResponse item(const std::string& id, api::RunnerMethodType type,
                                  const std::vector<std::string>& texts) {
  api::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(api::SUCCESS);
  api::RunnerItem* runner_item = response.add_runner_items();
  runner_item->set_id(id);
  runner_item->mutable_processing_info()->set_runner_method_type(type);
  for (size_t i = 0; i < texts.size(); ++i) {
    api::Input* input = runner_item->mutable_post_model_outputs_request()->add_inputs();
    input->set_id(id + "-input-" + std::to_string(i));
    input->mutable_data()->mutable_text()->set_raw(texts[i]);
  }
  return response;
}

// Prints one output message of the runner as "item-id -> [text, text, ...]".
void print_output(const api::PostRunnerItemOutputsRequest& message) {
  std::string line = "  " + message.runner_item_id() + " -> [";
  bool first = true;
  for (const auto& output : message.runner_item_outputs()) {
    for (const auto& out : output.multi_output_response().outputs()) {
      line += (first ? "" : ", ") + out.data().text().raw();
      first = false;
    }
  }
  line += "]";
  if (message.status().code() != api::SUCCESS) line += " status " + message.status().description();
  ++outputs_received;
  say(line);
}

// Reads the runner's messages until it ends its side, printing each output.
void print_until_client_end(PlatformCall& call) {
  while (auto message = call.read()) print_output(*message);
}

// Scripted items go out one at a time, in script order, so the transcript reads in order even when
// the runner polls with several threads.
void wait_for_turn(PlatformCall& call, int turn) {
  while (items_done.load() < turn) call.wait_for_cancel(std::chrono::milliseconds(10));
}

void finished(const std::string& what) {
  say("local_platform: " + what + " answered");
  if (++items_done == kScriptedItems) say("local_platform: script done");
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: local_platform [--port N]\n");
      return 2;
    }
  }
  // The signals are waited for below, not handled asynchronously.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakePlatform platform(port);

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("word " + std::to_string(i));
  // The scripted work items, one per work call, in order.
  std::vector<std::function<void(PlatformCall&)>> script;
  script.push_back([ten](PlatformCall& call) {
    say("local_platform: predict item predict-1 with 10 inputs");
    call.write(item("predict-1", api::UNARY_UNARY, ten));
    print_until_client_end(call);
    finished("predict-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: generate item generate-1 \"the quick brown fox\"");
    call.write(item("generate-1", api::UNARY_STREAMING, {"the quick brown fox"}));
    print_until_client_end(call);
    finished("generate-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: stream item stream-1 in three messages");
    for (const char* text : {"first", "second", "third"}) {
      call.write(item("stream-1", api::STREAMING_STREAMING, {text}));
      if (auto message = call.read()) print_output(*message);
    }
    api::MultiRunnerItemResponse end;
    end.mutable_status()->set_code(api::RUNNER_STREAM_END);
    call.write(end);
    print_until_client_end(call);
    finished("stream-1");
  });
  script.push_back([](PlatformCall& call) {
    say("local_platform: stream item cancel-1, cancelled after its first output");
    call.write(item("cancel-1", api::STREAMING_STREAMING, {"never finished"}));
    if (auto message = call.read()) print_output(*message);
    api::MultiRunnerItemResponse cancel;
    cancel.mutable_status()->set_code(api::SUCCESS);
    api::RunnerItem* cancelled = cancel.add_runner_items();
    cancelled->set_id("cancel-1");
    cancelled->mutable_processing_info()->mutable_status()->set_code(api::RUNNER_ITEM_CANCELLED);
    call.write(cancel);
    // Ending the call lets the runner finish draining it.
    finished("cancel-1 (cancelled)");
  });

  // Work calls take the script's steps in the order they arrive; the runner's control connection
  // (its start message names the runner "control-...") is only held open, as the platform holds it
  // until it has a cancellation to announce.
  std::atomic<size_t> next_step{0};
  platform.set_stream_handler([&script, &next_step](PlatformCall& call) {
    std::optional<api::PostRunnerItemOutputsRequest> start = call.read();
    if (!start) return;
    if (start->runner_id().rfind("control-", 0) == 0) {
      say("local_platform: control connection of " + start->runner_id() + " held open");
      call.hang();
      return;
    }
    const size_t step = next_step++;
    if (step >= script.size()) {
      call.hang();
      return;
    }
    wait_for_turn(call, static_cast<int>(step));
    script[step](call);
  });

  say("local_platform listening on " + platform.address());
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  platform.stop();
  say("local_platform: stopped; " + std::to_string(outputs_received.load()) + " outputs received for " +
      std::to_string(items_done.load()) + " of " + std::to_string(kScriptedItems) + " scripted items");
  return 0;
}
