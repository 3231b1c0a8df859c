/*
 * Checks strings bound for gRPC text metadata: a byte test, a throwing wrapper around it, and the
 * credential check, which adds a length bound.
 */
#include "quorvane/call_metadata.h"

#include <string>

#include "quorvane_protocol/runtime/errors.h"

namespace quorvane {

bool is_valid_metadata_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab, CR, LF and every byte from 0x80 up, such as UTF-8, fail.
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

void check_metadata_value(std::string_view what, std::string_view value) {
  if (is_valid_metadata_value(value)) return;
  throw quorvane_protocol::runtime::ValueError(std::string(what) +
                                               " must hold printable ASCII characters only (bytes 0x20 to 0x7E).");
}

void check_credential(std::string_view credential) {
  // The byte check runs first, so a 5000-byte credential with a bad byte reports the byte error.
  check_metadata_value(kCredentialName, credential);
  if (credential.size() <= kMaxCredentialBytes) return;
  throw quorvane_protocol::runtime::ValueError(std::string(kCredentialName) + " must be at most " +
                                               std::to_string(kMaxCredentialBytes) + " bytes long.");
}

}  // namespace quorvane
