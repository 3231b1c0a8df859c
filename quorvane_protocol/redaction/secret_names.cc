#include "quorvane_protocol/redaction/secret_names.h"

#include <string>

namespace quorvane_protocol::redaction {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Calls `word(begin, end)` for each word of `name`, in order: the name splits at separators ("_",
// "-", ".", ...) and at case changes ("accessToken" -> access token, "X-API-Key" -> x api key,
// "APIKey" -> api key). No copy is made: the words are compared lower-cased where they stand.
template <typename Word>
void for_each_word(std::string_view name, Word&& word) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c)) {
      if (start != std::string_view::npos) word(start, i);
      start = std::string_view::npos;
      continue;
    }
    if (is_upper(c) && start != std::string_view::npos) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A word starts at "aB" and at the last capital of a run followed by lower case ("APIKey").
      if (is_lower(prev) || is_ascii_digit(prev) || (is_upper(prev) && next_lower)) {
        word(start, i);
        start = i;
      }
    }
    if (start == std::string_view::npos) start = i;
  }
  if (start != std::string_view::npos) word(start, name.size());
}

// `text` equals `lower` (lower case) ignoring the case of `text`.
bool equals_lowered(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether `name` holds, in any case, a stem of one of the words below: a name that holds none
// names no credential, and is told so without splitting it into words.
bool holds_secret_stem(std::string_view name) {
  static constexpr std::string_view kStems[] = {"pat", "tok", "pas", "pwd", "sec", "cred", "auth", "cook",
                                                "sig", "bear", "jwt", "pin", "otp", "ses", "dsn", "sas",
                                                "sid", "tick", "hmac", "pol", "key", "conn", "assert"};
  char lowered[64];
  if (name.size() > sizeof(lowered)) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    lowered[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
  }
  const std::string_view lower(lowered, name.size());
  for (std::string_view stem : kStems) {
    if (lower.find(stem) != std::string_view::npos) return true;
  }
  return false;
}

// `as_label`: the name labels a value in text ("Session: 2 streams"), where the word "session"
// alone names no credential.
bool names_secret(std::string_view name, bool as_label) noexcept {
  try {
    if (!holds_secret_stem(name)) return false;
    // Whole words, so "pattern", "compat" and "tokenizer" stay ordinary.
    static constexpr std::string_view kSecretWords[] = {
        "pat",        "token",      "tokens",  "password", "passwords",     "passwd",      "pwd",
        "passphrase", "secret",     "secrets", "credential", "credentials", "authorization",
        "auth",       "cookie",     "signature", "sig",    "bearer",        "jwt",         "pass",
        "pin",        "otp",        "session", "dsn",      "sas",           "passcode",    "pincode",
        "creds",      "sid",        "sessid",  "ticket",   "hmac",          "policy"};
    // Word endings and joined forms that name a credential however the name is cased:
    // "accesstoken", "clientSecret", "JSESSIONID", and every key ("private_key", "x-api-key",
    // "signingKey", "privkey", "sessionKey").
    static constexpr std::string_view kSecretEndings[] = {"token",  "tokens",    "secret", "password", "passwd",
                                                          "sessid", "sessionid", "key",    "keys"};
    static constexpr std::string_view kSecretJoined[] = {"apikey", "privatekey", "accesskey", "connectionstring",
                                                         "sessid", "clientassertion"};
    // Each word is looked at where it stands: the cost is linear in the name, and no copy of it is
    // made but the joined form below, for which the words' bytes alone, lower-cased, are kept.
    bool secret = false;
    for_each_word(name, [&](std::size_t begin, std::size_t end) {
      if (secret) return;
      const std::string_view word = name.substr(begin, end - begin);
      for (std::string_view candidate : kSecretWords) {
        if (equals_lowered(word, candidate) && !(as_label && candidate == "session")) secret = true;
      }
      for (std::string_view ending : kSecretEndings) {
        if (word.size() >= ending.size() && equals_lowered(word.substr(word.size() - ending.size()), ending)) {
          secret = true;
        }
      }
    });
    if (secret) return true;
    std::string joined;
    joined.reserve(name.size());
    for (const char c : name) {
      if (is_ascii_alpha(c) || is_ascii_digit(c)) joined += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (std::string_view candidate : kSecretJoined) {
      if (joined.find(candidate) != std::string::npos) return true;
    }
    return false;
  } catch (...) {
    return true;  // Could not even look at it: hide it.
  }
}

}  // namespace

bool is_secret_field_name(std::string_view name) noexcept { return names_secret(name, false); }

bool is_secret_label_name(std::string_view name) noexcept { return names_secret(name, true); }


}  // namespace quorvane_protocol::redaction
