// What the redactor of ffmpeg's output costs for hostile inputs: building it for a URL of 30 KB
// (the task builds one at construction on the polling worker, the probe another), and redacting
// lines that hold the URL, a request line with a 30 KB query and a line of 30 KB of "@" or "?".
// Each case runs in a child process of its own, so that its peak resident memory is its own.
//
//   child_output_redactor_bench [size in bytes, default 30000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvane_protocol/utils/ffmpeg.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Case {
  const char* name;
  std::string url;
};

void run(const Case& c, std::size_t size) {
  const long rss_before = peak_rss_kb();
  const auto built = Clock::now();
  const quorvane_protocol::utils::ChildOutputRedactor redact(c.url, "PAT-0123456789");
  const double build_ms = ms_since(built);
  const std::vector<std::string> lines = {
      "[NULL @ 0x55d0] Opening '" + c.url + "' for reading",
      "[http @ 0x55d2] request: GET /v?" + std::string(size, 'q') + " HTTP/1.1",
      "[http @ 0x55d2] header='Location: " + c.url.substr(7) + "'",
      std::string(size, '@'),
      std::string(size, '?'),
  };
  std::size_t bytes = 0;
  std::size_t shown = 0;
  const auto redacted = Clock::now();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& line : lines) {
      shown += redact(line).size();
      bytes += line.size();
    }
  }
  const double redact_ms = ms_since(redacted);
  std::printf("%-34s url %6zu B  build %8.2f ms  secrets %5zu  held %8zu B  redact %7.1f MB/s  peak RSS +%ld KB\n",
              c.name, c.url.size(), build_ms, redact.secrets().size(), redact.memory_bytes(),
              static_cast<double>(bytes) / 1e6 / (redact_ms / 1e3), peak_rss_kb() - rss_before);
  if (shown == 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  std::string pairs = "http://h/v.mp4?";
  for (int i = 0; pairs.size() < size; ++i) pairs += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
  const std::vector<Case> cases = {
      {"URL of \"@\"", "http://" + std::string(size, '@') + "h/v"},
      {"user info of \"@\"", "http://u:" + std::string(size, '@') + "h/v"},
      {"URL of \"?\" and \"#\"", "http://h/v" + std::string(size / 2, '?') + std::string(size / 2, '#')},
      {"query pairs", pairs},
      {"query pairs \"a=b&\"", "http://h/v.mp4?" + [&] {
         std::string q;
         while (q.size() < size) q += "a=b&";
         return q;
       }()},
      {"password and token", "http://u:" + std::string(size / 2, 'p') + "@h/v?t=" + std::string(size / 2, 't')},
  };
  for (const Case& c : cases) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      run(c, size);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
