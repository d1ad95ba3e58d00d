/*
 * Serves the self-update routes and runs the update itself as a background task. installRoute
 * claims `status_` and queues runManagerUpdate, which lets update() go through entry, download,
 * backup and launch and turns its result into the final status; statusRoute reads a copy of that
 * status. statusMu_ guards the status and is not held while a step runs, so polling goes on during
 * a long download. preferenceMu_ covers the preference file, which checkRoute reads and
 * preferenceRoute rewrites. Handlers and task hold `this`, so the object must outlive the serving
 * of its routes.
 */
#include "internal/sync/mutex.h"
#include "manager/selfupdate/self_update.h"

#include <fmt/format.h>

#include "internal/clock/unix_time.h"
#include "internal/httpserver/json_body.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "manager/selfupdate/installer.h"
#include "manager/selfupdate/offer.h"
#include "manager/selfupdate/preference.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxPreferenceBody = 32768;

struct UpdatePreferenceRequest {
  std::string action;
  std::string version;
  static constexpr auto jsonFields() {
    return json::fields(json::field("action", &UpdatePreferenceRequest::action),
                        json::field("version", &UpdatePreferenceRequest::version));
  }
};

// On false the refusal has already been written, so a handler just returns.
bool allowMethod(httpserver::Request& request, httpserver::ResponseWriter& w,
                 std::string_view method) {
  return requireMethod(request, w, method, "method_not_allowed");
}

}  // namespace

SelfUpdate::SelfUpdate(SelfUpdateContext context)
    : context_(std::move(context)),
      entryClient_({.timeout = std::chrono::seconds(22)}),
      downloadClient_({.timeout = std::chrono::seconds(600)}) {}

SelfUpdate::~SelfUpdate() {
  // Done in the body, while the members still exist: the task uses context_, both clients and the
  // status until it is joined.
  context_.jobs.tasks().stopAndJoin();
}

UpdateStatus SelfUpdate::getUpdateStatus() const {
  // The returned copy is made before the lock is released, so a caller never sees a half-applied
  // change.
  sync::Lock lock(statusMu_);
  return status_;
}

void SelfUpdate::setUpdateStatus(const std::function<void(UpdateStatus&)>& change) {
  // `change` runs with the lock held: it must be short and must not call getUpdateStatus or
  // setUpdateStatus. The time is stamped after it.
  sync::Lock lock(statusMu_);
  change(status_);
  status_.updated_at_unix = clock::unixSeconds(context_.clock);
}

httpserver::Handler SelfUpdate::checkRoute() {
  return [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!allowMethod(request, w, "GET")) return;
    auto entry = fetchManagerComponent(entryClient_, context_.deliveryBaseURL());
    if (!entry) {
      return writeReply(w, 502,
                        json::Value::object({{"ok", false},
                                             {"error", entry.error().message},
                                             {"current_version", std::string(kVersion)}}));
    }
    // The lock lasts only as long as this lambda. It covers the file read, not the fetch before
    // it, which may take 20 seconds and would block an answer being saved.
    const UpdatePreference preference = [this] {
      sync::Lock lock(preferenceMu_);
      return loadUpdatePreference(context_.folder);
    }();
    writeReply(w, 200,
               updateCheckReply(*entry, preference, request.query("manual") == "1",
                                clock::unixSeconds(context_.clock)));
  };
}

httpserver::Handler SelfUpdate::preferenceRoute() {
  return [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!allowMethod(request, w, "POST")) return;
    auto decoded = httpserver::readJSONBodyAs<UpdatePreferenceRequest>(
        request, {.max = kMaxPreferenceBody, .ignoreTrailingData = false});
    if (!decoded) return writeFailure(w, 400, "invalid_json");
    // " LATER " is accepted as "later". The version is only trimmed; it is not compared with the
    // published one.
    const std::string action = text::toLowerAscii(text::trim(decoded->action));
    const std::string version(text::trim(decoded->version));
    if (version.empty() || (action != "later" && action != "ignore")) {
      return writeFailure(w, 400, "invalid_update_preference");
    }
    // Held from load to save. Otherwise two answers arriving together would both start from the
    // old file, and the second save would drop the first answer.
    sync::Lock lock(preferenceMu_);
    UpdatePreference preference = loadUpdatePreference(context_.folder);
    if (action == "later") {
      preference.remind_version = version;
      // 72 * 3600 = 259200 seconds from now; shouldOfferUpdate uses the same constant as the
      // furthest a reminder may lie ahead.
      preference.remind_after_unix = clock::unixSeconds(context_.clock) + kRemindAfterSeconds;
      // Postponing an ignored version lifts the ignore. shouldOfferUpdate tests the ignore first,
      // so the offer would otherwise stay hidden after the reminder time. An ignore of another
      // version is kept.
      if (text::equalsIgnoreAsciiCase(preference.ignored_version, version)) {
        preference.ignored_version.clear();
      }
    } else {
      // Replaces the whole record, so a reminder goes too, even one for another version.
      preference = UpdatePreference{.ignored_version = version};
    }
    if (auto saved = saveUpdatePreference(context_.folder, preference); !saved) {
      return writeFailure(w, 500, saved.error().message);
    }
    writeReply(w, 200, json::Value::object({{"ok", true}}));
  };
}

