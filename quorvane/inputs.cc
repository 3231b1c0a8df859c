#include "quorvane/inputs.h"

#include "quorvane/api_stub.h"
#include "quorvane_protocol/runtime/stderr_capture.h"

#include <cstdint>
#include <string>

namespace quorvane {

Inputs::Inputs(ClientOptions options) : BaseClient(std::move(options)), logger_(shared_logger()) {}

std::shared_ptr<Logger> Inputs::logger() const {
  std::lock_guard<std::mutex> lock(logger_mutex_);
  return logger_;
}

void Inputs::set_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(logger_mutex_);
  logger_ = logger ? std::move(logger) : shared_logger();
}

std::vector<api::Annotation> Inputs::upload_annotations(const std::vector<api::Annotation>& batch, bool show_log) {
  if (batch.empty()) return {};
  api::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  request.mutable_annotations()->Reserve(static_cast<int>(batch.size()));
  for (const auto& annotation : batch) *request.add_annotations() = annotation;

  const api::MultiAnnotationResponse reply = stub()->PostAnnotations(request);

  auto log = logger();
  std::vector<api::Annotation> failed;
  std::vector<bool> taken(batch.size(), false);
  std::vector<uint64_t> unknown;
  for (const auto& failure : reply.failures()) {
    if (failure.index() >= batch.size()) {
      unknown.push_back(failure.index());
    } else if (!taken[failure.index()]) {
      taken[failure.index()] = true;
      failed.push_back(batch[failure.index()]);
    }
  }
  // A reply that names failures says which ones failed, even when it names none of this batch: the
  // rest arrived. Only a failure that names nothing is taken to be the whole batch's.
  if (reply.failures().empty() && reply.status().code() != api::SUCCESS) failed = batch;
  if (!unknown.empty()) {
    // The platform's list, cut as its texts are: it may name any number of them.
    std::string indexes;
    for (const uint64_t index : unknown) {
      if (indexes.size() >= quorvane_protocol::runtime::kMaxCapturedLineBytes) {
        indexes += ", ...";
        break;
      }
      indexes += (indexes.empty() ? "" : ", ") + std::to_string(index);
    }
    log->warning("Ignoring failures of unknown annotation indexes %s in the reply to a batch of %d", indexes,
                 static_cast<int>(batch.size()));
  }
  if (!failed.empty()) {
    // The description is the platform's text: it may quote a URL with its password, the
    // credential, or a line break.
    log->warning("Failed to upload %d of %d annotations: %s", static_cast<int>(failed.size()),
                 static_cast<int>(batch.size()), printable_platform_text(reply.status().description()));
  } else if (show_log) {
    log->info("Uploaded %d annotations", static_cast<int>(batch.size()));
  }
  return failed;
}

}  // namespace quorvane
