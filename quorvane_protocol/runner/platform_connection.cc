// The connection to the platform API (stub refresh) and the registry of live calls.
#include <chrono>

#include "quorvane/auth_helper.h"
#include "quorvane_protocol/runner/base_runner.h"
#include "quorvane_protocol/runner/base_runner_internal.h"
#include "quorvane_protocol/runtime/thread_pool.h"

namespace quorvane_protocol::runner {

void BaseRunner::_update_stub(std::optional<StubPtr> current_active_stub) {
  // Another thread has already replaced the stub this caller failed on.
  if (current_active_stub && *current_active_stub != stub.load()) return;
  std::lock_guard update_lock(_stub_update_lock);
  if (current_active_stub && *current_active_stub != stub.load()) return;

  try {
    // The build runs on a worker of its own so a hanging client library costs this caller at most
    // the time limit; a build that finishes later is discarded. The pool does not join its worker.
    runtime::ThreadPool builder(1);
    auto token = std::make_shared<PendingBuilds::Token>(pending_builds_);
    quorvane::AuthHelper* helper = &auth_helper();
    auto future = builder.submit([helper, token] { return helper->get_stub_and_channel(); });
    if (!future.wait_for(stub_build_timeout_)) {
      logger->warning("Timed out creating new gRPC channel after %d seconds.",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::seconds>(stub_build_timeout_).count()));
      return;
    }
    auto built = std::make_shared<const quorvane::StubAndChannel>(std::move(future).get());
    stub.store(std::move(built));
    {
      std::lock_guard error_lock(_error_lock);
      _conn_error_count = 0;
      _last_successful_conn_time = clock_->time();
    }
    logger->info("Successfully created new gRPC channel.");
  } catch (const std::exception&) {
    const std::string report = runtime::format_trace(std::current_exception());
    if (report.find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string::npos) {
      logger->exception("Failed to create new gRPC channel due to interpreter shutdown");
      is_stop.store(true);
    } else {
      logger->exception("Failed to create new gRPC channel");
    }
  }
}

void BaseRunner::_register_stream(const std::shared_ptr<transport::CancellableCall>& stream) {
  {
    std::lock_guard lock(_active_streams_lock);
    _active_streams.insert(stream);
  }
  // A call opened while stop ran may have missed stop's pass over the registry.
  if (is_stop.load()) stream->cancel();
}

void BaseRunner::_unregister_stream(const std::shared_ptr<transport::CancellableCall>& stream) {
  std::lock_guard lock(_active_streams_lock);
  _active_streams.erase(stream);
}

}  // namespace quorvane_protocol::runner
