#include "internal/catalogsync/configuration.h"

#include <gtest/gtest.h>

namespace scanlume::catalogsync {
namespace {

TEST(NormalizeConfiguration, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  ,. - ", ""},
      {"УТ 10.3", "ut103"},
      {"Управление торговлей, редакция 10.3", "ut103"},
      {"Управление торговлей 11", "ut11"},
      {"УТ11", "ut11"},
      {"Розница 2.3", "retail23"},
      {"Розница, редакция 3.0", "retail30"},
      {"Retail 3", "retail30"},
      {"Розница 3", "retail30"},
      {"Штрих-М: Розничная торговля 5.2", "shtrihm52"},
      {"Штрих-М 5.2", "shtrihm52"},
      {"Custom", "custom"},
      {"Произвольная конфигурация", "custom"},
      {"Бухгалтерия предприятия 3.0", "бухгалтерияпредприятия30"},
      {"Custom build", "custombuild"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(NormalizeConfiguration(input), want) << input;
  }
}

}  // namespace
}  // namespace scanlume::catalogsync
