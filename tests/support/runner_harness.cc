/*
 * Implements the test clock, the helpers that build and read text outputs, checks on the runner's
 * registered streams, the scripted runner and the harness around it. The harness builds a
 * ScriptedRunner whose config carries the shared TestClock and a stub factory that captures shared
 * counters. Because of that, the build count and the fail switch survive point_at rebuilding the
 * runner. start runs runner->start on a thread and stores any exception under mu_. stop calls
 * runner->stop, joins the thread and returns that stored exception; the destructor calls stop.
 */
#include "tests/support/runner_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvane/auth_helper.h"
#include "quorvane_protocol/runner/base_runner_testing.h"
#include "quorvane_protocol/transport/stream_call.h"
#include "quorvane_protocol/transport/stream_call_testing.h"
#include "quorvane_protocol/runner/runner_context.h"
#include "tests/support/fake_runner.h"

namespace quorvane_protocol::testing {

// Monotonic time is never faked; only the wall clock can be frozen.
runtime::SteadyTime TestClock::now() const { return runtime::real_clock().now(); }

runtime::WallTime TestClock::wall_now() const {
  // freeze_wall stores the time before the flag, so once the flag reads true the time is already
  // set.
  if (frozen_.load()) return runtime::WallTime(runtime::WallTime::duration(frozen_us_.load()));
  return runtime::real_clock().wall_now();
}

void TestClock::sleep_for(runtime::Duration d) {
  {
    std::lock_guard lock(mu_);
    // The requested length is recorded before the cap applies, so the record shows the pause the
    // loop asked for even when the real sleep is shortened.
    sleeps_.push_back(runtime::to_seconds(d));
  }
  // The default cap is Duration::max, so min leaves d unchanged until cap_sleeps is called.
  runtime::real_clock().sleep_for(std::min(d, runtime::Duration(sleep_cap_.load())));
}

bool TestClock::sleep_for_unless(runtime::Duration d, std::mutex& mutex, std::condition_variable& cv,
                                 const std::function<bool()>& wake) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(runtime::to_seconds(d));
  }
  std::unique_lock lock(mutex);
  const runtime::Duration capped = std::min(d, runtime::Duration(sleep_cap_.load()));
  // The deadline is taken after the lock is held, so time spent waiting for the mutex does not eat
  // into the capped wait.
  return !runtime::real_clock().wait_until(lock, cv, runtime::deadline_after(now(), capped), wake);
}

bool TestClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           runtime::SteadyTime deadline, const std::function<bool()>& pred) {
  return runtime::real_clock().wait_until(lock, cv, deadline, pred);
}

void TestClock::freeze_wall(double seconds) {
  // For example, 1.5 seconds is stored as 1500000; the cast drops any fraction below one unit.
  frozen_us_.store(static_cast<runtime::WallTime::rep>(seconds * 1e6));
  frozen_.store(true);
}

size_t TestClock::sleeps_of(double seconds) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Matching is exact double equality, so the caller must pass the very value that was slept for.
  for (double s : sleeps_) n += s == seconds;
  return n;
}

std::vector<double> TestClock::sleeps() const {
  std::lock_guard lock(mu_);
  // A copy is returned, so the caller can iterate over it without holding the lock.
  return sleeps_;
}

std::vector<std::string> input_texts(const RunnerItem& item) {
  std::vector<std::string> texts;
  // Every input contributes one entry, even one without text, so the list has as many entries as
  // there are inputs.
  for (const auto& input : item.post_model_outputs_request().inputs()) texts.push_back(input.data().text().raw());
  return texts;
}

RunnerItemOutput texts_output(const std::vector<std::string>& texts) {
  RunnerItemOutput output;
  auto* response = output.mutable_multi_output_response();
  response->mutable_status()->set_code(quorvane::api::SUCCESS);
  for (const std::string& text : texts) response->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return output;
}

RunnerItemOutput one_text(std::string text) { return texts_output(std::vector<std::string>{std::move(text)}); }

