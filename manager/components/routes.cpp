/*
 * Answers two page requests: one returns the component catalog as JSON, the other downloads
 * catalog files whose local copy does not match. A sync passes the method check, the key parsing
 * and the writable check before Sync::run walks the catalog, stopping at the first failure. After
 * a full walk the catalog cache is reset, the catalog is loaded again, and Sync::check looks for
 * wanted entries still marked as mismatched. Log lines gathered in the Sync object go into the
 * success reply and into the stops that carry them.
 */
#include "manager/components/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/files/digest.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/wrappers.h"

namespace scanlume::manager {

namespace {

struct ComponentSyncRequest {
  std::vector<std::string> keys;
  static constexpr auto jsonFields() {
    return json::fields(json::field("keys", &ComponentSyncRequest::keys));
  }
};

// A stop of the sync: its failure, whose kind gives the status, and whether the reply carries
// the lines so far.
struct SyncStop {
  Error error;
  bool withLogs = true;
};

// Holds the state of one request: run() comes first, then check() with a catalog loaded after it.
// The context is kept by reference and has to outlive the object.
class Sync {
 public:
  Sync(const ComponentSyncContext& context, std::set<std::string> wanted)
      : context_(context), wanted_(std::move(wanted)) {}

  // The first stop ends the walk, so files replaced for earlier entries stay replaced, later
  // entries are untouched and the core is not told any paths.
  std::optional<SyncStop> run(const ComponentCatalog& catalog) {
    for (const Component& entry : catalog.components) {
      if (!isWanted(entry)) continue;
      // Skipped before matched_ is set, so a request naming just this key ends as not found.
      if (entry.key == kManagerInstallerKey) {
        logs_.push_back(entry.label + ": обновляется только запуском установщика");
        continue;
      }
      matched_ = true;
      if (auto stop = bringUpToDate(entry)) return stop;
    }
    // One match is enough: with the keys "client" and "ghost" the client is synced and "ghost" is
    // passed over without a word.
    if (!wanted_.empty() && !matched_) {
      return SyncStop{Error("запрошенный компонент отсутствует в центральном каталоге",
                            ErrorKind::notFound),
                      false};
    }
    handApkPathsToCore();
    return std::nullopt;
  }

