// The library's error hierarchy. Branches that depend on an error's kind test its C++ type; the
// texts are kept for logs and failure outputs.
//
// Interrupts and exit requests (KeyboardInterrupt, SystemExit) deliberately do NOT derive from
// std::exception, so `catch (const std::exception&)` lets them pass to the outer handlers.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_protocol::runtime {

// Any ordinary error of the library. Safe to copy and to read from several threads.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  // The name a trace line shows for this error, e.g. "ValueError".
  virtual const char* type_name() const noexcept { return "Error"; }

 private:
  std::string message_;
};

#define QUORVANE_DEFINE_ERROR(Name, Base)                                   \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    const char* type_name() const noexcept override { return #Name; }      \
  }

QUORVANE_DEFINE_ERROR(ValueError, Error);
QUORVANE_DEFINE_ERROR(RuntimeError, Error);
QUORVANE_DEFINE_ERROR(NotImplementedError, RuntimeError);
QUORVANE_DEFINE_ERROR(UserError, Error);
QUORVANE_DEFINE_ERROR(TimeoutError, Error);
QUORVANE_DEFINE_ERROR(CancelledError, Error);
// A consistency check of the library's own settings failed.
QUORVANE_DEFINE_ERROR(AssertionError, Error);
QUORVANE_DEFINE_ERROR(RequestStreamTimeout, Error);
QUORVANE_DEFINE_ERROR(RequestStreamEmpty, Error);
QUORVANE_DEFINE_ERROR(RequestStreamUserTooSlow, Error);

// The text by which callers recognise a pool that refuses work because it, or the process, is
// shutting down.
inline constexpr std::string_view kExecutorShutdownText = "cannot schedule new futures after";

// A pool refused new work. The default text contains kExecutorShutdownText.
class ExecutorShutdownError : public RuntimeError {
 public:
  ExecutorShutdownError() : RuntimeError("cannot schedule new futures after shutdown") {}
  explicit ExecutorShutdownError(std::string message) : RuntimeError(std::move(message)) {}
  const char* type_name() const noexcept override { return "ExecutorShutdownError"; }
};

// A call was started on a channel that was already closed.
inline constexpr std::string_view kChannelClosedText = "Cannot invoke RPC: Channel closed!";
class ChannelClosedError : public ValueError {
 public:
  ChannelClosedError() : ValueError(std::string(kChannelClosedText)) {}
  const char* type_name() const noexcept override { return "ChannelClosedError"; }
};

// A failed gRPC call. `code` holds the numeric grpc::StatusCode (kept as int so this header does
// not pull in gRPC). `details` is the status message, the server's own text: it is kept only as
// printable_outside_text (outside_text.h) shows it, redacted and with its control characters
// escaped, because the error's text is printed in every line that reports it and goes back to the
// platform in the failure of an item whose error quotes it.
class GrpcError : public Error {
 public:
  GrpcError(int code, std::string_view details);
  int code() const noexcept { return code_; }
  // The status message as printable_outside_text shows it.
  const std::string& details() const noexcept { return details_; }
  const char* type_name() const noexcept override { return "GrpcError"; }

 private:
  struct Shown {
    std::string text;
  };
  GrpcError(int code, Shown details);

  int code_;
  std::string details_;
};

// gRPC status code names as gRPC prints them ("UNAVAILABLE", "DEADLINE_EXCEEDED"); "UNKNOWN" for
// numbers outside the table.
std::string_view grpc_status_code_name(int code) noexcept;

#undef QUORVANE_DEFINE_ERROR

// An interrupt (SIGINT) delivered to a thread that waits. Not a std::exception.
struct KeyboardInterrupt {};

// A request to end the current worker after clean-up. Not a std::exception.
struct SystemExit {
  int code = 0;
};

// The type name shown for an error: Error::type_name() for ours, the demangled C++ type otherwise.
std::string exception_type_name(const std::exception& error);

// "TypeName: message" for any error in `error` (also KeyboardInterrupt, SystemExit and unknown
// throws). Never throws.
std::string describe_exception(std::exception_ptr error);

// The trace lines of an error: the error's type and message, an error it nests
// (std::nested_exception) first. Never throws.
std::vector<std::string> trace_lines(std::exception_ptr error);

// trace_lines joined with newlines.
std::string format_trace(std::exception_ptr error);

}  // namespace quorvane_protocol::runtime
