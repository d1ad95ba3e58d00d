/*
 * Stateless helpers take raw text or a configuration and return a cleaned value. Body decoding
 * alone reports an error; the others fall back to a fixed result such as a default time-out or
 * "invalid_url". Redaction goes through parseSourceURL and SourceURL::text, so it accepts just the
 * addresses which that parser accepts.
 */
#include "cmd/connector/products/source_text.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "cmd/connector/products/source_url.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::products {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::chrono::milliseconds kDefaultTimeout{8000};

// Trims again behind the mark, because the caller's trim stopped at it. Text without a mark comes
// back as given, so callers trim first.
std::string_view dropUtf8Bom(std::string_view text) {
  if (!text.starts_with(kUtf8Bom)) return text;
  return text::trim(text.substr(kUtf8Bom.size()));
}

// Lower-casing first lets "Token" match. The five words match anywhere in the name, but "key"
// needs the whole name or a "_key" ending, so "monkey" is not a credential.
bool isCredentialName(std::string_view name) {
  const std::string lower = text::toLower(name);
  for (std::string_view word : {"password", "passwd", "token", "secret", "authorization"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "key" || lower.ends_with("_key");
}

// A decimal integer with an optional sign, nothing around it.
std::optional<std::int64_t> readInteger(std::string_view text) {
  // std::from_chars reads a minus sign but refuses a plus, so the plus is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end must be reached, so "2500.5" fails at the point; a number too large for 64 bits fails
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::string> decodeSourceBody(std::string_view body) {
  std::string_view trimmed = dropUtf8Bom(text::trim(body));
  std::string decoded;
  const bool littleEndian = trimmed.starts_with("\xFF\xFE");
  if (littleEndian || trimmed.starts_with("\xFE\xFF")) {
    // The mark itself is two bytes, so the parity of the whole body is also that of its code
    // units.
    if (trimmed.size() % 2 != 0) return fail("odd UTF-16 byte length");
    const std::string_view units = trimmed.substr(2);
    const std::string utf8 = littleEndian ? text::utf16LeToUtf8(units) : text::utf16BeToUtf8(units);
    decoded = std::string(text::trim(utf8));
  } else {
    decoded = std::string(trimmed);
  }
  // A body that starts with a quote but is not a JSON string falls through and is returned as it
  // stands.
  if (decoded.size() >= 2 && decoded.front() == '"') {
    if (auto value = json::parse(decoded); value && value->isString()) {
      return std::string(dropUtf8Bom(text::trim(value->asString())));
    }
  }
  return decoded;
}

std::string clipText(std::string_view value, int limit) {
  std::string out;
  std::string_view rest = text::trim(value);
  // A run of white space is only remembered here and written before the next visible character, so
  // it becomes one space.
  bool space = false;
  while (!rest.empty()) {
    const auto [rune, size] = text::decodeRune(rest);
    if (text::isSpace(rune)) {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out.append(rest.substr(0, size));
    }
    rest.remove_prefix(size);
  }
  // Raising the limit to 1 also keeps a negative value from becoming a huge size in the cast.
  const std::size_t max = static_cast<std::size_t>(std::max(limit, 1));
  if (out.size() <= max) return out;
  // The ellipsis comes on top of the limit: "abcdef" at 3 gives "abc" plus the three bytes of "…".
  return std::string(text::cutUtf8(out, max)) + "…";
}

std::string redactURL(std::string_view url) {
  std::optional<SourceURL> parsed = parseSourceURL(text::trim(url));
  if (!parsed) return "invalid_url";
  url::QueryValues query = url::parseQuery(parsed->rawQuery);
  for (auto& [name, values] : query) {
    // Several values under one name shrink to a single "REDACTED", so not even their number shows.
    if (isCredentialName(name)) values = {"REDACTED"};
  }
  parsed->rawQuery = url::encodeQuery(query);
  return parsed->text(SourceURL::kWithoutUserInfo);
}

std::chrono::milliseconds sourceTimeout(const runtimecfg::RuntimeConfig& config) {
  const auto& source = config.bundle.payload.source;
  const json::Value* setting = source ? source->find("ws_timeout_ms") : nullptr;
  if (setting == nullptr) return kDefaultTimeout;
  std::optional<std::int64_t> ms;
  // Numbers and strings share one reader, so " +3000 " gives 3000; a boolean keeps the default.
  if (setting->isNumber() || setting->isString()) {
    ms = readInteger(text::trim(json::defaultText(*setting, json::NumberForm::float64)));
  }
  if (!ms) return kDefaultTimeout;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(*ms, 50, 60000));
}

std::string sourceConfigurationName(const runtimecfg::RuntimeConfig& config) {
  // The text "<nil>" is treated as an unset name.
  std::string name = text::toLower(text::trim(runtimecfg::SourceConfiguration(config)));
  if (name.empty() || name == "<nil>") return "retail23";
  return name;
}

}  // namespace scanlume::products
