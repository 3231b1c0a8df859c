// How much the runner adds to the per-item exchange with the platform, against the floor: a bare
// gRPC client doing the same exchange by hand, ending its calls as the runner does.
//
// One program in several roles, each in a process of its own: the driver starts the platform
// server (--role=server), then for every round and case a runner process (--role=runner, with the
// control connection on, as a new user runs it) and the bare clients (--role=callback, sync and
// sync-waited), one at a time, all on 127.0.0.1. The bare clients send byte for byte the start and
// output messages that the server captured from the runner, with the runner's call metadata,
// deadline and channel options, and run as many calls side by side as the runner has parallel
// polls. The callback and sync clients send the output with the end of the request side and go on
// to the next call without waiting for the last one's status, as the runner does; they make the
// floor. The sync-waited client takes each status before the next call (a labelled extra).
// The server checks every message of every call, and a client that did not answer every item
// with the runner's messages ends the run with an error before any table. Every client process
// measures itself over a window of items after a warm-up: wall time per item (window / items),
// items per second, CPU time per item (getrusage of the whole process), context switches and page
// faults per item.
//
// Cases: 1, 2, 4 and 8 parallel polls with one small input per item; one poll with a 16 MiB
// output; one poll with an item of 24 inputs above the batch size of 16.
//
//   work_loop_bench [--rounds=5] [--items=1000] [--warmup-items=100] [--warmup-seconds=0.25]
//                   [--cases=1,2,4,8,big,batch] [--clients=runner,callback,sync,sync-waited]
//                   [--big-items=30] [--big-bytes=16777216]
//                   [--batch-items=ITEMS/5] [--batch-size=16] [--batch-inputs=24] [--batch-input-bytes=16384]
//                   [--client-prefix="strace -f -c -o FILE"] [--keep] [--captured=DIR] [--timeout=300]
//                   [--malloc-tuned]
//
// Every process runs with glibc's default allocator settings, as a user's process does;
// --malloc-tuned makes every process but the driver keep freed large buffers instead (see main),
// which hides what returning them to the kernel costs, and labels the run so. --client-prefix runs every client under another program (a tracer); each
// client writes how many items it received over its whole life, so two runs with different
// --items give per-item counts. --keep keeps the captured messages and the logs; --captured=DIR
// (DIR/<case>/ of a kept run) lets the bare clients run without the runner.
#include <malloc.h>

#include <string>

#include "bench/work_loop_bench/bench.h"

int main(int argc, char** argv) {
  using namespace work_loop_bench;
  const Flags flags = parse_flags(argc, argv);
  const std::string role = flag(flags, "role", "driver");
  if (role == "driver") return run_driver(argc, argv, flags);
  if (flag(flags, "malloc-tuned", "") == "1") {
    // Not what a user's process has: large buffers stay with the process instead of going back to
    // the kernel when freed and being faulted in again, page by page, for the next item. The same
    // settings for every process.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_ARENA_MAX, 1);
  }
  if (role == "server") return run_server(flags);
  if (role == "runner") return run_runner(flags);
  if (role == "callback") return run_bare_callback(flags);
  if (role == "sync") return run_bare_sync(flags, /*overlap=*/true);
  if (role == "sync-waited") return run_bare_sync(flags, /*overlap=*/false);
  fail("unknown role '" + role + "' (driver, server, runner, callback, sync, sync-waited)");
}
