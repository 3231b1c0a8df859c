// The long-poll loop: how many polling workers run, where, which one is primary, how their starts
// are spaced and their ends collected, and what an interrupt of the calling thread does.
#include <optional>
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runtime/errors.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/signals.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/thread_name.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/work_loop/polling_worker.h"

namespace quorvane_protocol::work_loop {
namespace {

// Runs one polling worker. An error that ends it is logged here, as it happens: the loop raises it
// only once every worker submitted before this one has ended, which may be never.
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
  // Once the workers have ended on a stop, the outputs of finished items that are still on their
  // way have had the stop's time: they are cut off, and reported, before start returns.
  struct GiveUpOnStop {
    BaseRunner& runner;
    ~GiveUpOnStop() {
      if (runner.is_stop.load()) runner._give_up_finished_calls();
    }
  };
  try {
    if (polls == 1) {
      GiveUpOnStop give_up{*this};
      work_loop::run_polling_worker(self, 0, /*is_primary_thread=*/true);
      return;
    }
    auto workers = std::make_shared<runtime::ThreadPool>(polls);
    pool.store(workers);
    constexpr int kPrimaryIndex = 0;
    logger->debug("Primary thread index: %d", kPrimaryIndex);
    const double delay = work_loop_timings.time_delay_between_thread_starts;
    std::vector<runtime::Future<void>> futures;
    for (int i = 0; i < polls; ++i) {
      // Once the runner is stopping, a further worker would only end at once, and the stop may
      // already have shut the pool down: the workers submitted so far are the ones waited for.
      if (is_stop.load()) break;
      try {
        futures.push_back(workers->submit([self, i, primary = i == kPrimaryIndex] {
          work_loop::run_polling_worker(self, i, primary);
        }));
      } catch (const runtime::ExecutorShutdownError&) {
        // A stop sets is_stop before it shuts the pool down: this one came after the check above.
        if (!is_stop.load()) throw;
        break;
      }
      logger->debug("Sleeping for %s second before starting thread %d", runtime::format_float(delay), i + 1);
      clock().sleep_for(runtime::from_seconds(delay));
    }
    int index = 0;
    for (const runtime::Future<void>& future : futures) {
      // A worker that ended with an error raises it here, once the workers before it have ended.
      future.get();
      logger->debug("Polling thread %d ended", index++);
    }
    workers->shutdown(/*wait=*/true);
    if (is_stop.load()) _give_up_finished_calls();
  } catch (const runtime::KeyboardInterrupt&) {
    logger->info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    runtime::exit_now(130);
  }
}

}  // namespace quorvane_protocol::runner
