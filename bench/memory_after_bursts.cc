// What a runner's process keeps in memory after bursts of large outputs, while it serves them, and
// while the platform does not read what it sends.
//
// One program in three roles, each a process of its own on 127.0.0.1: the driver starts the
// platform (--role=platform, the fake platform of the tests) and the runner (--role=runner), samples
// the runner's VmRSS from /proc every 50 ms, and prints it before the first item (the baseline),
// its peak while the items run, and at fixed times after the last item was answered. Then it stops
// both.
//
//   memory_after_bursts [--items=20] [--polls=1] [--bytes=16777216] [--input-bytes=0]
//                       [--kind=predict|generate|stream|task] [--outputs=1] [--messages=1]
//                       [--end-after=0] [--same-task] [--every=0] [--unread] [--hold=5]
//                       [--after=1,5,10,30] [--startup=1.5] [--runner-log=PATH] [--platform-log=PATH]
//
// The model: with --input-bytes=0 each item carries one small input and the model makes a fresh
// output of --bytes for it; with --input-bytes=N each input holds N bytes of text and every output
// is that text upper-cased, made from the input as example_runner's are (so a runner's memory holds
// both, as a runner's whose inputs are large does). --kind=generate gives each item --outputs
// outputs; --kind=stream sends each item as --messages messages, then the end of the request, and
// the model answers each message. --end-after=N makes the platform end a generate item's call once
// it has read N outputs (the runner then aborts the item and drains its model). --kind=task makes
// each item an auto-annotation task over a 3-frame clip, each with a task id of its own (the same
// one for all with --same-task), served one after another: the next item goes out once the task
// before it has sent its final notice, and an item counts as answered then. The runner keeps every
// finished task under its id, so what each keeps shows as growth with the number of ids; --every=N
// prints the RSS after every N items answered, to tell growth with the items from a one-off.
//
// --unread: the platform reads nothing of the items' calls (it takes in the start message only) and
// keeps them open; each of the --items items goes to a call of its own (give as many as --polls),
// and, for a stream item, it sends the next message whenever the runner takes one in. The driver
// prints the peak and what the runner holds after --hold seconds, in all and per item as a multiple
// of the message size: what polls blocked on sending hold.
//
// --runner-log and --platform-log keep what the two print on their standard error (the runner's
// log lines). The runner runs with glibc's default allocator settings, as a user's process does; set
// MALLOC_ARENA_MAX (or any MALLOC_ variable) in the driver's environment to see another setting:
// the runner inherits it.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane_protocol/runner/base_runner.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_runner.h"
#include "tests/support/task_fixture.h"

extern char** environ;

