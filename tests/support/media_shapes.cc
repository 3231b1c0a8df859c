#include "tests/support/media_shapes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_test {

namespace {

namespace fs = std::filesystem;

// Every picture: 10 s of ffmpeg's test pattern at 5 frames a second, a key frame every 2 s.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-t", "10", "-i", "testsrc=size=64x48:rate=5"};
const std::vector<std::string> kPictureOptions = {"-g", "10"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<MediaShape> make_table() {
  const std::vector<std::string> audio_15s = {"-f", "lavfi", "-t", "15", "-i", "sine=frequency=440:sample_rate=8000"};
  const std::vector<std::string> ts = {"-f", "mpegts"};
  std::vector<MediaShape> shapes;
  const auto add = [&](MediaShape shape) { shapes.push_back(std::move(shape)); };
  // The index first, as a web server's MP4 has it: a body cut short still holds the frames before
  // the cut.
  const std::vector<std::string> faststart = {"-movflags", "+faststart"};
  add({"mp4", joined({kPicture, kPictureOptions, faststart}), "v.mp4", Delivery::kHttp, false, 0, 10, 0, 50});
  add({"mp4 with audio outlasting the picture", joined({kPicture, audio_15s, kPictureOptions, {"-c:a", "aac"}, faststart}),
       "av.mp4", Delivery::kHttp, false, 0, 10, 0, 50});
  // Matroska tells a stream's duration only by its DURATION tag (its end: the picture starts a
  // little late, after the audio encoder's delay).
  add({"mkv with audio outlasting the picture", joined({kPicture, audio_15s, kPictureOptions, {"-c:a", "aac"}}),
       "av.mkv", Delivery::kHttp, false, 0.128, 10.128, 0, 50});
  add({"mp4 with cover art",
       joined({kPicture, {"-f", "lavfi", "-t", "0.2", "-i", "color=c=red:size=640x480:rate=5"}, kPictureOptions,
               {"-map", "0", "-map", "1", "-frames:v:1", "1", "-c:v:1", "png", "-disposition:v:1", "attached_pic"}}),
       "cover.mp4", Delivery::kHttp, false, 0, 10, 0, 50});
  // ffmpeg's MPEG-TS muxer starts the timestamps at 1.4 s, its HLS muxer at 1.8 s.
  add({"ts", joined({kPicture, kPictureOptions, ts}), "v.ts", Delivery::kHttp, false, 1.4, 10, 0, 50});
  add({"ts starting at 3600 s", joined({kPicture, kPictureOptions, {"-output_ts_offset", "3600"}, ts}),
       "late.ts", Delivery::kHttp, false, 3601.4, 10, 0, 50});
  add({"chunked ts with its size", joined({kPicture, kPictureOptions, ts}), "v.ts", Delivery::kHttpChunkedSized,
       false, 1.4, 10, 0, 50});
  add({"chunked ts", joined({kPicture, kPictureOptions, ts}), "v.ts", Delivery::kHttpChunkedUnsized, true, 0, 0,
       0, 50});
  add({"unseekable ts", joined({kPicture, kPictureOptions, ts}), "v.ts", Delivery::kHttpUnseekable, true, 0, 0, 0,
       50});
  const std::vector<std::string> hls = {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type",
                                        "vod", "-hls_segment_filename", "{dir}/seg%d.ts"};
  add({"hls vod", joined({kPicture, kPictureOptions, hls}), "vod.m3u8", Delivery::kHlsDirectory, false, 1.8, 10, 0,
       50});
  // The same segments in a playlist that does not end: one a live stream is still adding to.
  add({"hls live", joined({kPicture, kPictureOptions, hls}), "live.m3u8", Delivery::kHlsDirectory, true, 0, 0, 0,
       50});
  return shapes;
}

// The directory that clips are made in, shared by the tests of one user.
const fs::path& media_dir() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / ("quorvane-media-shapes-" + std::to_string(::getuid()));
    fs::create_directories(path);
    return path;
  }();
  return dir;
}

