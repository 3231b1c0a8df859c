// Inputs that the probe must tell from a whole video, made by the real ffmpeg the first time a test
// asks for each, into a temporary directory that lives until the process ends: a live FLV (its
// header's duration is 0: a live writer cannot go back to fill it in), audio without a picture,
// and an MP4 cut before its index. Not safe to use from several threads at once.
#pragma once

#include <string>

namespace quorvane_test {

enum class ProbeMedia {
  kLiveFlv,           // 4 s of 64x48 test pattern at 5 frames a second, FLV written to a pipe
  kAudioOnlyM4a,      // 2 s of a tone, AAC in MP4
  kAudioOnlyMp3,      // 2 s of a tone, MP3
  kMp4WithoutIndex,   // an MP4 whose index ("moov" atom) never came: the file ends before it
};

// The path of the file. Throws std::runtime_error when ffmpeg cannot make it.
std::string probe_media_path(ProbeMedia media);

}  // namespace quorvane_test
