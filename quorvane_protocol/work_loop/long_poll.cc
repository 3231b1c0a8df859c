// The long-poll loop: how many polling workers run, where, which one is primary, how their starts
// are spaced and their ends collected, what the end of one with an error does to the runner, and
// what an interrupt of the calling thread does.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/interrupt.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/transport/call_reaper.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {
namespace {

// Runs one polling worker. An error that ends it is logged here, as it happens.
void run_polling_worker(const std::shared_ptr<runner::BaseRunner>& runner, int index, bool is_primary_thread) {
  try {
    PollingWorker(runner, is_primary_thread).run();
  } catch (const runtime::KeyboardInterrupt&) {
    throw;
  } catch (...) {
    quorvane::logger().error("Polling thread %d ended with an error: %s", index,
                             runtime::describe_exception(std::current_exception()));
    throw;
  }
}

// The ends of the pool's workers as they come, in whatever order: how many have ended, and the
// first error one ended with. Safe from any thread; the workers' done-callbacks write it (they
// hold it: one may still run after its future reads as done), the loop waits on it.
class WorkerEnds : public std::enable_shared_from_this<WorkerEnds> {
 public:
  // Counts the end of `future`'s worker (a worker cancelled before it ran included).
  void watch(const runtime::Future<void>& future, int index) {
    future.add_done_callback([self = shared_from_this(), index](const runtime::Future<void>& done) {
      std::exception_ptr error;
      if (!done.cancelled()) error = done.exception();
      {
        std::lock_guard lock(self->mu_);
        ++self->ended_;
        if (error && !self->first_error_) {
          self->first_error_ = error;
          self->failed_index_ = index;
        }
      }
      self->cv_.notify_all();
    });
  }

  // Waits until `workers` have ended, or one ended with an error. On the interruptible thread it
  // may throw runtime::KeyboardInterrupt.
  void wait_for_all_or_an_error(int workers) {
    std::unique_lock lock(mu_);
    runtime::interruptible_wait(lock, cv_, [&] { return ended_ >= workers || first_error_; });
  }

  // Waits until `workers` have ended or `deadline` has passed; an interrupt does not end it.
  // Returns whether they all ended.
  bool wait_for_all_until(int workers, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return ended_ >= workers; });
  }

  std::exception_ptr first_error() const {
    std::lock_guard lock(mu_);
    return first_error_;
  }
  int failed_index() const {
    std::lock_guard lock(mu_);
    return failed_index_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::exception_ptr first_error_;
  int failed_index_ = -1;
};

}  // namespace

}  // namespace quorvane_protocol::work_loop

namespace quorvane_protocol::runner {

void BaseRunner::_long_poll_loop() {
  const int polls = num_parallel_polls().value_or(0);
  logger->info("Starting %d threads...", polls);
  std::shared_ptr<runner::BaseRunner> self = shared_from_this();
  // On the process's main thread, SIGINT (whichever thread the kernel hands it to) becomes a
  // pending interrupt of this thread for the loop's lifetime: its waits look at it in short steps
  // and throw KeyboardInterrupt, which here means the workers' waits in the inline mode and the
  // waits for the workers otherwise. Model code is never interrupted. Run on any other thread, the
  // loop leaves SIGINT's disposition as it found it: the embedding program's handler, or the
  // default action that ends the process at once.
  std::optional<runtime::InterruptOnSigint> interrupts;
  if (runtime::is_main_thread()) interrupts.emplace();
  // Shared with the workers' done-callbacks, which may outlive a loop that exits at once.
  const auto ends = std::make_shared<work_loop::WorkerEnds>();
  int submitted = 0;
  // A worker that ended with an error ends the runner, whichever poll it served: the runner stops
  // (a graceful stop: the other polls' calls are cancelled, the outputs of finished items get their
  // time, what is left is cut off and reported) and start raises the error.
  auto stop_for_error = [this](int index) {
    if (is_stop.load()) return false;
    logger->info("Stopping the runner: polling thread %d ended with an error", index);
    try {
      stop();
    } catch (const std::exception&) {
      // The worker's error is the one start raises.
      logger->log_at(quorvane::LogLevel::kWarning, true, "Stopping the runner after polling thread %d ended failed",
                     index);
    }
    return true;
  };
  try {
    if (polls == 1) {
      std::exception_ptr error;
      try {
        work_loop::run_polling_worker(self, 0, /*is_primary_thread=*/true);
      } catch (const runtime::KeyboardInterrupt&) {
        throw;
      } catch (...) {
        error = std::current_exception();
      }
      if (error) stop_for_error(0);
      // Once the worker has ended on a stop, the outputs of finished items that are still on their
      // way have had the stop's time: they are cut off, and reported, before start returns (a stop
      // with several polls does it itself, once it has waited for their workers).
      if (is_stop.load()) _give_up_finished_calls();
      if (error) std::rethrow_exception(error);
      return;
    }
    auto workers = std::make_shared<runtime::ThreadPool>(polls);
    pool.store(workers);
    constexpr int kPrimaryIndex = 0;
    logger->debug("Primary thread index: %d", kPrimaryIndex);
    const double delay = work_loop_timings.time_delay_between_thread_starts;
    std::vector<runtime::Future<void>> futures;
    for (int i = 0; i < polls; ++i) {
      // Once the runner is stopping, or a worker has failed, a further worker would only end at
      // once, and the stop may already have shut the pool down: the workers submitted so far are
      // the ones waited for.
      if (is_stop.load() || ends->first_error()) break;
      try {
        futures.push_back(workers->submit([self, i, primary = i == kPrimaryIndex] {
          work_loop::run_polling_worker(self, i, primary);
        }));
      } catch (const runtime::ExecutorShutdownError&) {
        // A stop sets is_stop before it shuts the pool down: this one came after the check above.
        if (!is_stop.load()) throw;
        break;
      }
      ends->watch(futures.back(), i);
      ++submitted;
      logger->debug("Sleeping for %s second before starting thread %d", runtime::format_float(delay), i + 1);
      clock().sleep_for(runtime::from_seconds(delay));
    }
    ends->wait_for_all_or_an_error(submitted);
    const std::exception_ptr error = ends->first_error();
    // The stop waits for every worker and gives up the calls of finished items itself.
    const bool stopped_here = error && stop_for_error(ends->failed_index());
    for (const runtime::Future<void>& future : futures) future.wait();
    int index = 0;
    for (const runtime::Future<void>& future : futures) {
      if (!future.cancelled() && !future.exception()) logger->debug("Polling thread %d ended", index);
      ++index;
    }
    workers->shutdown(/*wait=*/true);
    if (is_stop.load() && !stopped_here) _give_up_finished_calls();
    if (error) std::rethrow_exception(error);
  } catch (const runtime::KeyboardInterrupt&) {
    logger->info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    // The workers that the stop cut off end their items now, and the aborts of what it cut off
    // run on their threads or on the call reaper's (once the runner stops, aborts run where they
    // are found): those are waited for, one receive budget at most, before the process ends. A
    // worker in a model call, or an abort callback that blocks, runs on: the bound ends the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + runtime::from_seconds(work_loop_timings.per_message_timeout);
    if (submitted > 0) ends->wait_for_all_until(submitted, deadline);
    transport::CallReaper::instance().wait_until_done(deadline);
    runtime::exit_now(130);
  }
}

}  // namespace quorvane_protocol::runner
