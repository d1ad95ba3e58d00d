/*
 * Writes DroidVNC-NG's settings to a terminal over adb, grants it screen capture and input, proves
 * that its server opens the configured port, and records the proof in two marker files.
 * configureDroidVnc runs these steps in that order, and testVnc supplies the proof, through the
 * terminal's Agent or else over adb. The markers come last because a later call skips the work
 * when it finds the tested marker and matching settings.
 */
#include "manager/tooling/vnc/droidvnc_setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "internal/files/files.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/vnc/droidvnc_files.h"
#include "manager/tooling/vnc/droidvnc_state.h"
#include "manager/tooling/vnc/vnc_port.h"
#include "manager/tooling/vnc/vnc_switch.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMainService =
    "net.christianbeier.droidvnc_ng/net.christianbeier.droidvnc_ng.MainService";
constexpr std::string_view kExtra = "net.christianbeier.droidvnc_ng.";

std::string inFolder(std::string_view name) {
  return std::string(kDroidVncFolder) + "/" + std::string(name);
}

std::string extra(std::string_view name) {
  return std::string(kExtra) + std::string(name);
}

// A private local folder for the files copied to the device, removed with its content when the
// operation ends.
class LocalFolder {
 public:
  static Result<LocalFolder> make(std::string_view prefix) {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return fail("no temporary folder: " + error.message());
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards
    // it holds the real folder name.
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail("cannot create " + pattern + ": " + std::generic_category().message(errno));
    }
    return LocalFolder(fs::path(pattern));
  }
  // The source's path is emptied so that its destructor does not delete the folder the new object
  // now owns.
  LocalFolder(LocalFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  LocalFolder(const LocalFolder&) = delete;
  LocalFolder& operator=(const LocalFolder&) = delete;
  LocalFolder& operator=(LocalFolder&&) = delete;
  ~LocalFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }

  // The file written new, readable by the owner only.
  Result<fs::path> write(std::string_view name, std::string_view content) const {
    const fs::path file = path_ / name;
    // Exclusive creation never overwrites: a name already present gives false, reported below as a
    // conflict. Mode 0600 matters because defaults.json holds the password in plain text.
    auto created = files::createFileExclusive(file, content, 0600);
    if (!created) return fail(created.error());
    if (!*created) return fail("file already exists: " + file.string(), ErrorKind::conflict);
    return file;
  }

 private:
  explicit LocalFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<void> pushDefaults(AdbDeviceShell& device, const DroidVncFiles& files) {
  if (auto made = device.run(15s, {"shell", "mkdir", "-p", std::string(kDroidVncFolder)});
      made.error) {
    return fail(made.error->wrap("не удалось создать каталог DroidVNC"));
  }
  // The folder lives until this function returns, so the local copy outlasts the push and is
  // removed on success and failure alike.
  auto folder = LocalFolder::make("scanlume-droidvnc-");
  if (!folder) return fail(folder.error());
  auto local = folder->write("defaults.json", files.defaultsFile);
  if (!local) return fail(local.error());
  const ShellOutput pushed = device.run(30s, {"push", local->string(), inFolder("defaults.json")});
  if (pushed.error) {
    return fail("defaults.json не передан: " + device.brief(pushed.output), pushed.error->kind);
  }
  return {};
}

// Screen capture allowed and the input service among the enabled accessibility services; the
// results are not judged here (the port test proves the set-up).
void grantCaptureAndInput(AdbDeviceShell& device) {
  const std::string package(kDroidVncPackage);
  // The older appops command is tried when "cmd appops" fails.
  if (device.run(15s, {"shell", "cmd", "appops", "set", package, "PROJECT_MEDIA", "allow"}).error) {
    (void)device.run(15s, {"shell", "appops", "set", package, "PROJECT_MEDIA", "allow"});
  }
  // The list is read first because "settings put" replaces the whole value; writing our service
  // alone would switch off the services already enabled there.
  const ShellOutput services =
      device.run(12s, {"shell", "settings", "get", "secure", "enabled_accessibility_services"});
  (void)device.run(15s, {"shell", "settings", "put", "secure", "enabled_accessibility_services",
                         addAccessibilityService(services.output, kDroidVncInputService)});
  (void)device.run(15s, {"shell", "settings", "put", "secure", "accessibility_enabled", "1"});
}

Result<void> pushMarkers(AdbDeviceShell& device, std::string_view markerValue) {
  auto folder = LocalFolder::make("scanlume-droidvnc-marker-");
  if (!folder) return fail(folder.error());
  // The configuration marker goes first and the tested marker second, so a failure on the first
  // leaves the tested marker unwritten.
  for (std::string_view name : {kConfigMarkerName, kTestedMarkerName}) {
    auto local = folder->write(name, std::string(markerValue) + "\n");
    if (!local) return fail(local.error());
    const ShellOutput pushed = device.push(*local, inFolder(name));
    if (pushed.error) {
      return fail("маркер DroidVNC не передан после ожидания переподключения ADB: " +
                      device.brief(pushed.output),
                  pushed.error->kind);
    }
  }
  return {};
}

// The server's own start and stop, both keyed with the password as access key.
std::vector<std::string> serviceCommand(std::string_view action, const DeviceConfig& config) {
  // The returned words are the adb arguments. startCommand appends its extras at the end, so the
  // order here must stay a complete "am" command by itself.
  return {"shell",
          "am",
          "start-foreground-service",
          "-n",
          std::string(kMainService),
          "-a",
          extra(action),
          "--es",
          extra("EXTRA_ACCESS_KEY"),
          config.vncPassword};
}

