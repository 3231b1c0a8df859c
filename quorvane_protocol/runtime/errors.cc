/*
 * Turns exceptions into text for logs and traces. It provides type names (the library's own
 * through type_name(), others demangled), gRPC status code names, and one-line descriptions that
 * also cover KeyboardInterrupt, SystemExit and unknown throws. It also builds the cause-first
 * chain of nested errors as lines. GrpcError's public constructor runs the server's details
 * through printable_outside_text before they enter either the message or details().
 */
#include "quorvane_protocol/runtime/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "quorvane_protocol/runtime/outside_text.h"

namespace quorvane_protocol::runtime {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // On any demangling failure (status non-zero) the raw mangled name is returned.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Built by appends: g++ 12 warns falsely (-Wrestrict) on a chain of string additions here.
std::string grpc_error_text(int code, const std::string& details) {
  std::string text = "gRPC error ";
  text.append(grpc_status_code_name(code));
  text.append(": ");
  text.append(details);
  return text;
}

}  // namespace

// Goes through the private Shown overload so that the message and details_ are both built from the
// already-shown text, computed once.
GrpcError::GrpcError(int code, std::string_view details) : GrpcError(code, Shown{printable_outside_text(details)}) {}

GrpcError::GrpcError(int code, Shown details)
    : Error(grpc_error_text(code, details.text)),
      code_(code),
      details_(std::move(details.text)) {}

std::string_view grpc_status_code_name(int code) noexcept {
  static constexpr std::string_view kNames[] = {
      "OK",           "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS",   "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",
      "UNAUTHENTICATED"};
  // The table holds codes 0 to 16; -1 or 17 gives "UNKNOWN".
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "UNKNOWN";
  return kNames[code];
}

std::string exception_type_name(const std::exception& error) {
  // Library errors report their declared name, e.g. "ValueError", rather than a demangled C++
  // type.
  if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->type_name();
  return demangle(typeid(error).name());
}

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Building the text can throw (allocation), and this function must not, so the fallback is the
    // bare "Error".
    try {
      std::string text = exception_type_name(e);
      std::string what = e.what();
      // An empty what() leaves just the type, e.g. "ValueError" against "ValueError: bad port".
      if (!what.empty()) text += ": " + what;
      return text;
    } catch (...) {
      return "Error";
    }
  } catch (const KeyboardInterrupt&) {
    return "KeyboardInterrupt";
  } catch (const SystemExit& e) {
    // SystemExit{2} gives "SystemExit: 2".
    return "SystemExit: " + std::to_string(e.code);
  } catch (...) {
    return "unknown error";
  }
}

std::vector<std::string> trace_lines(std::exception_ptr error) {
  std::vector<std::string> lines;
  try {
    // Nested errors (std::throw_with_nested) are shown cause first.
    std::vector<std::exception_ptr> chain{error};
    // Rethrows each link. Only one that derives from std::nested_exception yields a next pointer,
    // and the walk stops at the first link that nests nothing.
    for (std::exception_ptr cur = error; cur;) {
      std::exception_ptr next;
      try {
        std::rethrow_exception(cur);
      } catch (const std::nested_exception& nested) {
        next = nested.nested_ptr();
      } catch (...) {
      }
      if (next) chain.push_back(next);
      cur = next;
    }
    // Walks the chain backwards so the innermost cause prints first. For outer nesting inner, the
    // lines are "inner", a blank line, the separator, a blank line, then "outer".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it != chain.rbegin()) {
        lines.emplace_back("");
        lines.emplace_back("During handling of the above exception, another exception occurred:");
        lines.emplace_back("");
      }
      lines.push_back(describe_exception(*it));
    }
  } catch (...) {
  }
  // A throw while building (e.g. allocation) leaves the lines gathered so far; a null error gives
  // the single line "None".
  return lines;
}

std::string format_trace(std::exception_ptr error) {
  std::string out;
  for (const auto& line : trace_lines(error)) {
    // The separator goes only between lines, so there is no trailing newline.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace quorvane_protocol::runtime
