// Truncation of predict outputs that exceed the platform's size limit.
#include <algorithm>
#include <cstdint>
#include <string>

#include "quorvane_protocol/runner/base_runner.h"

namespace quorvane_protocol::runner {

namespace {

constexpr std::string_view kTruncationSuffix = "\n\n[TRUNCATED - output exceeded size limit]";
constexpr double kShorteningFactor = 0.9;
constexpr int64_t kMinimumLength = 100;
constexpr int64_t kTextThreshold = 1000;

// The byte length of the first `count` code points of UTF-8 `text` (all of it when shorter).
// A stray continuation byte stays with the character before it, so a cut never splits one.
size_t prefix_bytes_for_code_points(const std::string& text, int64_t count) {
  size_t pos = 0;
  int64_t seen = 0;
  while (pos < text.size()) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == count) return pos;
      ++seen;
    }
    ++pos;
  }
  return pos;
}

// Shortens `text` (longer than the threshold) in proportion to how far `current_size` lies above
// `target_size`, and lowers `current_size` by what that saved. Text that would keep all its
// characters is left alone, without a marker.
void shorten_text(std::string& text, int64_t target_size, int64_t& current_size) {
  const auto size = static_cast<int64_t>(text.size());
  if (size <= kTextThreshold) return;
  const double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
  const int64_t new_size = std::max(
      kMinimumLength, static_cast<int64_t>(static_cast<double>(size) * ratio * kShorteningFactor));
  const size_t keep = prefix_bytes_for_code_points(text, new_size);
  if (keep >= text.size()) return;
  text.resize(keep);
  text.append(kTruncationSuffix);
  current_size -= size - static_cast<int64_t>(text.size());
}

// Clears one media payload; returns whether it held any bytes.
template <typename Media>
bool clear_media(Media* media, const char* name, int64_t& current_size, quorvane::Logger& log) {
  if (media->base64().empty()) return false;
  current_size -= static_cast<int64_t>(media->base64().size());
  media->clear_base64();
  log.warning("Cleared %s.base64 due to size limit", name);
  return true;
}

}  // namespace

std::pair<RunnerItemOutput&, bool> truncate_runner_item_output(RunnerItemOutput& result,
                                                               int64_t max_size,
                                                               quorvane::Logger& log) {
  if (!result.has_multi_output_response()) return {result, false};
  const auto original_size = static_cast<int64_t>(result.ByteSizeLong());
  if (original_size <= max_size) return {result, false};

  log.warning(
      "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data to "
      "fit.",
      original_size, max_size);
  const auto target_size = static_cast<int64_t>(static_cast<double>(max_size) * 0.95);
  int64_t current_size = original_size;

  auto* response = result.mutable_multi_output_response();
  for (auto& output : *response->mutable_outputs()) {
    if (current_size <= target_size) break;
    if (output.has_data()) {
      auto* data = output.mutable_data();
      if (data->has_text() && !data->text().raw().empty()) {
        shorten_text(*data->mutable_text()->mutable_raw(), target_size, current_size);
      }
      for (auto& part : *data->mutable_parts()) {
        if (current_size <= target_size) break;
        if (part.has_data() && !part.data().string_value().empty()) {
          shorten_text(*part.mutable_data()->mutable_string_value(), target_size, current_size);
        }
      }
      // Media go whatever the estimate is now: a partial image is of no use.
      bool binary_cleared = false;
      if (data->has_image()) binary_cleared |= clear_media(data->mutable_image(), "image", current_size, log);
      if (data->has_audio()) binary_cleared |= clear_media(data->mutable_audio(), "audio", current_size, log);
      if (data->has_video()) binary_cleared |= clear_media(data->mutable_video(), "video", current_size, log);
      if (binary_cleared) {
        auto* status = output.mutable_status();
        status->set_code(quorvane::api::FAILURE);
        status->set_description("Binary data cleared due to size limit");
        status->set_details("Image/audio/video data was removed because response exceeded size limit");
      }
    }
  }

  const int64_t final_size_approx = current_size;
  const std::string note = "Original size: " + std::to_string(original_size) +
                           " bytes, truncated to approx: " + std::to_string(final_size_approx) +
                           " bytes";
  auto* status = response->mutable_status();
  const auto code = status->code();
  if (code == quorvane::api::SUCCESS || code == quorvane::api::STATUS_CODE_UNSPECIFIED) {
    status->set_code(quorvane::api::SUCCESS);
    status->set_description("Success (output truncated to fit size limit)");
    status->set_details(note);
  } else {
    // The model's own failure code stays; the note is added to what it said.
    status->set_description(status->description().empty()
                                ? std::string("Output truncated to fit size limit")
                                : status->description() + " (output truncated to fit size limit)");
    status->set_details(status->details().empty() ? note : status->details() + "; " + note);
  }
  log.info("Successfully truncated response from %d to approx %d bytes", original_size,
           final_size_approx);
  return {result, true};
}

std::pair<RunnerItemOutput&, bool> BaseRunner::_truncate_runner_item_output(RunnerItemOutput& result) {
  return truncate_runner_item_output(result, MAX_RUNNER_RESPONSE_SIZE, *logger);
}

}  // namespace quorvane_protocol::runner
