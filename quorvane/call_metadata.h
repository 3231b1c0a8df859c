// What may travel in gRPC call metadata.
//
// gRPC 1.51 checks every metadata value as the call starts and, on a byte it refuses, logs the value
// and aborts the whole process. Every value the library puts into call metadata from outside input
// (credentials above all) therefore passes this check first, where a bad one is an ordinary error.
#pragma once

#include <string_view>

namespace quorvane {

// True when every byte of `value` is printable ASCII (0x20 to 0x7E), the only bytes gRPC accepts
// in the value of a text (non "-bin") metadata entry. The empty value passes. Never throws.
bool is_valid_metadata_value(std::string_view value) noexcept;

// Throws quorvane_protocol::runtime::ValueError "<what> must hold printable ASCII characters only
// (bytes 0x20 to 0x7E)." when is_valid_metadata_value(value) is false; the text names `what` and
// never shows the value. Returns normally otherwise.
void check_metadata_value(std::string_view what, std::string_view value);

// How the errors of check_metadata_value name the platform credential.
inline constexpr std::string_view kCredentialName = "The credential for the platform API";

}  // namespace quorvane
