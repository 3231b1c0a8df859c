// Internal header: not installed; runner programs include only the public headers (README, "Layout").
// What may travel in gRPC call metadata.
//
// gRPC 1.51 checks every metadata value as the call starts and, on a byte it refuses, logs the value
// and aborts the whole process. Every value the library puts into call metadata from outside input
// (credentials above all) therefore passes this check first, where a bad one is an ordinary error.
//
// A platform's gRPC server refuses a call whose header block passes its limit (8 KiB by default,
// every entry counted) and, doing so, ends the connection the call came on with every other call on
// it. A credential is therefore also bounded in length, leaving room for the call's other headers.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

// True when every byte of `value` is printable ASCII (0x20 to 0x7E), the only bytes gRPC accepts
// in the value of a text (non "-bin") metadata entry. The empty value passes. Never throws.
bool is_valid_metadata_value(std::string_view value) noexcept;

// Throws quorvane_protocol::runtime::ValueError "<what> must hold printable ASCII characters only
// (bytes 0x20 to 0x7E)." when is_valid_metadata_value(value) is false; the text names `what` and
// never shows the value. Returns normally otherwise.
void check_metadata_value(std::string_view what, std::string_view value);

// How the errors of the credential checks name the platform credential.
inline constexpr std::string_view kCredentialName = "The credential for the platform API";

// The longest credential (pat or session token) the library accepts, in bytes.
inline constexpr size_t kMaxCredentialBytes = 4096;

// Returns normally when `credential` may be sent as call metadata: printable ASCII only (see
// check_metadata_value) and at most kMaxCredentialBytes long. Throws
// quorvane_protocol::runtime::ValueError otherwise: check_metadata_value's error for a bad byte, and
// "The credential for the platform API must be at most 4096 bytes long." for a longer one. Neither
// text shows the credential.
void check_credential(std::string_view credential);

}  // namespace quorvane
