// The extension catalog routes through the whole core, against the fake delivery service's
// catalog and files on loopback.

#include "cmd/manager-core/settings/extensions.h"

#include <gtest/gtest.h>

#include "cmd/manager-core/front/test_support.h"
#include "cmd/manager-core/settings/file_types.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakedelivery/extensions.h"

namespace scanlume::managercore {
namespace {

TEST(FileTypes, TheCoreKnows1CFilesAsOpaqueBytesBesideTheWebTypes) {
  // The core is built but not started, as only its table of file types is asked.
  const Core core(CoreOptions{.dataDir = "unused"});
  // The upper-case .EPF shows that case does not count, and .erf that an unknown extension gets an
  // empty type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".cfe", "application/octet-stream"},
      {".EPF", "application/octet-stream"},
      {".css", "text/css; charset=utf-8"},
      {".erf", ""},
  };
  for (const auto& [extension, type] : cases) {
    EXPECT_EQ(core.fileTypes().byExtension(extension), type) << extension;
  }
}

TEST(ExtensionCatalogURL, SetsTheAskedParametersAndSortsTheQuery) {
  struct Case {
    std::string url, configuration, mode;
    std::vector<std::string> modules;
    std::string expected;
  };
  // The first case replaces an old value, keeps "x+y" as written and takes only the first of two
  // modules. In the second a blank configuration leaves the one in the address alone. The fourth
  // encodes Cyrillic as UTF-8 bytes with a plus for the space and keeps the fragment after the
  // query. The last address does not parse, so it comes back without the configuration it was
  // given.
  const Case cases[] = {
      {"https://d.example/cat?z=1&configuration=old&a=x+y",
       " UT11 ",
       "WS",
       {"Delivery", "x"},
       "https://d.example/cat?a=x+y&configuration=ut11&connection_mode=ws&modules=delivery&z=1"},
      {"https://d.example/cat?configuration=keep",
       " ",
       "",
       {},
       "https://d.example/cat?configuration=keep"},
      {"https://d.example/cat", "", "", {}, "https://d.example/cat"},
      {"https://d.example/cat#top",
       "бух 3.0",
       "pg",
       {},
       "https://d.example/cat?configuration=%D0%B1%D1%83%D1%85+3.0&connection_mode=pg#top"},
      {"http://bad host/", "ut11", "", {}, "http://bad host/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensionCatalogURL(c.url, c.configuration, c.mode, c.modules), c.expected) << c.url;
  }
}

class ExtensionRoutes : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto started = fakedelivery::Service::start();
    ASSERT_TRUE(started) << started.error().message;
    delivery_ = std::move(*started);
    catalog_ = std::make_unique<fakedelivery::ExtensionCatalog>(*delivery_);
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    // These two values are what the download queries below are checked against.
    config.source_configuration = "ut11";
    config.source_connection_mode = "ws";
    ASSERT_TRUE(configStore_.save(config));
    // The core starts before any binding exists; the routes look the binding up on each request,
    // so tests can write or change it afterwards.
    startCore();
  }

  // Replaces the binding file under a running core. The tests here leave active at false and the
  // routes still serve the catalog, so that flag does not switch extensions off. The spaces around
  // the address show that the handlers trim it.
  void bind(std::string catalogURL, bool active = false) {
    put("corvel-delivery-binding.json",
        json::write(json::Value::object({{"active", active},
                                         {"installation_token", "tok"},
                                         {"server_url", delivery_->url()},
                                         {"configuration_type", "ut11"},
                                         {"extensions_url", " " + catalogURL + " "}})));
  }
  std::string catalogURL() const {
    return delivery_->url() + std::string(fakedelivery::kExtensionCatalogPath);
  }

  std::unique_ptr<fakedelivery::Service> delivery_;
  // Declared after the service it is built on, so it is destroyed first.
  std::unique_ptr<fakedelivery::ExtensionCatalog> catalog_;
};

TEST_F(ExtensionRoutes, WithoutExtensionDataTheListIsEmptyAndDownloadsAreRefused) {
  for (bool withPartialBinding : {false, true}) {
    if (withPartialBinding) {
      // Here active is true but there is no catalog address, and that must give the same answers
      // as no binding file at all.
      put("corvel-delivery-binding.json",
          R"({"active":true,"installation_token":"tok","configuration_type":"ut11"})");
    }
    const auto list = get("/api/extensions");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(testing::bodyOf(list), json::parse(R"({"extensions":[],"ok":true})").value());
    const auto download = get("/api/extensions/download");
    EXPECT_EQ(download.status, 404);
    EXPECT_EQ(json::defaultText(testing::bodyOf(download).find("error")),
              "delivery_extension_not_active");
  }
  // Neither route may have contacted the delivery service in either round.
  EXPECT_TRUE(delivery_->calls().empty());
}

