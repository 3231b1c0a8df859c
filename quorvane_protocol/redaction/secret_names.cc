#include "quorvane_protocol/redaction/secret_names.h"

#include <string>
#include <vector>

namespace quorvane_protocol::redaction {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Splits a name into lower-cased words at separators ("_", "-", ".", ...) and at case changes:
// "accessToken" -> access token, "X-API-Key" -> x api key, "APIKey" -> api key.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_upper(c) && !word.empty()) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      // A word starts at "aB" and at the last capital of a run followed by lower case ("APIKey").
      if (is_lower(prev) || is_ascii_digit(prev) || (is_upper(prev) && next_lower)) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    word.push_back(static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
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
    const std::vector<std::string> words = name_words(name);
    std::string joined;
    for (const std::string& word : words) joined += word;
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
    for (const std::string& word : words) {
      for (std::string_view secret : kSecretWords) {
        if (word == secret && !(as_label && word == "session")) return true;
      }
      for (std::string_view ending : kSecretEndings) {
        if (ends_with(word, ending)) return true;
      }
    }
    for (std::string_view secret : kSecretJoined) {
      if (joined.find(secret) != std::string::npos) return true;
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
