// A runner whose model the test scripts, started against the fake platform on a thread of its own,
// with a clock that records the pauses of the work loop and a stub factory that counts (and can
// refuse) rebuilds. For the tests of the work loop end to end: its model paths, receive and send
// sides, aborts, task hand-off, recovery, error budget and soak.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quorvane_protocol/runner/base_runner.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"

namespace quorvane_protocol::testing {

// Real monotonic time and real sleeps, a wall clock that can be frozen at a chosen time, and a
// record of every sleep. Safe to use from several threads.
class TestClock final : public runtime::Clock {
 public:
  runtime::SteadyTime now() const override;
  // The frozen time when one was set, the real time otherwise.
  runtime::WallTime wall_now() const override;
  // Records `d`, then sleeps for real (at most the cap set by cap_sleeps).
  void sleep_for(runtime::Duration d) override;
  // Records `d` as sleep_for does, then waits (at most the cap) unless `wake()` holds.
  bool sleep_for_unless(runtime::Duration d, std::mutex& mutex, std::condition_variable& cv,
                        const std::function<bool()>& wake) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  runtime::SteadyTime deadline, const std::function<bool()>& pred) override;

  // Stops the wall clock at `seconds` since the epoch.
  void freeze_wall(double seconds);
  // The sleeps of exactly `seconds` recorded so far.
  size_t sleeps_of(double seconds) const;
  // Every sleep recorded so far, in seconds, in order.
  std::vector<double> sleeps() const;
  // Sleeps last at most `cap` of real time from now on: a pause is seen by its record, without
  // being waited for.
  void cap_sleeps(runtime::Duration cap) { sleep_cap_.store(cap.count()); }

 private:
  std::atomic<runtime::Duration::rep> sleep_cap_{runtime::Duration::max().count()};
  std::atomic<bool> frozen_{false};
  std::atomic<runtime::WallTime::rep> frozen_us_{0};
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
};

// The text of every input, in order.
std::vector<std::string> input_texts(const RunnerItem& item);
// An output with one text output per text.
RunnerItemOutput texts_output(const std::vector<std::string>& texts);
// An output with one text output.
RunnerItemOutput one_text(std::string text);
// The texts of an output's text outputs, in order.
std::vector<std::string> texts_of(const RunnerItemOutput& output);

// True once the runner's side of one of its registered calls has taken in the call's end (that
// happens on gRPC's threads, some time after the platform's side is done).
bool a_registered_call_has_ended(runner::BaseRunner& runner);
// The most responses that one of the runner's registered calls holds for its reader.
size_t most_responses_held(runner::BaseRunner& runner);
// True once the runner has a registered call and its side of every one has taken in the call's
// end (the work calls and the control call run on connections of their own: their ends come in
// no fixed order).
bool every_registered_call_has_ended(runner::BaseRunner& runner);

// A runner whose model methods are the functions below (set them before start). By default predict
// echoes the input texts, generate and stream yield one echo per item, and failure outputs carry the
// failure status, and admission follows the runner's own rule unless `admission` is set. Model
// methods may run on several threads at once.
class ScriptedRunner : public runner::BaseRunner {
 public:
  explicit ScriptedRunner(runner::RunnerConfig config) : runner::BaseRunner(std::move(config)) {}

  std::function<RunnerItemOutput(const RunnerItem&)> predict;
  std::function<runtime::Generator<RunnerItemOutput>(const RunnerItem&)> generate;
  std::function<runtime::Generator<RunnerItemOutput>(runtime::Generator<RunnerItem>)> stream;
  std::function<RunnerItemOutput(const Status&)> output_for_status;
  std::function<bool()> admission;

  RunnerItemOutput runner_item_predict(const RunnerItem& request) override;
  runtime::Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override;
  runtime::Generator<RunnerItemOutput> runner_item_stream(
      runtime::Generator<RunnerItem> request_iterator) override;
  RunnerItemOutput get_runner_item_output_for_status(const Status& status) override;
  bool check_admission() override;

  // The connection-error count read under its lock.
  int conn_error_count();
};

// A fake platform and a ScriptedRunner pointed at it, with short pauses: the retry pause is
// kRetryPause seconds. start() runs the runner's start on a thread; stop() stops the runner and
// joins that thread. Not safe for concurrent use, except the members' own guarantees.
class RunnerHarness {
 public:
  static constexpr double kRetryPause = 0.011;

  struct Options {
    int polls = 1;
    // Whether start opens the control connection.
    bool control_connection = false;
    // QUORVANE_MAX_BATCH_SIZE; none leaves it unset.
    std::optional<std::string> batch_size = std::nullopt;
    // Freezes the wall clock at these seconds since the epoch before the runner is built.
    std::optional<double> frozen_wall = std::nullopt;
    // EXTRA_LOGS: the work loop logs every message it receives and sends.
    bool extra_logs = false;
    // The platform's limit of a call's header block (FakePlatform); none keeps gRPC's default.
    std::optional<int> max_metadata_bytes = std::nullopt;
  };

  static Options with_polls(int polls) {
    Options options;
    options.polls = polls;
    return options;
  }

  RunnerHarness() : RunnerHarness(Options{}) {}
  explicit RunnerHarness(Options options);
  ~RunnerHarness();
  RunnerHarness(const RunnerHarness&) = delete;
  RunnerHarness& operator=(const RunnerHarness&) = delete;

  // Builds the runner anew, as the constructor did, to reach the platform through `base` (a proxy
  // in front of it, say). Only before start; what the test set on the old runner is gone.
  void point_at(const std::string& base);

  void start();
  // Stops the runner (once) and waits for start to return. Returns start's error, if any.
  std::exception_ptr stop();
  // True once start has returned (normally or with an error).
  bool start_returned() const { return returned_.load(); }
  // start's error once it has returned.
  std::exception_ptr start_error() const;

  // Waits until call number `n` (from 1) has arrived and the client has ended its request side of
  // it, or the call is over; returns it (nullptr, with a test failure, after the wait).
  std::shared_ptr<quorvane::testing::PlatformCall> finished_call(size_t n);
  // Waits until a call has posted results for `item_id` and the client has ended its side of it;
  // returns that call (nullptr after the wait).
  std::shared_ptr<quorvane::testing::PlatformCall> call_answering(const std::string& item_id);
  // The number of messages posted so far for `item_id`, on all calls.
  size_t results_for(const std::string& item_id) const;

  // Stub builds so far (the constructor's first one included).
  int stub_builds() const { return builds_->load(); }
  // Makes later stub builds fail (true) or succeed again (false).
  void fail_stub_builds(bool fail) { fail_builds_->store(fail); }

  quorvane::testing::FakePlatform platform;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<ScriptedRunner> runner;

 private:
  void build_runner(const std::string& base);

  std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
  Options options_;
  std::shared_ptr<std::atomic<bool>> fail_builds_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::atomic<bool> returned_{false};
  mutable std::mutex mu_;
  std::exception_ptr error_;
  bool stopped_ = false;
};

}  // namespace quorvane_protocol::testing
