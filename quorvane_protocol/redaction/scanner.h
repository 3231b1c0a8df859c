// The scanner behind every redaction of this folder (redactor.h states its rules). Internal to the
// folder: callers use redactor.h.
//
// The scanner reads the raw text once, left to right, and recognises on it the stretches that carry
// secrets by their shape: URLs, user info, request targets and headers. Each stretch is written out
// with its secrets hidden; what lies between stretches is written with the values of credential
// parameters hidden. Known secrets (spans found beforehand on the same raw text) never decide a
// shape: they are hidden wherever they stand, inside a stretch or between stretches, and a stretch
// does not end inside one.
//
// Cost: every byte is examined a bounded number of times. State that a naive reading would rebuild
// for each candidate (where the scheme of a "://" starts, where a header name starts, where the blank
// that ends the current token is, where its last "@" is) is carried forward as the scan goes.
//
// Pure functions over their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/secret_finder.h"

namespace quorvane_protocol::redaction::scanner {

// How the text handed to the scanner is taken.
enum class Reading {
  // Free text (a log line, a record's text field, one line of ffmpeg's output).
  kText,
  // One URL known whole (a record field that starts as a URL): it runs to the end of the text,
  // blanks and quotes in its password included.
  kWholeUrl,
  // One reference to a resource known whole (the task's input, a redirect target): a URL, user
  // info written without a scheme, or a path whose every query and fragment value is hidden.
  kResource,
};

// Appends `text` redacted to `out`. `spans` are the known secrets' stretches in `text`, in order
// and disjoint (SecretFinder::find). `word_start` tells whether a word may begin at text[0] (false
// when `text` follows other text of the same line without a blank).
void redact(std::string_view text, const std::vector<Span>& spans, Reading reading, std::string& out,
            bool word_start = true);

// True when `text`, leading blanks aside, starts as a URL does: a scheme and "//", or "//".
bool starts_with_url(std::string_view text);

// Where the user info of a scheme-less resource ("user:pw@host:554/live") ends: the last "@" of
// `text` when its first ":", "/", "?" or "#" is a ":" that no "//" follows and an "@" comes after
// it; npos otherwise.
std::size_t schemeless_user_info_end(std::string_view text);

// How one URL's user info reads (see redactor.h for the rules).
struct UrlUserInfo {
  // Where the user info would start: just after the "//".
  std::size_t begin = 0;
  // The "@" that ends the user info, or npos when the URL has none.
  std::size_t end = std::string_view::npos;
  // No reading tells where the user info ends: nothing after the "//" is shown.
  bool unreadable = false;
  // The user info could also be part of the path: it is shown as "***@", not dropped.
  bool masked = false;
};

// The user info of `url`, which starts with its scheme and "//" or with "//"; a default
// UrlUserInfo when `url` holds no "//". Linear in the URL's size.
UrlUserInfo read_url_user_info(std::string_view url);

}  // namespace quorvane_protocol::redaction::scanner
