/*
 * Makes each probe input on first request by running an ffmpeg command line through the shell into
 * one temporary directory shared by all kinds. A run is skipped when the file already exists
 * there. The directory is a function-local static, made with mkdtemp on the first call and removed
 * with its contents at process exit. A failed command, or an MP4 with no index to cut at, throws
 * std::runtime_error.
 */
#include "tests/support/probe_media.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvane_test {

namespace {

// Removed when the process ends.
struct ProbeMediaDir {
  std::string path;
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the path's own buffer is handed to
  // it.
  ProbeMediaDir() {
    path = (std::filesystem::temp_directory_path() / "probe-media-XXXXXX").string();
    if (!::mkdtemp(path.data())) throw std::runtime_error("mkdtemp failed");
  }
  ~ProbeMediaDir() {
    // Removal errors are swallowed, because a destructor running at process exit must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void run_probe_media_command(const std::string& command) {
  // Any non-zero status from std::system counts as failure, and the whole command goes into the
  // message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not run: " + command);
}

}  // namespace

std::string probe_media_path(ProbeMedia media) {
  static const ProbeMediaDir dir;
  const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
  const std::string picture = "-f lavfi -i testsrc=duration=4:size=64x48:rate=5 ";
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 ";
  std::string path;
  switch (media) {
    case ProbeMedia::kLiveFlv:
      path = dir.path + "/live.flv";
      // Writing to pipe:1 and redirecting with the shell keeps ffmpeg from seeking back, which is
      // what leaves the header's duration at 0.
      if (!std::filesystem::exists(path)) run_probe_media_command(ffmpeg + picture + "-c:v flv1 -f flv pipe:1 > '" + path + "'");
      break;
    case ProbeMedia::kAudioOnlyM4a:
      path = dir.path + "/tone.m4a";
      if (!std::filesystem::exists(path)) run_probe_media_command(ffmpeg + tone + "-c:a aac '" + path + "'");
      break;
    case ProbeMedia::kAudioOnlyMp3:
      path = dir.path + "/tone.mp3";
      if (!std::filesystem::exists(path)) run_probe_media_command(ffmpeg + tone + "-c:a libmp3lame '" + path + "'");
      break;
    case ProbeMedia::kMp4WithoutIndex: {
      path = dir.path + "/no-index.mp4";
      if (std::filesystem::exists(path)) break;
      // ffmpeg writes the index last: the file is cut where it begins.
      const std::string whole = dir.path + "/whole.mp4";
      run_probe_media_command(ffmpeg + picture + "'" + whole + "'");
      std::ifstream in(whole, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // An atom's 4-byte size comes before its type, so cutting at moov - 4 drops the whole atom.
      // For example, moov found at offset 1000 keeps bytes 0 to 995. A match before offset 4 could
      // not have a size field in front of it.
      const size_t moov = bytes.find("moov");
      if (moov == std::string::npos || moov < 4) throw std::runtime_error("no index in " + whole);
      // whole.mp4 stays in the directory and is made again, with -y overwriting it, only when
      // no-index.mp4 is missing.
      std::ofstream(path, std::ios::binary) << bytes.substr(0, moov - 4);
      break;
    }
  }
  return path;
}

}  // namespace quorvane_test
