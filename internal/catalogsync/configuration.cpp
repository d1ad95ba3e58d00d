#include "internal/catalogsync/configuration.h"

#include <initializer_list>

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
    rest.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string NormalizeConfiguration(std::string_view name) {
  std::string reduced = reduce(name);
  if (reduced.empty()) return reduced;
  for (const Rule& rule : kRules) {
    if (matches(rule, reduced)) return std::string(rule.name);
  }
  if (reduced == "custom" || reduced == "произвольнаяконфигурация") return "custom";
  return reduced;
}

}  // namespace scanlume::catalogsync