namespace {

namespace api = quorvane::api;
namespace qp = quorvane_protocol;
using Flags = std::map<std::string, std::string>;

std::string flag(const Flags& flags, const std::string& name, const std::string& fallback) {
  auto found = flags.find(name);
  return found == flags.end() ? fallback : found->second;
}
long flag_long(const Flags& flags, const std::string& name, long fallback) {
  return std::stol(flag(flags, name, std::to_string(fallback)));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "memory_after_bursts: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(2);
}

api::RunnerMethodType method_of(const std::string& kind) {
  if (kind == "generate") return api::UNARY_STREAMING;
  if (kind == "stream") return api::STREAMING_STREAMING;
  // A task item is a predict item that carries an auto-annotation request.
  if (kind != "predict" && kind != "task") fail("unknown --kind " + kind);
  return api::UNARY_UNARY;
}

// One message of item `id`: its one input holds `input_bytes` of text (a short text for 0).
api::MultiRunnerItemResponse item_message(const std::string& id, api::RunnerMethodType method, long input_bytes) {
  api::MultiRunnerItemResponse message = quorvane::testing::work_item_response(id, method);
  if (input_bytes > 0) {
    message.mutable_runner_items(0)->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
        ->mutable_text()->set_raw(std::string(static_cast<size_t>(input_bytes), 'x'));
  }
  return message;
}

// The platform: serves --items work items, one per call, reads every output (or the first
// --end-after of a generate item, then ends the call), and holds every later call open. Prints
// "port N" once it serves and "answered K" after each item. With --unread it reads nothing of the
// items' calls and prints "delivered K" once the K-th item's first message has gone out.
int run_platform(const Flags& flags) {
  const long items = flag_long(flags, "items", 20);
  const api::RunnerMethodType method = method_of(flag(flags, "kind", "predict"));
  const bool task = flag(flags, "kind", "predict") == "task";
  const long end_after = flag_long(flags, "end-after", 0);
  const long input_bytes = flag_long(flags, "input-bytes", 0);
  const long messages = method == api::STREAMING_STREAMING ? flag_long(flags, "messages", 1) : 1;
  const bool unread = flag(flags, "unread", "") == "1";
  const double startup = std::stod(flag(flags, "startup", "1.5"));
  quorvane::testing::FakePlatform platform;
  std::atomic<long> next{0};
  std::atomic<long> answered{0};
  std::atomic<long> delivered{0};
  const auto ready_at = std::chrono::steady_clock::now() + std::chrono::duration<double>(startup);
  // Tasks: each final notice answers an item and lets the next one go out.
  const std::string clip = task ? quorvane_test::make_test_clip(3, 10) : "";
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  if (task) {
    platform.set_annotations_handler([&](const api::PostAnnotationsRequest& request, quorvane::testing::UnaryCall&) {
      for (const auto& annotation : request.annotations()) {
        const auto& metadata = annotation.data().metadata();
        const auto notice = metadata.find("runner_notice");
        if (notice == metadata.end() || (notice->second != "task-completed" && notice->second != "task-failed")) {
          continue;
        }
        {
          std::lock_guard lock(tasks_mu);
          std::printf("answered %ld\n", ++answered);
          std::fflush(stdout);
        }
        tasks_cv.notify_all();
      }
      quorvane::testing::UnaryOutcome<api::MultiAnnotationResponse> outcome;
      outcome.reply.mutable_status()->set_code(api::SUCCESS);
      return outcome;
    });
  }
  // Task items go out one call at a time, each once the task before it has sent its final notice.
  long served = 0;       // task items whose start output came back
  bool serving = false;  // a call carries a task item now
  auto serve = [&](quorvane::testing::PlatformCall& call) {
    // The control connection and the polls beyond the items: held open.
    if (call.metadata_value("x-request-id").rfind("runner-control-", 0) == 0) {
      call.hang();
      return;
    }
    if (!call.read()) return;
    std::this_thread::sleep_until(ready_at);
    if (task) {
      long n;
      {
        std::unique_lock lock(tasks_mu);
        tasks_cv.wait(lock, [&] { return !serving && answered >= served; });
        n = served;
        serving = n < items;
      }
      if (n >= items) {
        call.hang();
        return;
      }
      const std::string task_id = flag(flags, "same-task", "") == "1" ? "t0" : "t" + std::to_string(n);
      api::MultiRunnerItemResponse work;
      work.mutable_status()->set_code(api::SUCCESS);
      api::RunnerItem* item = work.add_runner_items();
      item->set_id("task-" + task_id + "-" + std::to_string(n));
      item->mutable_processing_info()->set_runner_method_type(api::UNARY_UNARY);
      *item->mutable_auto_annotation_request() = quorvane_test::valid_task_request(task_id, clip);
      call.write(work);
      call.wait_for_client_end(std::chrono::minutes(10));
      // The stream start, then the task's start output. A task id that still names a task in its
      // final steps (its final notice sent) only refreshes it, and is answered with nothing: the
      // item goes out again.
      const bool started = call.request_count() >= 2;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        std::lock_guard lock(tasks_mu);
        served += started;
        serving = false;
      }
      tasks_cv.notify_all();
      return;
    }
    const long n = next++;
    if (n >= items) {
      call.hang();
      return;
    }
    const std::string id = "item-" + std::to_string(n);
    // Each write returns once gRPC has taken the message: for an unread call, once the runner reads
    // it (or its transport's window takes it in). A call that the runner ended meanwhile ends the
    // item all the same (its outputs are not counted here).
    bool written = true;
    for (long m = 0; m < messages && written; ++m) {
      written = call.write(item_message(id, method, input_bytes));
      if (written && unread && m == 0) {
        std::printf("delivered %ld\n", ++delivered);
        std::fflush(stdout);
      }
    }
    if (written && method == api::STREAMING_STREAMING) {
      api::MultiRunnerItemResponse end;
      end.mutable_status()->set_code(api::RUNNER_STREAM_END);
      written = call.write(end);
    }
    if (!written) {
      std::fprintf(stderr, "memory_after_bursts: the runner ended the call of %s before it was sent\n", id.c_str());
      std::fflush(stderr);
    }
    if (unread) {
      call.hang();
      return;
    }
    if (method == api::UNARY_STREAMING && end_after > 0) {
      for (long i = 0; i < end_after; ++i) call.read();
      call.finish(grpc::StatusCode::CANCELLED, "ended early");
    } else {
      call.wait_for_client_end(std::chrono::minutes(10));
    }
    std::printf("answered %ld\n", ++answered);
    std::fflush(stdout);
  };
  if (unread) {
    // Calls that take in their start message and nothing more: one per item, and one for the
    // control connection, whichever comes first.
    for (long i = 0; i <= items; ++i) platform.push_paused_stream_handler(serve);
  }
  platform.set_stream_handler(serve);
  std::printf("port %d\n", platform.port());
  std::fflush(stdout);
  pause();
  return 0;
}

