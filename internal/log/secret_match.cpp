#include "internal/log/secret_match.h"

#include <optional>

#include "internal/crypto/crypto.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::log {

namespace {

// The byte two hex digits at the start of the text, in either case, stand for.
std::optional<char> hexByte(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const int high = text::hexDigitValue(text[0]);
  const int low = text::hexDigitValue(text[1]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

// How many times over a byte may have been percent-escaped, by a text passed through a URL or
// a form once more than it needed ("%252F" is "/" escaped twice).
constexpr int kDeepestEscape = 4;

// The length of a percent escape at the start of the text that stands for the byte; 0 when
// there is none.
size_t percentSpelling(std::string_view text, char wanted) {
  if (text.empty() || text[0] != '%') return 0;
  size_t at = 1;
  for (int depth = 0; depth < kDeepestEscape; ++depth) {
    const std::optional<char> byte = hexByte(text.substr(at));
    if (!byte) return 0;
    if (*byte == wanted) return at + 2;
    if (*byte != '%') return 0;
    at += 2;
  }
  return 0;
}

struct Reference {
  char32_t character = 0;
  size_t length = 0;
};

// A numeric character reference at the start of the text, as HTML writes one: "&#43;" or
// "&#x2F;".
std::optional<Reference> characterReference(std::string_view text) {
  if (!text.starts_with("&#")) return std::nullopt;
  size_t at = 2;
  int base = 10;
  if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) {
    base = 16;
    ++at;
  }
  // Seven digits hold every character; more only hide one behind leading zeros.
  constexpr size_t kMostDigits = 7;
  char32_t character = 0;
  const size_t first = at;
  while (at < text.size() && at - first < kMostDigits) {
    const int digit = text::hexDigitValue(text[at]);
    if (digit < 0 || digit >= base) break;
    character = character * static_cast<char32_t>(base) + static_cast<char32_t>(digit);
    ++at;
  }
  if (at == first || at >= text.size() || text[at] != ';') return std::nullopt;
  return Reference{character, at + 1};
}

// A JSON escape at the start of the text that can stand for a character of a secret: "\/",
// "\\", "\"" and "\uXXXX".
std::optional<Reference> jsonEscape(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\') return std::nullopt;
  if (text[1] == '/' || text[1] == '\\' || text[1] == '"')
    return Reference{static_cast<unsigned char>(text[1]), 2};
  if (text[1] != 'u' || text.size() < 6) return std::nullopt;
  const std::optional<char> high = hexByte(text.substr(2));
  const std::optional<char> low = hexByte(text.substr(4));
  if (!high || !low) return std::nullopt;
  return Reference{static_cast<char32_t>(static_cast<unsigned char>(*high) << 8 |
                                         static_cast<unsigned char>(*low)),
                   6};
}

struct Step {
  size_t textLength = 0;
  size_t secretLength = 0;
};

// How the text at its start spells the secret's next character: as itself, "+" and a blank for
// each other (as the form encoding writes a blank and reads a "+"), a percent escape, or a
// character reference or JSON escape of the character (which may stand for several bytes).
std::optional<Step> stepAt(std::string_view text, std::string_view secret) {
  const char wanted = secret.front();
  if (text[0] == wanted || (wanted == '+' && text[0] == ' ') || (wanted == ' ' && text[0] == '+')) {
    return Step{1, 1};
  }
  if (const size_t length = percentSpelling(text, wanted); length > 0) return Step{length, 1};
  std::optional<Reference> reference = characterReference(text);
  if (!reference) reference = jsonEscape(text);
  if (!reference) return std::nullopt;
  std::string bytes;
  text::appendRune(bytes, reference->character);
  if (!secret.starts_with(bytes)) return std::nullopt;
  return Step{reference->length, bytes.size()};
}

// How much of the text, from `at` on, spells the secret's leading bytes, and how many of them.
struct Spelling {
  size_t length = 0;
  size_t characters = 0;
};

Spelling spellingAt(std::string_view text, size_t at, std::string_view secret) {
  Spelling spelling;
  size_t i = at;
  while (spelling.characters < secret.size() && i < text.size()) {
    const std::optional<Step> step = stepAt(text.substr(i), secret.substr(spelling.characters));
    if (!step) break;
    i += step->textLength;
    spelling.characters += step->secretLength;
  }
  spelling.length = i - at;
  return spelling;
}

// A part of a secret shown is as bad as all of it once little is left to guess: its whole, or a
// leading part of at least half its characters and at least eight of them (a short secret
// counts only whole, so that its few letters are not blanked wherever they occur).
constexpr size_t kShortestPartGivingAway = 8;

bool givesAway(size_t characters, size_t secretSize) {
  if (characters == 0) return false;
  if (characters == secretSize) return true;
  return characters * 2 >= secretSize && characters >= kShortestPartGivingAway;
}

std::string urlSafe(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

}  // namespace

// Inside a longer base64 text the secret's bytes may begin at any of the three places of a
// group of three bytes, and each place encodes them differently; the characters at the edges
// also carry bits of the bytes around them. So each place gives the characters that only the
// secret's bytes make, in the standard and the URL-safe alphabet; an encoded secret too short
// for eight of them is left alone, as a short secret's part is.
SecretMatch::SecretMatch(std::string_view secret) {
  forms_.push_back({std::string(secret), ""});
  for (size_t place = 0; place < 3; ++place) {
    const std::string encoded =
        crypto::base64Encode(std::string(place, '\0') + std::string(secret));
    const size_t first = (8 * place + 5) / 6;
    const size_t end = 8 * (place + secret.size()) / 6;
    if (end < first + kShortestPartGivingAway) continue;
    Form standard{encoded.substr(first, end - first), encoded.substr(end)};
    Form safe{urlSafe(standard.core), urlSafe(standard.tail)};
    const bool sameInBoth = safe.core == standard.core && safe.tail == standard.tail;
    forms_.push_back(std::move(standard));
    if (!sameInBoth) forms_.push_back(std::move(safe));
  }
}

size_t SecretMatch::at(std::string_view text, size_t from) const {
  for (const Form& form : forms_) {
    const Spelling spelling = spellingAt(text, from, form.core);
    if (!givesAway(spelling.characters, form.core.size())) continue;
    size_t length = spelling.length;
    if (spelling.characters == form.core.size()) {
      length += spellingAt(text, from + length, form.tail).length;
    }
    return length;
  }
  return 0;
}

}  // namespace scanlume::log
