// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// One redaction for every text this library prints that may hold a secret: record dumps (through
// masking.h), what ffmpeg and ffprobe write, and the task's own lines (its input, its
// command lines).
//
// Shapes, read on the raw text in one pass from left to right:
//  - URLs: a scheme and "//" ("rtsp://..."; the scheme is the run of letters, digits, "+", "-" and
//    "." before "://", from its first letter), or "//" alone after the start of a word, a blank,
//    a quote, a bracket, "=", "," or ";". Inside text a URL ends at a blank or a control character;
//    at a ":", ",", "." or ";" followed by a blank or the text's end ("...?t=x: Server returned");
//    or at a character that URLs never hold unescaped and text puts around them (a quote, "<",
//    ">", "`"), unless an "@" follows before the next blank: a password may hold it. "{", "}",
//    "|", "\" and "^" end it only when no query or fragment has begun or begins before the next
//    blank: a value may hold them ("?state=a|b&sig=x"). The ")"s that end it are left out while
//    it holds more ")" than "(": they close a "(" before it ("Input file #0 (http://h/v#t=x):").
//  - User info: in a URL, up to the last "@" of the authority, which runs past a "/", "?" or "#"
//    only when what comes before them does not read as a host and port ("http://me@mail.com:pa/ss@cam/x");
//    an "@" after an authority that reads as host and port is no user info
//    ("http://[::1]:8080/v?email=a@b.c", "https://cdn/img/12:30@2x.png"), unless the path holds ":"
//    and an "@" after it is followed by a host and then a path or a port: a user name may hold "/"
//    ("rtsp://corp/admin:pw@cam/live"); the user info then runs to the last such "@" and is
//    masked. Without a scheme: a token (up to a blank or a quote)
//    whose first ":", "/", "?" or "#" is a ":" not followed by "//" and that holds an "@" after it
//    ("cam:pw@10.0.0.7:554/live") is user info up to its last "@".
//  - Request targets: a word that starts with "/" ("GET /v.mp4?sig=x HTTP/1.1"), up to where a URL
//    would end.
//  - Keys: a name of letters, digits, "-", "_" and "." (in quotes or not), blanks, then "=" or ":"
//    and blanks. When the name names a credential (secret_names.h; before ":" the word "session"
//    alone does not), its value is hidden wherever the key stands: a quoted value to its closing
//    quote ({"token": "x"}); after ":" and a name without quotes, a header's value to the end of
//    its line ("Cookie: a=1; b=2", "X-Api-Key:x"); otherwise to a blank, a quote, "<", ">", "`",
//    "&", or a ":", ",", "." or ";" before a blank ("password=x", "export AWS_SECRET_ACCESS_KEY=x",
//    "403 Forbidden: token=x expired"). An authorization keeps its scheme word
//    ("Authorization: Basic ***"). A "...Location" header's value is a reference (below) to the
//    end of its line or to its closing quote. A header's value that runs to the end of its line
//    leaves out a last quote that closes one opened right before the name ("header='Cookie: x'").
//
// What is hidden: a URL's user info is dropped ("rtsp://cam/x"), or shown as "***@" where it may be
// part of the path, or the whole rest of the URL is "***" when no host reads after any "@"; user
// info without a scheme is "***@"; every value of a URL's or a request target's query and fragment
// is "***" ("?token=***&x=***#***", a bare item "?***"); the value of a credential's key, and of a
// path's "key=value" after "?", "&", "#" or ";" whose key names a credential ("/v;token=***"). A run
// of hidden bytes is shown as one "***".
//
// Known secrets (a Redactor's): the credential and the input's password are hidden wherever they
// stand as a token, that is not inside another word ("Key ***", "/***/x", "u:***@h", but
// "V2S3CRET" is another word); the input's query and fragment values wherever they stand as a whole
// value, right after "=", "?", "&", "#" or ";" up to where a value ends ("t=***, then"), never
// inside a host, a path or other words ("[h264 @ 0x1]", "Content-Type: video/mp4" stay). Every
// occurrence of the input is a stretch whose secrets are known: its bytes are hidden as
// redact_reference hides them. The line is read whole and never cut at the input: a URL, a request
// target or a header that holds the input or goes on past it is read as one. A known secret never
// decides what a stretch is, and a stretch does not end inside a known secret or an occurrence of
// the input (a password holding a quote or a blank is hidden whole). What a Redactor shows hides
// every byte that redact_text hides on the same text, and more.
//
// What is not hidden, and why: scheme, host, port and path stay, so that a reader can tell which
// resource failed. A query-like "?x=1" in text that is no URL or target keeps its value unless its
// key names a credential: prose uses "?" and "=". A password that holds a blank or a quote and is no
// known secret ends a URL inside text: there is no telling where it ends. A password that starts
// with digits and holds "/" ("user:12/34@host") reads as a host and port, as it does for every URL
// parser. A known secret shorter than 4 bytes is hidden only where the rules above hide it (as a
// URL's value): found anywhere, ":" or "1" would take apart every line.
//
// Cost: time linear in the text's length whatever its content and however many secrets are known
// (every byte is examined a bounded number of times, counted by Steps: redactor_testing.h), and
// memory linear in the text's length; building a Redactor costs time and memory linear in the sizes
// of its input and credential.
//
// Every function is pure and every object immutable after construction: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/scanner.h"
#include "quorvane_protocol/redaction/secret_finder.h"

