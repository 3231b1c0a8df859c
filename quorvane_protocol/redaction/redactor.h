// One redaction for every text this library prints that may hold a secret: record dumps (through
// runtime/masking.h), what ffmpeg and ffprobe write, and the task's own lines (its input, its
// command lines).
//
// What is recognised, on the raw text, in one pass from left to right:
//  - URLs: a scheme and "//" ("rtsp://..."; the scheme is the run of letters, digits, "+", "-" and
//    "." before "://", from its first letter), or "//" alone after the start of a word, a blank,
//    a quote, a bracket, "=", "," or ";". Inside text a URL ends at a blank or a control character,
//    or at a character that URLs never hold unescaped and text puts around them (a quote, "<", ">",
//    "`"), unless an "@" follows before the next blank: a password may hold it. "{", "}", "|", "\"
//    and "^" end it only when no query or fragment has begun or begins before the next blank: a
//    value may hold them ("?state=a|b&sig=x").
//  - User info: in a URL, up to the last "@" of the authority, which runs past a "/", "?" or "#"
//    only when what comes before them does not read as a host and port ("http://me@mail.com:pa/ss@cam/x");
//    an "@" after an authority that reads as host and port is no user info
//    ("http://[::1]:8080/v?email=a@b.c"), unless the path holds ":" and an "@" follows: a user name
//    may hold "/" ("rtsp://corp/admin:pw@cam/live"). Without a scheme: a token (up to a blank or a
//    quote) whose first ":", "/", "?" or "#" is a ":" not followed by "//" and that holds an "@"
//    after it ("cam:pw@10.0.0.7:554/live") is user info up to its last "@".
//  - Request targets: a word that starts with "/" ("GET /v.mp4?sig=x HTTP/1.1"), up to where a URL
//    would end.
//  - Headers: a word of letters, digits, "-" and "_" followed by ": ". A "...Location" header's
//    value is a reference (below) up to where a URL would end; the value of a header whose name
//    names a credential (secret_names.h: "Authorization", "Cookie", "X-Api-Key"...) runs to the end
//    of its line.
//
// What is hidden: a URL's user info is dropped ("rtsp://cam/x"), or shown as "***@" where it may be
// part of the path, or the whole rest of the URL is "***" when no host reads after any "@"; user
// info without a scheme is "***@"; every value of a URL's or a request target's query and fragment
// is "***" ("?token=***&x=***#***", a bare item "?***"); elsewhere, the value of a "key=value" after
// "?", "&", "#" or ";" whose key names a credential ("file:/v?accessToken=***", "/v;token=***"); the
// value of a credential header ("Cookie: ***"), an authorization keeping its scheme word
// ("Authorization: Basic ***"). Then known secrets (a Redactor's: the credential and the input's
// password and values) are hidden as "***" wherever they stand, inside these stretches or between
// them; they never decide what a stretch is (a secret at the start of a URL, target or header does
// not keep the rest from being read as one), and a stretch does not end inside one (a password
// holding a quote or a blank is hidden whole).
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
// (every byte is examined a bounded number of times), and memory linear in the text's length;
// building a Redactor costs time and memory linear in the sizes of its input and credential.
//
// Every function is pure and every object immutable after construction: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
// credential, the input's password (with or without a scheme) and each value of its query and
// fragment, each also percent-decoded, and the Basic authorisation tokens that HTTP makes of the
// input's user info. Every occurrence of the input is shown as redact_reference shows it, with its
// known secrets hidden too; the rest as redact_text, then known secrets of 4 bytes or more hidden
// wherever they stand (see above). Any bytes are accepted. Immutable after construction: safe to
// use from several threads.
class Redactor {
 public:
  explicit Redactor(std::string_view input = {}, std::string_view credential = {});

  // Returns `text` redacted. Never throws except std::bad_alloc.
  std::string operator()(std::string_view text) const;

  // The known secrets hidden wherever they stand, longest first.
  const std::vector<std::string>& secrets() const noexcept { return secrets_; }

  // What the redactor holds in memory, in bytes: for callers that check that it stays small.
  std::size_t memory_bytes() const noexcept;

 private:
  std::string input_;
  std::string redacted_input_;
  std::vector<std::string> secrets_;
  SecretFinder finder_;
};

}  // namespace quorvane_protocol::redaction
