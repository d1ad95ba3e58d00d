/*
 * Vets or rewrites caller-supplied text before it is used as a host address, a local file name or
 * a settings line. The host and one-line checks refuse bad input with an error, whereas safeName
 * has no failure path and repairs what it gets. The functions share no state.
 */
#include "wince-helper/names.h"

#include "internal/text/text.h"

namespace scanlume::wince {

namespace {

constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxNameBytes = 80;

bool hostCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

bool forbiddenInName(char c) {
  // The cast matters where char is signed: the bytes of a Cyrillic letter would be negative, hence
  // below 32, and be replaced.
  return static_cast<unsigned char>(c) < 32 ||
         std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

std::string_view trimDotsAndBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(". ") - first + 1);
}

}  // namespace

Result<std::string> checkCerHost(std::string_view text) {
  const std::string_view host = text::trim(text);
  if (host.empty() || host.size() > kMaxHostLength) return fail("bad CerHost address");
  for (char c : host) {
    if (!hostCharacter(c)) return fail("bad CerHost address");
  }
  return std::string(host);
}

std::string safeName(std::string_view text) {
  std::string replaced;
  bool inRun = false;
  for (char c : text::trim(text)) {
    if (forbiddenInName(c)) {
      if (!inRun) replaced += '_';
      inRun = true;
    } else {
      replaced += c;
      inRun = false;
    }
  }
  // Trimming follows the replacement, so "..." ends up empty and takes the default name below.
  std::string_view name = trimDotsAndBlanks(replaced);
  if (name.empty()) return "MK500";
  return std::string(text::cutUtf8(name, kMaxNameBytes));
}

Result<void> checkOneLine(std::string_view key, std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail("invalid value for --" + std::string(key));
  }
  return {};
}

}  // namespace scanlume::wince
