#include "quorvane_protocol/task/ffprobe_launch.h"

#include <utility>

#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace quorvane_protocol::task {

std::unique_ptr<runtime::ChildProcess> launch_ffprobe(const std::vector<std::string>& args,
                                                      std::size_t input_position,
                                                      const redaction::Redactor& redact,
                                                      quorvane::Logger& logger,
                                                      std::shared_ptr<runtime::ChildCanceller> canceller) {
  if (logger.is_enabled_for(quorvane::LogLevel::kDebug)) {
    std::vector<std::string> logged = redact_args(args);
    logged[input_position] = redact(args[input_position]);
    logger.debug("Starting subprocess: %s", runtime::escape_control_characters(runtime::shell_join(logged)));
  }
  runtime::SpawnOptions options;
  options.stdin_mode = runtime::StdinMode::kDevNull;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.new_process_group = true;
  options.canceller = std::move(canceller);
  return runtime::ChildProcess::spawn(args, options);
}

}  // namespace quorvane_protocol::task