void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  command.insert(command.end(), args.begin(), args.end());
  auto child = quorvane_protocol::runtime::ChildProcess::spawn(
      command, {quorvane_protocol::runtime::StdinMode::kDevNull, false, false});
  if (child->wait() != 0) throw std::runtime_error("ffmpeg could not make a clip: " + args.back());
}

// The file ffmpeg makes: an HLS shape's playlists share their segments.
std::string made_file(const MediaShape& shape) {
  return shape.delivery == Delivery::kHlsDirectory ? "vod.m3u8" : shape.file;
}

// Makes the shape's output into `dir` (which exists).
void make_into(const MediaShape& shape, const fs::path& dir) {
  const auto placed = [&](std::vector<std::string> args) {
    for (std::string& arg : args) {
      for (size_t at; (at = arg.find("{dir}")) != std::string::npos;) arg.replace(at, 5, dir.string());
    }
    return args;
  };
  const bool hls = shape.delivery == Delivery::kHlsDirectory;
  std::vector<std::string> args = placed(shape.make);
  args.push_back((dir / made_file(shape)).string());
  run_ffmpeg(args);
  if (!hls) return;
  // A live stream's playlist: no end, no type.
  std::ifstream vod(dir / "vod.m3u8");
  std::ofstream live(dir / "live.m3u8");
  for (std::string line; std::getline(vod, line);) {
    if (line != "#EXT-X-ENDLIST" && line.rfind("#EXT-X-PLAYLIST-TYPE", 0) != 0) live << line << "\n";
  }
}

}  // namespace

const std::vector<MediaShape>& media_shapes() {
  static const std::vector<MediaShape> shapes = make_table();
  return shapes;
}

const MediaShape& media_shape(const std::string& name) {
  for (const MediaShape& shape : media_shapes()) {
    if (shape.name == name) return shape;
  }
  throw std::invalid_argument("no media shape " + name);
}

std::string media_path(const MediaShape& shape) {
  std::string recipe = made_file(shape) + '\0';
  for (const std::string& arg : shape.make) recipe += arg + '\0';
  char key[17];
  std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(recipe));
  // A directory per recipe, made aside and renamed into place whole.
  const fs::path dir = media_dir() / key;
  if (!fs::exists(dir)) {
    const fs::path aside = media_dir() / (std::string(key) + ".new-" + std::to_string(::getpid()));
    fs::remove_all(aside);
    fs::create_directories(aside);
    make_into(shape, aside);
    std::error_code taken;  // another program made it meanwhile
    fs::rename(aside, dir, taken);
    if (taken) fs::remove_all(aside);
  }
  return (dir / shape.file).string();
}

std::vector<std::string> ffmpeg_marking_args() { return {"-headers", std::string(kFfmpegMark) + "\r\n"}; }

ServedMedia serve_media(const MediaShape& shape, bool cut) {
  const std::string path = media_path(shape);
  ServedMedia served;
  const bool hls = shape.delivery == Delivery::kHlsDirectory;
  const std::string file = hls ? fs::path(path).parent_path().string() : path;
  const size_t half = hls ? 0 : fs::file_size(path) / 2;
  const Delivery delivery = shape.delivery;
  served.server = std::make_unique<VideoHttpServer>(file, [=](int, const std::string& head) {
    VideoHttpServer::Plan plan;
    plan.chunked = delivery == Delivery::kHttpChunkedSized || delivery == Delivery::kHttpChunkedUnsized;
    plan.unseekable = delivery == Delivery::kHttpChunkedUnsized || delivery == Delivery::kHttpUnseekable;
    if (cut && head.find(kFfmpegMark) != std::string::npos) {
      if (!hls) {
        plan.send_up_to = half;
      } else if (const size_t at = head.find("/seg"); at != std::string::npos && std::atoi(head.c_str() + at + 4) >= 2) {
        plan.send_up_to = 0;
      }
    }
    return plan;
  });
  served.url = served.server->file_url(shape.file);
  return served;
}

}  // namespace quorvane_test
