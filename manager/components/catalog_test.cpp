/*
 * Runs loadCatalog against a fake core and fake central services, with a manual clock that moves
 * the cache's age without waiting. The tests cover the offline fallback and its error text, the
 * cache's lifetime, the order of servers and the local_ok marks. Counting the catalog calls a fake
 * service received tells a cached answer from a fetched one.
 */
#include "manager/components/catalog.h"

#include <gtest/gtest.h>

#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "manager/components/catalog_test_support.h"

namespace scanlume::manager {
namespace {

using testing::CatalogFixture;

struct CatalogTest : CatalogFixture {};

// Removing the core's token makes both the status and the configuration request fail, so the two
// errors appear joined by "; " in that order. With a new token both requests work, yet neither
// names a server, and just the status counts that as an error.
TEST_F(CatalogTest, WithoutAServerTheOfflineCatalogSaysWhy) {
  std::filesystem::remove(folder.coreToken());
  ComponentCatalog catalog = catalogs.loadCatalog(false);
  EXPECT_EQ(catalog.catalog_source, "local");
  EXPECT_EQ(catalog.server_version, "offline");
  const std::string token = "open " + folder.coreToken().string();
  EXPECT_TRUE(catalog.catalog_error.starts_with("status: " + token)) << catalog.catalog_error;
  EXPECT_NE(catalog.catalog_error.find("; config: " + token), std::string::npos)
      << catalog.catalog_error;
  EXPECT_EQ(catalog.components.size(), 10u);

  core.newToken();
  catalog = catalogs.loadCatalog(false);
  EXPECT_EQ(catalog.catalog_source, "local");
  // The status answers but names no central service: that is its failure.
  EXPECT_EQ(catalog.catalog_error, "status: центральный сервер не задан");
  EXPECT_EQ(central->components().catalogCalls(), 0);
}

TEST_F(CatalogTest, OneServerIsFetchedOnceWithinTheCacheTime) {
  central->components().publish("client", "Scanlume Client", "9.9", "client apk");
  setCentral(central->url());
  // The slashes are trimmed, so both sources give the same address and one server is listed.
  setServerURL(central->url() + "//");
  auto& calls = central->components();

  ComponentCatalog first = catalogs.loadCatalog(false);
  EXPECT_EQ(first.catalog_source, "server");
  EXPECT_EQ(first.server_url, central->url());
  EXPECT_EQ(first.catalog_version, "central-7");
  ASSERT_EQ(first.components.size(), 1u);
  EXPECT_EQ(first.components[0].url, central->url() + "/files/components/client");
  EXPECT_EQ(first.components[0].local_path, packages.componentPath("client").string());
  // Nothing was put in the package folder, so there is no file to match.
  EXPECT_FALSE(first.components[0].local_ok);
  EXPECT_EQ(calls.catalogCalls(), 1);

  // The age is now 59 s, one below the limit, so the next load makes no call.
  clock.advance(std::chrono::seconds(59));
  first.components.clear();  // a copy of the cached catalog, not the catalog itself
  EXPECT_EQ(catalogs.loadCatalog(false).components.size(), 1u);
  EXPECT_EQ(calls.catalogCalls(), 1);
  catalogs.loadCatalog(true);
  EXPECT_EQ(calls.catalogCalls(), 2);
  // The forced load stored a new catalog at 59 s and restarted its age, which now reaches exactly
  // 60 s and expires.
  clock.advance(std::chrono::seconds(60));
  catalogs.loadCatalog(false);
  EXPECT_EQ(calls.catalogCalls(), 3);
  catalogs.resetCatalogCache();
  catalogs.loadCatalog(false);
  EXPECT_EQ(calls.catalogCalls(), 4);

  // The cached server is no longer among the servers.
  auto other = fakecentral::ManagerApi::start().value();
  // The cached catalog is fresh at this point, so only the change of servers can cause the new
  // fetch.
  other->components().publish("agent", "Scanlume Agent", "3.2", "agent apk");
  setCentral(other->url());
  setServerURL("");
  EXPECT_EQ(catalogs.loadCatalog(false).components[0].key, "agent");
  EXPECT_EQ(other->components().catalogCalls(), 1);
}

TEST_F(CatalogTest, AServerThatFailsGivesWayToTheNextAndAllFailingToTheOfflineCatalog) {
  auto second = fakecentral::ManagerApi::start().value();
  second->components().publish("agent", "Scanlume Agent", "3.2", "agent apk");
  setCentral(central->url());
  setServerURL(second->url());
  // A 200 reply with no components is a failure too. The second server's catalog then comes back
  // without a trace of the first one's error.
  central->components().replyWith(std::pair{200, std::string(R"({"ok":true,"components":[]})")});
  ComponentCatalog catalog = catalogs.loadCatalog(false);
  EXPECT_EQ(catalog.server_url, second->url());
  EXPECT_EQ(catalog.catalog_source, "server");
  EXPECT_TRUE(catalog.catalog_error.empty());

  second->components().replyWith(std::pair{500, std::string(" down \n")});
  central->components().replyWith(std::pair{200, std::string("<html>")});
  // Forced, because the second server's catalog from the load above is still fresh and would hide
  // both failures.
  catalog = catalogs.loadCatalog(true);
  EXPECT_EQ(catalog.catalog_source, "local");
  // The offline catalog names the first server of the list, though that server failed.
  EXPECT_EQ(catalog.server_url, central->url());
  EXPECT_TRUE(catalog.catalog_error.starts_with(central->url() + ": некорректный JSON каталога: "))
      << catalog.catalog_error;
  EXPECT_TRUE(catalog.catalog_error.ends_with("; " + second->url() + ": HTTP 500: down"))
      << catalog.catalog_error;

  central->components().replyWith(std::pair{200, std::string(R"({"components":[]})")});
  EXPECT_EQ(catalogs.loadCatalog(true).catalog_error,
            central->url() + ": сервер вернул пустой каталог компонентов; " + second->url() +
                ": HTTP 500: down");
}

// Each entry takes another path through markServerCatalog: the client by digest and size, the
// agent by its recorded version, and mk500_app by being skipped as unavailable.
TEST_F(CatalogTest, ACachedFileCountsWhenItMatchesOrHoldsANewerAgent) {
  central->components().publish("client", "Scanlume Client", "9.9", "client apk");
  central->components().publish("agent", "Scanlume Agent", "3.2", "agent apk");
  central->components().publish("mk500_app", "MK500 Scanlume", "31.6", "mk500");
  // local_ok is sent as true so that the check below can tell a skipped entry from one that was
  // tested and reset to false.
  central->components().amend("mk500_app", json::Object{{"available", false}, {"local_ok", true}});
  setCentral(central->url());
  put("client", "client apk");
  // These bytes differ from the published ones, so the digest fails and only the version can make
  // the entry ok.
  put("agent", "hand-made agent");
  // Versions compare by number, part by part: 10 is above 2, although "3.10" sorts before "3.2" as
  // text.
  ASSERT_TRUE(packages.saveComponentVersion("agent", "3.10"));

  const ComponentCatalog catalog = catalogs.loadCatalog(false);
  ASSERT_EQ(catalog.components.size(), 3u);
  EXPECT_TRUE(catalog.components[0].local_ok);  // the same digest and size
  EXPECT_TRUE(catalog.components[1].local_ok);  // 3.10 is newer than 3.2
  EXPECT_TRUE(catalog.components[2].local_ok);  // unavailable: as received

  // At an equal version the digest decides again, and it does not match. The load must be forced,
  // since the cached catalog was marked while 3.10 was recorded.
  ASSERT_TRUE(packages.saveComponentVersion("agent", "3.2"));
  EXPECT_FALSE(catalogs.loadCatalog(true).components[1].local_ok);
}

}  // namespace
}  // namespace scanlume::manager
