// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// The scanner behind every redaction of this folder (redactor.h states its rules). Internal to the
// folder: callers use redactor.h.
//
// The scanner reads the raw text once, left to right, and recognises on it the stretches that carry
// secrets by their shape: URLs, user info, request targets, keys that name a credential and the
// headers they start. It does not write the text: it marks what becomes of each byte (its Fate) in a
// table as long as the text, only ever raising a byte's fate, so that several readings of one text
// (the scan of shapes, the scan that knows the secrets, the known secrets themselves) make one
// redaction that hides what any of them hides; render() then writes the text with each run of
// bytes that are not shown replaced by one "***", or by nothing when the run was only dropped.
// Known stretches (spans found beforehand on the same raw text) never decide a shape: a stretch
// only does not end inside one.
//
// Cost: every byte is examined a bounded number of times, and each such look adds to `steps`.
// State that a naive reading would rebuild for each candidate (where the scheme of a "://" starts,
// where the blank that ends the current token is, where its last "@" is) is carried forward as the
// scan goes; a key is read back from its "=" or ":" only over bytes that no earlier key was read on.
//
// Pure functions over their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_protocol/redaction/secret_finder.h"
#include "quorvane_protocol/redaction/steps.h"

namespace quorvane_protocol::redaction::scanner {

// What becomes of a byte, in rising order: a reading raises a byte's fate, never lowers it.
enum Fate : unsigned char {
  kShown = 0,
  // Part of a run shown as "***".
  kHidden = 1,
  // Left out (a URL's user info): a run of dropped bytes alone leaves nothing.
  kDropped = 2,
};

// One fate per byte of a text.
using Fates = std::basic_string<unsigned char>;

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

// Raises the fates (`fates` has one per byte of `text`) of what the shapes of `text` hide or drop.
// `known` are stretches of `text` that no shape ends inside, in order and disjoint.
void mark(std::string_view text, const std::vector<Span>& known, Reading reading, Fates& fates, Steps& steps);

// Whether a shape of `text` may end strictly inside `span`: only then does mark() read `text`
// differently when it knows the span.
bool may_end_inside(std::string_view text, Span span, Steps& steps);

// Raises the fates of [span.begin, span.end) to at least `fate`.
void raise(Fates& fates, Span span, Fate fate, Steps& steps);

// Appends `text` to `out` as its fates say: shown bytes as they are, each run of bytes not shown
// as "***" when one of them is hidden, as nothing when all of them are dropped.
void render(std::string_view text, const Fates& fates, std::string& out, Steps& steps);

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