httpserver::Handler SelfUpdate::installRoute() {
  return [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!allowMethod(request, w, "POST")) return;
    {
      // The test and the claim below share one lock, so of two simultaneous requests only one
      // finds `running` false.
      sync::Lock lock(statusMu_);
      if (status_.running) {
        return writeReply(w, 409,
                          json::Value::object({{"ok", false},
                                               {"error", "Обновление уже выполняется"},
                                               {"update", json::encode(status_)}}));
      }
      // A fresh status drops the version and error of the previous run. It is assigned directly
      // because setUpdateStatus would take the lock already held here.
      status_ = UpdateStatus{.running = true,
                             .phase = "queued",
                             .message = "Обновление поставлено в фоновую очередь",
                             .updated_at_unix = clock::unixSeconds(context_.clock)};
    }
    // Outside the lock, since both the task and failUpdate take it. If the task cannot be started,
    // failUpdate clears `running`; without that each later install would be answered 409.
    if (auto started =
            context_.jobs.tasks().run([this](std::stop_token stop) { runManagerUpdate(stop); });
        !started) {
      failUpdate(started.error());
      return writeFailure(w, statusFor(started.error()), started.error().message);
    }
    writeReply(w, 202,
               json::Value::object(
                   {{"ok", true},
                    {"message",
                     "Обновление скачивается и проверяется в фоне. Manager можно продолжать "
                     "использовать."}}));
  };
}

httpserver::Handler SelfUpdate::statusRoute() {
  return [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!allowMethod(request, w, "GET")) return;
    writeReply(w, 200,
               json::Value::object({{"ok", true}, {"update", json::encode(getUpdateStatus())}}));
  };
}

void SelfUpdate::runManagerUpdate(std::stop_token stop) {
  auto launched = update(stop);
  // Tested before the result, so a download ended by the stop is neither shown nor logged as a
  // failed update.
  if (stop.stop_requested()) return;
  if (!launched) return failUpdate(launched.error());
  // `running` and the phase change together: a poller that sees the update ended also sees how.
  setUpdateStatus([](UpdateStatus& status) {
    status.running = false;
    status.phase = "installer_launched";
    status.error.clear();
    status.message =
        "Установщик запущен. Подтвердите запрос Windows и дождитесь завершения обновления.";
  });
}

// Sets the phase before each step and returns at the first failure; runManagerUpdate does the
// reporting. The backup comes after the download, so a failed download costs no backup, and before
// the launch, so no installer starts without one.
Result<void> SelfUpdate::update(std::stop_token stop) {
  setUpdateStatus([](UpdateStatus& status) {
    status.running = true;
    status.phase = "checking";
    status.message = "Проверяю доступное обновление…";
    status.error.clear();
  });
  auto entry = fetchManagerComponent(entryClient_, context_.deliveryBaseURL());
  if (!entry) return std::unexpected(entry.error());
  // Also stops an update asked for without an offer. The version is not in the status yet, so it
  // stays empty in this case.
  if (!isNewerVersion(entry->version)) return fail("установлена актуальная версия Manager");
  setUpdateStatus([&](UpdateStatus& status) {
    status.phase = "downloading";
    status.version = entry->version;
    status.message = "Скачиваю обновление в фоне…";
  });
  const std::filesystem::path installer = installerPath(context_.folder, entry->version);
  const auto verifiedSize = downloadInstaller(downloadClient_, installer, *entry, stop);
  if (!verifiedSize) return std::unexpected(verifiedSize.error());
  setUpdateStatus([](UpdateStatus& status) {
    status.phase = "backup";
    status.message = "Создаю проверенную точку восстановления…";
  });
  const json::Value kind = json::Value::object({{"kind", "pre-update"}});
  auto backup = RestartWait(context_.clock)
                    .core(context_.core, "POST", "/api/settings/backup/run", &kind, stop);
  if (!backup) {
    return std::unexpected(
        backup.error().wrap("не удалось создать резервную точку Manager перед обновлением"));
  }
  // Only the boolean true counts: a missing field, false or the text "true" all end the update.
  // isBool is tested before asBool is called.
  const json::Value* verified = backup->find("verified");
  if (!verified || !verified->isBool() || !verified->asBool()) {
    return fail("резервная точка Manager перед обновлением не прошла проверку");
  }
  // The installer would replace a manager that is ending: it is not started then.
  if (stop.stop_requested()) return managerEnding();
  setUpdateStatus([](UpdateStatus& status) {
    status.phase = "launching";
    status.message = "Запускаю установщик…";
  });
  // Passes the size measured by downloadInstaller, not the entry's, which may be 0. With the
  // digest it describes the file as verified, so a change made during the backup can still be
  // noticed.
  if (auto started = context_.launch({.path = installer,
                                      .sha256 = entry->sha256,
                                      .size = *verifiedSize});
      !started) {
    return std::unexpected(started.error().wrap("не удалось запустить установщик"));
  }
  context_.events.write(
      fmt::format("Manager update installer launched: current={} target={} path={}", kVersion,
                  entry->version, installer.string()));
  return {};
}

void SelfUpdate::failUpdate(const Error& error) {
  // `version` is left alone, so the page can still say which version failed if the update got that
  // far.
  setUpdateStatus([&](UpdateStatus& status) {
    status.running = false;
    status.phase = "error";
    status.error = error.message;
    status.message = "Обновление не установлено";
  });
  context_.events.write("Manager background update failed: " + error.message);
}

}  // namespace scanlume::manager
