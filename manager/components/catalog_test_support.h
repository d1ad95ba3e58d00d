#pragma once

// The component catalog's surroundings for its tests: a fake central service publishing
// components, and a fake manager core whose status and configuration name the catalog servers
// the test sets and which records the configurations posted to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "manager/components/catalog.h"
#include "manager/components/verified_download.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::testing {

// A data folder, a fake central service and a fake manager core, and the clients downloads
// reach them by.
struct ServicesFixture : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  std::unique_ptr<fakecentral::ManagerApi> central = fakecentral::ManagerApi::start().value();
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{folder, core.address(), http};
  clock::ManualClock clock;
  DownloadContext downloads{http, coreClient, clock};
};

struct CatalogFixture : ServicesFixture {
  PackageCache packages{folder};
  ComponentCatalogs catalogs{{http, coreClient, packages, clock}};

  sync::Mutex mu;
  json::Value centralURL GUARDED_BY(mu);  // the status's connector.central_url; absent when null
  json::Object config GUARDED_BY(mu){{"installation_id", "inst-1"}, {"adb_path", "adb"}};
  std::vector<json::Value> posted GUARDED_BY(mu);  // configurations posted to the core

  CatalogFixture() {
    core.serve("/api/status", [this](httpserver::Request&, httpserver::ResponseWriter& w) {
      sync::Lock lock(mu);
      json::Object connector;
      if (!centralURL.isNull()) connector.set("central_url", centralURL);
      httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}, {"connector", connector}}));
    });
    core.serve("/api/config", [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
      sync::Lock lock(mu);
      if (request.method == "POST") {
        posted.push_back(json::parse(request.readAll(1 << 20).value()).value());
        return httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
      }
      httpserver::writeJSON(w, 200, json::Value(config));
    });
  }

  void setCentral(std::string url) {
    sync::Lock lock(mu);
    centralURL = json::Value(std::move(url));
  }
  void setServerURL(std::string url) {
    sync::Lock lock(mu);
    config.set("server_url", std::move(url));
  }
  void put(std::string_view key, std::string_view content) {
    ASSERT_TRUE(files::ensureDir(packages.folder(), 0755));
    ASSERT_TRUE(files::writeFileAtomic(packages.componentPath(key), content, 0644));
  }
  std::string cached(std::string_view key) const {
    return files::readFile(packages.componentPath(key)).value_or("<missing>");
  }
};

}  // namespace scanlume::manager::testing
