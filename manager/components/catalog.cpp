/*
 * Finds the catalog servers through the manager core, asks them in order and returns the first
 * usable catalog, marked with the state of the local files. loadCatalog drives this:
 * catalogServers, then cachedFor unless forced, then fetchCatalog, which calls markServerCatalog
 * before it returns. When no server delivers, the offline catalog carries the collected errors
 * instead. Calls share the last fetched catalog, and mu_ is held just to read, replace or clear
 * it, never during a request.
 */
#include "internal/sync/mutex.h"
#include "manager/components/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/files/digest.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/clients/clients.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/shell/versions/versions.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxCatalogReply = 8 * 1024 * 1024;
constexpr std::size_t kMaxErrorText = 4096;

// Trimming comes before the duplicate check, so "host//" and "host/" both become "host" and the
// second is dropped. A lone "/" ends up empty and adds nothing.
void addCatalogServer(CatalogServers& servers, std::string_view url) {
  std::string_view value = text::trim(url);
  while (value.ends_with('/')) value.remove_suffix(1);
  if (value.empty() || value == "<nil>") return;
  if (std::ranges::find(servers.urls, value) != servers.urls.end()) return;
  servers.urls.emplace_back(value);
}

std::string joined(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, "; "));
}

}  // namespace

CatalogServers ComponentCatalogs::catalogServers(std::stop_token stop) {
  CatalogServers servers;
  // A catalog read while our own settings save restarts the core waits for it, rather than
  // falling back to the offline catalog.
  if (auto central = ServiceClients(context_.core, context_.client, context_.clock).centralURL()) {
    addCatalogServer(servers, *central);
  } else {
    servers.errors.push_back("status: " + central.error().message);
  }
  // A failure here keeps the central URL already found, so loading can still go on with that one
  // server.
  auto config =
      RestartWait(context_.clock).core(context_.core, "GET", "/api/config", nullptr, stop);
  if (!config) {
    servers.errors.push_back("config: " + config.error().message);
    return servers;
  }
  // A configuration without server_url adds neither a server nor an error.
  addCatalogServer(servers, json::defaultText(config->find("server_url")));
  return servers;
}

Result<ComponentCatalog> ComponentCatalogs::fetchCatalog(const std::string& server,
                                                         std::stop_token stop) {
  httpclient::Request request;
  request.url = server + "/api/components/catalog";
  request.headers.set("Accept", "application/json");
  request.headers.set("Cache-Control", "no-cache");
  auto reply =
      httpclient::sendReadingAtMost(context_.client, request, kMaxCatalogReply, std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  // The body is cut to kMaxErrorText before trimming, so a large error page cannot flood
  // catalog_error. A 500 with " down \n" reads "HTTP 500: down".
  if (reply->status != 200) {
    return fail(fmt::format("HTTP {}: {}", reply->status,
                            text::trim(std::string_view(reply->body).substr(0, kMaxErrorText))),
                ErrorKind::unavailable);
  }
  auto catalog = decodeJSON<ComponentCatalog>(reply->body);
  if (!catalog) return std::unexpected(catalog.error().wrap("некорректный JSON каталога"));
  // An empty list counts as a failure, so loadCatalog moves on to the next server and does not
  // cache it.
  if (catalog->components.empty()) {
    return fail("сервер вернул пустой каталог компонентов", ErrorKind::unavailable);
  }
  markServerCatalog(*catalog, server);
  return catalog;
}

void ComponentCatalogs::markServerCatalog(ComponentCatalog& catalog,
                                          const std::string& server) const {
  catalog.catalog_source = "server";
  catalog.catalog_error.clear();
  catalog.server_url = server;
  const PackageCache& packages = context_.packages;
  for (Component& entry : catalog.components) {
    // With server "host", "/files/a" becomes "host/files/a"; a URL not starting with "/" stays as
    // received.
    if (entry.url.starts_with('/')) entry.url = server + entry.url;
    entry.local_path = packages.componentPath(entry.key).string();
    // An unavailable entry gets its local_path but keeps the local_ok the server sent.
    if (!entry.available) continue;
    auto digest = files::fileSHA256(entry.local_path);
    entry.local_ok = digest && sameFile(entry, digest->sha256, digest->size);
    if (entry.key == "agent" && digest) {
      // An Agent newer than the published one (installed by hand) is not replaced by an older.
      const std::string local = packages.componentLocalVersion(entry.key, "");
      // versionAtLeast also accepts equal versions, hence the sameVersion test: a file of the
      // published version with another digest stays not ok.
      if (!local.empty() && !sameVersion(local, entry.version) &&
          versionAtLeast(local, entry.version)) {
        entry.local_ok = true;
      }
    }
  }
}

std::optional<ComponentCatalog> ComponentCatalogs::cachedFor(
    const std::vector<std::string>& servers) {
  sync::Lock lock(mu_);
  if (!cached_) return std::nullopt;
  // An age of exactly 60 s has expired; 59 s still serves.
  if (context_.clock.steadyNow() - cached_->storedAt >= kCacheTime) return std::nullopt;
  if (std::ranges::find(servers, cached_->server) == servers.end()) return std::nullopt;
  return cached_->catalog;
}

ComponentCatalog ComponentCatalogs::loadCatalog(bool force, std::stop_token stop) {
  ComponentCatalog fallback = context_.packages.offlineCatalog();
  CatalogServers servers = catalogServers(stop);
  if (servers.urls.empty()) {
    fallback.catalog_error = servers.errors.empty() ? "адрес центрального Scanlume Server не задан"
                                                    : joined(servers.errors);
    return fallback;
  }
  if (!force) {
    // The core is asked for its servers even when the cache then answers, because a catalog serves
    // only while its server is listed. Its local_ok values date from the fetch.
    if (auto cached = cachedFor(servers.urls)) return std::move(*cached);
  }
  std::vector<std::string> errors = std::move(servers.errors);
  for (const std::string& server : servers.urls) {
    auto fetched = fetchCatalog(server, stop);
    if (fetched) {
      sync::Lock lock(mu_);
      // Stored after marking and timed from the reply's arrival. The copy is made before the
      // original is moved out to the caller.
      cached_ = Cached{*fetched, server, context_.clock.steadyNow()};
      return std::move(*fetched);
    }
    errors.push_back(server + ": " + fetched.error().message);
  }
  fallback.server_url = servers.urls.front();
  fallback.catalog_error = joined(errors);
  return fallback;
}

void ComponentCatalogs::resetCatalogCache() {
  sync::Lock lock(mu_);
  cached_.reset();
}

}  // namespace scanlume::manager
