// Fakes for tests of the runner: a runner with trivial model methods and scriptable loops, an
// auto-annotation task, a cancellable call, and an in-memory environment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol::testing {

// An environment made of the given variables only; every other variable is unset.
runner::Environment map_environment(std::map<std::string, std::string> variables);

// A configuration that needs nothing from the process environment: user "test-user", a pat, a
// loopback base (no connection is made until a call is opened), the control connection off,
// cleanup off, and an empty environment.
runner::RunnerConfig test_config(std::string runner_id = "runner-1");

// A runner whose model methods answer trivially and whose two loops run the given functions (by
// default the long-poll loop waits until the runner stops, and the control connection returns at
// once). Safe to use from several threads.
class FakeRunner : public runner::BaseRunner {
 public:
  explicit FakeRunner(runner::RunnerConfig config) : runner::BaseRunner(std::move(config)) {}

  RunnerItemOutput get_runner_item_output_for_status(const Status& status) override;
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override;
  runtime::Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override;
  runtime::Generator<RunnerItemOutput> runner_item_stream(
      runtime::Generator<RunnerItem> request_iterator) override;

  // What _long_poll_loop and _run_control_connection run instead of the real loops.
  std::function<void(FakeRunner&)> long_poll_loop;
  std::function<void(FakeRunner&)> control_connection;

  // Blocks until is_stop is set (polling in short steps); returns false after `timeout`.
  bool wait_for_stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  void _long_poll_loop() override;
  void _run_control_connection() override;
};

// An auto-annotation task that records what is done to it. A "running" task keeps a thread that
// ends when the task is stopped; stop(wait=true) joins it. Safe to use from several threads.
class FakeTask : public task::AutoAnnotationTaskInterface {
 public:
  FakeTask(std::string item_id, bool running);
  ~FakeTask() override;

  const std::string& item_id() const noexcept override { return item_id_; }
  bool is_done() const noexcept override { return done_.load(); }
  RunnerItemOutput start() override;
  void refresh(const std::string& item_id, const quorvane::api::AutoAnnotationRequest& request) override;
  void stop(bool wait, bool skip_wait_concept_filter_refresher = false) override;

  // Asks the task's thread to end; is_done() turns true once it has (after `linger`), not at once.
  void finish();
  // The `wait` argument of every stop call, in order.
  std::vector<bool> stop_calls() const;
  // True while the task's thread runs.
  bool thread_alive() const { return thread_alive_.load(); }

  // Runs inside stop(), before anything else (may throw).
  std::function<void(bool wait)> on_stop;
  // How long the task's thread lingers after it was asked to stop.
  std::chrono::milliseconds linger{0};
  // While held, the task's thread stays alive after it was asked to stop, until let_go().
  void hold();
  void let_go();

 private:
  const std::string item_id_;
  std::atomic<bool> done_{false};
  std::atomic<bool> thread_alive_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  bool held_ = false;
  std::vector<bool> stop_calls_;
  std::thread thread_;
};

// A live call that counts its cancellations. `on_cancel` runs inside cancel() (may throw).
class FakeCall : public transport::CancellableCall {
 public:
  void cancel() override;
  int cancel_count() const { return cancels_.load(); }
  std::function<void()> on_cancel;

 private:
  std::atomic<int> cancels_{0};
};

}  // namespace quorvane_protocol::testing