// The model: a fresh output of --bytes for each item, or, with inputs of their own, outputs made
// from the inputs (the text upper-cased, a new string).
class Model : public qp::runner::BaseRunner {
 public:
  Model(qp::runner::RunnerConfig config, size_t bytes, long outputs, bool from_input, bool task)
      : BaseRunner(std::move(config)), bytes_(bytes), outputs_(outputs), from_input_(from_input), task_(task) {}

  // A task's frames find one cat each.
  qp::RunnerItemOutput runner_item_predict(const qp::RunnerItem& item) override {
    return task_ ? quorvane_test::concepts_output({{"cat", 0.9f}}) : output(item);
  }
  qp::runtime::Generator<qp::RunnerItemOutput> runner_item_generate(const qp::RunnerItem& item) override {
    for (long i = 0; i < outputs_; ++i) co_yield output(item);
  }
  qp::runtime::Generator<qp::RunnerItemOutput> runner_item_stream(
      qp::runtime::Generator<qp::RunnerItem> items) override {
    while (std::optional<qp::RunnerItem> item = items.next()) co_yield output(*item);
  }
  qp::RunnerItemOutput get_runner_item_output_for_status(const qp::Status& status) override {
    qp::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  qp::RunnerItemOutput output(const qp::RunnerItem& item) const {
    qp::RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(api::SUCCESS);
    if (!from_input_) {
      response->add_outputs()->mutable_data()->mutable_image()->set_base64(std::string(bytes_, 'y'));
      return out;
    }
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      std::string text = input.data().text().raw();
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      response->add_outputs()->mutable_data()->mutable_text()->set_raw(std::move(text));
    }
    return out;
  }
  const size_t bytes_;
  const long outputs_;
  const bool from_input_;
  const bool task_;
};