std::vector<std::string> texts_of(const RunnerItemOutput& output) {
  std::vector<std::string> texts;
  for (const auto& o : output.multi_output_response().outputs()) texts.push_back(o.data().text().raw());
  return texts;
}

bool a_registered_call_has_ended(runner::BaseRunner& runner) {
  for (const auto& registered : runner::BaseRunnerTesting::registered_streams(runner)) {
    // Registered streams that are not StreamCalls fail the cast and are skipped.
    const auto call = std::dynamic_pointer_cast<transport::StreamCall>(registered);
    if (call && call->done()) return true;
  }
  return false;
}

size_t most_responses_held(runner::BaseRunner& runner) {
  size_t most = 0;
  for (const auto& registered : runner::BaseRunnerTesting::registered_streams(runner)) {
    if (const auto call = std::dynamic_pointer_cast<transport::StreamCall>(registered)) {
      // The result is zero when no StreamCall is registered.
      most = std::max(most, transport::StreamCallTesting::responses_held(*call));
    }
  }
  return most;
}

bool every_registered_call_has_ended(runner::BaseRunner& runner) {
  bool any = false;
  for (const auto& registered : runner::BaseRunnerTesting::registered_streams(runner)) {
    const auto call = std::dynamic_pointer_cast<transport::StreamCall>(registered);
    // A registered stream that is not a StreamCall makes the answer false, whereas
    // a_registered_call_has_ended skips it.
    if (!call || !call->done()) return false;
    any = true;
  }
  // any keeps an empty registry from counting as all ended.
  return any;
}

RunnerItemOutput ScriptedRunner::runner_item_predict(const RunnerItem& request) {
  // A set function replaces the default entirely; only an empty std::function falls back to
  // echoing.
  if (predict) return predict(request);
  return texts_output(input_texts(request));
}

runtime::Generator<RunnerItemOutput> ScriptedRunner::runner_item_generate(const RunnerItem& request) {
  if (generate) return generate(request);
  // The texts are copied into the coroutine's by-value parameter before it first suspends, so the
  // generator never refers to request, which may be gone when it resumes.
  return [](std::vector<std::string> texts) -> runtime::Generator<RunnerItemOutput> {
    co_yield texts_output(texts);
  }(input_texts(request));
}

runtime::Generator<RunnerItemOutput> ScriptedRunner::runner_item_stream(
    runtime::Generator<RunnerItem> request_iterator) {
  if (stream) return stream(std::move(request_iterator));
  return [](runtime::Generator<RunnerItem> items) -> runtime::Generator<RunnerItemOutput> {
    // The request generator lives in the coroutine's parameter, so the output generator owns it
    // and pulls one item for each output it yields.
    for (auto& item : items) co_yield texts_output(input_texts(item));
  }(std::move(request_iterator));
}

RunnerItemOutput ScriptedRunner::get_runner_item_output_for_status(const Status& status) {
  if (output_for_status) return output_for_status(status);
  RunnerItemOutput output;
  *output.mutable_multi_output_response()->mutable_status() = status;
  return output;
}

bool ScriptedRunner::check_admission() { return admission ? admission() : runner::BaseRunner::check_admission(); }

int ScriptedRunner::conn_error_count() {
  // The count is read while the context's error lock is held.
  const runner::RunnerContext shared(*this);
  std::lock_guard lock(shared.error_lock());
  return shared.conn_error_count();
}

RunnerHarness::RunnerHarness(Options options)
    : platform(0, options.max_metadata_bytes), options_(std::move(options)) {
  // The wall clock is frozen before build_runner, so the runner sees the frozen time from its
  // first read.
  if (options_.frozen_wall) clock->freeze_wall(*options_.frozen_wall);
  build_runner(platform.base());
}

void RunnerHarness::point_at(const std::string& base) { build_runner(base); }

