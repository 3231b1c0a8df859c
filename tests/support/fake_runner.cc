/*
 * Implements the runner fakes: trivial model methods, scriptable loops, a task backed by a thread,
 * and a call that counts its cancellations. When long_poll_loop is unset, FakeRunner's long-poll
 * loop blocks in wait_for_stop, which polls the stop flag through a RunnerContext built on the
 * runner. A running FakeTask's thread waits on cv_ until finish() was asked and the task is not
 * held, sleeps for linger, then sets done_ and clears thread_alive_. stop(true) spins on
 * thread_alive_, and the destructor lets go and finishes before joining so the join cannot wait
 * forever.
 */
#include "tests/support/fake_runner.h"

#include <chrono>
#include <thread>

#include "quorvane_protocol/runner/runner_context.h"

namespace quorvane_protocol::testing {

// The map is moved into the lambda, so the environment owns its variables; any name not in it
// yields nullopt.
runner::Environment map_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

runner::RunnerConfig test_config(std::string runner_id) {
  runner::RunnerConfig config;
  config.runner_id = std::move(runner_id);
  config.nodepool_id = "nodepool-1";
  config.compute_cluster_id = "cluster-1";
  config.user_id = "test-user";
  config.pat = "test-pat";
  config.base_url = "http://127.0.0.1:1";
  config.environment = map_environment({});
  runner::RunnerSettings settings;
  settings.QUORVANE_CONTROL_CHANNEL_ENABLE = false;
  settings.QUORVANE_ENABLE_PROCESS_CLEANUP = false;
  config.settings = settings;
  return config;
}

RunnerItemOutput FakeRunner::get_runner_item_output_for_status(const Status& status) {
  RunnerItemOutput output;
  *output.mutable_multi_output_response()->mutable_status() = status;
  return output;
}

RunnerItemOutput FakeRunner::runner_item_predict(const RunnerItem&) { return RunnerItemOutput(); }

runtime::Generator<RunnerItemOutput> FakeRunner::runner_item_generate(const RunnerItem&) {
  co_yield RunnerItemOutput();
}

runtime::Generator<RunnerItemOutput> FakeRunner::runner_item_stream(
    runtime::Generator<RunnerItem> request_iterator) {
  for (auto& item : request_iterator) {
    (void)item;
    co_yield RunnerItemOutput();
  }
}

bool FakeRunner::wait_for_stop(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The stop flag is read through a RunnerContext on this runner; the const_cast lets a const
  // method build one.
  const runner::RunnerContext shared(const_cast<FakeRunner&>(*this));
  // Checks every 2 ms, so the result can come up to one step after the deadline.
  while (!shared.is_stop().load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakeRunner::_long_poll_loop() {
  if (long_poll_loop) {
    long_poll_loop(*this);
  } else {
    // The result is ignored: the loop returns once the runner stops, or after an hour.
    wait_for_stop(std::chrono::hours(1));
  }
}

void FakeRunner::_run_control_connection() {
  if (control_connection) control_connection(*this);
}

FakeTask::FakeTask(std::string item_id, bool running) : item_id_(std::move(item_id)) {
  // A task that is not running is done at once and has no thread, so the destructor finds nothing
  // joinable.
  if (!running) {
    done_.store(true);
    return;
  }
  // Set before the thread starts, so a stop(true) that comes first still waits for it.
  thread_alive_.store(true);
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // The predicate also covers a finish() or let_go() that came before this wait began.
    cv_.wait(lock, [this] { return stop_requested_ && !held_; });
    lock.unlock();
    // The lock is released first, so hold, finish and stop_calls do not block during the linger.
    std::this_thread::sleep_for(linger);
    done_.store(true);
    thread_alive_.store(false);
  });
}

FakeTask::~FakeTask() {
  // let_go comes before finish: a held thread would otherwise keep waiting, and the join would
  // hang.
  let_go();
  finish();
  if (thread_.joinable()) thread_.join();
}

RunnerItemOutput FakeTask::start() {
  RunnerItemOutput output;
  auto* status = output.mutable_multi_output_response()->mutable_status();
  status->set_code(quorvane::api::SUCCESS);
  status->set_description("Auto-annotation task started.");
  return output;
}

void FakeTask::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeTask::let_go() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeTask::refresh(const std::string&, const quorvane::api::AutoAnnotationRequest&) {}

void FakeTask::finish() {
  std::lock_guard lock(mu_);
  stop_requested_ = true;
  cv_.notify_all();
}

void FakeTask::stop(bool wait, bool) {
  {
    std::lock_guard lock(mu_);
    stop_calls_.push_back(wait);
  }
  // The wait value is already recorded; if on_stop throws, finish() is not reached.
  if (on_stop) on_stop(wait);
  finish();
  if (wait) {
    while (thread_alive_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<bool> FakeTask::stop_calls() const {
  std::lock_guard lock(mu_);
  return stop_calls_;
}

void FakeCall::cancel() {
  // Counted before on_cancel runs, so a callback that throws still counts.
  cancels_.fetch_add(1);
  if (on_cancel) on_cancel();
}

}  // namespace quorvane_protocol::testing
