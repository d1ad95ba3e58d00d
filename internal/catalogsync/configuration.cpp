/*
 * Brings free-form configuration names to short common ones, compares the chosen name with the one
 * the source reports, and derives a key from the source's settings. Both sides of the comparison
 * go through NormalizeConfiguration, which reduces the text to letters and numbers and then tries
 * the rule table. sourceKey does not use that table: it hashes its trimmed, lower-cased parts.
 */
#include "internal/catalogsync/configuration.h"

#include <initializer_list>

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::catalogsync {
namespace {

// One row of the mapping: the name applies when the reduced text contains any of `anyOf`
// (when given) and all of `allOf`, or when it is exactly one of `exactly`.
struct Rule {
  std::initializer_list<std::string_view> anyOf;
  std::initializer_list<std::string_view> allOf;
  std::string_view name;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool matches(const Rule& rule, std::string_view reduced) {
  // An empty anyOf counts as met, and an empty allOf passes the loop below, so a rule with both
  // lists empty would match every name.
  bool any = rule.anyOf.size() == 0;
  for (std::string_view part : rule.anyOf) any = any || contains(reduced, part);
  if (!any) return false;
  for (std::string_view part : rule.allOf)
    if (!contains(reduced, part)) return false;
  return true;
}

// First match wins; the order is part of the meaning ("розница" with "23" before "30").
const Rule kRules[] = {
    {{"ut103", "ут103", "управлениеторговлей103"}, {}, "ut103"},
    {{}, {"управлениеторговлей", "103"}, "ut103"},
    {{"retail23", "розница23"}, {}, "retail23"},
    {{}, {"розница", "23"}, "retail23"},
    {{"retail30", "retail3", "розница30", "розница3"}, {}, "retail30"},
    {{"30", "редакция3"}, {"розница"}, "retail30"},
    {{"ut11", "ут11", "управлениеторговлей11"}, {}, "ut11"},
    {{}, {"управлениеторговлей", "11"}, "ut11"},
    {{"shtrihm52", "штрихм52", "розничнаяторговля52"}, {}, "shtrihm52"},
    {{}, {"штрихм", "52"}, "shtrihm52"},
};

std::string reduce(std::string_view name) {
  const std::string lower = text::toLower(text::trim(name));
  std::string out;
  for (std::string_view rest = lower; !rest.empty();) {
    const auto [rune, size] = text::decodeRune(rest);
    if (text::isLetter(rune) || text::isNumber(rune)) out.append(rest.substr(0, size));
    // Moves on by the whole decoded character, since a Cyrillic letter takes two bytes in UTF-8.
    rest.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string NormalizeConfiguration(std::string_view name) {
  std::string reduced = reduce(name);
  if (reduced.empty()) return reduced;
  // "управление торговлей, редакция 10.3" reduces to "управлениеторговлейредакция103". The word in
  // between defeats the first rule, and the second, which wants both pieces anywhere, gives
  // "ut103".
  for (const Rule& rule : kRules) {
    if (matches(rule, reduced)) return std::string(rule.name);
  }
  if (reduced == "custom" || reduced == "произвольнаяконфигурация") return "custom";
  // A name that no rule knows keeps its reduced form, so two spellings differing only in spaces or
  // punctuation still compare equal.
  return reduced;
}

std::string configuredConfiguration(const runtimecfg::RuntimeConfig& config) {
  const std::string chosen(text::trim(runtimecfg::SourceConfiguration(config)));
  // Must be tested before normalizing, which would drop the brackets and leave "nil" as a name.
  if (chosen == "<nil>") return "";
  return NormalizeConfiguration(chosen);
}

Result<void> checkConfiguration(const runtimecfg::RuntimeConfig& config,
                                const api2::Status& reply) {
  const std::string chosen = configuredConfiguration(config);
  // With nothing chosen, or a custom configuration, there is nothing to compare and any reply is
  // accepted.
  if (chosen.empty() || chosen == "custom") return {};
  std::string reported = NormalizeConfiguration(reply.configuration);
  // The source field is consulted only when the configuration field reduces to nothing.
  if (reported.empty()) reported = NormalizeConfiguration(reply.source);
  if (reported.empty()) return fail("HTTP API 1С не подтвердил выбранную конфигурацию " + chosen);
  if (reported == chosen) return {};
  // The message quotes the reply's own trimmed text, not the reduced form used for comparing.
  std::string_view shown = text::trim(reply.configuration);
  if (shown.empty()) shown = text::trim(reply.source);
  return fail("конфигурация источника не совпадает: в Admin выбрана " + chosen +
              ", HTTP API отвечает " + std::string(shown));
}

std::string sourceKey(std::string_view baseURL, std::string_view source,
                      std::string_view configuration, const runtimecfg::RuntimeConfig& config) {
  // The order and number of parts are part of the key: changing either gives a different key for
  // the same settings. A second price type that is not shown leaves an empty part in its place.
  const std::string parts[] = {
      std::string(baseURL),
      config.ws_username,
      std::string(source),
      std::string(configuration),
      runtimecfg::SourceConfiguration(config),
      config.price_type_1_id,
      runtimecfg::ShowSecondPrice(config) ? config.price_type_2_id : std::string(),
  };
  std::string joined;
  for (const std::string& part : parts) {
    // The separator keeps neighbours apart, so "ab" and "c" do not join into the same text as "a"
    // and "bc". The address comparison leaves it out before the first part.
    if (&part != parts) joined += '\n';
    joined += text::toLower(text::trim(part));
  }
  return crypto::sha256Hex(joined);
}

}  // namespace scanlume::catalogsync
