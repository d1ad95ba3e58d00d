/*
 * Runs the preparation of one MK500 as a background job: six steps in a fixed order, with the
 * first failure ending the run. The cached packages are checked before the terminal is contacted;
 * then the terminal's id, the connector's LAN address and the store's settings are gathered, the
 * helper is run with them, and the outcome is reported to the central service. Steps hand their
 * findings on through the fields of one Deployment object, and runWinCEDeploy turns its result
 * into the job's final state. The address check and the local registration are free functions that
 * the address step calls.
 */
#include "manager/tooling/wince/deploy.h"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <optional>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/netaddr/ip.h"
#include "internal/platform/program_run.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/url/base.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/wince/wince_routes.h"

namespace scanlume::manager {

namespace {

// The helper's deploy waits for copies, the agent's stop and its start: 240 s in all.
constexpr clock::Duration kDeployTimeout = std::chrono::seconds(240);
// Both minimums are compared with the catalog's packages, not with what the terminal runs at the
// moment.
constexpr std::string_view kMinimumUpdater = "31.10";
constexpr std::string_view kMinimumApp = "31.8";

bool isPrivateLANv4(const netaddr::IP& ip) {
  const std::uint8_t a = ip[12];
  const std::uint8_t b = ip[13];
  if (a == 169 && b == 254) return false;  // link-local
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// State of a single run. The tools, job and request are held by reference and must outlive the
// object; runWinCEDeploy keeps to this by building it as a temporary inside one expression.
class Deployment {
 public:
  Deployment(WinceTools& tools, Job& job, const WinCEDeployRequest& request, std::stop_token stop)
      : tools_(tools), c_(tools.context()), job_(job), request_(request), stop_(std::move(stop)) {}

  Result<void> run();

 private:
  void log(std::string_view text) { c_.jobs.log(job_, text); }

  Result<void> checkComponents();
  Result<void> findTerminal();
  Result<void> findAddresses();
  Result<void> readStore();
  Result<void> runHelper();
  Result<void> reportPrepared();

  WinceTools& tools_;
  const WinceContext& c_;
  Job& job_;
  const WinCEDeployRequest& request_;
  // Handed only to the helper's run; the other steps do not look at it.
  std::stop_token stop_;

  std::string deviceName_;
  ComponentCatalog catalog_;
  std::string appVersion_;      // the catalog's mk500_app
  std::string updaterVersion_;  // the catalog's mk500_updater
  std::string deviceID_;
  // What the terminal reported about itself, possibly empty; appVersion_ is the version to be
  // installed.
  std::string terminalAppVersion_;
  // The address the helper writes to the terminal as its server.
  std::string lanURL_;
  // The central service's address, needed here only to be non-empty and for the log; the terminal
  // is given lanURL_ instead.
  std::string server_;
  DeviceConfig store_;
};

Result<void> Deployment::run() {
  const std::string_view name = text::trim(request_.device_name);
  deviceName_ = name.empty() ? "MK500" : std::string(name);
  // The order carries data: findAddresses registers the deviceID_ set by findTerminal, and
  // runHelper needs the versions, lanURL_ and store_ of the steps before it. Nothing is rolled
  // back on a failure, so a terminal already registered at the connector stays registered when a
  // later step fails.
  for (auto step :
       {&Deployment::checkComponents, &Deployment::findTerminal, &Deployment::findAddresses,
        &Deployment::readStore, &Deployment::runHelper, &Deployment::reportPrepared}) {
    if (auto done = (this->*step)(); !done) return done;
  }
  return {};
}

Result<void> Deployment::checkComponents() {
  catalog_ = c_.loadCatalog(false);
  for (std::string_view key : {"mk500_app", "mk500_updater", "cerdisp_wince"}) {
    const Component* entry = findComponent(catalog_, key);
    // A component must be listed, available and intact in the local cache, because the helper is
    // later given paths into that cache.
    if (!entry || !entry->available || !entry->local_ok) {
      return fail(fmt::format(
          "компонент {} не удалось актуализировать автоматически; проверьте его наличие в Admin "
          "и повторите подготовку",
          key));
    }
  }
  // The lookups are dereferenced unchecked: the loop above has already returned if either key was
  // missing.
  appVersion_ = findComponent(catalog_, "mk500_app")->version;
  updaterVersion_ = findComponent(catalog_, "mk500_updater")->version;
  if (!versionAtLeast(updaterVersion_, kMinimumUpdater)) {
    return fail(fmt::format(
        "для Windows CE 5.0 требуется MK500 Updater/Agent 31.10 или новее; на сервере {}",
        updaterVersion_));
  }
  if (!versionAtLeast(appVersion_, kMinimumApp)) {
    return fail(
        fmt::format("для централизованных настроек и блокировки локального редактирования "
                    "требуется MK500 Scanlume 31.8 или новее; на сервере {}",
                    appVersion_));
  }
  return {};
}

Result<void> Deployment::findTerminal() {
  // An unforced inspection may answer from the inspector's cache. Its fallback after a passing
  // failure also carries no error, so the run can go on with a terminal seen up to 30 s ago.
  const Inspection inspection = tools_.inspector().inspect(false);
  if (!inspection.text.empty()) log(inspection.text);
  if (inspection.error || !inspection.result || !inspection.result->connected) {
    return fail("MK500 не обнаружен через RAPI: " + notConnectedCause(inspection));
  }
  deviceID_ = std::string(text::trim(inspection.result->device_id));
  // The id is both the device id and the hardware id in the registration and in the final report,
  // so a blank one ends the run here.
  if (deviceID_.empty()) return fail("на MK500 отсутствует постоянный DEVICE_ID");
  terminalAppVersion_ = std::string(text::trim(inspection.result->app_version));
  log("DEVICE_ID: " + deviceID_);
  return {};
}

Result<void> Deployment::findAddresses() {
  auto device = c_.services.connectorDeviceServerURL();
  if (!device) {
    return fail(device.error().wrap("не удалось получить локальный адрес Connector").message);
  }
  // Checked before the registration, so an address the terminal could not use leaves nothing
  // registered.
  auto lan = checkConnectorLANURL(*device);
  if (!lan) return fail(lan.error().message);
  lanURL_ = std::move(*lan);

  auto config = c_.services.coreRequest("GET", "/api/config");
  if (!config) {
    return fail("не удалось получить адрес центрального Server: " + config.error().message);
  }
  server_ = url::withoutTrailingSlashes(text::trim(json::defaultText(config->find("server_url"))));
  if (server_.empty()) return fail("адрес центрального Server не задан");

  // The registration records the version the terminal runs now, not the one about to be installed;
  // a terminal that reported none is registered as 31.5.
  const std::string appVersion = terminalAppVersion_.empty() ? "31.5" : terminalAppVersion_;
  if (auto registered =
          registerMk500Local(c_.services, deviceID_, deviceName_, appVersion, deviceID_);
      !registered) {
    return fail(registered.error().message);
  }
  log("Локальная авторизация MK500 подтверждена Connector");
  return {};
}

Result<void> Deployment::readStore() {
  auto store = c_.deviceConfig();
  if (!store) {
    return fail("не удалось получить централизованные настройки магазина: " +
                store.error().message);
  }
  store_ = std::move(*store);
  // Trimmed before the test, so a code of blanks counts as missing and never reaches the helper as
  // --store-code.
  store_.storeCode = std::string(text::trim(store_.storeCode));
  if (store_.storeCode.empty()) {
    return fail(
        "Server не вернул DEVICE_CODE текущего магазина; подготовка остановлена, чтобы не "
        "привязать MK500 к другому магазину");
  }
  log(fmt::format("Магазин Manager подтверждён Server: {} (ID {})", text::trim(store_.storeName),
                  store_.storeID));
  log("Локальный WinCE-шлюз: " + lanURL_ + " -> " + server_);
  return {};
}

Result<void> Deployment::runHelper() {
  // An empty PIN in the store's settings counts as unset and gives way to the default.
  const std::string pin = store_.vncPassword.empty() ? c_.defaultVncPassword : store_.vncPassword;
  // The PIN travels only on the helper's command line, which is neither logged nor returned.
  const std::vector<std::string> arguments = {
      "deploy",
      "--app",
      c_.componentPath("mk500_app").string(),
      "--updater",
      c_.componentPath("mk500_updater").string(),
      "--cerdisp",
      c_.componentPath("cerdisp_wince").string(),
      "--server",
      lanURL_,
      "--store-code",
      store_.storeCode,
      "--name",
      deviceName_,
      "--pin",
      pin,
      "--voice",
      store_.mk500VoiceEnabled ? "1" : "0",
      "--app-version",
      appVersion_,
      "--updater-version",
      updaterVersion_,
      "--backup-root",
      c_.backupRoot.string(),
  };
  const platform::ProgramRun run =
      platform::runProgram(c_.helper, arguments, c_.clock, kDeployTimeout, stop_);
  // The output is logged before the failure is looked at, so the job's log also shows what a
  // failed helper had to say. The lines appear together once the run is over, not while it goes
  // on.
  std::string_view output = text::trim(run.output);
  while (!output.empty()) {
    // Without a further line break, end is npos and substr takes the rest as the last line.
    // "a\n\nb" logs "a", skips the empty line and logs "b".
    const std::size_t end = output.find('\n');
    const std::string_view line = text::trim(output.substr(0, end));
    if (!line.empty()) log(line);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
  }
  if (run.failure) return fail("MK500: " + *run.failure);
  return {};
}

Result<void> Deployment::reportPrepared() {
  // Carries the catalog's versions, which the helper has just been told to install, rather than
  // those the terminal reported before the run.
  const json::Value report = json::Object{
      {"device_id", deviceID_},
      {"name", deviceName_},
      {"device_type", "wince"},
      {"app_version", appVersion_},
      {"updater_version", updaterVersion_},
      {"hardware_id", deviceID_},
  };
  // A refusal here fails the job although the helper has finished its work, which is why the
  // message says that the files are installed.
  if (auto reported = c_.services.centralRequest("POST", "/api/connector/manager/device/prepared",
                                                 &report, ReplyBody::ignore);
      !reported) {
    return fail("файлы установлены, но Server не зафиксировал состояние подготовки: " +
                reported.error().message);
  }
  return {};
}

}  // namespace

std::string winceJobID(clock::SystemTime now) {
  return fmt::format("wince-11469-{}", clock::unixNanos(now));
}

Result<std::string> checkConnectorLANURL(std::string_view text) {
  const std::string address = url::withoutTrailingSlashes(text::trim(text));
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || !text::equalsIgnoreAsciiCase(parsed->scheme(), "http") || !parsed->has_port() ||
      parsed->port() != "8096") {
    return fail("локальный адрес Connector некорректен: " + address);
  }
  const auto ip = parsed->host_type() == boost::urls::host_type::ipv4
                      ? netaddr::parseIP(parsed->host_address())
                      : std::nullopt;
  if (!ip || netaddr::isLoopback(*ip) || !isPrivateLANv4(*ip)) {
    return fail("Manager не определил доступный LAN IPv4 Connector; текущий адрес: " + address);
  }
  return address;
}

// Trims the fields, posts them and then reads the reply, since a successful request alone is not
// taken as confirmation.
Result<void> registerMk500Local(ServiceClients& services, std::string_view deviceID,
                                std::string_view name, std::string_view appVersion,
                                std::string_view hardwareID) {
  const json::Value body = json::Object{
      {"device_id", std::string(text::trim(deviceID))},
      {"name", std::string(text::trim(name))},
      {"app_version", std::string(text::trim(appVersion))},
      {"hardware_id", std::string(text::trim(hardwareID))},
      {"device_type", "mk500"},
      {"ip", ""},
  };
  auto reply = services.connectorRequest("POST", "/api/local/device/activate", &body);
  if (!reply) return std::unexpected(reply.error());
  // An absent or null member is no confirmation (its default text "<nil>" is not blank).
  const auto present = [&](std::string_view key) {
    const json::Value* member = reply->find(key);
    return member && !member->isNull() ? member : nullptr;
  };
  const json::Value* token = present("device_token");
  // Either member is enough: a non-null "device", or a "device_token" with some text. {"device":
  // null, "device_token": " "} confirms nothing and fails.
  if (!present("device") && (!token || text::trim(json::defaultText(*token)).empty())) {
    return fail("локальный Connector не подтвердил MK500");
  }
  return {};
}

void runWinCEDeploy(WinceTools& tools, Job& job, const WinCEDeployRequest& request,
                    std::stop_token stop) {
  JobRegistry& jobs = tools.context().jobs;
  // Passes a copy of the token, so that it can still be asked below whether a stop was requested.
  auto done = Deployment(tools, job, request, stop).run();
  // Tested before the ordinary failure, because a stopped helper also comes back as an error. A
  // run that succeeds despite a late stop request still ends as done.
  if (!done && stop.stop_requested()) return jobs.stopped(job);
  if (!done) return jobs.fail(job, done.error().message);
  jobs.done(job);
}

}  // namespace scanlume::manager
