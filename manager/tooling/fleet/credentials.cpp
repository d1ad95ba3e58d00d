/*
 * Finds credentials by member key alone and removes them from a JSON tree in place. keyWords
 * breaks a key into lower-case words, isCredentialKey judges the last one, and stripCredentials
 * applies that verdict while walking arrays and objects. Values are not examined, so a string
 * standing in an array stays whatever it says.
 */
#include "manager/tooling/fleet/credentials.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/text/ascii.h"

namespace scanlume::manager {

namespace {

// Whole words are compared, so plurals need entries of their own. "apikey" is here because
// "APIKEY" has no boundary to split at.
constexpr std::array<std::string_view, 14> kSecretWords = {
    "token",     "tokens",     "secret", "secrets", "password",   "passwords",   "passwd",
    "passphrase", "pwd",       "pin",    "apikey",  "credential", "credentials", "authorization"};
// The words before "key" that make it a secret one; a public key, an idempotency key or a
// source key is plain data.
constexpr std::array<std::string_view, 5> kSecretKeyKinds = {"api", "private", "secret", "access",
                                                             "session"};
// The words before "code" that make it a credential; a store's code, a version code or an exit
// code is plain data.
constexpr std::array<std::string_view, 10> kCredentialCodeKinds = {
    "bootstrap", "agent", "device", "activation", "pairing",
    "auth",      "access", "verification", "pin", "otp"};

// Bytes outside ASCII fail all three ranges, so keyWords treats them as separators.
bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The last element is the word being built. "deviceToken" gives device, token; "X-Api-Key" gives
// x, api, key.
std::vector<std::string> keyWords(std::string_view key) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!isAsciiAlphanumeric(c)) {
      // A run of separators opens just one new word, so "a__b" gives a, b.
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    const bool hump = i > 0 && c >= 'A' && c <= 'Z' && key[i - 1] >= 'a' && key[i - 1] <= 'z';
    if (hump && !words.back().empty()) words.emplace_back();
    words.back() += text::lowerAscii(c);
  }
  // A trailing separator, or an empty key, leaves an unfinished empty word; without this it would
  // be taken for the last word.
  if (words.back().empty()) words.pop_back();
  return words;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

}  // namespace

bool isCredentialKey(std::string_view key) {
  const std::vector<std::string> words = keyWords(key);
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (among(kSecretWords, last)) return true;
  // Points into words, which lives until the return. For "store_code" it is "store", which is in
  // neither list, so the key is plain.
  const std::string_view before =
      words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  if (last == "key") return before.empty() || among(kSecretKeyKinds, before);
  if (last == "code") return before.empty() || among(kCredentialCodeKinds, before);
  return false;
}

void stripCredentials(json::Value& value) {
  if (value.isArray()) {
    for (json::Value& element : value.asArray()) stripCredentials(element);
    return;
  }
  if (!value.isObject()) return;
  std::vector<json::Member>& members = value.asObject().members();
  // Erasing first means the walk below enters only the members that stay.
  std::erase_if(members, [](const json::Member& member) { return isCredentialKey(member.key); });
  for (json::Member& member : members) stripCredentials(member.value);
}

}  // namespace scanlume::manager
