// Redaction costs time linear in the text, whatever the text: for each hostile pattern, the time per
// byte of 1 MiB stays within a small factor of that of 64 KiB (best of five runs; the bound is
// loose on purpose, a quadratic cost is 16 times over it), and no known secret survives. The
// figures themselves are the benchmark's (bench/child_output_redactor_bench.cc).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/runtime/masking.h"
#include "quorvane_protocol/task/ffmpeg_command.h"

namespace {

using quorvane_protocol::utils::ChildOutputRedactor;

constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kLarge = 1024 * 1024;
// How much more a byte of the large text may cost than a byte of the small one.
constexpr double kMaxRatio = 8.0;

std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// The shortest of five runs of `redact` over `text` done `times` times, in seconds. Both sizes are
// timed over the same number of bytes, so that a run is as likely to be interrupted at either size;
// stops early once a run is below `enough`.
double best_of_five(const std::function<std::string(const std::string&)>& redact, const std::string& text,
                    std::size_t times, double enough = 0) {
  double best = 1e300;
  for (int run = 0; run < 5 && best > enough; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < times; ++i) {
      const std::string shown = redact(text);
      if (shown.empty()) ADD_FAILURE() << "nothing shown";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
  }
  return best;
}

struct Pattern {
  const char* name;
  // The text of about `size` bytes.
  std::function<std::string(std::size_t size)> text;
  std::function<std::string(const std::string&)> redact;
  // Must not be in what is shown.
  std::string secret;
};

// Checks the ratio of the costs per byte at 1 MiB and at 64 KiB.
void expect_linear(const Pattern& p) {
  SCOPED_TRACE(p.name);
  const std::string small = p.text(kSmall);
  const std::string large = p.text(kLarge);
  // Warm up allocator and caches.
  p.redact(small);
  const std::size_t times = large.size() / small.size();
  const double small_seconds = best_of_five(p.redact, small, times);
  const double large_seconds = best_of_five(p.redact, large, 1, small_seconds * 2);
  const double ratio = (large_seconds / static_cast<double>(large.size())) /
                       (small_seconds / static_cast<double>(small.size() * times));
  std::printf("%-40s 64 KiB x %zu %8.2f ms  1 MiB %8.2f ms  ratio per byte %5.2f\n", p.name, times,
              small_seconds * 1e3, large_seconds * 1e3, ratio);
  EXPECT_LT(ratio, kMaxRatio);
  if (!p.secret.empty()) {
    const std::string shown = p.redact(large);
    EXPECT_EQ(shown.find(p.secret), std::string::npos);
  }
}

std::function<std::string(const std::string&)> by_redactor(const std::string& input) {
  auto redactor = std::make_shared<const ChildOutputRedactor>(input, "PAT-0123456789");
  return [redactor](const std::string& text) { return (*redactor)(text); };
}

// A string field of a record dump: the text after a word (a value that starts as a URL is read as
// one URL). The dump itself (masked_text) adds the record library's printing, whose cost is not
// redaction's; one dump of each large text checks that nothing planted shows.
std::string dumped_field(const std::string& text) {
  return quorvane_protocol::redaction::redact_value("see " + text);
}

std::string dumped(const std::string& text) {
  quorvane::api::Status status;
  status.set_details("see " + text);
  return quorvane_protocol::runtime::masked_text(status);
}

// Large buffers from the heap, kept once freed, as small ones are: without it each 1 MiB buffer is
// mapped and faulted in afresh, a cost per byte that 64 KiB texts do not pay and that a loaded machine inflates.
// A sanitizer's allocator ignores these settings, and needs none: it keeps what is freed.
[[maybe_unused]] const bool kHeapForLargeBuffers =
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024) == 1 && mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024) == 1;

