/*
 * Runs both component routes over HTTP against a fixture that plays the central server and the
 * manager core. Tests publish or amend catalog entries, point the manager at the server with
 * setCentral, post a sync and then compare the reply, the cached files and the configuration
 * posted to the core. Where a test changes the catalog between syncs, it resets the catalog cache
 * first so that the next sync sees the change.
 */
#include "manager/components/routes.h"

#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"
#include "internal/httpclient/json_call_test_support.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/version/version.h"
#include "manager/components/catalog_test_support.h"

namespace scanlume::manager {
namespace {

using Reply = httpclient::testing::JSONReply;

// The two routes on a loopback server over the catalog fixture.
struct ComponentRoutes : testing::CatalogFixture {
  httpserver::testing::Peer page;

  ComponentRoutes() {
    page.handle("/api/components", componentsRoute(catalogs));
    // The context is built from the fixture's own members, so what a test puts into the package
    // folder or the catalog is what the route works on.
    page.handle("/api/components/sync",
                componentsSyncRoute({catalogs, packages, coreClient, downloads}));
    page.start();
  }

  Reply call(std::string method, const std::string& path, std::string body = {}) {
    return httpclient::testing::callJSON(http, std::move(method), page.url() + path,
                                         std::move(body));
  }
  Reply sync(std::string body = {}) { return call("POST", "/api/components/sync", body); }
  // A missing or null "logs" gives an empty list, so a test that must tell the two apart looks at
  // the reply body itself.
  static std::vector<std::string> logs(const Reply& reply) {
    std::vector<std::string> lines;
    if (const json::Value* found = reply.body.find("logs"); found && found->isArray()) {
      for (const json::Value& line : found->asArray()) lines.push_back(line.asString());
    }
    return lines;
  }
  // Files of the package folder that are neither components nor their side files.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(packages.folder())) {
      const std::string name = entry.path().filename().string();
      // Downloads are written under a name starting with ".component-" in this same folder, so a
      // dot name left behind means a temporary file was not cleaned up.
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }
};

// Covers four outcomes in one walk: two downloads, the installer entry that is skipped, and an
// entry with no file on the server. A second sync then shows that a current file is not fetched
// again.
TEST_F(ComponentRoutes, ASyncFillsTheCacheWithVerifiedFilesAndTellsTheCore) {
  auto& published = central->components();
  const std::string agent = crypto::randomBytes(200000);
  published.publish("agent", "Scanlume Agent", "3.2", agent);
  published.publish("client", "Scanlume Client", "9.9", "client apk");
  published.publish("manager_windows", "Corvel Manager", "1.15.0", "installer");
  published.publish("droidvnc", "DroidVNC-NG", "2.19.0", "vnc");
  published.amend("droidvnc", json::Object{{"available", false}});
  setCentral(central->url());

  const Reply reply = sync();
  ASSERT_EQ(reply.status, 200) << json::write(reply.body);
  EXPECT_EQ(cached("agent"), agent);
  EXPECT_EQ(cached("client"), "client apk");
  EXPECT_EQ(files::readFile(packages.folder() / "ScanlumeAgent_custom.apk.version.txt").value(),
            "3.2\n");
  EXPECT_FALSE(std::filesystem::exists(packages.folder() / "manager_windows"));
  // The lines follow the order of publishing, since the walk logs entries as the catalog lists
  // them.
  EXPECT_EQ(logs(reply),
            (std::vector<std::string>{"Scanlume Agent 3.2: загружен и проверен (" +
                                          packages.componentPath("agent").string() + ")",
                                      "Scanlume Client 9.9: загружен и проверен (" +
                                          packages.componentPath("client").string() + ")",
                                      "Corvel Manager: обновляется только запуском установщика",
                                      "DroidVNC-NG: файл не загружен на сервер"}));
  const json::Value* fresh = reply.body.find("catalog");
  ASSERT_TRUE(fresh);
  // This catalog was loaded after the downloads, so the agent entry already counts as matching.
  EXPECT_TRUE(fresh->find("components")->asArray()[0].find("local_ok")->asBool());
  // One configuration write serves the whole sync, however many files were fetched.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].find("agent_apk")->asString(), packages.componentPath("agent").string());
  // The path is handed over even though this file was not downloaded: paths come from the package
  // cache and do not depend on the file being there.
  EXPECT_EQ(posted[0].find("vnc_apk")->asString(), packages.componentPath("droidvnc").string());
  EXPECT_EQ(posted[0].find("defaults_version")->asString(), kVersion);
  // The sync does not set this field; finding it in the write shows that the core's other settings
  // were carried over.
  EXPECT_EQ(posted[0].find("installation_id")->asString(), "inst-1");
  EXPECT_TRUE(strays().empty());

  const int files = published.fileCalls();
  // The padded key is trimmed to "client", which leaves one entry wanted and therefore one log
  // line.
  const Reply again = sync(R"({"keys": [" client "]})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(logs(again), std::vector<std::string>{"Scanlume Client 9.9: уже актуален"});
  // An unchanged count proves that the second sync asked the server for no file.
  EXPECT_EQ(published.fileCalls(), files);

  const Reply listed = call("GET", "/api/components?force=1");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("catalog_source")->asString(), "server");
}

// Each case spoils one property of the client entry or its file. Whether the catalog check or the
// download finds it, the sync ends with 502 and the old file stays.
TEST_F(ComponentRoutes, AnEntryThatDoesNotPinItsFileDownLeavesTheCacheAsItWas) {
  auto& published = central->components();
  setCentral(central->url());
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;
  };
  const std::string apk = "client apk, the published one";
  const Case cases[] = {
      {"wrong digest",
       [&] {
         published.amend("client", {{"sha256", crypto::sha256Hex("other")}});
       },
       "Scanlume Client: SHA256 не совпал: получен " + crypto::sha256Hex(apk) + ", ожидался " +
           crypto::sha256Hex("other")},
      {"short file", [&] { published.replaceFile("client", apk.substr(0, 10)); },
       "Scanlume Client: размер 10 вместо " + std::to_string(apk.size())},
      {"digest not hex",
       [&] {
         published.amend("client", {{"sha256", "abc"}});
       },
       "Scanlume Client: каталог дал некорректный SHA-256 файла"},
      {"negative size",
       [&] {
         published.amend("client", {{"size", -5}});
       },
       "Scanlume Client: каталог дал недопустимый размер файла -5"},
      {"size beyond the cap",
       [&] {
         // One byte over 250 MiB: 250 × 1,048,576 is 262,144,000.
         published.amend("client", {{"size", 262144001}});
       },
       "Scanlume Client: каталог дал недопустимый размер файла 262144001"},
      {"plain http to a name",
       [&] {
         published.amend("client", {{"url", "http://updates.example/client.apk"}});
       },
       "Scanlume Client: адрес загрузки должен быть https или http к локальному адресу: "
       "http://updates.example/client.apk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds an old file that differs from the published one, so the sync has to attempt the
    // update. Publishing again afterwards puts back the entry and file that the previous case
    // changed.
    put("client", "cached apk");
    published.publish("client", "Scanlume Client", "9.9", apk);
    c.change();
    catalogs.resetCatalogCache();
    const Reply reply = sync(R"({"keys":["client"]})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body.find("error")->asString(), c.error);
    // The client is the sole wanted entry and fails before any line is logged, so the field is
    // present but null.
    EXPECT_TRUE(reply.body.find("logs")->isNull());
    EXPECT_EQ(cached("client"), "cached apk");
    // No version file may appear, because the version is saved after the download and its second
    // check.
    EXPECT_FALSE(
        std::filesystem::exists(packages.folder() / "ScanlumeClient_custom.apk.version.txt"));
    EXPECT_TRUE(strays().empty());
  }
  // A stopped sync returns before the configuration is handed over, so the core got no write from
  // any case.
  EXPECT_TRUE(posted.empty());
}

// Keys are compared with case, and the installer's key counts as absent although the catalog lists
// it. An empty list and an empty body both select everything.
TEST_F(ComponentRoutes, KeysAreMatchedExactlyAfterTrimming) {
  central->components().publish("client", "Scanlume Client", "9.9", "client apk");
  central->components().publish("manager_windows", "Corvel Manager", "1.15.0", "installer");
  setCentral(central->url());
  const std::string missing = "запрошенный компонент отсутствует в центральном каталоге";
  struct Case {
    std::string body;
    int status;
  };
  // The last body pads the key with 5 × 1,048,576 = 5,242,880 spaces, which trimming removes
  // again.
  for (const Case& c :
       {Case{R"({"keys":["manager_windows"]})", 404}, Case{R"({"keys":["CLIENT"]})", 404},
        Case{R"({"keys":[" client"]})", 200}, Case{R"({"keys":[]})", 200}, Case{"", 200},
        // Only the server's request guard limits the body.
        Case{R"({"keys":[")" + std::string(5 << 20, ' ') + R"(client"]})", 200}}) {
    SCOPED_TRACE(c.body.substr(0, 64));
    const Reply reply = sync(c.body);
    EXPECT_EQ(reply.status, c.status) << json::write(reply.body);
    if (c.status == 404) {
      // The whole body is compared to show that this stop leaves the "logs" field out.
      EXPECT_EQ(json::write(reply.body), R"({"ok":false,"error":")" + missing + R"("})");
    }
  }
  // A string where the list belongs fails decoding, which is answered with 400 before the catalog
  // is walked.
  const Reply bad = sync(R"({"keys":"client"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.find("error")->asString().starts_with("некорректный запрос: "));
  EXPECT_EQ(call("GET", "/api/components/sync").body.find("error")->asString(),
            "method not allowed");
}

// The entry without a path sits between two good ones: the client before it is cached, the agent
// after it is not reached.
TEST_F(ComponentRoutes, AnEntryWithoutACachePathStopsTheSyncAfterTheOnesBeforeIt) {
  central->components().publish("client", "Scanlume Client", "9.9", "client apk");
  central->components().publish("kiosk_browser", "Kiosk Browser", "1.0", "browser");
  central->components().publish("agent", "Scanlume Agent", "3.2", "agent apk");
  setCentral(central->url());
  const Reply reply = sync();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::write(reply.body),
            R"({"ok":false,"error":"Kiosk Browser: неизвестный путь локального компонента"})");
  EXPECT_EQ(cached("client"), "client apk");
  EXPECT_EQ(cached("agent"), "<missing>");
}

// Each stop of the sync is a failure of its own kind, answered with that kind's status.
TEST_F(ComponentRoutes, EachStopOfTheSyncAnswersWithTheStatusOfItsKind) {
  auto& published = central->components();
  setCentral(central->url());
  struct Case {
    std::string name;
    std::string keys;
    std::function<void()> arrange;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"a key the catalog lacks", "ghost", [] {}, 404,
       "запрошенный компонент отсутствует в центральном каталоге"},
      {"an entry without a file address", "client",
       [&] { published.amend("client", {{"url", ""}}); }, 409,
       "Scanlume Client: файл отсутствует локально, а центральный сервер недоступен"},
      {"an entry without a cache path", "kiosk_browser", [] {}, 400,
       "Kiosk Browser: неизвестный путь локального компонента"},
      {"a file the server refuses", "client",
       [&] {
         published.amend("client", {{"url", central->url() + "/files/components/none"}});
       },
       502, "Scanlume Client: скачивание HTTP 404: no such file"},
      {"a version that cannot be kept", "client",
       [&] {
         // A directory where the version file belongs makes saving the version fail after the
         // download itself has succeeded.
         std::filesystem::create_directories(packages.folder() /
                                             "ScanlumeClient_custom.apk.version.txt");
       },
       500, "Scanlume Client: не удалось сохранить локальную версию: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing again undoes the amendments of the case before. No case ahead of the last one
    // leaves a cached client, so the last one still has to download.
    published.publish("client", "Scanlume Client", "9.9", "client apk");
    published.publish("kiosk_browser", "Kiosk Browser", "1.0", "browser");
    c.arrange();
    catalogs.resetCatalogCache();
    const Reply reply = sync(R"({"keys":[")" + c.keys + R"("]})");
    EXPECT_EQ(reply.status, c.status) << json::write(reply.body);
    const json::Value* error = reply.body.find("error");
    ASSERT_TRUE(error && error->isString()) << json::write(reply.body);
    // Compared as a prefix because the version case ends with a system detail that the test does
    // not fix.
    EXPECT_TRUE(error->asString().starts_with(c.error)) << error->asString();
  }
}

// No central address is set, so the catalog comes from the local source. The file put in the cache
// counts as current, and the others are logged without stopping the sync.
TEST_F(ComponentRoutes, WithoutAServerASyncDownloadsNothing) {
  put("client", "client apk");
  const Reply reply = sync();
  ASSERT_EQ(reply.status, 200) << json::write(reply.body);
  const std::vector<std::string> lines = logs(reply);
  // One line for each entry of the local catalog, since a walk that is not stopped logs each entry
  // once here.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Scanlume Agent: файл не загружен на сервер");
  EXPECT_EQ(lines[1], "Scanlume Client 9.8: уже актуален");
  EXPECT_EQ(reply.body.find("catalog")->find("catalog_source")->asString(), "local");
  EXPECT_EQ(central->components().fileCalls(), 0);
}

}  // namespace
}  // namespace scanlume::manager
