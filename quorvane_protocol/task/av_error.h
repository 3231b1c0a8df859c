// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The text of a libav error code (an AVERROR value), as libav itself words it. Pure; safe from any
// thread.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace quorvane_protocol::task {

// "End of file", "Connection refused", ...; libav's generic text for a code it does not know.
inline std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace quorvane_protocol::task