TEST(RedactionLinearTime, FfmpegOutputOfHostilePatterns) {
  // Query values that are prefixes of one another, 3,996 of them of 4 bytes or more.
  std::string nested;
  for (int i = 0; i < 4000; ++i) nested += static_cast<char>('a' + (i * 7) % 26);
  std::string nested_input = "http://h/v?";
  for (std::size_t length = 1; length < nested.size(); ++length) nested_input += "k=" + nested.substr(0, length) + "&";

  const Pattern patterns[] = {
      {"'abcd-' repeated, abcd a query value", [](std::size_t n) { return repeated("abcd-", n); },
       by_redactor("http://h/v?q=abcd"), "abcd"},
      {"'abcd.' repeated then '://x'", [](std::size_t n) { return repeated("abcd.", n) + "://x"; },
       by_redactor("http://h/v?q=abcd"), "abcd"},
      {"3,996 nested-prefix secrets", [&](std::size_t n) { return repeated(nested + "-", n); },
       by_redactor(nested_input), nested.substr(0, 8)},
      {"'Authorization: ' repeated", [](std::size_t n) { return repeated("Authorization: ", n); },
       by_redactor("http://h/v?q=Authorization"), "Authorization"},
      {"'abcd://' repeated, abcd a query value", [](std::size_t n) { return repeated("abcd://", n); },
       by_redactor("http://h/v?q=abcd"), "abcd"},
      {"'/abcd?' repeated", [](std::size_t n) { return repeated("/abcd?", n); }, by_redactor("http://h/v?q=abcd"),
       "abcd"},
      {"'a:b@' repeated", [](std::size_t n) { return repeated("a:b@", n); }, by_redactor(""), ""},
      {"'//a\"' repeated", [](std::size_t n) { return repeated("//a\"", n); }, by_redactor(""), ""},
      {"'@' repeated", [](std::size_t n) { return std::string(n, '@'); }, by_redactor("http://u:pw@h/"), ""},
  };
  for (const Pattern& p : patterns) expect_linear(p);
}

TEST(RedactionLinearTime, RecordDumpsOfHostilePatterns) {
  const Pattern patterns[] = {
      {"dump of '//a ' repeated", [](std::size_t n) { return repeated("//a ", n); }, dumped_field, ""},
      {"dump of '//a\"' repeated", [](std::size_t n) { return repeated("//a\"", n); }, dumped_field, ""},
      {"dump of 'a=http://' repeated", [](std::size_t n) { return repeated("a=http://", n); }, dumped_field, ""},
      {"dump of 'x: ' repeated", [](std::size_t n) { return repeated("x: ", n); }, dumped_field, ""},
      {"dump of '?token=a|' repeated", [](std::size_t n) { return repeated("?token=a|", n); }, dumped_field, ""},
      {"dump of 'u:p@h ' repeated", [](std::size_t n) { return repeated("u:p@h ", n); }, dumped_field, ""},
      {"dump of '\"' repeated", [](std::size_t n) { return std::string(n, '"'); }, dumped_field, ""},
  };
  for (const Pattern& p : patterns) expect_linear(p);
  // The whole dump of a large hostile field shows what it must and nothing planted.
  const std::string shown = dumped(repeated("//u:PLANTED@a?token=x ", kLarge));
  EXPECT_EQ(shown.find("PLANTED"), std::string::npos);
  EXPECT_NE(shown.find("//a?token=***"), std::string::npos);
}

// 255 percent-encoded query values that differ in one byte make one matcher node of 255 children:
// a text that keeps the matcher at that node costs within a small factor of one of plain letters.
TEST(RedactionLinearTime, WideMatcherNodeCostsLikeAnyOther) {
  std::string input = "http://h/v?";
  const char* hex = "0123456789ABCDEF";
  for (int b = 1; b < 256; ++b) input += std::string("k=wide%") + hex[b / 16] + hex[b % 16] + "node&";
  const auto redact = by_redactor(input);
  std::string wide;
  for (int b = 1; wide.size() < kLarge; b = b % 255 + 1) wide += "wide" + std::string(1, static_cast<char>(b));
  const std::string plain = repeated("plain", wide.size());
  redact(plain);
  const double plain_seconds = best_of_five(redact, plain, 1);
  const double wide_seconds = best_of_five(redact, wide, 1, plain_seconds * 2);
  std::printf("255-child node: plain %8.2f ms  wide %8.2f ms  ratio %5.2f\n", plain_seconds * 1e3, wide_seconds * 1e3,
              wide_seconds / plain_seconds);
  EXPECT_LT(wide_seconds / plain_seconds, kMaxRatio / 2);
}

}  // namespace
