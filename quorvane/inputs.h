// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The platform client for inputs and their annotations, as the auto-annotation task uses it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "quorvane/api/resources.pb.h"
#include "quorvane/client.h"
#include "quorvane/logging.h"

namespace quorvane {

// Uploads annotations in batches. Safe to use from several threads; the logger may be replaced at
// any time.
class Inputs : public BaseClient {
 public:
  // See BaseClient; the task passes its request's authorization value as `pat` and the runner's API
  // base as `base`.
  explicit Inputs(ClientOptions options);

  // Uploads `batch` in one call. Returns the annotations the platform refused: those its failures
  // name by index (failures naming an index outside the batch are ignored with one warning), or
  // the whole batch when it reports a failure without naming any; empty when all were accepted.
  // Throws GrpcError when the call itself fails. With `show_log` a line reports the upload.
  std::vector<api::Annotation> upload_annotations(const std::vector<api::Annotation>& batch, bool show_log = true);

  // The logger this client writes through; the shared logger unless replaced.
  std::shared_ptr<Logger> logger() const;
  // Replaces the logger; a null pointer restores the shared logger.
  void set_logger(std::shared_ptr<Logger> logger);

 private:
  mutable std::mutex logger_mutex_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace quorvane
