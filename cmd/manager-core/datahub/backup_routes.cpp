// The backup settings and the backup made on request (before an update, by the administrator),
// checked against its manifest before the caller hears it is done.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/datahub/routes.h"
#include "cmd/manager-core/shared/replies.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using managerstore::ManagerStore;

// Absent keep counts read as 0 (the defaults); absent or null interval and hour keep theirs.
struct BackupSettings {
  std::string externalPath;
  bool enabled = false;
  std::int64_t keepHourly = 0;
  std::int64_t keepDaily = 0;
  std::optional<std::int64_t> intervalHours;
  std::optional<std::int64_t> dailyHour;

  static constexpr auto jsonFields() {
    using R = BackupSettings;
    return json::fields(
        json::field("external_path", &R::externalPath), json::field("enabled", &R::enabled),
        json::field("keep_hourly", &R::keepHourly), json::field("keep_daily", &R::keepDaily),
        json::field("interval_hours", &R::intervalHours), json::field("daily_hour", &R::dailyHour));
  }
};

struct BackupRequest {
  std::string kind;

  static constexpr auto jsonFields() {
    return json::fields(json::field("kind", &BackupRequest::kind));
  }
};

constexpr std::string_view kRequestableKinds[] = {"manual", "pre-update", "pre-migration"};

json::Value settingsOrDefaults(ManagerStore& hub) {
  return json::encode(hub.BackupConfig().value_or(managerstore::BackupConfig{}));
}

void showSettings(ManagerStore& hub, ResponseWriter& w) {
  auto config = hub.BackupConfig();
  if (!config) return writeError(w, 500, config.error().message);
  const managerstore::Status status = hub.Status().value_or(managerstore::Status{});
  writeJSON(w, 200,
            mapObject({{"ok", true},
                       {"backup", json::encode(*config)},
                       {"last_backup_at", status.lastBackupAt},
                       {"last_backup_path", status.lastBackupPath},
                       {"last_backup_error", status.lastBackupError}}));
}

void saveSettings(ManagerStore& hub, Request& request, ResponseWriter& w) {
  auto body = decodeJSONBodyAs<BackupSettings>(request);
  if (!body) return writeError(w, 400, body.error().message);
  auto current = hub.BackupConfig();
  if (!current) return writeError(w, 500, current.error().message);
  if (body->enabled && text::trim(body->externalPath).empty()) {
    return writeError(w, 400, "external_backup_path_required");
  }
  auto saved =
      hub.SetBackupConfig(body->externalPath, body->enabled, body->keepHourly, body->keepDaily,
                          body->intervalHours.value_or(current->intervalHours),
                          body->dailyHour.value_or(current->dailyHour));
  if (!saved) return writeError(w, 500, saved.error().message);
  writeJSON(w, 200, mapObject({{"ok", true}, {"backup", settingsOrDefaults(hub)}}));
}

void handleSettings(const DataHub& dataHub, Request& request, ResponseWriter& w) {
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  if (request.method == "GET") return showSettings(*hub, w);
  if (request.method == "POST") return saveSettings(*hub, request, w);
  methodNotAllowed(w);
}

// A body declared empty, or none at all, asks for a manual backup.
bool hasBody(const Request& request) {
  if (request.contentLength) return *request.contentLength > 0;
  return request.headers.has("Transfer-Encoding");
}

// What the backups on request share: the turn, held by a backup from its start until it is
// verified (a later backup prunes the oldest folders of its kind, which could otherwise be the
// one still to be verified), and the tests' observer.
struct BackupRuns {
  sync::Mutex turn;
  BackupRunObserver observer;

  void reached(std::string_view step, const std::string& folder = {}) const {
    if (observer) observer(step, folder);
  }
};

void handleRun(const DataHub& dataHub, BackupRuns& runs, Request& request, ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  ManagerStore* hub = openDataHubOr503(dataHub, w);
  if (hub == nullptr) return;
  BackupRequest wanted;
  if (hasBody(request)) {
    auto body = decodeJSONBodyAs<BackupRequest>(request);
    if (!body) return writeError(w, 400, body.error().message);
    wanted = std::move(*body);
  }
  std::string kind = text::toLower(text::trim(wanted.kind));
  if (kind.empty()) kind = "manual";
  if (std::ranges::find(kRequestableKinds, kind) == std::end(kRequestableKinds)) {
    return writeError(w, 400, "backup_kind_invalid");
  }
  Result<std::string> folder;
  Result<void> verified;
  {
    sync::Lock taking(runs.turn, std::defer_lock);
    if (!taking.try_lock()) {
      runs.reached("waiting");
      taking.lock();
    }
    folder = hub->RunBackup(kind);
    if (folder) {
      runs.reached("made", *folder);
      verified = hub->VerifyBackup(*folder);
    }
  }
  if (!folder) return writeError(w, 500, folder.error().message);
  // The folder and its recorded success stay even when the check fails.
  if (!verified) return writeError(w, 500, verified.error().wrap("backup_verify").message);
  writeJSON(w, 200,
            mapObject({{"ok", true}, {"kind", kind}, {"path", *folder}, {"verified", true}}));
}

}  // namespace

void registerBackupRoutes(httpserver::Router& router, const DataHub& dataHub,
                          BackupRunObserver observer) {
  router.handle("/api/settings/backup", [&dataHub](Request& request, ResponseWriter& w) {
    handleSettings(dataHub, request, w);
  });
  auto runs = std::make_shared<BackupRuns>();
  runs->observer = std::move(observer);
  router.handle("/api/settings/backup/run",
                [&dataHub, runs](Request& request, ResponseWriter& w) {
                  handleRun(dataHub, *runs, request, w);
                });
}

}  // namespace scanlume::managercore
