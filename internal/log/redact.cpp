#include "internal/log/redact.h"

#include <array>

#include "internal/json/json.h"
#include "internal/log/secret_match.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::log {

namespace {

constexpr std::array<std::string_view, 20> kSecretNames = {
    "password", "passwd",        "pass",      "pwd",    "token", "access_token", "refresh_token",
    "id_token", "manager_token", "api_key",   "apikey", "key",   "secret",       "client_secret",
    "auth",     "authorization", "signature", "sig",    "code",  "pin"};

constexpr std::string_view kRedacted = "REDACTED";

// The parameter name as a server would read it: unescaped with "+" as a blank, lower case. A
// name whose escapes do not decode names no secret: none of the secret names holds a "%".
std::string normalizedName(std::string_view name) {
  return text::toLower(url::unescape(name, url::Plus::blank).value_or(std::string(name)));
}

bool isSecretName(std::string_view name) {
  std::string normalized = normalizedName(name);
  for (auto secret : kSecretNames) {
    if (normalized == secret) return true;
  }
  return false;
}

// Pairs end at "&" and, for this purpose, at ";" as well: a server that splits there too must
// not find a secret in what we took for the value of another parameter.
std::string redactQuery(std::string_view query) {
  std::string out;
  while (true) {
    const size_t end = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, end);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && isSecretName(pair.substr(0, equals))) {
      out += pair.substr(0, equals + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (end == std::string_view::npos) return out;
    out += query[end];
    query.remove_prefix(end + 1);
  }
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Length of "scheme://" at the start of the text, or 0.
size_t schemePrefix(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i])) return 0;
  }
  return colon + 3;
}

bool startsWithHttp(std::string_view text) {
  std::string head = text::toLower(text.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

// Characters that end a URL inside free text: quotes around it (also escaped ones, as in a
// quoted log value), white space after it.
bool endsUrl(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == '\\';
}

}  // namespace

std::string redactURL(std::string_view url) {
  size_t prefix = schemePrefix(url);
  if (prefix == 0) return std::string(url);
  std::string out(url.substr(0, prefix));
  std::string_view rest = url.substr(prefix);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (authorityEnd == std::string_view::npos) return out;
  rest.remove_prefix(authorityEnd);

  size_t queryStart = rest.find('?');
  size_t fragmentStart = rest.find('#');
  if (queryStart == std::string_view::npos || queryStart > fragmentStart) {
    out += rest;
    return out;
  }
  out += rest.substr(0, queryStart + 1);
  size_t queryEnd = fragmentStart == std::string_view::npos ? rest.size() : fragmentStart;
  out += redactQuery(rest.substr(queryStart + 1, queryEnd - queryStart - 1));
  out += rest.substr(queryEnd);
  return out;
}

std::string redactURLsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool atWordStart = i == 0 || !isSchemeChar(text[i - 1]);
    if ((text[i] == 'h' || text[i] == 'H') && atWordStart && startsWithHttp(text.substr(i))) {
      size_t end = i;
      while (end < text.size() && !endsUrl(text[end])) ++end;
      out += redactURL(text.substr(i, end - i));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

namespace {

// The text's URLs and every spelling of the secret in it redacted, when no JSON is read in it.
std::string redactShown(std::string_view text, const SecretMatch& secret) {
  std::string shown = redactURLsInText(text);
  std::string out;
  out.reserve(shown.size());
  for (size_t at = 0; at < shown.size();) {
    if (const size_t length = secret.at(shown, at); length > 0) {
      out += kRedacted;
      at += length;
    } else {
      out += shown[at++];
    }
  }
  return out;
}

// Redacts every key and string of the value in place; true when one changed.
bool redactStrings(json::Value& value, const SecretMatch& secret) {
  const auto redactText = [&secret](std::string& text) {
    std::string shown = redactShown(text, secret);
    if (shown == text) return false;
    text = std::move(shown);
    return true;
  };
  bool changed = false;
  if (value.isString()) {
    changed = redactText(value.asString());
  } else if (value.isArray()) {
    for (json::Value& item : value.asArray()) changed = redactStrings(item, secret) || changed;
  } else if (value.isObject()) {
    for (json::Member& member : value.asObject()) {
      changed = redactText(member.key) || changed;
      changed = redactStrings(member.value, secret) || changed;
    }
  }
  return changed;
}

}  // namespace

std::string redactSecret(std::string_view text, std::string_view secret) {
  const SecretMatch matching(secret);
  // A JSON text is read as a JSON reader reads it, so that none of its escapes, however they
  // combine with others, hides a secret or a URL; it is written again only when that changed.
  if (Result<json::Value> parsed = json::parse(text); parsed) {
    if (!redactStrings(*parsed, matching)) return std::string(text);
    return json::write(*parsed, {.escapeHtml = false});
  }
  return redactShown(text, matching);
}

}  // namespace scanlume::log
