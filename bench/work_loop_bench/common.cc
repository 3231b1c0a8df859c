/*
 * Shared helpers of the work_loop_bench roles: flag parsing, the measured window, result and
 * whole-file I/O, and the exit on error. A client builds a Window, calls item_received() once per
 * item from any thread until closed() turns true, then saves result() with write_result;
 * read_result parses that line back. Any error in these helpers goes through fail(), which ends
 * the process at once.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/work_loop_bench/bench.h"

namespace work_loop_bench {

// Every argument must start with "--". A later repeat of a name overrides an earlier one, so
// "--items=5 --items=9" gives items "9", and a bare "--keep" gives keep "1".
Flags parse_flags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      std::string message = "unexpected argument '";
      message.append(arg).append("' (flags are --name=value)");
      fail(message);
    }
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      // A std::string, not the literal: GCC 12 takes the literal's assignment for an overlapping copy
      // (-Wrestrict) once it is inlined here.
      flags.insert_or_assign(arg.substr(2), std::string("1"));
    } else {
      // Splits at the first '=' only, so "--a=b=c" gives a "b=c".
      flags.insert_or_assign(arg.substr(2, eq - 2), arg.substr(eq + 1));
    }
  }
  return flags;
}

std::string flag(const Flags& flags, const std::string& name, const std::string& fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

long flag_long(const Flags& flags, const std::string& name, long fallback) {
  auto it = flags.find(name);
  if (it == flags.end()) return fallback;
  try {
    // std::stol stops at the first non-digit, so "12x" gives 12. Only text with no leading number,
    // or one out of range, reaches fail().
    return std::stol(it->second);
  } catch (const std::exception&) {
    fail("--" + name + " needs a whole number, not '" + it->second + "'");
  }
}

double flag_double(const Flags& flags, const std::string& name, double fallback) {
  auto it = flags.find(name);
  if (it == flags.end()) return fallback;
  try {
    return std::stod(it->second);
  } catch (const std::exception&) {
    fail("--" + name + " needs a number, not '" + it->second + "'");
  }
}

Window::Window(long warmup_items, double warmup_seconds, long items)
    : warmup_items_(warmup_items),
      warmup_time_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup_seconds))),
      items_(items) {}

Window::Snapshot Window::snapshot() {
  Snapshot s;
  s.time = Clock::now();
  getrusage(RUSAGE_SELF, &s.usage);
  return s;
}

bool Window::item_received() {
  // The fetch_add gives each call its own 1-based count n, even when several threads report items
  // at once.
  const long n = received_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const long start = start_index_.load(std::memory_order_acquire);
  if (start < 0) {
    if (n >= warmup_items_ && Clock::now() - born_ >= warmup_time_) {
      bool expected = false;
      // If several threads meet both warm-up conditions at once, the compare-exchange lets one
      // take the start snapshot. Calls that arrive before start_index_ is stored still count as
      // warm-up.
      if (claimed_.compare_exchange_strong(expected, true)) {
        start_ = snapshot();
        start_index_.store(n, std::memory_order_release);
      }
    }
    return false;
  }
  // Because n is unique, exactly one call closes the window. With warm-up ending at n=100 and
  // items_=1000, it closes at n=1100, and every later call returns false.
  if (n != start + items_) return false;
  end_ = snapshot();
  closed_.store(true, std::memory_order_release);
  return true;
}

ClientResult Window::result() const {
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  ClientResult r;
  r.wall_seconds = std::chrono::duration<double>(end_.time - start_.time).count();
  r.user_seconds = seconds(end_.usage.ru_utime) - seconds(start_.usage.ru_utime);
  r.system_seconds = seconds(end_.usage.ru_stime) - seconds(start_.usage.ru_stime);
  r.voluntary_switches = end_.usage.ru_nvcsw - start_.usage.ru_nvcsw;
  r.involuntary_switches = end_.usage.ru_nivcsw - start_.usage.ru_nivcsw;
  // Minor and major faults are summed, so page_faults counts both.
  r.page_faults = (end_.usage.ru_minflt + end_.usage.ru_majflt) - (start_.usage.ru_minflt + start_.usage.ru_majflt);
  r.items = items_;
  // Includes the warm-up items and any items after the close, which per-item syscall counts need.
  r.total_items = received_.load();
  return r;
}

bool write_result(const std::string& path, const ClientResult& r) {
  char line[256];
  std::snprintf(line, sizeof line, "%.9f %.6f %.6f %ld %ld %ld %ld %ld\n", r.wall_seconds, r.user_seconds,
                r.system_seconds, r.voluntary_switches, r.involuntary_switches, r.page_faults, r.items,
                r.total_items);
  // The field order must stay the same as the extraction order in read_result.
  return write_file(path, line);
}

std::optional<ClientResult> read_result(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  ClientResult r;
  if (!(in >> r.wall_seconds >> r.user_seconds >> r.system_seconds >> r.voluntary_switches >>
        r.involuntary_switches >> r.page_faults >> r.items >> r.total_items)) {
    return std::nullopt;
  }
  return r;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // The file is read in binary mode, so the captured protobuf bytes arrive unchanged.
  return std::move(out).str();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // The stream is checked after close(), so a failed final flush also returns false.
  return static_cast<bool>(out);
}

void fail(const std::string& what) {
  std::fprintf(stderr, "work_loop_bench: %s\n", what.c_str());
  std::fflush(stderr);
  // _exit skips destructors and atexit handlers that gRPC's other threads may still need. stderr
  // is flushed by hand above because _exit does not flush stdio.
  _exit(1);
}

}  // namespace work_loop_bench
