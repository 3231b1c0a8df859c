// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// How a text that comes from outside the process is printed: a status message or a reply's
// description from the platform or another server, a work item's input. Such a text may quote a
// URL with its password, and it may hold a line break that, printed as it is, reads as a log line of
// its own ("...\n[2024-01-01 00:00:00.000000] [error] ..."): it is redacted (redaction/redactor.h),
// then its control characters are shown escaped, so that it stays on the line that prints it.
//
// Free functions without state; safe from any thread. Each takes time linear in its text.
#pragma once

#include <string>
#include <string_view>

namespace quorvane_protocol::runtime {

// `text` with every character that would break or rewrite the line it is printed on shown in a
// visible form: "\n", "\r" and "\t"; the other C0 controls and DEL as "\x1b"; the C1 controls and
// the Unicode line and paragraph separators as "\u0085", "\u2028"; each byte that is not part of
// well-formed UTF-8 as "\xff" (a lone byte from 0x80 to 0x9f is a C1 control to a terminal that
// reads bytes). Everything else is kept as it is, a backslash too: what matters is that no
// character of the text ends the line, not that the escaped form can be read back. Never throws
// except std::bad_alloc.
std::string escape_control_characters(std::string_view text);

// `text` as a log line or an error text may show it: redaction::redact_text, then
// escape_control_characters, then cut to kMaxCapturedLineBytes (stderr_capture.h) as a child's
// line is, at a character boundary. For a text from the platform or a server. Never throws except
// std::bad_alloc.
std::string printable_outside_text(std::string_view text);

// `text` (a program's output of several lines, say) with every occurrence of `quoted` (an outside
// text it repeats, as it was shown) replaced by escape_control_characters(quoted), and the rest
// kept: a line break of the quoted text no longer starts a line, while the text's own lines stay.
// `text` itself when `quoted` is empty or has nothing to escape. Never throws except
// std::bad_alloc.
std::string escape_quoted_text(std::string_view text, std::string_view quoted);

}  // namespace quorvane_protocol::runtime
