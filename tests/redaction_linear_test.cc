// Redaction costs steps linear in the text, whatever the text: for each hostile pattern the steps
// per byte at 1 MiB are those at 64 KiB (a cost that grows with the text, as a quadratic one does,
// has 16 times as many) and stay under a fixed bound, and no known secret survives. The steps are
// counted by the redaction itself (redactor_testing.h), so the test is deterministic on any machine;
// the times are the benchmark's (bench/child_output_redactor_bench.cc).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "quorvane/api/status.pb.h"
#include "quorvane_protocol/redaction/redactor.h"
#include "quorvane_protocol/redaction/redactor_testing.h"
#include "quorvane_protocol/runtime/masking.h"

namespace {

using quorvane_protocol::redaction::Redactor;
using quorvane_protocol::redaction::RedactorTesting;
using quorvane_protocol::redaction::Steps;

constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kLarge = 1024 * 1024;
// What one byte may cost, whatever the text: every reading looks at a byte a bounded number of
// times.
constexpr double kMaxStepsPerByte = 64;

std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

using Redact = std::function<std::string(const std::string&, Steps&)>;

struct Pattern {
  const char* name;
  // The text of about `size` bytes.
  std::function<std::string(std::size_t size)> text;
  Redact redact;
  // Must not be in what is shown.
  std::string secret;
};

double steps_per_byte(const Redact& redact, const std::string& text, std::string* shown = nullptr) {
  Steps steps;
  std::string out = redact(text, steps);
  if (shown != nullptr) *shown = std::move(out);
  return static_cast<double>(steps.count) / static_cast<double>(text.size());
}

// Checks the steps per byte at 1 MiB against those at 64 KiB and against the bound.
void expect_linear(const Pattern& p) {
  SCOPED_TRACE(p.name);
  const std::string small = p.text(kSmall);
  const std::string large = p.text(kLarge);
  std::string shown;
  const double small_steps = steps_per_byte(p.redact, small);
  const double large_steps = steps_per_byte(p.redact, large, &shown);
  std::printf("%-44s steps per byte: 64 KiB %6.2f  1 MiB %6.2f\n", p.name, small_steps, large_steps);
  EXPECT_LE(large_steps, small_steps * 1.05 + 0.05);
  EXPECT_LE(large_steps, kMaxStepsPerByte);
  if (!p.secret.empty()) {
    EXPECT_EQ(shown.find(p.secret), std::string::npos);
  }
}

Redact by_redactor(const std::string& input) {
  auto redactor = std::make_shared<const Redactor>(input, "PAT-0123456789");
  return [redactor](const std::string& text, Steps& steps) { return RedactorTesting::redact(*redactor, text, steps); };
}

// A string field of a record dump: the text after a word (a value that starts as a URL is read as
// one URL). The dump itself (masked_text) adds the record library's printing, whose cost is not
// redaction's; one dump of each large text checks that nothing planted shows.
std::string dumped_field(const std::string& text, Steps& steps) { return RedactorTesting::redact_value("see " + text, steps); }

std::string dumped(const std::string& text) {
  quorvane::api::Status status;
  status.set_details("see " + text);
  return quorvane_protocol::runtime::masked_text(status);
}

// An input whose 255 percent-encoded query values differ in one byte: decoded, they make one
// matcher node of 256 children.
std::string wide_input(int values) {
  std::string input = "http://h/v?";
  const char* hex = "0123456789ABCDEF";
  for (int b = 1; b <= values; ++b) input += std::string("k=wide%") + hex[b / 16] + hex[b % 16] + "node&";
  return input;
}

// Text that keeps the matcher at that node every sixth byte: a value "wide" then each byte in turn.
std::string at_the_wide_node(std::size_t size) {
  std::string text;
  for (int b = 1; text.size() < size; b = b % 255 + 1) text += "=wide" + std::string(1, static_cast<char>(b));
  return text;
}

TEST(RedactionLinearCost, FfmpegOutputOfHostilePatterns) {
  // Query values that are prefixes of one another, 3,996 of them of 4 bytes or more.
  std::string nested;
  for (int i = 0; i < 4000; ++i) nested += static_cast<char>('a' + (i * 7) % 26);
  std::string nested_input = "http://h/v?";
  for (std::size_t length = 1; length < nested.size(); ++length) nested_input += "k=" + nested.substr(0, length) + "&";
  // An input that repeats itself, so that its occurrences overlap, and that holds a query.
  const std::string periodic_input = "? a ? a ? a";

  const Pattern patterns[] = {
      {"'abcd-' repeated, abcd a query value", [](std::size_t n) { return repeated("abcd-", n); },
       by_redactor("http://h/v?q=abcd"), ""},
      {"'=abcd&' repeated, abcd a query value", [](std::size_t n) { return repeated("=abcd&", n); },
       by_redactor("http://h/v?q=abcd"), "abcd"},
      {"'abcd.' repeated then '://x'", [](std::size_t n) { return repeated("abcd.", n) + "://x"; },
       by_redactor("http://u:abcd@h/v"), "abcd"},
      {"3,996 nested-prefix secrets as values", [&](std::size_t n) { return repeated("=" + nested.substr(0, 3999) + "&", n); },
       by_redactor(nested_input), nested.substr(0, 8)},
      {"'Authorization: ' repeated", [](std::size_t n) { return repeated("Authorization: ", n); },
       by_redactor("http://u:Authorization@h/v"), "Authorization"},
      {"'abcd://' repeated, abcd a password", [](std::size_t n) { return repeated("abcd://", n); },
       by_redactor("http://u:abcd@h/v"), "abcd"},
      {"'/abcd?' repeated", [](std::size_t n) { return repeated("/abcd?", n); }, by_redactor("http://h/v?q=abcd"), ""},
      {"'a:b@' repeated", [](std::size_t n) { return repeated("a:b@", n); }, by_redactor(""), ""},
      {"'//a\"' repeated", [](std::size_t n) { return repeated("//a\"", n); }, by_redactor(""), ""},
      {"'@' repeated", [](std::size_t n) { return std::string(n, '@'); }, by_redactor("http://u:pw@h/"), ""},
      {"the input repeated, overlapping", [](std::size_t n) { return repeated("? a ", n); }, by_redactor(periodic_input),
       ""},
      {"'Location: ' repeated", [](std::size_t n) { return repeated("Location: /a ", n); }, by_redactor(""), ""},
      {"'token = ' repeated", [](std::size_t n) { return repeated("token = ", n); }, by_redactor(""), ""},
      {"'password=' repeated", [](std::size_t n) { return repeated("password=", n); }, by_redactor(""), ""},
      {"'Cookie:' repeated", [](std::size_t n) { return repeated("Cookie:", n); }, by_redactor(""), ""},
      {"'\"token\": \"' repeated", [](std::size_t n) { return repeated("\"token\": \"", n); }, by_redactor(""), ""},
      {"255-child matcher node", at_the_wide_node, by_redactor(wide_input(255)), ""},
  };
  for (const Pattern& p : patterns) expect_linear(p);
}

TEST(RedactionLinearCost, RecordDumpsOfHostilePatterns) {
  const Pattern patterns[] = {
      {"dump of '//a ' repeated", [](std::size_t n) { return repeated("//a ", n); }, dumped_field, ""},
      {"dump of '//a\"' repeated", [](std::size_t n) { return repeated("//a\"", n); }, dumped_field, ""},
      {"dump of 'a=http://' repeated", [](std::size_t n) { return repeated("a=http://", n); }, dumped_field, ""},
      {"dump of 'x: ' repeated", [](std::size_t n) { return repeated("x: ", n); }, dumped_field, ""},
      {"dump of '?token=a|' repeated", [](std::size_t n) { return repeated("?token=a|", n); }, dumped_field, ""},
      {"dump of 'u:p@h ' repeated", [](std::size_t n) { return repeated("u:p@h ", n); }, dumped_field, ""},
      {"dump of '\"' repeated", [](std::size_t n) { return std::string(n, '"'); }, dumped_field, ""},
      {"dump of 'key:' repeated", [](std::size_t n) { return repeated("key:", n); }, dumped_field, ""},
  };
  for (const Pattern& p : patterns) expect_linear(p);
  // The whole dump of a large hostile field shows what it must and nothing planted.
  const std::string shown = dumped(repeated("//u:PLANTED@a?token=x ", kLarge));
  EXPECT_EQ(shown.find("PLANTED"), std::string::npos);
  EXPECT_NE(shown.find("//a?token=***"), std::string::npos);
}

// A matcher node of 256 children costs a step like a node of one: the same text, kept at that node
// every sixth byte, costs the same steps whether the input has 255 such values or one.
TEST(RedactionLinearCost, WideMatcherNodeCostsLikeAnyOther) {
  const std::string text = at_the_wide_node(kSmall);
  const double narrow = steps_per_byte(by_redactor(wide_input(1)), text);
  const double wide = steps_per_byte(by_redactor(wide_input(255)), text);
  std::printf("steps per byte at a node of 2 children %6.2f, of 256 children %6.2f\n", narrow, wide);
  EXPECT_LE(wide, narrow * 1.05);
}

}  // namespace