TEST_F(ExtensionRoutes, TheListPassesTheCatalogThroughWhateverItsStatus) {
  // The address brings a parameter of its own, which must survive beside the three that the core
  // sets.
  bind(catalogURL() + "?token=abc");
  // The core has no use for the extra member; finding it in the reply shows that entries are not
  // filtered.
  catalog_->setEntries({json::Value::object({{"configuration", "ut11"}, {"extra", 1}})});
  const auto list = get("/api/extensions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.at("content-type"), "application/json");
  EXPECT_EQ(
      testing::bodyOf(list),
      json::parse(R"({"ok":true,"extensions":[{"configuration":"ut11","extra":1}]})").value());
  const auto calls = delivery_->calls(fakedelivery::kExtensionCatalogPath);
  ASSERT_EQ(calls.size(), 1u);
  // The asked module is delivery, although the caller named none, and the names come out sorted.
  EXPECT_EQ(calls[0].rawQuery, "configuration=ut11&connection_mode=ws&modules=delivery&token=abc");
  // The binding holds an installation token, which must not travel with the catalog request.
  EXPECT_FALSE(calls[0].headers.has("Authorization"));

  // A refusal that is not even JSON must arrive with its status and text unchanged.
  delivery_->script(std::string(fakedelivery::kExtensionCatalogPath),
                    {.status = 401, .body = "who are you", .contentType = "text/plain"});
  const auto refused = get("/api/extensions");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "who are you");

  // With nobody listening no head ever arrives, so the 502 is the core's own reply.
  bind(testing::closedURL() + "/catalog");
  EXPECT_EQ(get("/api/extensions").status, 502);
}

TEST_F(ExtensionRoutes, ADownloadPicksTheFirstMatchingEntryAndStreamsItsFile) {
  bind(catalogURL());
  // The first entry is for another configuration and must be skipped. The second names no module,
  // so it counts as scanlume, and its upper-case configuration and spaced relative address must
  // not matter. The third has a full address. The last two share a module, and the first of them
  // has no address, so the file of the second must not be served.
  catalog_->setEntries(
      {json::Value::object({{"configuration", "bp30"}, {"download_url", "/files/bp.cfe"}}),
       json::Value::object({{"configuration", "UT11"}, {"download_url", " /files/base.cfe "}}),
       json::Value::object({{"configuration", "ut11"},
                            {"module", " Delivery "},
                            {"download_url", delivery_->url() + "/files/delivery.cfe"}}),
       json::Value::object({{"configuration", "ut11"}, {"module", "empty"}, {"download_url", ""}}),
       json::Value::object({{"configuration", "ut11"},
                            {"module", "empty"},
                            {"download_url", "/files/never.cfe"}})});
  // The length is given because the content has a zero byte in the middle: 4 + 1 + 4 = 9. Without
  // it the string would end after "base".
  catalog_->addFile("/files/base.cfe", std::string("base\0file", 9), "base.cfe");
  catalog_->addFile("/files/delivery.cfe", "delivery file", "delivery.cfe");

  struct Case {
    std::string query;
    int status;
    std::string body;  // the file, or the error
  };
  // An empty query takes the first ut11 entry. The module and configuration in a query must match
  // in case, so "Delivery" finds nothing and "UT11" is refused, whereas the mode HTTP is accepted
  // for a store on ws.
  const Case cases[] = {
      {"", 200, std::string("base\0file", 9)},
      {"?module=scanlume", 200, std::string("base\0file", 9)},
      {"?configuration=ut11&module=delivery&connection_mode=HTTP", 200, "delivery file"},
      {"?module=Delivery", 404, "extension_not_found"},
      {"?module=empty", 404, "extension_not_found"},
      {"?module=other", 404, "extension_not_found"},
      {"?configuration=UT11", 403, "extension_configuration_mismatch"},
      {"?connection_mode=pg", 403, "extension_connection_mode_mismatch"},
  };
  for (const Case& c : cases) {
    const auto reply = get("/api/extensions/download" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.query;
      EXPECT_EQ(reply.headers.at("content-type"), "application/octet-stream");
    } else {
      EXPECT_EQ(json::defaultText(testing::bodyOf(reply).find("error")), c.body) << c.query;
    }
  }
  // The file name offered to the caller comes from the file server's own header.
  const auto delivered = get("/api/extensions/download?module=delivery");
  EXPECT_EQ(delivered.headers.at("content-disposition"), "attachment; filename=delivery.cfe");
}

TEST_F(ExtensionRoutes, UpstreamFailuresKeepTheirStatus) {
  bind(catalogURL());
  // This file is never added to the service, so a download that gets past the catalog ends in a
  // 404 for the file.
  catalog_->setEntries(
      {json::Value::object({{"configuration", "ut11"}, {"download_url", "/files/missing.cfe"}})});
  struct Case {
    fakedelivery::Reply catalog;
    int status;
    std::string error;
  };
  // An HTTP error keeps its status, and a reply of the wrong shape becomes 502. A null list is a
  // valid catalog without entries, so it ends as an ordinary 404.
  const Case cases[] = {
      {{.status = 401, .body = "no"}, 401, "catalog HTTP 401"},
      {{.status = 200, .body = "[1,2]"},
       502,
       "catalog reply is not an object with a list of entries"},
      {{.status = 200, .body = R"({"extensions":[5]})"},
       502,
       "catalog reply is not an object with a list of entries"},
      {{.status = 200, .body = R"({"extensions":null})"}, 404, "extension_not_found"},
  };
  for (const Case& c : cases) {
    // Each scripted reply serves one catalog request, so every round needs its own.
    delivery_->script(std::string(fakedelivery::kExtensionCatalogPath), c.catalog);
    const auto reply = get("/api/extensions/download");
    EXPECT_EQ(reply.status, c.status) << c.error;
    EXPECT_EQ(json::defaultText(testing::bodyOf(reply).find("error")), c.error);
  }
  // No script is left, so the catalog answers with the entry set above and the failure now comes
  // from the file, as the error text tells.
  const auto missing = get("/api/extensions/download");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::defaultText(testing::bodyOf(missing).find("error")), "download HTTP 404");
}

}  // namespace
}  // namespace scanlume::managercore
