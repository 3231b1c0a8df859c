/*
 * Holds the one read-ahead pool that every BufferedStream producer runs on, and the helpers both
 * stream wrappers share: the debug-level check, the default consumer timing, the consumer's
 * time-out errors and the producer-side sorting of failures. The pool sits in a lazily built
 * static behind one mutex; get_executor builds or rebuilds it, and shutdown_executor drains and
 * drops it. triage_stream_error decides which producer failures reach the consumer and which are
 * only logged.
 */
#include "quorvane_protocol/utils/buffered_stream.h"

#include <optional>
#include <string>

#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/utils/setting_readers.h"

namespace quorvane_protocol::utils {

namespace {

// The mutex covers both the test and the replacement of the pool, so concurrent first callers
// share one pool.
struct ReadAheadPool {
  std::mutex lock;
  std::shared_ptr<runtime::ThreadPool> pool;
};

ReadAheadPool& read_ahead_pool() {
  static ReadAheadPool instance;
  return instance;
}

}  // namespace

namespace detail {

bool log_level_is_debug() {
  const std::optional<std::string> text = environment_value(kLogLevel);
  quorvane::LogLevel level = quorvane::LogLevel::kInfo;
  return text && quorvane::parse_log_level(*text, &level) && level == quorvane::LogLevel::kDebug;
}

}  // namespace detail

std::shared_ptr<runtime::ThreadPool> BufferedStreamBase::get_executor() {
  ReadAheadPool& shared = read_ahead_pool();
  std::lock_guard<std::mutex> guard(shared.lock);
  // A pool shut down elsewhere is replaced rather than handed out again.
  if (!shared.pool || shared.pool->is_shutdown()) {
    shared.pool = std::make_shared<runtime::ThreadPool>(BUFFERED_STREAM_THREAD_POOL_SIZE, "BufferedStream");
  }
  return shared.pool;
}

void BufferedStreamBase::shutdown_executor() {
  ReadAheadPool& shared = read_ahead_pool();
  std::lock_guard<std::mutex> guard(shared.lock);
  if (shared.pool && !shared.pool->is_shutdown()) {
    // Waiting while holding the lock makes a concurrent get_executor block until every submitted
    // producer, queued ones included, has finished.
    shared.pool->shutdown(/*wait=*/true, /*cancel_futures=*/false);
    shared.pool.reset();
  }
}

BufferedStreamBase::Timing BufferedStreamBase::default_timing() {
  return Timing{timing_budget().SINGLE_BUFFER_WAIT_SECONDS, TOTAL_BUFFER_EXECUTION_SECONDS,
                &runtime::real_clock()};
}

void BufferedStreamBase::raise_wait_timeout(const Timing& timing, double start_time) {
  // Example with TOTAL_BUFFER_EXECUTION_SECONDS = 1840: started at 100.0, a wait ending at 1945.0
  // has taken 1845 s and gives RequestStreamTimeout; one ending at 500.0 gives RequestStreamEmpty.
  if (timing.clock->time() - start_time >= timing.total_buffer_execution_seconds) {
    throw RequestStreamTimeout(
        "Timeout waiting for runner item after " + std::to_string(timing.total_buffer_execution_seconds) +
        " seconds. Took " + runtime::format_float(timing.clock->time() - start_time) +
        " seconds which is too long to complete the overall request of streamed requests from the user.");
  }
  throw RequestStreamEmpty("Timeout waiting for runner item after " +
                           std::to_string(timing.single_buffer_wait_seconds) +
                           " seconds. This could indicate the user is sending a request stream too "
                           "slowly between chunks.");
}

std::exception_ptr BufferedStreamBase::triage_stream_error(std::exception_ptr error) noexcept {
  quorvane::Logger& log = quorvane::logger();
  try {
    // Rethrowing lets the handlers below sort the failure by type, first match winning; GrpcError
    // kinds and anything else are logged and end the stream, and only the RequestStreamUserTooSlow
    // branch hands the error on.
    std::rethrow_exception(error);
  } catch (const runtime::GrpcError& grpc_error) {
    switch (grpc_error.code()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        log.debug("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
        break;
      case grpc::StatusCode::CANCELLED:
        log.debug("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
        break;
      case grpc::StatusCode::UNAVAILABLE:
        log.debug("RPC UNAVAILABLE. Likely due to the API being down.");
        break;
      default:
        log.exception("%s", grpc_error.what());
    }
  } catch (const RequestStreamUserTooSlow&) {
    return error;
  } catch (...) {
    log.exception("Error fetching from stream");
  }
  return nullptr;
}

}  // namespace quorvane_protocol::utils
