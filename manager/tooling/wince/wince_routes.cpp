/*
 * Serves the page's requests about the MK500: status, renaming, WMDC installation, deployment and
 * opening CeRHost. The handlers share one WinceTools, whose inspector, installation lock and job
 * registry keep overlapping requests in order. Status and rename ask the terminal through the
 * inspector and answer when the work is over, and so does the WMDC installation. A deployment only
 * starts a job and answers with its id. The changing handlers check the method first and touch
 * nothing when it is wrong.
 */
#include "internal/sync/mutex.h"
#include "manager/tooling/wince/wince_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/clock/unix_time.h"
#include "internal/files/files.h"
#include "internal/httpserver/json_body.h"
#include "internal/json/binding.h"
#include "internal/json/json.h"
#include "internal/platform/child_process.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/program_run.h"
#include "internal/text/text.h"
#include "manager/powershell/powershell.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/wrappers.h"
#include "manager/tooling/wince/deploy.h"
#include "manager/tooling/wince/wmdc_detect.h"
#include "manager/tooling/wince/wmdc_install.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::string_view kWrongMethod = "method not allowed";
constexpr clock::Duration kSyncTimeout = std::chrono::seconds(45);

std::string pathText(const WinceContext& c, std::string_view key) {
  return c.componentPath(key).string();
}

// The overload with an error code does not throw for a path that cannot be examined; it counts as
// absent.
bool fileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The fleet's name for the terminal, when the fleet knows it under one.
std::optional<json::Value> fleetRecordNaming(const WinceContext& c, InspectResult& device) {
  const std::string id(text::trim(device.device_id));
  // A terminal without an id cannot be looked up, so the fleet is not asked.
  if (id.empty()) return std::nullopt;
  auto record = c.findFleetDevice(id);
  if (!record) return std::nullopt;
  const std::string name(text::trim(json::defaultText(record->find("name"))));
  // "<nil>" is the default text of a missing or null member and must not become the terminal's
  // name. The name is written into the caller's copy of the result, so the inspector's cache keeps
  // what the terminal reported.
  if (!name.empty() && name != "<nil>") device.device_name = name;
  return record;
}

// Answers 200 whatever it finds; a missing helper or a failed inspection shows in the fields
// instead.
void handleStatus(WinceTools& tools, Request& request, ResponseWriter& w) {
  const WinceContext& c = tools.context();
  const bool helperAvailable = fileExists(c.helper);
  const WMDCPresence wmdc = detectWMDC(c.clock, c.windowsTools);
  bool connected = false;
  // Stays in the reply when there is no helper to run.
  std::string detail = "WMDC/RAPI не проверен";
  json::Value device;
  json::Value centralDevice;
  if (helperAvailable) {
    Inspection inspection = tools.inspector().inspect(request.query("force") == "1");
    connected = !inspection.error && inspection.result && inspection.result->connected;
    // The helper's own text goes first; the error's message is used only when there is no text.
    detail =
        inspection.text.empty() && inspection.error ? inspection.error->message : inspection.text;
    if (inspection.result) {
      // The fleet is asked only about a connected terminal. This has to come before the encoding
      // below, which would otherwise carry the terminal's own name rather than the fleet's.
      if (connected) {
        if (auto record = fleetRecordNaming(c, *inspection.result)) centralDevice = *record;
      }
      device = json::encode(*inspection.result);
    }
  }
  writeReply(
      w, 200,
      json::Object{
          {"ok", true},
          {"wmdc_installed", wmdc.found},
          {"wmdc_path", wmdc.where},
          {"helper_available", helperAvailable},
          {"connected", connected},
          {"detail", detail},
          {"device", device},
          {"device_profile", "wince"},
          {"central_device", centralDevice},
          {"installer_path", pathText(c, "wmdc_x64")},
          {"installer_package_paths", json::Object{{"driver_amd64", pathText(c, "wmdc_drv_amd64")},
                                                   {"driver_x86", pathText(c, "wmdc_drv_x86")},
                                                   {"helper", pathText(c, "wmdc_x64")}}},
          {"cerdisp_path", pathText(c, "cerdisp_wince")},
          {"cerhost_path", pathText(c, "cerhost_windows")},
      });
}