int run_runner(const Flags& flags) {
  qp::runner::RunnerConfig config = qp::testing::test_config("memory-runner");
  config.base_url = "http://127.0.0.1:" + flag(flags, "port", "");
  config.num_parallel_polls = static_cast<int>(flag_long(flags, "polls", 1));
  config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = true;
  // The tasks read the clip from a local file.
  setenv("QUORVANE_FFMPEG_PROTOCOL_WHITELIST", "file,pipe", 1);
  auto runner = std::make_shared<Model>(std::move(config), static_cast<size_t>(flag_long(flags, "bytes", 16 << 20)),
                                        flag_long(flags, "outputs", 1), flag_long(flags, "input-bytes", 0) > 0,
                                        flag(flags, "kind", "predict") == "task");
  runner->start();
  return 0;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts `args` with its standard output on a pipe (`stdout_fd`) or /dev/null, and its errors in
// `log` (or /dev/null).
pid_t spawn(const std::vector<std::string>& args, int* stdout_fd, const std::string& log = "/dev/null") {
  int fds[2];
  if (stdout_fd && pipe(fds) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fail("spawn " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  if (stdout_fd) {
    close(fds[1]);
    *stdout_fd = fds[0];
  }
  return pid;
}

// The lines a child writes on a pipe. A line that is still arriving when a wait ends is kept for
// the next one: a line cut in two would be lost, and with it the count it carries.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next whole line, waiting at most `timeout_ms`; empty on time-out or end.
  std::string next(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char c;
    while (std::chrono::steady_clock::now() < end) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      timeval tv{0, 10000};
      if (select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      if (read(fd_, &c, 1) != 1) return {};
      if (c == '\n') return std::exchange(partial_, std::string());
      partial_ += c;
    }
    return {};
  }

 private:
  const int fd_;
  std::string partial_;
};

int run_driver(const std::string& self, const Flags& flags) {
  const long items = flag_long(flags, "items", 20);
  std::vector<std::string> common;
  for (const auto& [name, value] : flags) common.push_back("--" + name + "=" + value);
  std::vector<std::string> platform_args{self, "--role=platform"};
  platform_args.insert(platform_args.end(), common.begin(), common.end());
  int platform_out = -1;
  const pid_t platform = spawn(platform_args, &platform_out, flag(flags, "platform-log", "/dev/null"));
  LineReader platform_lines(platform_out);
  const std::string port_line = platform_lines.next(10000);
  if (port_line.rfind("port ", 0) != 0) fail("the platform did not start");
  std::vector<std::string> runner_args{self, "--role=runner", "--port=" + port_line.substr(5)};
  runner_args.insert(runner_args.end(), common.begin(), common.end());
  const pid_t runner = spawn(runner_args, nullptr, flag(flags, "runner-log", "/dev/null"));

  const double startup = std::stod(flag(flags, "startup", "1.5"));
  std::this_thread::sleep_for(std::chrono::duration<double>(startup * 0.8));
  const long baseline = rss_kib(runner);
  long peak = baseline;
  const bool unread = flag(flags, "unread", "") == "1";
  const long input_bytes = flag_long(flags, "input-bytes", 0);
  const long message_bytes = input_bytes > 0 ? input_bytes : flag_long(flags, "bytes", 16 << 20);
  const char* arena_max = std::getenv("MALLOC_ARENA_MAX");
  std::printf("items %ld, polls %s, kind %s%s, bytes %ld%s, outputs %s, messages %s, end-after %s%s%s%s\n", items,
              flag(flags, "polls", "1").c_str(), flag(flags, "kind", "predict").c_str(),
              flag(flags, "same-task", "") == "1" ? " (one task id)" : "", message_bytes,
              input_bytes > 0 ? " (outputs made from inputs of that size)" : "", flag(flags, "outputs", "1").c_str(),
              flag(flags, "messages", "1").c_str(), flag(flags, "end-after", "0").c_str(),
              unread ? ", unread" : "", arena_max ? ", MALLOC_ARENA_MAX=" : "", arena_max ? arena_max : "");
  std::fflush(stdout);
  const std::string awaited = unread ? "delivered " : "answered ";
  long reached = 0;
  const auto started = std::chrono::steady_clock::now();
  const long every = flag_long(flags, "every", 0);
  while (reached < items) {
    const std::string line = platform_lines.next(50);
    if (line.rfind(awaited, 0) == 0) {
      reached = std::stol(line.substr(awaited.size()));
      if (every > 0 && reached % every == 0) {
        std::printf("  after %4ld items RSS %7.1f MiB\n", reached, rss_kib(runner) / 1024.0);
        std::fflush(stdout);
      }
    }
    peak = std::max(peak, rss_kib(runner));
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(30)) fail("the items took too long");
  }
  const auto last = std::chrono::steady_clock::now();
  const double burst_seconds = std::chrono::duration<double>(last - started).count();
  if (unread) {
    // What the blocked polls hold once they have taken in what they take in.
    const double hold = std::stod(flag(flags, "hold", "5"));
    while (std::chrono::steady_clock::now() - last < std::chrono::duration<double>(hold)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peak = std::max(peak, rss_kib(runner));
    }
    const long held = rss_kib(runner) - baseline;
    const double per_item = static_cast<double>(held) * 1024 / static_cast<double>(items * message_bytes);
    std::printf("  baseline RSS %7.1f MiB\n  peak RSS     %7.1f MiB (+%.1f)\n", baseline / 1024.0, peak / 1024.0,
                (peak - baseline) / 1024.0);
    std::printf("  held after %.0f s: +%.1f MiB, %.1f x the message size per item\n", hold, held / 1024.0, per_item);
  } else {
    std::printf("  burst %.1f s\n  baseline RSS %7.1f MiB\n  peak RSS     %7.1f MiB (+%.1f)\n", burst_seconds,
                baseline / 1024.0, peak / 1024.0, (peak - baseline) / 1024.0);
    std::stringstream after(flag(flags, "after", "1,5,10,30"));
    std::string point;
    while (std::getline(after, point, ',')) {
      const double at = std::stod(point);
      std::this_thread::sleep_until(last + std::chrono::duration<double>(at));
      const long rss = rss_kib(runner);
      std::printf("  +%4.0f s RSS  %7.1f MiB (+%.1f)\n", at, rss / 1024.0, (rss - baseline) / 1024.0);
      std::fflush(stdout);
    }
  }
  if (flag(flags, "smaps", "") == "1") {
    // The runner's mappings that hold 4 MiB or more, to find what keeps the memory.
    std::ifstream smaps("/proc/" + std::to_string(runner) + "/smaps");
    std::string line, header;
    while (std::getline(smaps, line)) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
        header = line;
      } else if (line.rfind("Rss:", 0) == 0 && std::stol(line.substr(4)) >= 4096) {
        std::printf("  %s  %s\n", line.c_str(), header.c_str());
      }
    }
  }
  kill(runner, SIGKILL);
  kill(platform, SIGKILL);
  waitpid(runner, nullptr, 0);
  waitpid(platform, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  std::string role = "driver";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) fail("unexpected argument " + arg);
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string value = eq == std::string::npos ? "1" : arg.substr(eq + 1);
    if (name == "role") {
      role = value;
    } else {
      flags[name] = value;
    }
  }
  if (role == "platform") return run_platform(flags);
  if (role == "runner") return run_runner(flags);
  if (role == "driver") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) fail("cannot find this program");
    self[n] = '\0';
    return run_driver(self, flags);
  }
  fail("unknown role " + role);
}