void RunnerHarness::build_runner(const std::string& base) {
  runner::RunnerConfig config = test_config("r1");
  config.base_url = base;
  config.num_parallel_polls = options_.polls;
  std::map<std::string, std::string> env;
  if (options_.batch_size) env["QUORVANE_MAX_BATCH_SIZE"] = *options_.batch_size;
  config.environment = map_environment(std::move(env));
  config.settings->QUORVANE_CONTROL_CHANNEL_ENABLE = options_.control_connection;
  config.settings->EXTRA_LOGS = options_.extra_logs;
  config.clock = clock;
  // The lambda copies the shared_ptrs rather than capturing this, so it keeps counting and obeying
  // fail_stub_builds across rebuilds. The count rises before the fail check, so refused builds are
  // counted too.
  config.stub_factory = [builds = builds_, fail = fail_builds_](const quorvane::ChannelSettings& settings) {
    ++*builds;
    if (fail->load()) throw runtime::RuntimeError("no channel for this test");
    return quorvane::default_stub_factory(settings);
  };
  // Assigning a new runner drops the old one, along with any model functions a test set on it.
  runner = std::make_shared<ScriptedRunner>(std::move(config));
  runner::WorkLoopTimings& timings = runner->work_loop_timings;
  // Short retry, deletion and thread-start pauses keep end-to-end tests fast.
  timings.time_before_retry = kRetryPause;
  timings.time_to_wait_for_deletion = 0.01;
  timings.time_delay_between_thread_starts = 0.001;
}

RunnerHarness::~RunnerHarness() { stop(); }

void RunnerHarness::start() {
  // The thread captures this, so the harness must outlive it; stop joins it.
  thread_ = std::thread([this] {
    std::exception_ptr error;
    try {
      runner->start();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      // error_ is written before returned_ is set, so once start_returned() is true, start_error()
      // gives the final value.
      error_ = error;
    }
    returned_.store(true);
  });
}

std::exception_ptr RunnerHarness::stop() {
  {
    std::lock_guard lock(mu_);
    // A second stop returns the stored error without touching the runner again.
    if (stopped_) return error_;
    stopped_ = true;
  }
  // Without a started thread, runner->stop is not called at all.
  if (thread_.joinable()) {
    try {
      runner->stop();
    } catch (...) {
      // A throwing stop becomes a test failure and the join still happens afterwards.
      ADD_FAILURE() << "stop failed: " << runtime::describe_exception(std::current_exception());
    }
    thread_.join();
  }
  return start_error();
}

std::shared_ptr<quorvane::testing::PlatformCall> RunnerHarness::finished_call(size_t n) {
  auto call = platform.wait_for_stream_call(n);
  EXPECT_NE(call, nullptr);
  if (call) {
    // The wait ends when the client half-closes or the call is done; a timeout shows up as a test
    // failure.
    EXPECT_TRUE(platform.wait_until([&] { return call->client_half_closed() || call->done(); }));
  }
  return call;
}

std::shared_ptr<quorvane::testing::PlatformCall> RunnerHarness::call_answering(const std::string& item_id) {
  std::shared_ptr<quorvane::testing::PlatformCall> found;
  // Only calls whose client has half-closed are searched. When several calls match, the last one
  // in stream_calls order wins. The wait's own result is ignored, so a timeout leaves found null.
  platform.wait_until([&] {
    for (const auto& call : platform.stream_calls()) {
      if (!call->client_half_closed()) continue;
      for (const auto& request : call->requests()) {
        if (request.runner_item_id() == item_id) found = call;
      }
    }
    return found != nullptr;
  });
  return found;
}

size_t RunnerHarness::results_for(const std::string& item_id) const {
  size_t n = 0;
  for (const auto& call : platform.stream_calls()) {
    // Every request on every call counts, so an item answered on several calls adds up across
    // them.
    for (const auto& request : call->requests()) n += request.runner_item_id() == item_id;
  }
  return n;
}

std::exception_ptr RunnerHarness::start_error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace quorvane_protocol::testing