  // The fresh catalog still disagreeing with a wanted file.
  std::optional<SyncStop> check(const ComponentCatalog& fresh) const {
    for (const Component& entry : fresh.components) {
      if (entry.key == kManagerInstallerKey || !isWanted(entry)) continue;
      // Unavailable entries are exempt because run() merely logs them and goes on.
      if (entry.available && !entry.local_ok) {
        return SyncStop{Error(
            entry.label + ": после актуализации Manager всё ещё видит несовпадение SHA256/размера")};
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] const std::vector<std::string>& logs() const { return logs_; }

 private:
  bool isWanted(const Component& entry) const {
    return wanted_.empty() || wanted_.contains(entry.key);
  }

  // No stop means either that the file was fetched or that there was nothing to do. The local_ok
  // test precedes the address test, so a current file passes even when the catalog has no address
  // for it.
  std::optional<SyncStop> bringUpToDate(const Component& entry) {
    if (!entry.available) {
      logs_.push_back(entry.label + ": файл не загружен на сервер");
      return std::nullopt;
    }
    if (entry.local_ok) {
      logs_.push_back(fmt::format("{} {}: уже актуален", entry.label, entry.version));
      return std::nullopt;
    }
    if (text::trim(entry.url).empty()) {
      return SyncStop{
          Error(entry.label + ": файл отсутствует локально, а центральный сервер недоступен",
                ErrorKind::conflict)};
    }
    const std::filesystem::path path = context_.packages.componentPath(entry.key);
    if (!context_.packages.hasFixedPath(entry.key)) {
      return SyncStop{
          Error(entry.label + ": неизвестный путь локального компонента", ErrorKind::invalidInput),
          false};
    }
    // Nothing is kept that the catalog does not pin down by digest and size.
    if (auto pinned = checkPinnedFile(entry); !pinned) {
      return SyncStop{Error(entry.label + ": " + pinned.error().message, ErrorKind::unavailable)};
    }
    if (auto downloaded =
            downloadVerifiedFile(context_.downloads, entry.url, path, entry.sha256, entry.size);
        !downloaded) {
      return SyncStop{
          Error(entry.label + ": " + downloaded.error().message, ErrorKind::unavailable)};
    }
    // The download compared the temporary file before moving it; this hashes what now lies at the
    // final path.
    auto digest = files::fileSHA256(path);
    if (!digest || !sameFile(entry, digest->sha256, digest->size)) {
      return SyncStop{Error(fmt::format("{}: локальная проверка после загрузки не прошла (путь {})",
                                        entry.label, path.string()))};
    }
    // Saved last, so a version is not recorded for a file that failed a check above.
    if (auto saved = context_.packages.saveComponentVersion(entry.key, entry.version); !saved) {
      return SyncStop{
          Error(entry.label + ": не удалось сохранить локальную версию: " + saved.error().message)};
    }
    logs_.push_back(
        fmt::format("{} {}: загружен и проверен ({})", entry.label, entry.version, path.string()));
    return std::nullopt;
  }

  // The manager core keeps the APK paths the Android routes install from.
  void handApkPathsToCore() {
    const RestartWait restarts(context_.downloads.clock);
    // The whole configuration is read, changed in four fields and posted back, which keeps the
    // other settings. A failed read or a reply that is not an object ends the step without a log
    // line.
    auto config = restarts.core(context_.core, "GET", "/api/config");
    if (!config || !config->isObject()) return;
    json::Object& fields = config->asObject();
    fields.set("agent_apk", context_.packages.componentPath("agent").string());
    fields.set("client_apk", context_.packages.componentPath("client").string());
    fields.set("vnc_apk", context_.packages.componentPath("droidvnc").string());
    fields.set("defaults_version", std::string(kVersion));
    // A refused write adds a warning line and does not fail the sync, as the files are already in
    // place.
    if (auto saved = restarts.core(context_.core, "POST", "/api/config", &*config); !saved) {
      logs_.push_back(
          "Предупреждение: пути APK сохранены локально, но старое ядро не приняло конфигурацию: " +
          saved.error().message);
    }
  }

  const ComponentSyncContext& context_;
  const std::set<std::string> wanted_;
  std::vector<std::string> logs_;
  bool matched_ = false;
};

Result<std::set<std::string>> wantedKeys(httpserver::Request& request) {
  // No cap of its own: the server's request guard cuts every body at its cap.
  auto body = request.readAll(kBodyCap);
  if (!body) return std::unexpected(body.error());
  std::set<std::string> wanted;
  // An empty set stands for all entries, and a list of blank keys ends up as one too.
  if (body->empty()) return wanted;
  auto decoded = decodeJSON<ComponentSyncRequest>(*body);
  if (!decoded) return std::unexpected(decoded.error());
  for (const std::string& key : decoded->keys) {
    const std::string_view trimmed = text::trim(key);
    if (!trimmed.empty()) wanted.emplace(trimmed);
  }
  return wanted;
}

void writeStop(httpserver::ResponseWriter& w, const SyncStop& stop,
               const std::vector<std::string>& logs) {
  const int status = statusFor(stop.error);
  if (!stop.withLogs) return writeFailure(w, status, stop.error.message);
  // With no lines gathered, "logs" is null rather than an empty array; a stop without logs omits
  // the field.
  json::Value lines = logs.empty() ? json::Value() : json::encode(logs);
  writeReply(w, status,
             json::Value::object({{"ok", false}, {"error", stop.error.message}, {"logs", lines}}));
}

}  // namespace

httpserver::Handler componentsRoute(ComponentCatalogs& catalogs) {
  // The catalogs are captured by reference and must outlive the handler.
  return [&catalogs](httpserver::Request& request, httpserver::ResponseWriter& w) {
    writeReply(w, 200, json::encode(catalogs.loadCatalog(request.query("force") == "1")));
  };
}

httpserver::Handler componentsSyncRoute(ComponentSyncContext context) {
  return [context](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    auto wanted = wantedKeys(request);
    if (!wanted) return writeFailure(w, 400, "некорректный запрос: " + wanted.error().message);
    // Tested before the walk, so an unwritable folder is answered with 500 before any file is
    // fetched.
    if (auto writable = context.packages.checkPackagesWritable(context.downloads.clock);
        !writable) {
      return writeFailure(w, 500, writable.error().message);
    }
    Sync sync(context, std::move(*wanted));
    if (auto stop = sync.run(context.catalogs.loadCatalog(false))) {
      return writeStop(w, *stop, sync.logs());
    }
    // The reset has to follow the downloads: a catalog cached before them could still carry the
    // old local_ok values, and check() would report a mismatch that is gone.
    context.catalogs.resetCatalogCache();
    ComponentCatalog fresh = context.catalogs.loadCatalog(false);
    if (auto stop = sync.check(fresh)) return writeStop(w, *stop, sync.logs());
    writeReply(
        w, 200,
        json::Value::object(
            {{"ok", true}, {"logs", json::encode(sync.logs())}, {"catalog", json::encode(fresh)}}));
  };
}

}  // namespace scanlume::manager