// Saves the name at the central service first and writes it to the terminal second. If the second
// part fails, the central name stays as saved, and the reply says so.
void handleName(WinceTools& tools, Request& request, ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kWrongMethod)) return;
  const WinceContext& c = tools.context();
  auto body = readTextField(request, kBodyCap, "name");
  if (!body) return writeFailure(w, 400, "bad json");
  const std::string name(text::trim(*body));
  if (name.empty()) return writeFailure(w, 400, "Укажите название MK500");

  // Forced, so that a terminal swapped within the last 8 s is not renamed by its predecessor's id.
  // The inspector's fallback still applies when the helper fails.
  const Inspection inspection = tools.inspector().inspect(true);
  // Worked out ahead of the test so that one condition covers every way of having no usable
  // terminal, a blank id included.
  const std::string deviceID(inspection.result ? text::trim(inspection.result->device_id)
                                               : std::string_view());
  if (inspection.error || !inspection.result || !inspection.result->connected || deviceID.empty()) {
    return writeFailure(w, 400, "MK500 не обнаружен через RAPI");
  }

  const json::Value rename = json::Object{
      {"device_id", deviceID}, {"name", name}, {"updated_at_ms", clock::unixMillis(c.clock)}};
  if (auto saved = c.services.centralRequest("POST", "/api/connector/manager/device/rename",
                                             &rename, ReplyBody::ignore);
      !saved) {
    return writeFailure(w, 400, saved.error().message);
  }

  // A store configuration that cannot be fetched does not stop the rename: the default PIN and
  // voice switched on are sent instead.
  const auto store = c.deviceConfig();
  const std::string pin = store ? store->vncPassword : c.defaultVncPassword;
  const bool voice = store ? store->mk500VoiceEnabled : true;
  // The PIN goes to the helper only on its command line, which nothing here logs or returns.
  const auto sync = platform::runProgram(
      c.helper, {"sync-settings", "--name", name, "--pin", pin, "--voice", voice ? "1" : "0"},
      c.clock, kSyncTimeout);
  if (sync.failure) {
    return writeFailure(w, 500,
                        "Название сохранено на Server, но MK500 не синхронизирован: " +
                            std::string(text::trim(sync.output)));
  }
  // Otherwise an unforced status request could show the cached old name for up to 8 s.
  tools.inspector().forget();
  writeReply(w, 200,
             json::Object{{"ok", true},
                          {"name", name},
                          {"message", "Название MK500 сохранено и синхронизировано"}});
}

// Installs WMDC through an elevated script and reports success only when the script's result file
// confirms it. The request is held open until the installation ends.
void handleInstallWMDC(WinceTools& tools, Request& request, ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kWrongMethod)) return;
  const WinceContext& c = tools.context();
  // A second request while the elevated installation waits (perhaps on a prompt nobody
  // answers) is refused at once rather than held for as long.
  sync::Lock lock(tools.wmdcInstall(), std::defer_lock);
  if (!lock.try_lock()) return writeFailure(w, 409, "установка WMDC уже выполняется");
  // The catalog is loaded afresh, and missing packages are refused before anything is started or
  // removed.
  auto packages = requireWMDCPackages(c.loadCatalog(true), c.componentPath);
  if (!packages) return writeFailure(w, 409, packages.error().message);

  const fs::path result = c.packages / "wmdc-install-result.txt";
  std::error_code ignored;
  // Removes the previous installation's result, which could otherwise be read below as
  // confirmation of this one.
  fs::remove(result, ignored);
  const std::string script =
      buildWMDCInstallScript(packages->driverAmd64, packages->helper, c.packages, result);
  // The user answers the elevation prompt and the packages take their time: no limit.
  const auto run =
      platform::runProgram(c.powershell, powershell::commandArguments(wmdcLauncherCommand(script)),
                           c.clock, std::chrono::hours(24 * 365));
  // Covers a launcher that failed, for which the result file is not consulted.
  if (run.failure) {
    return writeFailure(
        w, 500,
        "Установка WMDC не завершена: " + std::string(text::trim(run.output)) + " " + *run.failure);
  }
  const auto written = files::readFile(result);
  // A launcher that ended well is not proof enough: the file the script was told to write decides.
  // One that cannot be read is passed on as no result.
  if (!wmdcInstallConfirmed(written ? std::optional(*written) : std::nullopt)) {
    return writeFailure(w, 500,
                        "WMDC не подтвердил завершение установки. Успех не зафиксирован; "
                        "повторите запуск от имени администратора.");
  }
  // Detection only informs the reply and the event log. The installation still counts as
  // successful when wmdc_detected is false, and the reply asks for a restart either way.
  const WMDCPresence wmdc = detectWMDC(c.clock, c.windowsTools);
  c.events.write(fmt::format("WMDC full package installed: driver={} helper={} detected={} path={}",
                             packages->driverAmd64.string(), packages->helper.string(), wmdc.found,
                             wmdc.where));
  writeReply(w, 200,
             json::Object{{"ok", true},
                          {"reboot_required", true},
                          {"wmdc_detected", wmdc.found},
                          {"wmdc_path", wmdc.where},
                          {"message",
                           "Полный комплект WMDC 6.1 установлен и проверен. Перезагрузите "
                           "Windows для применения драйверов и служб."}});
}