std::vector<std::string> startCommand(const DeviceConfig& config) {
  std::vector<std::string> command = serviceCommand("ACTION_START", config);
  // In am's syntax --ei passes an integer, --es a string and --ez a boolean. The port and password
  // go along here as well as in defaults.json.
  command.insert(command.end(),
                 {"--ei", extra("EXTRA_PORT"), std::to_string(config.vncPort), "--es",
                  extra("EXTRA_PASSWORD"), config.vncPassword, "--ez", extra("EXTRA_VIEW_ONLY"),
                  "false", "--ez", extra("EXTRA_SHOW_POINTERS"), "false"});
  return command;
}

}  // namespace

Result<void> testVnc(const DroidVncContext& context, AdbDeviceShell& device,
                     const DeviceConfig& config) {
  // Without a match the call ends before anything is switched or started, so there is nothing to
  // withdraw.
  auto match = matchAgentForUSB(context.naming, device.adbPath(), device.serial());
  if (!match) return fail(match.error());
  device.detailLine(fmt::format("Сопоставлен Agent {} ({})", match->deviceID, match->reason));

  // A switch-on the connector accepted is withdrawn whichever way the server is started, so the
  // Agent never turns remote screen on later unasked. A terminal matched only as the store's one
  // Agent may be another terminal (a new kiosk is not in the fleet yet): its remote screen is
  // left alone and this terminal's server is started over adb.
  const auto switchedOn =
      match->byElimination
          ? Result<VncSwitchResult>(fail("Agent сопоставлен только методом исключения"))
          : switchAgentVnc(context.services, match->deviceID, true);
  // An accepted switch-on from an offline Agent gives switchedOn but not agentWay: the server is
  // started over adb, and the switch-on still has to be withdrawn.
  const bool agentWay = switchedOn && switchedOn->online;
  // Does nothing when the switch-on failed or was never sent, as after a match by elimination.
  // Every return below this point must call it first.
  const auto withdraw = [&] {
    if (switchedOn) (void)switchAgentVnc(context.services, match->deviceID, false);
  };

  if (!agentWay) {
    const ShellOutput started = device.run(20s, startCommand(config));
    if (started.error) {
      withdraw();
      return fail("DroidVNC не запущен через ADB: " + device.brief(started.output),
                  started.error->kind);
    }
  }

  clock::Clock& clock = device.kit().clock;
  // The server gets up to 35 seconds to open its port, whichever way it was started.
  if (vncPortReachable(device, clock, config.vncPort, 35s)) {
    // A server started over adb is stopped over adb; one started by the Agent is stopped by the
    // withdrawal that follows.
    if (!agentWay) (void)device.run(15s, serviceCommand("ACTION_STOP", config));
    withdraw();
    // Waits up to 12 seconds for the port to close, with probes of 900 ms and pauses of 700 ms.
    // The outcome does not change the result, since the opening was what had to be proved.
    for (const auto end = clock.steadyNow() + 12s;
         clock.steadyNow() < end && vncPortReachable(device, clock, config.vncPort, 900ms);) {
      clock.sleepFor(700ms, device.kit().stop);
    }
    // On the Agent's way the switch-off is sent a second time after the wait, so the connector
    // sees on, off, off.
    if (agentWay) withdraw();
    return {};
  }

  // The Agent's state and the last 180 log lines are read before the withdrawal, so the message
  // describes the failed attempt itself.
  const AgentStatus status = readAgentStatus(device.kit(), device.adbPath(), device.serial());
  const ShellOutput log = device.run(15s, {"shell", "logcat", "-d", "-t", "180"});
  withdraw();
  return fail(fmt::format("DroidVNC не открыл порт {}. Agent VNC={}. Журнал: {}", config.vncPort,
                          status.vnc_active, device.brief(log.output)),
              ErrorKind::unavailable);
}

Result<bool> configureDroidVnc(const DroidVncContext& context, AdbDeviceShell& device) {
  // A missing app ends the call before the configuration is requested.
  if (packageVersionRetry(device.kit(), device.adbPath(), device.serial(), kDroidVncPackage)
          .empty()) {
    return false;
  }
  // Fetched before the first change, so a failure here leaves the terminal as it was.
  auto config = fetchDeviceConfig(context.services);
  if (!config) return fail(config.error().wrap("настройка DroidVNC"));
  const DroidVncFiles files =
      droidVncFiles(config->vncPassword, config->vncPort, config->configSha256);

  // Both conditions are needed: a tested marker beside settings for another port does not count.
  // Without the marker the second check is not run here.
  if (droidVncTestedMarkerPresent(device, kDroidVncFolder) &&
      droidVncConfigured(device, kDroidVncFolder, files.defaultsFile)) {
    return false;
  }
  device.jobLine("Настройка удалённого доступа");
  // Settings already in place are not copied again when just the test is outstanding. The grants
  // below are repeated in either case.
  if (!droidVncConfigured(device, kDroidVncFolder, files.defaultsFile)) {
    if (auto pushed = pushDefaults(device, files); !pushed) return fail(pushed.error());
  }
  grantCaptureAndInput(device);

  // The markers may remain from an earlier set-up; left in place, they would vouch for a server
  // that has just failed its test. The outcome of the removal is ignored so that the test's own
  // error is returned.
  if (auto tested = testVnc(context, device, *config); !tested) {
    (void)device.run(
        12s, {"shell", "rm", "-f", inFolder(kTestedMarkerName), inFolder(kConfigMarkerName)});
    return fail(tested.error());
  }
  if (auto marked = pushMarkers(device, files.markerValue); !marked) return fail(marked.error());
  device.jobLine("Удалённый доступ настроен");
  device.detailLine(fmt::format("DroidVNC: порт {} реально запускается", config->vncPort));
  return true;
}

}  // namespace scanlume::manager
