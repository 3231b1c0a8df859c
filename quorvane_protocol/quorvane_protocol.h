// The package entry: what a model author's program includes. The README's "A first runner" is a
// whole runner built on it.
//
// A model's runner derives from BaseRunner (runner/base_runner.h), implements its four model
// methods, is built from a RunnerConfig and owned by a std::shared_ptr; start() then serves work
// items until the runner stops (SIGTERM). What model code must know first:
//
// - The model methods run on the runner's polling threads, several at once when num_parallel_polls
//   is above 1, and runner_item_predict also on the threads of auto-annotation tasks: they must be
//   safe to call concurrently.
// - A cancellation of an item by the platform calls the callback given to
//   register_item_abort_callback on an abort thread, never on the thread that serves the item:
//   possibly while the model still runs that item, possibly for several items at once, and possibly
//   twice for one id (the platform's retry of an item that the runner gave up, or an id cancelled
//   again once 1000 other ids have been). Model code is never interrupted: a method that is to end
//   early checks a flag that its callback sets, or the runner's is_stop.
// - get_item_id() gives, on the thread of a model method, the id of the item it serves; nullopt
//   anywhere else, in the abort callback too.
// - A model method that throws fails its item only: the runner answers it with the output that
//   get_runner_item_output_for_status builds, and serves on.
//
// The names, all in namespace quorvane_protocol: BaseRunner, RunnerConfig, the records RunnerItem,
// RunnerItemOutput and Status, UserError, get_item_id, register_item_abort_callback and
// shutdown_abort_executor. Every other public facility has a header of its own: the health probes
// health/health.h, the gRPC server class utils/grpc_server.h, the request-stream wrappers
// utils/buffered_stream.h.
#pragma once

#include "quorvane_protocol/cancellation/abort_path.h"
#include "quorvane_protocol/runner/base_runner.h"
