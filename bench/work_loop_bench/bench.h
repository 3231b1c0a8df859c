// The pieces of work_loop_bench: one program that plays, by its --role, the driver, the platform
// server, the runner, or one of the bare clients. The driver starts every other role as a
// child process of its own; they talk to each other on 127.0.0.1 only.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "quorvane/api/service.pb.h"

namespace work_loop_bench {

using Request = quorvane::api::PostRunnerItemOutputsRequest;
using Response = quorvane::api::MultiRunnerItemResponse;
using Clock = std::chrono::steady_clock;

// The "--name=value" arguments of a command line (a bare "--name" has the value "1").
using Flags = std::map<std::string, std::string>;
Flags parse_flags(int argc, char** argv);
std::string flag(const Flags& flags, const std::string& name, const std::string& fallback);
long flag_long(const Flags& flags, const std::string& name, long fallback);
double flag_double(const Flags& flags, const std::string& name, double fallback);

// Names of the files in which the driver hands the runner's captured messages to the bare clients.
inline constexpr const char* kStartFile = "start.bin";
inline constexpr const char* kOutputFile = "output.bin";
inline constexpr const char* kMetadataFile = "metadata.txt";

// What a client child measured over its window. Written by the child into its result file.
struct ClientResult {
  double wall_seconds = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
  long page_faults = 0;  // minor and major
  long items = 0;        // items inside the window
  long total_items = 0;  // items received over the process's life (for per-item syscall counts)
};

// Counts the items a client receives and takes the measured window: it opens at the first item
// that arrives after both `warmup_items` items and `warmup_seconds` since construction (so every
// parallel poll is up and the connection is warm) and closes `items` items later. At both ends it
// notes the steady clock and getrusage(RUSAGE_SELF), which covers every thread of the process.
// Safe to call item_received() from several threads at once.
class Window {
 public:
  Window(long warmup_items, double warmup_seconds, long items);

  // Notes one received item. Returns true for the one call that closed the window.
  bool item_received();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The figures of a closed window.
  ClientResult result() const;

 private:
  struct Snapshot {
    Clock::time_point time;
    rusage usage{};
  };
  static Snapshot snapshot();

  const long warmup_items_;
  const Clock::duration warmup_time_;
  const long items_;
  const Clock::time_point born_ = Clock::now();
  std::atomic<long> received_{0};
  std::atomic<bool> claimed_{false};
  std::atomic<long> start_index_{-1};
  std::atomic<bool> closed_{false};
  Snapshot start_;
  Snapshot end_;
};

// Writes `result` to `path` (one line of numbers); returns false on failure.
bool write_result(const std::string& path, const ClientResult& result);
std::optional<ClientResult> read_result(const std::string& path);

// The text of a whole file, or none.
std::optional<std::string> read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& data);

// Ends a child at once after an error (no destructors: gRPC's threads may still run).
[[noreturn]] void fail(const std::string& what);

// The roles. Each returns the process's exit status.
int run_server(const Flags& flags);
int run_runner(const Flags& flags);
int run_bare_callback(const Flags& flags);
// With `overlap`, a call's status is taken after the next call's output; without, before the next
// call opens.
int run_bare_sync(const Flags& flags, bool overlap);
int run_driver(int argc, char** argv, const Flags& flags);

}  // namespace work_loop_bench
