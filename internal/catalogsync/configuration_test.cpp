/*
 * Checks how configuration names are reduced, when a service's reply passes against the chosen
 * name, and which settings alter a catalog's key. The work is plain calls on values, with no
 * service or store behind them. The helpers chosen and reported fill just the fields a case needs
 * and leave the rest at their defaults.
 */
#include "internal/catalogsync/configuration.h"

#include <gtest/gtest.h>

#include <functional>

namespace scanlume::catalogsync {
namespace {

TEST(NormalizeConfiguration, Table) {
  // Empty input and punctuation alone both reduce to "". An unknown name comes back reduced, not
  // refused, and "Custom build" stays custombuild because custom has to be the whole name.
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

runtimecfg::RuntimeConfig chosen(std::string configuration) {
  runtimecfg::RuntimeConfig config;
  config.source_configuration = std::move(configuration);
  return config;
}

api2::Status reported(std::string configuration, std::string source) {
  api2::Status status;
  status.configuration = std::move(configuration);
  status.source = std::move(source);
  return status;
}

TEST(CheckConfiguration, Table) {
  struct Case {
    std::string chosen, configuration, source, want;  // want "" passes
  };
  // With a blank configuration the source decides: "" with " Розница 2.3 " passes. Two blanks mean
  // not confirmed, which is a different text from a mismatch.
  const Case cases[] = {
      {"", "УТ 11", "", ""},
      {"Custom", "УТ 11", "", ""},
      {"Розница 2.3", "", " Розница 2.3 ", ""},
      {"Розница 2.3", "", "", "HTTP API 1С не подтвердил выбранную конфигурацию retail23"},
      {"Розница 2.3", "  ", " Магазин УТ 11 ",
       "конфигурация источника не совпадает: в Admin выбрана retail23, HTTP API отвечает Магазин "
       "УТ 11"},
  };
  for (const Case& c : cases) {
    const auto got = checkConfiguration(chosen(c.chosen), reported(c.configuration, c.source));
    EXPECT_EQ(got ? "" : got.error().message, c.want) << c.chosen << " / " << c.configuration;
  }
}

TEST(SourceKey, NamesTheSettingsACatalogWasBuiltFrom) {
  runtimecfg::RuntimeConfig config = chosen("Розница 2.3");
  config.ws_username = "Кассир";
  const std::string key = sourceKey("http://h/hs/scanlume", "Магазин", "Розница 2.3", config);
  EXPECT_EQ(key.size(), 64u);
  // Letter case and outer blanks must not change the key, or a retyped URL would make the catalog
  // foreign.
  EXPECT_EQ(sourceKey(" HTTP://H/hs/scanlume ", "магазин", "РОЗНИЦА 2.3", config), key);

  // Edits a copy and keeps the other three arguments, so a differing key comes from the edit
  // alone.
  auto changed = [&](const std::function<void(runtimecfg::RuntimeConfig&)>& edit) {
    runtimecfg::RuntimeConfig other = config;
    edit(other);
    return sourceKey("http://h/hs/scanlume", "Магазин", "Розница 2.3", other) != key;
  };
  EXPECT_FALSE(changed([](auto& c) { c.ws_password = "secret"; }));
  EXPECT_TRUE(changed([](auto& c) { c.ws_username = "other"; }));
  EXPECT_TRUE(changed([](auto& c) { c.price_type_1_id = "retail"; }));
  // The second price type counts only while show_second_price is on, as the next case shows.
  EXPECT_FALSE(changed([](auto& c) { c.price_type_2_id = "opt"; }));
  EXPECT_TRUE(changed([](auto& c) {
    c.price_type_2_id = "opt";
    c.bundle.payload.settings = json::Object{{"show_second_price", "да"}};
  }));
  EXPECT_TRUE(changed([](auto& c) { c.source_configuration = "custom"; }));
}

}  // namespace
}  // namespace scanlume::catalogsync
