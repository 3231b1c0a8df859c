// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// Which names say that what they name is a credential: record fields, map keys, URL parameters and
// header names. One rule for every place that decides by a name what to hide.
//
// Pure: safe to call from any thread at once.
#pragma once

#include <string_view>

namespace quorvane_protocol::redaction {

// True when a record field, map key, URL parameter or header of this name holds a credential,
// however the name is cased: "authorization_value", "authorization", or a name with a word "pat",
// "token(s)", "password(s)", "passwd", "pwd", "pass", "passphrase", "passcode", "pincode",
// "secret(s)", "credential(s)", "creds", "auth", "bearer", "jwt", "pin", "otp", "session", "sid",
// "sessid", "cookie", "ticket", "signature", "sig", "hmac", "policy", "dsn" or "sas", a word ending in
// "token", "secret", "password", "sessid", "sessionid", "key" or "keys" ("accesstoken",
// "clientSecret", "signing_key", "privkey", "sessionKey", "PHPSESSID"), or "connection string",
// "client assertion" or "sess id" in any form.
// Words split at separators and case changes ("accessToken" is access token), so "pattern",
// "compat", "tokenizer" and "keyframe" do not count. Costs time linear in the name's length. Never
// fails: a name that cannot be examined counts as a credential.
bool is_secret_field_name(std::string_view name) noexcept;

// The same for a name that labels a value in text with ":" ("Session: 2 streams", "token: x"),
// where the word "session" alone names no credential: text labels counts and states with it.
// "session_token", "sessionKey" and "sessionid" still do.
bool is_secret_label_name(std::string_view name) noexcept;

}  // namespace quorvane_protocol::redaction