namespace quorvane_protocol::redaction {

// What every hidden value, user info and known secret is shown as.
inline constexpr std::string_view kHidden = "***";

// `text` (a log line, a record's text) with the secrets of what it holds hidden, as above. Never
// throws except std::bad_alloc.
std::string redact_text(std::string_view text);

// A value known whole (a record field). When it starts as a URL, its user info is read on the
// whole value (a blank or a quote in its password does not end it), and a query or fragment that
// begins before any blank or quote after the user info runs to the value's end (an item whose key
// holds a blank or a quote is prose and is hidden whole); a path that a blank or a quote ends first
// ends the URL, and the rest is read as text. Otherwise as redact_text. Never throws except
// std::bad_alloc.
std::string redact_value(std::string_view value);

// A reference to a resource known whole (a video input, a redirect target): a URL to its end; user
// info without a scheme hidden to its last "@"; otherwise a path whose every query and fragment
// value is hidden ("/next?sig=***", "next.m3u8?***"). Never throws except std::bad_alloc.
std::string redact_reference(std::string_view reference);

// Redacts texts that may name one input and carry one credential, knowing their secrets: the
// credential, the input's password (with or without a scheme, by this library's reading and by
// ffmpeg's) and the Basic authorisation tokens that HTTP makes of the input's user info, each
// hidden as a token; each value of the input's query and fragment, hidden as a whole value; each
// also percent-decoded. A text with "%XX" escapes is also read decoded: what that reading hides (a
// percent-encoded copy of a URL, its secrets where they stand as in a plain copy) is hidden with
// the escapes it spans ("next=http%3A%2F%2F***%40cam%2Fv%3Ft%3D***"). Any bytes are accepted. Immutable after construction: safe to use from
// several threads.
class Redactor {
 public:
  explicit Redactor(std::string_view input = {}, std::string_view credential = {});

  // `text` redacted as free text (as redact_text, and the known secrets). Never throws except
  // std::bad_alloc.
  std::string operator()(std::string_view text) const;

  // `reference` redacted as a reference known whole (as redact_reference, and the known secrets).
  // Never throws except std::bad_alloc.
  std::string reference(std::string_view reference) const;

  // The known secrets of 4 bytes or more, longest first.
  const std::vector<std::string>& secrets() const noexcept { return secrets_; }

  // What the redactor holds in memory, in bytes: for callers that check that it stays small.
  std::size_t memory_bytes() const noexcept;

 private:
  friend struct RedactorTesting;

  std::string redact(std::string_view text, scanner::Reading reading, Steps& steps) const;
  // What the shapes and the known secrets of `text` hide, byte by byte.
  scanner::Fates fates_of(std::string_view text, scanner::Reading reading, Steps& steps) const;
  // Where the input occurs in `text`, in order (occurrences may overlap).
  std::vector<Span> input_occurrences(std::string_view text, Steps& steps) const;

  std::string input_;
  // What becomes of each byte of the input where it occurs: as a reference, with its known secrets.
  scanner::Fates input_fates_;
  // For the search of the input: the length of the longest proper prefix of input_[0, i] that is
  // also its suffix; empty when an occurrence of the input would change nothing.
  std::vector<std::uint32_t> input_borders_;
  std::vector<std::string> secrets_;
  SecretFinder finder_;
};

}  // namespace quorvane_protocol::redaction
