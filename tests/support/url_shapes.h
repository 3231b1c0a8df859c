// URLs of the odd shapes that logs and record dumps meet, each with the credentials it carries and
// a part that must stay readable, and names under which records and URLs carry credentials. One
// table for every path that prints a URL or a record: free text, whole URLs, dumps, log lines.
#pragma once

#include <string>
#include <vector>

namespace quorvane_protocol::testing {

struct UrlShape {
  std::string url;
  // Each must be gone from the printed form (a password is split in two so that a cut in its
  // middle shows).
  std::vector<std::string> secrets;
  // Must still be there.
  std::string kept;
  // Whether the shape is safe inside free text too: a URL inside text ends at a blank, so a
  // password with a blank is safe only where the URL is known whole.
  bool in_text = true;
};

// Every shape. Secrets are unique across the table.
const std::vector<UrlShape>& url_shapes();

// Names of record fields, map keys and URL parameters that hold credentials, in assorted case
// forms.
const std::vector<std::string>& credential_key_names();

}  // namespace quorvane_protocol::testing
