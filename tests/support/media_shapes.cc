#include "tests/support/media_shapes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "quorvane_protocol/runtime/child_process.h"

namespace quorvane_test {

namespace {

namespace fs = std::filesystem;

// Every picture: 10 s of ffmpeg's test pattern at 5 frames a second, a key frame every 2 s; or
// two halves of it, made apart.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-t", "10", "-i", "testsrc=size=64x48:rate=5"};
const std::vector<std::string> kHalfPicture = {"-f", "lavfi", "-t", "5", "-i", "testsrc=size=64x48:rate=5"};
const std::vector<std::string> kPictureOptions = {"-g", "10"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const MediaShape& media_shape_in(const std::vector<MediaShape>& shapes, const std::string& name) {
  for (const MediaShape& shape : shapes) {
    if (shape.name == name) return shape;
  }
  throw std::invalid_argument("no media shape " + name);
}

std::vector<MediaShape> make_table() {
  const std::vector<std::string> audio_15s = {"-f", "lavfi", "-t", "15", "-i", "sine=frequency=440:sample_rate=8000"};
  const std::vector<std::string> audio_10s = {"-f", "lavfi", "-t", "10", "-i", "sine=frequency=440:sample_rate=8000"};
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
  // A VOD playlist of 2 s segments named `segments` (a pattern such as "seg%d.ts").
  const auto hls_of = [](const std::string& segments) {
    return std::vector<std::string>{"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                                    "-hls_segment_filename", "{dir}/" + segments};
  };
  const std::vector<std::string> hls = hls_of("seg%d.ts");
  add({"hls vod", joined({kPicture, kPictureOptions, hls}), "vod.m3u8", Delivery::kHlsDirectory, false, 1.8, 10, 0,
       50});
  // The same segments in a playlist that does not end: one a live stream is still adding to.
  add({"hls live", joined({kPicture, kPictureOptions, hls}), "live.m3u8", Delivery::kHlsDirectory, true, 0, 0, 0,
       50});

  // Times that restart, jump or wrap, and a last frame shown for 8 s.
  const auto made = [](std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "ffmpeg");
    args.push_back("{dir}/" + output);
    return args;
  };
  add({"hls vod with a discontinuity", joined({kHalfPicture, kPictureOptions, hls}), "disc.m3u8",
       Delivery::kHlsDirectory, false, 1.8, 10, 0, 50,
       {made(joined({kHalfPicture, kPictureOptions, hls_of("b%d.ts")}), "b.m3u8"),
        {"discontinuity", "{dir}/disc.m3u8", "{dir}/vod.m3u8", "{dir}/b.m3u8"}}});
  // The same with its second part in another codec: ffmpeg keeps the first part's decoder and
  // makes no frames of the second (every byte of which arrives).
  add({"hls vod whose codec changes at a discontinuity", joined({kHalfPicture, kPictureOptions, hls}), "codec.m3u8",
       Delivery::kHlsDirectory, false, 1.8, 10, 0, 25,
       {made(joined({kHalfPicture, kPictureOptions, {"-c:v", "mpeg4"}, hls_of("c%d.ts")}), "c.m3u8"),
        {"discontinuity", "{dir}/codec.m3u8", "{dir}/vod.m3u8", "{dir}/c.m3u8"}},
       {}, true, /*loses_picture=*/true});
  add({"ts joined from two", {}, "joined.ts", Delivery::kHttp, false, 1.4, 5, 0, 50,
       {made(joined({kHalfPicture, kPictureOptions, ts}), "a.ts"),
        made(joined({kHalfPicture, kPictureOptions, ts}), "b.ts"),
        {"cat", "{dir}/joined.ts", "{dir}/a.ts", "{dir}/b.ts"}}});
  add({"ts joined from two, the clock jumping forward", {}, "jump.ts", Delivery::kHttp, false, 1.4, 505, 0, 50,
       {made(joined({kHalfPicture, kPictureOptions, ts}), "a.ts"),
        made(joined({kHalfPicture, kPictureOptions, {"-output_ts_offset", "500"}, ts}), "b.ts"),
        {"cat", "{dir}/jump.ts", "{dir}/a.ts", "{dir}/b.ts"}}});
  // It starts 5 s before its 33-bit clock of 90 kHz wraps (2^33 / 90000 s).
  add({"ts whose clock wraps", joined({kPicture, kPictureOptions, {"-output_ts_offset", "95437.317"}, ts}), "wrap.ts",
       Delivery::kHttp, false, -5, 10, 0, 50});
  add({"mp4 with its last frame held", {}, "held.mp4", Delivery::kHttp, false, 0, 17.8, 0, 50,
       {made(joined({kPicture, kPictureOptions, {"-bf", "0"}}), "plain.mp4"),
        {"ffmpeg", "-i", "{dir}/plain.mp4", "-c", "copy", "-bsf:v", "setts=duration='if(eq(N,49),8/TB,DURATION)'",
         "-movflags", "+faststart", "{dir}/held.mp4"}}});
  // A frame shown for 8 s in the middle, and one frame every 10 s: no holes.
  add({"mp4 with a frame held 8 s in the middle", {}, "midheld.mp4", Delivery::kHttp, false, 0, 18, 0, 50,
       {made(joined({kPicture, kPictureOptions, {"-bf", "0"}}), "plain.mp4"),
        {"ffmpeg", "-i", "{dir}/plain.mp4", "-c", "copy", "-bsf:v", "setts=ts='if(gt(N,24),PTS+8/TB,PTS)'",
         "-movflags", "+faststart", "{dir}/midheld.mp4"}}});
  add({"mp4 of one frame every 10 s", {"-f", "lavfi", "-t", "50", "-i", "testsrc=size=64x48:rate=0.1", "-movflags",
                                       "+faststart"},
       "sparse.mp4", Delivery::kHttp, false, 0, 50, 0, 5});
  // MPEG-1 video has no rate of 5 frames a second.
  add({"mpeg-ps", {"-f", "lavfi", "-t", "10", "-i", "testsrc=size=64x48:rate=25", "-g", "50", "-f", "mpeg"}, "v.mpg",
       Delivery::kHttp, false, 0.54, 9.6, 0, 250});
  // A capture begun just after a key frame of a 10 s group, its audio listed first: ffprobe reads
  // too little to find the picture's size, and ffmpeg reads the picture from its next key frame
  // (at 11.48 s; the picture's span starts with the first packet, at 2.48 s).
  add({"ts with audio first, begun after a key frame of a 10 s group", {}, "midgop.ts", Delivery::kHttp, false, 2.48,
       29, 1, 500,
       {made({"-f", "lavfi", "-t", "30", "-i", "sine=frequency=440:sample_rate=8000", "-f", "lavfi", "-t", "30", "-i",
              "testsrc=size=64x48:rate=25", "-map", "0:a", "-map", "1:v", "-c:a", "mp2", "-c:v", "libx264", "-g",
              "250", "-keyint_min", "250", "-sc_threshold", "0", "-f", "mpegts"},
             "full.ts"),
        {"skip", "{dir}/midgop.ts", "{dir}/full.ts", "30"}},
       {}, /*size_told=*/false});
  // The playlist's segments as byte ranges of one file.
  add({"hls vod in byte ranges",
       joined({kPicture, kPictureOptions,
               {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod", "-hls_flags",
                "single_file", "-hls_segment_filename", "{dir}/all.ts"}}),
       "vod.m3u8", Delivery::kHlsDirectory, false, 1.8, 10, 0, 50});
  // Two fMP4 parts, each with its own init and its clock from 0, joined with a discontinuity and a
  // second EXT-X-MAP: ffmpeg (and ffprobe) keep the first init and drop the next segment.
  const auto fmp4_part = [](const std::string& part) {
    return joined({kHalfPicture, kPictureOptions,
                   {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                    "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init_" + part + ".mp4",
                    "-hls_segment_filename", "{dir}/" + part + "%d.m4s"}});
  };
  add({"fmp4 hls vod with a discontinuity and a second init", fmp4_part("a"), "fdisc.m3u8", Delivery::kHlsDirectory,
       false, 0.4, 10, 0, 40,
       {made(fmp4_part("b"), "b.m3u8"), {"discontinuity", "{dir}/fdisc.m3u8", "{dir}/vod.m3u8", "{dir}/b.m3u8"}},
       {}, true, /*loses_picture=*/true});

  // A DASH manifest of one period, and one of two (ffmpeg reads one of them: the probe tells 5 s).
  const auto dash_part = [](const std::string& part) {
    return std::vector<std::string>{"ffmpeg", "-f", "lavfi", "-t", "5", "-i", "testsrc=size=64x48:rate=5", "-g", "10",
                                    "-f", "dash", "-seg_duration", "2", "-use_template", "1", "-use_timeline", "0",
                                    "-init_seg_name", part + "_init_$RepresentationID$.m4s", "-media_seg_name",
                                    part + "_chunk_$RepresentationID$_$Number$.m4s", "{dir}/" + part + ".mpd"};
  };
  add({"dash", {}, "a.mpd", Delivery::kHlsDirectory, false, 0, 5, 0, 25, {dash_part("a")}});
  add({"dash of two 5 s periods", {}, "two.mpd", Delivery::kHlsDirectory, false, 0, 5, 0, 25,
       {dash_part("a"), dash_part("b"), {"periods", "{dir}/two.mpd", "{dir}/a.mpd", "{dir}/b.mpd", "5"}}, {}, true,
       /*loses_picture=*/true});

  // Playlists whose segments hold audio too, and a master playlist of two variants.
  add({"hls vod with audio", joined({kPicture, audio_10s, kPictureOptions, {"-c:a", "aac"}, hls}), "vod.m3u8",
       Delivery::kHlsDirectory, false, 1.8, 10, 0, 50});
  add({"hls master playlist", {}, "master.m3u8", Delivery::kHlsDirectory, false, 1.8, 10, 0, 50,
       {made(joined({kPicture, audio_10s, kPictureOptions,
                     {"-map", "0:v", "-map", "1:a", "-map", "0:v", "-map", "1:a", "-s:v:1", "32x24", "-c:a", "aac",
                      "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,a:0 v:1,a:1"},
                     hls_of("v%v_seg%d.ts")}),
             "v%v.m3u8")}});
  // The same playlists with segments that never arrive.
  const auto missing = [&](const std::string& name, const std::string& of, std::vector<std::string> files) {
    MediaShape shape = media_shape_in(shapes, of);
    shape.name = name;
    shape.missing = std::move(files);
    add(std::move(shape));
  };
  missing("hls vod missing its second segment", "hls vod", {"seg1.ts"});
  missing("hls vod with audio missing its last two segments", "hls vod with audio", {"seg3.ts", "seg4.ts"});
  missing("hls master playlist missing the last segment of each variant", "hls master playlist",
          {"v0_seg4.ts", "v1_seg4.ts"});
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

// Joins two playlists into `output`: the first without its end, a discontinuity, then the second's
// segments (with its init, EXT-X-MAP, when it has one) and its end.
void join_playlists(const fs::path& output, const fs::path& first, const fs::path& second) {
  std::ofstream out(output);
  std::ifstream a(first);
  for (std::string line; std::getline(a, line);) {
    if (line != "#EXT-X-ENDLIST") out << line << "\n";
  }
  out << "#EXT-X-DISCONTINUITY\n";
  std::ifstream b(second);
  bool segments = false;
  for (std::string line; std::getline(b, line);) {
    segments = segments || line.rfind("#EXTINF", 0) == 0 || line.rfind("#EXT-X-MAP", 0) == 0;
    if (segments) out << line << "\n";
  }
  if (!out) throw std::runtime_error("cannot write " + output.string());
}

// Joins two DASH manifests of one period of `seconds` each into `output`: the first's head, its
// period, then the second's period starting where the first ends.
void join_periods(const fs::path& output, const fs::path& first, const fs::path& second, const std::string& seconds) {
  const auto text_of = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto period_of = [](const std::string& mpd) {
    const size_t from = mpd.find("<Period");
    const size_t to = mpd.find("</Period>");
    if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no period");
    return mpd.substr(from, to + 9 - from);
  };
  const std::string a = text_of(first);
  const std::string span = "PT" + seconds + ".0S";
  // Replaces the first `from` in `text` by `to`.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
  };
  const std::string head = replaced(a.substr(0, a.find("<Period")), "mediaPresentationDuration=\"" + span + "\"",
                                    "mediaPresentationDuration=\"PT" + std::to_string(2 * std::stoi(seconds)) + ".0S\"");
  const std::string one = replaced(period_of(a), "start=\"PT0.0S\"", "start=\"PT0.0S\" duration=\"" + span + "\"");
  const std::string two = replaced(period_of(text_of(second)), "id=\"0\" start=\"PT0.0S\"",
                                   "id=\"1\" start=\"" + span + "\" duration=\"" + span + "\"");
  std::ofstream out(output);
  out << head << one << "\n\t" << two << "\n</MPD>\n";
  if (!out) throw std::runtime_error("cannot write " + output.string());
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
  if (!shape.make.empty()) {
    std::vector<std::string> args = placed(shape.make);
    args.push_back((dir / made_file(shape)).string());
    run_ffmpeg(args);
  }
  for (const std::vector<std::string>& step : shape.then) {
    const std::vector<std::string> args = placed(step);
    if (args.at(0) == "ffmpeg") {
      run_ffmpeg(std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (args.at(0) == "cat") {
      std::ofstream out(args.at(1), std::ios::binary);
      for (size_t i = 2; i < args.size(); ++i) out << std::ifstream(args[i], std::ios::binary).rdbuf();
      if (!out) throw std::runtime_error("cannot write " + args[1]);
    } else if (args.at(0) == "periods") {
      join_periods(args.at(1), args.at(2), args.at(3), args.at(4));
    } else if (args.at(0) == "skip") {
      // The input from the start of the MPEG-TS packet at 1/N of its size on.
      std::ifstream in(args.at(2), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t from = bytes.size() / std::stoul(args.at(3)) / 188 * 188;
      std::ofstream out(args.at(1), std::ios::binary);
      out.write(bytes.data() + from, static_cast<std::streamsize>(bytes.size() - from));
      if (!out) throw std::runtime_error("cannot write " + args[1]);
    } else if (args.at(0) == "discontinuity") {
      join_playlists(args.at(1), args.at(2), args.at(3));
    } else {
      throw std::invalid_argument("no media step " + args[0]);
    }
  }
  if (!hls || !fs::exists(dir / "vod.m3u8")) return;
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
  for (const std::vector<std::string>& step : shape.then) {
    recipe += '\n';
    for (const std::string& arg : step) recipe += arg + '\0';
  }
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

ServedMedia serve_media(const MediaShape& shape, ServerFault fault) {
  const std::string path = media_path(shape);
  ServedMedia served;
  const bool hls = shape.delivery == Delivery::kHlsDirectory;
  const std::string file = hls ? fs::path(path).parent_path().string() : path;
  const fs::path middle_segment = fs::path(file) / "seg2.ts";
  const size_t half = !hls ? fs::file_size(path) / 2 : fs::exists(middle_segment) ? fs::file_size(middle_segment) / 2 : 0;
  const Delivery delivery = shape.delivery;
  const std::vector<std::string> missing = shape.missing;
  served.server = std::make_unique<VideoHttpServer>(file, [=](int, const std::string& head) {
    VideoHttpServer::Plan plan;
    for (const std::string& name : missing) {
      plan.not_found = plan.not_found || head.find("/" + name + " ") != std::string::npos;
    }
    plan.chunked = delivery == Delivery::kHttpChunkedSized || delivery == Delivery::kHttpChunkedUnsized;
    plan.unseekable = delivery == Delivery::kHttpChunkedUnsized || delivery == Delivery::kHttpUnseekable;
    plan.ranges_from_start = fault == ServerFault::kRangesFromStart;
    if (fault == ServerFault::kCutForFfmpeg && head.find(kFfmpegMark) != std::string::npos) {
      if (!hls) {
        plan.send_up_to = half;
      } else if (const size_t at = head.find("/seg"); at != std::string::npos && std::atoi(head.c_str() + at + 4) >= 2) {
        plan.send_up_to = 0;
      }
    }
    if (fault == ServerFault::kCutForEveryReader && (!hls || head.find("/seg2.ts ") != std::string::npos)) {
      plan.send_up_to = half;
    }
    return plan;
  });
  served.url = served.server->file_url(shape.file);
  return served;
}

}  // namespace quorvane_test
