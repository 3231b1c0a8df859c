// The long-poll loop: how many polling workers run, where, which one is primary, how their starts
// are spaced and their ends collected, and what an interrupt of the calling thread does.
#include <vector>

#include "quorvane/logging.h"
#include "quorvane_protocol/base_runner.h"
#include "quorvane_protocol/runtime/process_exit.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/runtime/thread_pool.h"
#include "quorvane_protocol/work_loop.h"

namespace quorvane_protocol {

void BaseRunner::_long_poll_loop() {
  const int polls = num_parallel_polls().value_or(0);
  logger->info("Starting %d threads...", polls);
  std::shared_ptr<BaseRunner> self = shared_from_this();
  try {
    if (polls == 1) {
      PollingWorker(self, /*is_primary_thread=*/true).run();
      return;
    }
    auto workers = std::make_shared<runtime::ThreadPool>(polls);
    pool.store(workers);
    constexpr int kPrimaryIndex = 0;
    logger->debug("Primary thread index: %d", kPrimaryIndex);
    const double delay = work_loop_timings.time_delay_between_thread_starts;
    std::vector<runtime::Future<void>> futures;
    for (int i = 0; i < polls; ++i) {
      futures.push_back(workers->submit([self, primary = i == kPrimaryIndex] {
        PollingWorker(self, primary).run();
      }));
      logger->debug("Sleeping for %s second before starting thread %d", runtime::format_float(delay), i + 1);
      runtime::real_clock().sleep_for(runtime::from_seconds(delay));
    }
    for (const runtime::Future<void>& future : futures) {
      // A worker that ended with an error raises it here, once the workers before it have ended.
      future.get();
      logger->debug("None");
    }
    workers->shutdown(/*wait=*/true);
  } catch (const runtime::KeyboardInterrupt&) {
    logger->info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    runtime::exit_now(130);
  }
}

}  // namespace quorvane_protocol