void handleDeploy(WinceTools& tools, Request& request, ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kWrongMethod)) return;
  auto deploy = httpserver::readJSONBodyAs<WinCEDeployRequest>(request, {.max = kBodyCap});
  if (!deploy) return writeFailure(w, 400, "bad json");
  const WinceContext& c = tools.context();
  // Registered before the task starts, so the reply has an id to give and a failure to start has a
  // job to be recorded in.
  std::shared_ptr<Job> job =
      c.jobs.add(winceJobID(c.clock.now()), std::string(kWinceDeployFirstLine));
  // The task outlives this request, so it owns the decoded body and a share of the job. It holds
  // the tools by reference, which is sound because the WinceTools destructor joins the tasks.
  auto started =
      c.jobs.tasks().run([&tools, job, request = std::move(*deploy)](std::stop_token stop) {
        runWinCEDeploy(tools, *job, request, std::move(stop));
      });
  // The reply is still 200 with the job's id; the failure is found in the job itself.
  if (!started) c.jobs.fail(*job, started.error().message);
  writeReply(w, 200, json::Object{{"ok", true}, {"job_id", job->id()}});
}

void handleOpenCeRHost(WinceTools& tools, Request& request, ResponseWriter& w) {
  if (!requireMethod(request, w, "POST", kWrongMethod)) return;
  const fs::path program = tools.context().componentPath("cerhost_windows");
  std::error_code unexamined;
  if (fs::status(program, unexamined).type() == fs::file_type::none || unexamined)
    return writeFailure(w, 400, "Сначала актуализируйте CeRHost с сервера");

  auto opened = tools.cerhost().open(program);
  if (!opened) return writeFailure(w, 500, opened.error().message);
  // An instance already running is brought to the front instead of starting a second one; any
  // other outcome is answered below as a new start.
  if (*opened == CeRHostOutcome::activated) {
    return writeReply(
        w, 200,
        json::Object{{"ok", true},
                     {"already_running", true},
                     {"visible", true},
                     {"message",
                      "CeRHost уже запущен и его окно активировано; второй экземпляр не "
                      "создавался."}});
  }
  writeReply(
      w, 200,
      json::Object{{"ok", true},
                   {"started", true},
                   {"visible", true},
                   {"message", "CeRHost запущен в видимом окне. Ожидается подключение MK500."}});
}

}  // namespace

fs::path winceHelperPath() {
  const std::string name = "scanlume-wince-helper" + std::string(platform::kProgramFileSuffix);
  return platform::ownProgramFolder().value_or(fs::path()) / name;
}

// The handlers keep a reference to the tools, which must therefore live for as long as the router
// can call them.
void registerWinceRoutes(httpserver::Router& router, WinceTools& tools) {
  router.handle("/api/wince/status",
                [&tools](Request& request, ResponseWriter& w) { handleStatus(tools, request, w); });
  router.handle("/api/wince/name",
                [&tools](Request& request, ResponseWriter& w) { handleName(tools, request, w); });
  router.handle("/api/wince/install-wmdc", [&tools](Request& request, ResponseWriter& w) {
    handleInstallWMDC(tools, request, w);
  });
  router.handle("/api/wince/deploy",
                [&tools](Request& request, ResponseWriter& w) { handleDeploy(tools, request, w); });
  router.handle("/api/wince/open-cerhost", [&tools](Request& request, ResponseWriter& w) {
    handleOpenCeRHost(tools, request, w);
  });
}

}  // namespace scanlume::manager
