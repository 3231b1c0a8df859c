// What redaction costs for hostile inputs.
//
// First, the redactor of ffmpeg's output: building it for a URL of 30 KB (the task builds one at
// construction on the polling worker, the probe another), and redacting lines that hold the URL, a
// request line with a 30 KB query and a line of 30 KB of "@" or "?". Each case runs in a child
// process of its own, so that its peak resident memory is its own.
//
// Then the time of texts made of one worst pattern each, at 64 KiB, 256 KiB and 1 MiB, through
// ffmpeg's redactor or a record dump: a cost linear in the text keeps the time per byte flat.
//
//   child_output_redactor_bench [size in bytes, default 30000]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/redaction/masking.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since `start`, as a fraction.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident set size from getrusage, in kilobytes on Linux. It is a high-water mark that never
// falls, so a difference of two readings shows only how far a case raised the peak.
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
  // Building the redactor is timed on its own, apart from the redaction rounds below.
  const quorvane_protocol::redaction::Redactor redact(c.url, "PAT-0123456789");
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
  // Twenty rounds over the five lines. Throughput is bytes / 1e6 / (ms / 1e3); for example,
  // 3,000,000 bytes in 50 ms prints 60.0 MB/s.
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& line : lines) {
      // Summing the redacted sizes gives every result a use, and a total of zero aborts at the
      // end.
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

// Appends `unit` until the text reaches at least `size`, then cuts it to exactly `size`. For
// example, "abcd-" with 12 gives "abcd-abcd-ab".
std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// The best of three runs of `redact` over `text`, in milliseconds.
template <typename Redact>
double best_ms(const Redact& redact, const std::string& text) {
  // Starts far above any real time, so the first run always replaces it.
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const std::size_t shown = redact(text).size();
    best = std::min(best, ms_since(start));
    if (shown == 0) std::abort();
  }
  return best;
}

struct Pattern {
  const char* name;
  std::string (*text)(std::size_t size);
  std::function<std::string(const std::string&)> redact;
};

// The last column is large / 16 / small. Because 1 MiB is 16 times 64 KiB, a cost linear in the
// text prints about 1.00, while a quadratic one prints about 16.
void run_patterns() {
  std::printf("\n%-44s %12s %12s %12s %10s\n", "pattern", "64 KiB ms", "256 KiB ms", "1 MiB ms", "1M/64K/B");
  std::string nested_input = "http://h/v?";
  // The query values are runs of 'n' of every length from 1 to 3999, so each value is a prefix of
  // every longer one.
  for (int length = 1; length < 4000; ++length) nested_input += "k=" + std::string(length, 'n') + "&";
  std::string wide_input = "http://h/v?";
  const char* hex = "0123456789ABCDEF";
  // Percent-encodes each byte from 1 to 255 as two hex digits; for example, b = 10 gives "%0A".
  for (int b = 1; b < 256; ++b) wide_input += std::string("k=wide%") + hex[b / 16] + hex[b % 16] + "node&";
  // Each redactor is built once, before any timing. It is shared through a shared_ptr, so copies
  // of the std::function use one instance.
  const auto redactor = [](const std::string& input) {
    auto r = std::make_shared<const quorvane_protocol::redaction::Redactor>(input, "PAT-0123456789");
    return std::function<std::string(const std::string&)>([r](const std::string& text) { return (*r)(text); });
  };
  // Wraps the text in a Status's details and times masked_text over that record.
  const auto dump = std::function<std::string(const std::string&)>([](const std::string& text) {
    quorvane::api::Status status;
    status.set_details("see " + text);
    return quorvane_protocol::runtime::masked_text(status);
  });
  const Pattern patterns[] = {
      {"ffmpeg: 'abcd-' x N, abcd a query value", [](std::size_t n) { return repeated("abcd-", n); },
       redactor("http://h/v?q=abcd")},
      {"ffmpeg: 3,998 nested-prefix values", [](std::size_t n) { return repeated("=" + std::string(3999, 'n') + "&", n); },
       redactor(nested_input)},
      {"ffmpeg: 'abcd.' x N then '://x'", [](std::size_t n) { return repeated("abcd.", n) + "://x"; },
       redactor("http://h/v?q=abcd")},
      {"ffmpeg: 255 percent-encoded values", [](std::size_t n) {
         std::string out;
         // Cycles b through 1..255 as raw bytes; b % 255 + 1 turns 255 back into 1.
         for (int b = 1; out.size() < n; b = b % 255 + 1) out += "=wide" + std::string(1, static_cast<char>(b));
         return out;
       }, redactor(wide_input)},
      {"ffmpeg: 'password=' x N", [](std::size_t n) { return repeated("password=", n); }, redactor("")},
      {"ffmpeg: the input x N, then a query", [](std::size_t n) { return repeated("http://h/v", n) + "?t=x"; },
       redactor("http://h/v")},
      {"ffmpeg: a key name of 'aB' x N, then '=x'", [](std::size_t n) { return repeated("aB", n) + "=x"; },
       redactor("")},
      {"dump: '//a ' x N", [](std::size_t n) { return repeated("//a ", n); }, dump},
      {"dump: '//a\"' x N", [](std::size_t n) { return repeated("//a\"", n); }, dump},
  };
  for (const Pattern& p : patterns) {
    // The same pattern at 64 KiB, 256 KiB and 1 MiB, each the best of three runs.
    const double small = best_ms(p.redact, p.text(64 * 1024));
    const double medium = best_ms(p.redact, p.text(256 * 1024));
    const double large = best_ms(p.redact, p.text(1024 * 1024));
    std::printf("%-44s %12.2f %12.2f %12.2f %10.2f\n", p.name, small, medium, large, large / 16 / small);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The size comes from the first argument, or 30000 if none is given. Text that is not a number
  // gives 0.
  const std::size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30000;
  std::string pairs = "http://h/v.mp4?";
  // Appends "k0=v0&k1=v1&..." until the URL is at least `size` long.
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
    // Flushing before fork keeps buffered output from being copied into the child and printed
    // twice.
    std::fflush(stdout);
    const pid_t child = fork();
    // The child runs one case so its peak RSS is its own, flushes, then leaves with _exit so it
    // skips exit handlers and any buffers inherited from the parent.
    if (child == 0) {
      run(c, size);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    // Waiting on each child keeps the cases one at a time, with their lines in order.
    waitpid(child, &status, 0);
  }
  // The pattern timings run in the parent after every child has exited.
  run_patterns();
  return 0;
}
