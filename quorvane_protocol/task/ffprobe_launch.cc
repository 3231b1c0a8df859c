/*
 * Starts ffprobe as a child process and turns its captured standard error into text.
 * launch_ffprobe builds a redacted copy of the command line only when debug logging is on, then
 * spawns the child with the gate environment and the output limits. kept_probe_stderr is used
 * afterwards on what communicate() kept.
 */
#include "quorvane_protocol/task/ffprobe_launch.h"

#include <utility>

#include "quorvane_protocol/runtime/outside_text.h"
#include "quorvane_protocol/runtime/text.h"
#include "quorvane_protocol/task/credential_gate.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace quorvane_protocol::task {

std::unique_ptr<runtime::ChildProcess> launch_ffprobe(const std::vector<std::string>& args,
                                                      std::size_t input_position,
                                                      const redaction::Redactor& redact,
                                                      quorvane::Logger& logger,
                                                      std::shared_ptr<runtime::ChildCanceller> canceller,
                                                      std::size_t max_stdout_bytes) {
  if (logger.is_enabled_for(quorvane::LogLevel::kDebug)) {
    std::vector<std::string> logged = redact_args(args);
    // input_position must index args; the input is shown through redact in place of what
    // redact_args made of it.
    logged[input_position] = redact(args[input_position]);
    logger.debug("Starting subprocess: %s", runtime::escape_control_characters(runtime::shell_join(logged)));
  }
  runtime::SpawnOptions options;
  options.stdin_mode = runtime::StdinMode::kDevNull;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.new_process_group = true;
  options.canceller = std::move(canceller);
  options.max_stdout_bytes = max_stdout_bytes;
  options.max_stderr_tail_bytes = kProbeStderrTailBytes;
  options.environment = gate_environment(args);
  return runtime::ChildProcess::spawn(args, options);
}

// For example, dropped 100 and data "ab\ncd\n": line_end is 2 and lines is "cd\n". N is 100 + 6 -
// 3 = 103, so the text is "(the first 103 bytes not kept)\ncd\n". With no line break in data, all
// of it counts as dropped.
std::string kept_probe_stderr(std::string_view data, std::size_t dropped) {
  if (dropped == 0) return std::string(data);
  const std::size_t line_end = data.find_first_of("\r\n");
  const std::string_view lines = line_end == std::string_view::npos ? std::string_view() : data.substr(line_end + 1);
  return "(the first " + std::to_string(dropped + data.size() - lines.size()) + " bytes not kept)\n" +
         std::string(lines);
}

}  // namespace quorvane_protocol::task
